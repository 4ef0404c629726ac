// Writing PNG files with transparency. No Qt.
//
// Writing stores the picture at its own size as 8-bit RGBA: alpha 255 where the mask bit is 0,
// 0 where it is 1, the colours unchanged. The file appears under its name only when it is
// complete and on disk (SafeReplace.h); until then an older file of that name stays as it was.
//
// The whole filtered picture is compressed in one go with libdeflate where the memory for it
// (about twice the picture as RGBA) can be had and is within a share of what the picture and
// mask hold themselves (at least 256 MiB); otherwise libpng compresses row by row, slower, in
// a few rows' memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/Pixmora3.h"

namespace pngio {

// PartlyWritten: failed after an existing file had been partly overwritten in place (only where
// it is written in place, see SafeReplace.h); the error names where the complete picture is.
enum class SaveResult { Ok, Failed, Cancelled, PartlyWritten };

// Called now and then while the rows are written, with the number written so far and the total;
// returning false cancels the saving (the target stays as it was).
using SaveProgress = std::function<bool(std::int32_t rowsDone, std::int32_t rowsTotal)>;

// The memory limit that follows what the system has free at the moment of saving and the
// picture's own size.
inline constexpr std::size_t kAutomaticMemoryLimit = std::size_t(-1);

// Writes picture (1, 4 or 8 bits with colour table, 16, 24 or 32 bits) with its 1-bit mask of
// the same size to target, which appears only when complete (SafeReplace.h); on Failed and
// Cancelled an existing target is untouched. On Failed and PartlyWritten, *error holds the reason
// in German. memoryLimit caps the bytes the one-go compression may take (0: always row by row).
SaveResult WritePng(const std::filesystem::path& target, const dib& picture, const dib& mask,
                    std::string* error, const SaveProgress& progress = {},
                    std::size_t memoryLimit = kAutomaticMemoryLimit);

// The same for rows already made as 8-bit RGBA with straight alpha (width * 4 bytes each,
// stride bytes apart), written as they are.
SaveResult WriteRgbaPng(const std::filesystem::path& target, const std::uint8_t* rgba,
                        std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                        std::string* error, const SaveProgress& progress = {},
                        std::size_t memoryLimit = kAutomaticMemoryLimit);

struct RowSource;

// The rows WritePng writes: a picture of any depth it takes, with its mask as alpha 0 or 255.
class RgbaRows {
public:
    RgbaRows();
    ~RgbaRows();
    RgbaRows(const RgbaRows&) = delete;
    RgbaRows& operator=(const RgbaRows&) = delete;
    // False when the picture's layout cannot be written or the mask does not fit it. Both
    // records must stay as they are while rows are read.
    bool Prepare(const dib& picture, const dib& mask);
    // Pixels x0 to x0 + n - 1 of row y (0 = top), within the picture, as RGBA into out.
    void Row(std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) const;

private:
    std::unique_ptr<RowSource> src_;
};

} // namespace pngio
