// Internals of the drawing layer shared by its source files: the object records, the region
// representation and the helpers that walk the visible part of a bitmap.
//
// Region invariants (checked by CheckRegion in debug builds):
//  - bands are sorted by y, each y0 < y1, and no two bands overlap;
//  - each band holds a non-empty, strictly increasing list of x boundaries taken in pairs
//    [x0, x1), with x0 < x1 and no two spans touching (touching spans are merged);
//  - two bands that touch vertically differ in their spans (equal ones are merged into one).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gdi/gdi.h"

namespace gdi {

struct Band {
    std::int32_t y0, y1;
    std::vector<std::int32_t> x; // pairs [x0, x1)
};

struct Region {
    std::vector<Band> bands;
};

void CheckRegion(const Region& r);

// Adds rows of spans from top to bottom and merges equal neighbours.
class BandBuilder {
public:
    explicit BandBuilder(std::vector<Band>& out) : out_(out) {}
    void Add(std::int32_t y0, std::int32_t y1, const std::vector<std::int32_t>& x) {
        if (x.empty() || y0 >= y1) return;
        if (!out_.empty() && out_.back().y1 == y0 && out_.back().x == x) {
            out_.back().y1 = y1;
            return;
        }
        out_.push_back({y0, y1, x});
    }

private:
    std::vector<Band>& out_;
};

// The band of r that holds row y, or nullptr.
const Band* FindBand(const Region& r, std::int32_t y);

struct Bitmap {
    std::int32_t width = 0, height = 0;
    int bpp = 32;
    std::int32_t stride = 0;
    std::uint8_t* bits = nullptr; // calloc'ed, stride * height bytes
    RGBQUAD table[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    DC* selectedIn = nullptr;
};

// One figure of a recorded path: a polygon (its points) or an ellipse in a box.
struct PathFigure {
    bool ellipse = false;
    bool closed = false;
    RECT box{};                    // ellipse only, normalised
    std::vector<std::int32_t> pts; // polygon: x, y pairs
};

struct DC {
    Bitmap* bmp = nullptr;
    DeviceKind kind = DeviceKind::Display;
    unsigned failures = 0;
    COLORREF penColor = RGB(0, 0, 0);
    PenMode penMode = PenMode::Copy;
    COLORREF brushColor = RGB(255, 255, 255);
    BrushStyle brushStyle = BrushStyle::Solid;
    int stretchMode = 1; // BLACKONWHITE until set
    std::int32_t curX = 0, curY = 0;
    std::unique_ptr<Region> clip;
    bool recording = false; // between BeginPath and EndPath
    bool havePath = false;  // a path was ended and not yet used
    std::vector<PathFigure> path;
};

// Pixels of row y whose centres lie inside the ellipse inscribed in box (normalised, exclusive
// right and bottom): [*xa, *xb). False when the row holds none.
bool EllipseRowRun(const RECT& box, std::int64_t y, std::int32_t* xa, std::int32_t* xb);

// The screen's depth as a bitmap depth of ours (1, 24 or 32).
int ScreenBitmapDepth();

// Calls fn(y, x0, x1) for every visible run of row y within [xa, xb): inside the bitmap and the
// clip region (none: no clipping). Rows outside the bitmap give nothing.
template <class Fn>
void ForVisibleRuns(const Bitmap* b, const Region* clip, std::int64_t y, std::int64_t xa,
                    std::int64_t xb, Fn&& fn) {
    if (!b || y < 0 || y >= b->height) return;
    if (xa < 0) xa = 0;
    if (xb > b->width) xb = b->width;
    if (xa >= xb) return;
    if (!clip) {
        fn(std::int32_t(y), std::int32_t(xa), std::int32_t(xb));
        return;
    }
    const Band* band = FindBand(*clip, std::int32_t(y));
    if (!band) return;
    for (std::size_t k = 0; k + 1 < band->x.size(); k += 2) {
        const std::int64_t s = band->x[k] > xa ? band->x[k] : xa;
        const std::int64_t e = band->x[k + 1] < xb ? band->x[k + 1] : xb;
        if (s < e) fn(std::int32_t(y), std::int32_t(s), std::int32_t(e));
    }
}
template <class Fn>
void ForVisibleRuns(const DC& dc, std::int64_t y, std::int64_t xa, std::int64_t xb, Fn&& fn) {
    ForVisibleRuns(dc.bmp, dc.clip.get(), y, xa, xb, fn);
}

// The rectangle that can be drawn on at all: the bitmap, narrowed to the clip region's box.
RECT VisibleBox(const Bitmap* b, const Region* clip);
inline RECT VisibleBox(const DC& dc) {
    return VisibleBox(dc.bmp, dc.clip.get());
}

// Pixel colour 0x00RRGGBB of a COLORREF (0x00BBGGRR).
inline std::uint32_t RgbOf(COLORREF c) {
    return (std::uint32_t(GetRValue(c)) << 16) | (std::uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}
inline std::uint32_t RgbOf(const RGBQUAD& q) {
    return (std::uint32_t(q.rgbRed) << 16) | (std::uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
}
// The colour-table index of a 1-bit bitmap nearest to rgb (ties go to index 1).
int NearestIndex(const Bitmap& b, std::uint32_t rgb);

// Writes (or inverts) a run of pixels of one row.
// The index of the checkerboard square of side `cell` that holds coordinate v, squares counted
// from the one that starts at `origin` (rounded down, so negative before it).
inline std::int64_t CheckerSquare(std::int64_t v, std::int32_t origin, std::int32_t cell) {
    const std::int64_t d = v - origin;
    return d >= 0 ? d / cell : -((-d + cell - 1) / cell);
}

struct PixelPaint {
    bool invert = false;
    std::uint32_t rgb = 0; // 0x00RRGGBB
};
void PaintRun(Bitmap& b, std::int32_t y, std::int32_t x0, std::int32_t x1, const PixelPaint& p);

} // namespace gdi
