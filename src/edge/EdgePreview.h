// The export dialog's preview, without Qt: the result as a view shows it, computed for the shown
// pixels only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "edge/EdgeAlpha.h"

namespace edge {

// A view of w x h screen pixels at zoom (screen pixels per picture pixel) whose screen pixel
// (i, j) shows picture pixel (floor(left + i / zoom), floor(top + j / zoom)).
struct View {
    double zoom = 1.0;
    double left = 0.0, top = 0.0;
    std::int32_t w = 0, h = 0;
};

// The view's pixels as RGBA into out (rows of stride bytes); pixels beyond the picture get
// alpha 0. From 100 % up, the shown region of the picture is computed exactly as the export does
// and enlarged; below 100 % the shown pixels are sampled first and computed at that scale, with
// the radii scaled alike, so a view costs its own size whatever the picture's.
void RenderView(const Source& source, const Options& options, const View& view, std::uint8_t* out,
                std::ptrdiff_t stride);

} // namespace edge
