// Reading DIB and bitmap pixels for the raster transfers and the work-area composite: a view of
// a source's rows, colour expansion of sampled columns, and the nearest-neighbour axis mapping.
#pragma once
#include <cstdint>

#include "platform/bitfields.h"
#include "platform/gdi/gdi_internal.h"

namespace gdi {

// A source of pixels: a DIB (possibly holding only some of its scan lines) or a bitmap.
struct SourceView {
    std::int32_t w = 0, h = 0;
    int bpp = 0;
    const std::uint8_t* base = nullptr;
    std::int64_t baseIndex = 0,
                 dir = 1; // row k (from the top) is stored at base + (baseIndex + dir*k) * stride
    std::int64_t stride = 0;
    std::int64_t rowLo = 0, rowHi = 0; // rows from the top that are present
    std::uint32_t pal[256] = {};       // 0x00RRGGBB
    bool fields = false;               // 16 or 32 bits with channel masks
    platform::BitField field[3];       // red, green, blue

    const std::uint8_t* Row(std::int64_t k) const { return base + (baseIndex + dir * k) * stride; }
};

// A view of the DIB described by bmi whose bits hold the scan lines [startScan, startScan+lines)
// counted from the bottom (from the top for a top-down DIB). False for layouts we do not read.
bool DibSource(const BITMAPINFO* bmi, const void* bits, std::int64_t startScan, std::int64_t lines,
               SourceView& s);

inline std::uint32_t Load24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// Colours 0x00RRGGBB of the sampled columns.
void ExpandColours(const SourceView& s, const std::uint8_t* row, const std::int32_t* cols,
                   std::int32_t n, std::uint32_t* out);

// Destination indices i in [0, dn) whose coordinate d0 + i lies in [clipLo, clipHi) and whose
// source index s0 + (sn * i) div dn lies in [srcLo, srcHi): the range [*lo, *hi).
bool AxisRange(std::int64_t d0, std::int64_t dn, std::int64_t s0, std::int64_t sn,
               std::int64_t clipLo, std::int64_t clipHi, std::int64_t srcLo, std::int64_t srcHi,
               std::int64_t* lo, std::int64_t* hi);

// Source indices s0 + (sn * i) div dn for i in [lo, hi), stepped without a division per pixel.
void MapAxis(std::int64_t s0, std::int64_t sn, std::int64_t dn, std::int64_t lo, std::int64_t hi,
             std::int32_t* out);

} // namespace gdi
