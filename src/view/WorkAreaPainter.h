// The work area's picture: background, the zoomed and scrolled picture with its mask, and the
// overlays of the tools (cut path, current point, direction, next cut, brush or selection
// outline), drawn into an off-screen bitmap. No Qt: the main window gathers the inputs from its
// fields and controls into a WorkAreaScene, and tests and benchmarks fill one directly.
//
// Arithmetic, as the rest of the view: reals are computed in long double and turned into
// pixels by truncation toward zero (saturating at the int32 range); only the drawn size of the
// picture is rounded, to the nearest whole number with ties to even.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Pixmora3.h"
#include "platform/gdi/gdi.h"

class TDynaArray;

namespace view {

// The cut path's pixels at one layout of the work area, kept from paint to paint: a path that
// only grew since the last paint is drawn by its new segments alone, so a freehand step (one
// point more, three synchronous repaints) costs the same whatever the path's length. The frame
// is the one that drawing the whole path gives, pixel for pixel: every pixel the path's lines
// cover takes the pen's colour whatever the order of the segments, and the layer records which
// pixels those are. One per off-screen bitmap; a new layout, or a path that is not the old one
// plus new points at its end, starts the layer afresh.
class PathLayer {
public:
    // Draws the path (zoom in percent, the picture's origin at offX, offY) in `color` onto
    // frame. False,
    // with nothing drawn, where the layer cannot serve (a frame of another depth than 24 or 32
    // bits, memory short); the caller then draws the path itself.
    bool Draw(gdi::TBitmap& frame, const TDynaArray& path, double zoom, std::int32_t offX,
              std::int32_t offY, COLORREF color);

private:
    gdi::TBitmap pixels_{1}; // 1: a path pixel
    bool valid_ = false;
    double zoom_ = 0;
    std::int32_t offX_ = 0, offY_ = 0;
    std::uint32_t elementSize_ = 0;
    std::vector<std::uint8_t> drawn_;    // the path's elements drawn so far, as they were
    std::int32_t lastX_ = 0, lastY_ = 0; // the last drawn point in work-area pixels
};

struct WorkAreaScene {
    // The document. The picture is drawn only when both hold pixels.
    const dib* picture = nullptr; // di
    const dib* mask = nullptr;    // maskdi: 1 bit per pixel, bit 1 transparent

    // View.
    double zoom = 100;                          // percent
    std::int32_t scrollX = 0, scrollY = 0;      // the scroll bar positions
    bool forExport = false;                     // bitmap of the scaled picture's size, offsets 0
    std::int32_t areaWidth = 0, areaHeight = 0; // the work area (normal layout)
    // Device pixels per work-area pixel (normal layout): the bitmap has the screen's resolution,
    // the picture is sampled for its pixels and the overlays are drawn on them, one device pixel
    // wide. Every other figure of the scene stays in work-area pixels.
    double deviceScale = 1;

    // The cut path: its elements begin with the int32 x and y of a picture pixel. Painting reads
    // it without moving its cursor. nullptr: no path.
    const TDynaArray* path = nullptr;
    // Optional: keeps the path's pixels between paints of the normal layout (export paints draw
    // the path afresh).
    PathLayer* pathLayer = nullptr;
    double sx = 0, sy = 0; // current cut point, picture pixels
    double direction = 0;  // degrees, 0 up, clockwise
    double cutLength = 0;  // picture pixels

    // Tool outlines; the first that applies is drawn.
    bool brushTool = false;
    double brushWidth = 1;                   // picture pixels
    std::int32_t pointerX = 0, pointerY = 0; // last pointer position, work-area pixels
    bool inCircle = false, inRect = false;   // selection drag under way
    std::int32_t startX = 0, startY = 0, endX = 0, endY = 0; // its corners, picture pixels

    // The magnetic cut's live path from the cut point to the pointer: x, y of picture pixels,
    // livePathPoints pairs; drawn in the next cut's colour.
    const std::int32_t* livePath = nullptr;
    std::size_t livePathPoints = 0;

    COLORREF circleColor = RGB(255, 0, 0);
    COLORREF pathColor = RGB(255, 0, 0); // also the selection outline
    COLORREF nextCutColor = RGB(0, 0, 255);
    COLORREF directionColor = RGB(0, 128, 0);
    COLORREF background = RGB(255, 255, 255);
    // Transparent picture pixels show a checkerboard in two shades of the background, in
    // squares of gdi::kCheckerCell work-area pixels from the picture's top left corner.
    bool checkerboard = false;
};

// Sizes the bitmap (the work area's size times the device scale, or the scaled picture's for
// export) and draws the whole scene into it; nothing of an earlier paint survives.
void PaintWorkArea(gdi::TBitmap& bit, const WorkAreaScene& scene);

// The drawn size of a picture side of n pixels at zoom z: n * z / 100, nearest, ties to even.
std::int32_t ScaledSide(std::int32_t n, double zoom);

} // namespace view
