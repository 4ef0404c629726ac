// Reading PNG files with transparency, with libpng. No Qt: the main window's handlers
// (PngFileHandlers.cpp) are thin glue around this.
//
// Reading turns any PNG into 24-bit colours and a 1-bit transparency mask:
//  - a pixel is opaque only at the largest alpha value (255, or 65535 in 16-bit files, judged
//    before any reduction to 8 bits); every other alpha value makes it transparent;
//  - palette, grey and true-colour files with a transparent colour (tRNS) are transparent
//    exactly where the stored colour or index matches, at every bit depth;
//  - files without alpha or tRNS are opaque everywhere;
//  - colours are kept as stored, also under transparent pixels (16-bit samples are rounded to 8
//    bits, grey levels below 8 bits are scaled to 0..255). No gamma or background is applied.
// Reading is strict: a bad signature, a corrupt critical chunk, a damaged data stream or a file
// that ends early is refused with a reason. Ancillary chunks (text, colour profiles, ...) are
// skipped unread; a broken one does not matter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Pixmora3.h"

namespace pngio {

// Where decoded pixels go. Picture row y (0 = top) starts at bgr + y * bgrStride (3 bytes a
// pixel: blue, green, red) and at mask + y * maskStride (1 bit a pixel, leftmost pixel in the
// most significant bit, 1 = transparent). Strides may be negative, so bottom-up dib rows can be
// written directly. Padding bits and bytes of the rows are not touched.
struct ReadTarget {
    std::uint8_t* bgr = nullptr;
    std::ptrdiff_t bgrStride = 0;
    std::uint8_t* mask = nullptr;
    std::ptrdiff_t maskStride = 0;
};

struct ReaderState; // libpng's objects and the row format, in PngRead.cpp

class PngReader {
public:
    PngReader();
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Opens the file and reads everything before the pixel data. Checks the picture's size
    // against the imaging library's limits (kMaxSide, kMaxPixels) from the header, before any
    // pixel memory is needed. False with Error() set when the file is refused.
    bool Open(const std::filesystem::path& path);
    // The same for a file open for reading (a regular file; not closed here). Reads with pread
    // from the file's start, whatever the descriptor's position.
    bool OpenDescriptor(int fd);
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    // Decodes every pixel into target, which has room for Width() x Height() pixels; reads on to
    // the end of the file to check it. After false (Error() set) the target holds an
    // unfinished picture that the caller throws away. Call once, after a successful Open().
    bool Read(const ReadTarget& target);
    // Why the file was refused, in German (one sentence, no file name).
    const std::string& Error() const { return error_; }

private:
    std::unique_ptr<ReaderState> s_;
    std::int32_t width_ = 0, height_ = 0;
    std::string error_;
};

} // namespace pngio
