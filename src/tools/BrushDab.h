// The transparency brush on a mask dib, without Qt: the round dab and the stroke of dabs.
//
// The dab of brush width d has radius r = (d - 1) div 2 and covers exactly the pixels
// (nx + a, ny + b) with a*a + b*b <= r*r, clipped to the mask: the set that the brush's defining
// loop (every offset of the d x d square tested with an extended-precision square root) picks.
// So each row b of the dab is one span |a| <= HalfWidth(r, b), and a dab or a stroke is written
// as row spans straight into the mask's bits instead of pixel by pixel.
//
// A stroke dabs every pixel of the traced line (raster::TraceLine) with the same value. Since all
// its dabs write one value, the result is the union of the dabs, in any order. Along a traced
// line consecutive centres are at most one pixel apart in x and in y and the rows of the centres
// are monotone, so the union meets every row in one span: per row, the least left end and the
// greatest right end over the traced rows within r. That costs rows x (2r + 1), not dabs x area.
#pragma once
#include <cstdint>

#include "core/Pixmora3.h"

namespace tools {

// Radius of the dab for a brush width; -1 for a width below 1, which paints nothing.
std::int32_t DabRadius(std::int32_t width);

// Largest a >= 0 with a*a + b*b <= r*r, for |b| <= r (r >= 0).
std::int32_t DabHalfWidth(std::int32_t r, std::int32_t b);

// Number of pixels of a dab away from the mask's edges (0 for a width below 1).
std::int64_t DabPixelCount(std::int32_t width);

// One dab centred on (nx, ny), rows counted from the top, writing col & 1 into a 1-bit mask
// (other depths: the value through setpixel, pixel by pixel). Pixels outside are skipped.
void PaintDab(const dib& mask, std::int32_t nx, std::int32_t ny, std::uint32_t col,
              std::int32_t width);

// Dabs along the traced line from (x1, y1) to (x2, y2), both ends included, each writing col.
void PaintStroke(const dib& mask, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                 std::int32_t y2, std::uint32_t col, std::int32_t width);

} // namespace tools
