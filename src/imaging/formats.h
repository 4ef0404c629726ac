// The imaging library's format table: one small reader per format, registered from its own
// source file. OpenDib asks each reader whether the first bytes are its format (content decides,
// not the extension) and lets that reader decode, from the file where the reader can. The
// open-dialog filter is built from the same table, so it lists exactly what this build reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Pixmora3.h"

namespace pixmora {

struct FormatReader {
    int order;               // position in the filter (ascending)
    const char* description; // German, e.g. "JPEG-Bilder"
    const char* patterns;    // e.g. "*.jpg;*.jpeg;*.jpe;*.jfif"
    // True when the first bytes belong to this format (OpenDib passes at most the first 256).
    bool (*sniff)(const std::uint8_t* data, std::size_t size);
    // Decodes the whole file into d (empty on entry), straight into bottom-up rows. On any
    // failure returns false with d empty and every block released. Must check the size limits
    // (kMaxPixels, kMaxSide) from the header before taking pixel memory.
    bool (*read)(const std::uint8_t* data, std::size_t size, dib& d);
    // CPU time a pixel that the slowest legitimate file of this format may need, with a wide
    // margin (bench/bench_decode_budget measures the real figures): the decoder helper's CPU
    // budget for a picture of the declared size.
    double cpuNanosPerPixel;
    // Optional: false when this build cannot decode the format after all (a decoder missing at
    // run time). Such a reader is left out of the filter and of OpenDib. nullptr: always there.
    bool (*available)() = nullptr;
    // Optional: like read, straight from the open file fd (size bytes; read with pread only), so
    // that the file is never held whole in memory. OpenDib prefers it.
    bool (*readFile)(int fd, long long size, dib& d) = nullptr;
};

// The bytes of a picture file, from memory or from its descriptor (PngMemoryBytes,
// PngFileBytes): one reader serves both, and reads only what it needs.
struct ByteSource {
    // Up to n bytes at offset into out, fewer only at the end; -1 on a read error.
    long long (*fetch)(void* context, long long offset, std::uint8_t* out, std::size_t n);
    void* context;
    long long size;
    // Exactly n bytes at offset.
    bool Read(long long offset, void* out, std::size_t n) const {
        return offset >= 0 && fetch(context, offset, static_cast<std::uint8_t*>(out), n) ==
                                  static_cast<long long>(n);
    }
};

// Registers a reader; called from a static object in the reader's source file.
struct RegisterReader {
    explicit RegisterReader(const FormatReader& r);
};

// All registered readers that are available, sorted by order.
const FormatReader* const* Readers(std::size_t* count);

// Allocates a dib with newdib and checks the limits; false (d empty) when out of range or memory
// is short.
bool AllocDib(dib& d, std::int64_t width, std::int64_t height, int bpp, const BITMAPINFO* colors,
              int ncolors);

// The colour table behind d's header (nullptr for an empty dib).
RGBQUAD* ColorTable(const dib& d);
// Writes the first n entries of d's colour table and the matching entries of d.pal.
void SetColorTable(dib& d, const RGBQUAD* colors, int n);
// The fixed 256 colours of the halftoned copies (cube first, then the extra greys).
const RGBQUAD* HalftonePalette();

// The orientation 1..8 in the first directory of a TIFF-structured block: an EXIF block (with or
// without its "Exif\0\0" prefix) or a whole TIFF file, classic or BigTIFF. A value of 1..8 is
// honoured whatever integer type stores it (writers use SHORT, LONG, BYTE and the signed kinds);
// a missing tag, another value, a non-integer type or a damaged block give 1 (as stored).
int ExifOrientation(const std::uint8_t* data, std::size_t size);
// The same for a TIFF file read piece by piece.
int TiffOrientation(const ByteSource& file);

// The longest chain of derived images ('dimg' references: grids, 'iden', overlays) in a HEIF or
// AVIF file: 0 when nothing is derived or the boxes cannot be followed, -1 for a loop or a chain
// deeper than a real file needs. Checked before libheif, which decodes such chains by recursion.
int HeifDerivationDepth(const std::uint8_t* data, std::size_t size);

// The most items a HEIF or AVIF file declares in its item boxes (iinf, iloc, ipma), or 0 when it
// has none or its boxes cannot be followed. libheif's reading grows with the square of the count
// (4000 items 0.5 s, 8000 1.8 s, 20000 10 s before the picture's size is known), so files beyond
// kMaxHeifItems are refused unread: a picture at the size limit in 256 x 256 tiles has 4096 of
// them, in the 512 x 512 tiles phones write 1024, and a few more for thumbnails and metadata.
std::uint32_t HeifItemCount(const std::uint8_t* data, std::size_t size);
constexpr std::uint32_t kMaxHeifItems = 5000;

// Whether libheif decodes AV1 and HEVC through this library's own plugins (the default) or
// through its own, for tests that compare the two (libheif 1.15 cannot be asked for its own
// HEVC decoder once ours is registered).
void UseOwnHeifDecoders(bool on);

// Where pixel (sx, sy) of a decoded w x h picture (rows from the top) lands, rows from the top,
// in the picture turned upright for an EXIF/TIFF orientation 1..8 (others: unchanged).
// Orientations 5 to 8 swap width and height.
void OrientPixel(int orientation, std::int64_t w, std::int64_t h, std::int64_t sx, std::int64_t sy,
                 std::int64_t* vx, std::int64_t* vy);

// Writes a decoder's stored rows into d turned upright for an EXIF/TIFF orientation 1..8 and hands
// finished parts on while the decoder goes on. Where a hook takes blocks (the decoder helper), the
// rows are gathered in a strip of about kStripBytes laid out as the picture shows them and each
// full strip goes on as a block (NoteBlockDone): whole rows for 1..4, whole columns for the
// quarter turns 5..8, so the helper neither holds nor touches the picture. Otherwise rows go
// straight into d, and upright rows are noted as they are final (NoteRowsDone).
//
// Use: for each stored row sy, write its pixels at RowStart(sy) (or PutRow), then say Done(sy0,
// sy1) for rows that are final, in ascending order; at most `unit` stored rows may be written
// between two calls of Done, and no more than Room(sy) from row sy on. Finish hands on what is
// left.
class OrientedRows {
public:
    static constexpr std::size_t kStripBytes = std::size_t(1) << 21;

    // d: allocated turned (width and height swapped for 5..8); w, h: the stored picture's size;
    // bytesPerPixel: d's depth / 8.
    OrientedRows(const dib& d, int orientation, std::int64_t w, std::int64_t h, int bytesPerPixel,
                 std::int64_t unit);
    ~OrientedRows();
    OrientedRows(const OrientedRows&) = delete;
    OrientedRows& operator=(const OrientedRows&) = delete;

    // Where stored row sy's first pixel goes and the byte step to its next pixel. The step may
    // differ from row to row (a strip given up), so take both for each row.
    struct Place {
        std::uint8_t* p;
        std::ptrdiff_t step;
    };
    Place RowStart(std::int64_t sy);
    // How many stored rows from sy on may be written before the next Done.
    std::int64_t Room(std::int64_t sy) const;
    void PutRow(std::int64_t sy, const std::uint8_t* pixels);
    void Done(std::int64_t sy0, std::int64_t sy1);
    void Finish();
    // True while rows are gathered in a strip (for tests and benchmarks).
    bool InStrips() const { return !strip_.empty(); }

private:
    struct Block { // a part of the picture and where the strip holds it
        std::int32_t row, rows, col, cols;
        std::size_t offset, stride; // bytes
    };
    std::ptrdiff_t Address(std::int64_t sx, std::int64_t sy) const;
    Block Gathered(std::int64_t n) const;
    void StripIntoDib(const Block& b);
    void GiveUpStrip();

    const dib& d_;
    int orient_, bpp_;
    std::int64_t w_, h_, k_ = 0, base_ = 0;
    std::ptrdiff_t step_;
    std::vector<std::uint8_t> strip_; // empty: straight into d
};

} // namespace pixmora
