// The commit of a rectangle or ellipse selection on the mask, through the drawing layer, without
// Qt: every mask pixel outside the figure becomes 1 (transparent), every pixel inside keeps its
// value.
#pragma once
#include <cstdint>

#include "core/Pixmora3.h"

namespace tools {

enum class SelectionShape { Rectangle, Ellipse };

// The figure is the rectangle with corners (x1, y1) and (x2, y2), in any order and reaching
// beyond the picture as it may, or the ellipse inscribed in it; a pixel belongs to it when its
// centre lies inside (the drawing layer's path-to-region rule). width x height is the picture's
// size, which the mask shares. A figure of zero width or height encloses nothing and leaves the
// mask unchanged (a click without a drag must not clear the picture); so does a mask that is not
// a 1-bit mask of that size, or a failed allocation. Returns whether the mask was written.
bool CommitSelection(dib& mask, std::int32_t width, std::int32_t height, SelectionShape shape,
                     std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);

} // namespace tools
