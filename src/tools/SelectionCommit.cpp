#include "tools/SelectionCommit.h"

#include "platform/gdi/gdi.h"
#include "view/StretchDrawDIB.h"

namespace tools {

bool CommitSelection(dib& mask, std::int32_t width, std::int32_t height, SelectionShape shape,
                     std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    if (x1 == x2 || y1 == y2) return false;
    if (mask.poi == nullptr || DIBBitCount(mask) != 1 || DIBWidth(mask) != width ||
        DIBHeight(mask) != height || width <= 0 || height <= 0)
        return false;

    // A 1-bit bitmap of the picture's size starts all white (1): outside the figure everything
    // stays transparent.
    gdi::TBitmap sel(1);
    if (!sel.SetSize(width, height)) return false;
    gdi::HDC dc = sel.Canvas();

    gdi::BeginPath(dc);
    if (shape == SelectionShape::Rectangle)
        gdi::Rectangle(dc, x1, y1, x2, y2);
    else
        gdi::Ellipse(dc, x1, y1, x2, y2);
    gdi::CloseFigure(dc);
    gdi::EndPath(dc);
    // Only the picture (and a pixel around it) can be drawn into: the region is built for that
    // alone, so a figure dragged far past the window costs no more than one the picture's size.
    const gdi::RECT picture{-1, -1, width + 1, height + 1};
    gdi::RegionOwner region(gdi::PathToRegion(dc, picture));
    // Without a region the clip would be lifted and the copy would keep the whole mask; nothing
    // is lost by stopping here instead.
    if (!region) return false;

    // Inside the figure the mask's own bits come through; 1-bit onto 1-bit copies bits.
    gdi::SelectClipRgn(dc, region.get());
    StretchDrawDIB(dc, 0, 0, width, height, mask, 0, 0, width, height, false, gdi::SRCCOPY);
    gdi::SelectClipRgn(dc, nullptr);
    region.reset();

    // All rows back into the mask's own layout; this also writes its colour table (black, white).
    return gdi::GetDIBits(dc, sel.Handle(), 0, std::uint32_t(height), mask.poi, mask.pmi,
                          gdi::DIB_RGB_COLORS) == height;
}

} // namespace tools
