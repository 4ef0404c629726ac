// "Exportieren...": the picture with clean edges (edge/EdgeAlpha.h) written as PNG or WebP.
// No Qt.
//
// The result is made whole in memory (RGBA), trimmed and cleared as asked, and written through
// the same safe replace as saving (SafeReplace.h): the file appears under its name only when it
// is complete, and a failed or cancelled export leaves an existing file as it was. The mask
// never changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "files/PngWrite.h"
#include "core/Pixmora3.h"
#include "edge/EdgeAlpha.h"

namespace exportio {

enum class Format { Png, Webp };

inline constexpr std::int32_t kMaxWebpSide = 16383;

struct Settings {
    edge::Options edges;
    bool trim = false;
    std::int32_t margin = 0; // around the content when trimming
    bool clear = false;      // colour 0 under alpha 0
    Format format = Format::Png;
    bool lossless = true;      // WebP
    std::int32_t quality = 90; // lossy WebP, 0 to 100
};

// Writes the export of picture and mask (the same size, mask 1 bit) to target. progress counts
// the computing and the writing together; returning false cancels. On Failed and PartlyWritten,
// *error holds the reason in German.
pngio::SaveResult Export(const std::filesystem::path& target, const dib& picture, const dib& mask,
                         const Settings& settings, std::string* error,
                         const pngio::SaveProgress& progress = {});

// Writes width x height RGBA pixels (straight alpha, rows stride bytes apart) as a WebP file:
// lossless, or lossy at quality. The colours under alpha 0 are kept as given (the encoder would
// otherwise change them): kept as the picture has them, or cleared. Safe replace and results as
// WritePng.
pngio::SaveResult WriteRgbaWebp(const std::filesystem::path& target, const std::uint8_t* rgba,
                                std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                                bool lossless, std::int32_t quality, std::string* error,
                                const pngio::SaveProgress& progress = {});

} // namespace exportio
