// For tests of the readers: the imaging library's format reader whose open-dialog patterns
// contain a given one ("*.gif"), and a pixel's colour whatever the picture's depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/Pixmora3.h"
#include "imaging/formats.h"
#include "imaging/pixmora3.h"

namespace testreaders {

inline const pixmora::FormatReader* ReaderWithPattern(const char* pattern) {
    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::strstr(readers[i]->patterns, pattern)) return readers[i];
    return nullptr;
}

// Pixel (x, y) as 0xRRGGBB, through the colour table for palette pictures.
inline std::uint32_t Rgb(const dib& d, int x, int y) {
    const std::uint32_t v = getpixel(d, x, y);
    if (DIBBitCount(d) > 8) return v & 0xffffff;
    const RGBQUAD c = d.pmi->bmiColors[v];
    return (std::uint32_t(c.rgbRed) << 16) | (std::uint32_t(c.rgbGreen) << 8) | c.rgbBlue;
}

} // namespace testreaders
