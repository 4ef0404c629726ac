// Bitmaps, device contexts, pens and brushes, lines, outlines, pixels and path recording.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>

#include "platform/gdi/gdi_internal.h"
#include "platform/sink.h"
#include "platform/maskbits.h"

namespace gdi {

namespace {
// Largest bitmap: 65535 pixels a side and 2^29 pixels in all.
constexpr std::int32_t kMaxSide = 65535;
// The product of two permitted sides is tested against this as well: 65535 x 8192 fits, 65535 x
// 8193 does not.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 29;

// Gives b new storage at w x h. The caller sets b.bpp first, because the row stride and the
// initial fill depend on it. The new block is obtained before the old one is touched, so on
// failure b keeps its size and pixels.
bool Allocate(Bitmap& b, std::int32_t w, std::int32_t h) {
    // The product is taken in 64 bits, since two sides of 65535 would overflow 32.
    if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide || std::int64_t(w) * h > kMaxPixels)
        return false;
    const std::int64_t stride = maskbits::RowStride(w, b.bpp);
    const std::size_t bytes = std::size_t(stride) * std::size_t(h);
    std::uint8_t* p = nullptr;
    // A zero width or height needs no storage: p stays null and the call still succeeds, so a
    // bitmap with null bits is a valid state.
    if (bytes > 0) {
        p = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
        if (!p) return false;
        // Setting every bit makes each pixel select table entry 1; the padding bits are set too.
        if (b.bpp == 1) std::memset(p, 0xff, bytes);
    }
    // From here on any pointer obtained earlier through Bits() is dead, so callers must fetch it
    // again after a resize.
    std::free(b.bits);
    b.bits = p;
    b.width = w;
    b.height = h;
    b.stride = std::int32_t(stride);
    return true;
}

// Leaves the bitmap 0 x 0 but keeps its depth and its selection, so that Allocate can fill the
// same object again.
void Release(Bitmap& b) {
    std::free(b.bits);
    b.bits = nullptr;
    b.width = b.height = b.stride = 0;
}

// DC::bmp and Bitmap::selectedIn mirror each other; both ends are cleared together, or one would
// be left pointing at a freed object.
void Unselect(Bitmap* b) {
    if (b && b->selectedIn) {
        b->selectedIn->bmp = nullptr;
        b->selectedIn = nullptr;
    }
}
} // namespace

// Bitmaps exist in three depths only, so any other screen depth, 16 for example, is served by 32.
int ScreenBitmapDepth() {
    const int bits = platform::Sink().ScreenBitsPerPixel();
    if (bits == 1) return 1;
    if (bits == 24) return 24;
    return 32;
}

// ---- bitmaps ----

HBITMAP CreateBitmap(std::int32_t width, std::int32_t height, int bpp) {
    if (bpp != 1 && bpp != 24 && bpp != 32) return nullptr;
    auto* b = new (std::nothrow) Bitmap;
    if (!b) return nullptr;
    // Must precede Allocate, which reads the depth.
    b->bpp = bpp;
    if (!Allocate(*b, width, height)) {
        // Allocate stores nothing when it fails, so only the struct itself has to go.
        delete b;
        return nullptr;
    }
    return b;
}

HBITMAP CreateCompatibleBitmap(HDC dc, std::int32_t width, std::int32_t height) {
    if (dc && (dc->failures & kFailCreateCompatibleBitmap)) return nullptr;
    // A context with nothing selected, as CreateCompatibleDC returns it, takes the screen's depth
    // and not that of the context it was made from.
    const int bpp = dc && dc->bmp ? dc->bmp->bpp : ScreenBitmapDepth();
    return CreateBitmap(width, height, bpp);
}

void DeleteObject(HBITMAP bmp) {
    if (!bmp) return;
    Unselect(bmp); // a deleted bitmap must not stay reachable from a context
    Release(*bmp);
    delete bmp;
}

// This and the accessors below accept a null handle and answer 0 or nullptr.
std::int32_t BitmapWidth(HBITMAP bmp) {
    return bmp ? bmp->width : 0;
}
std::int32_t BitmapHeight(HBITMAP bmp) {
    return bmp ? bmp->height : 0;
}
int BitmapBitsPerPixel(HBITMAP bmp) {
    return bmp ? bmp->bpp : 0;
}
std::int32_t Stride(HBITMAP bmp) {
    return bmp ? bmp->stride : 0;
}
std::uint8_t* Bits(HBITMAP bmp) {
    return bmp ? bmp->bits : nullptr;
}
const RGBQUAD* ColorTable(HBITMAP bmp) {
    return bmp && bmp->bpp == 1 ? bmp->table : nullptr;
}

// ---- device contexts ----

HDC CreateCompatibleDC(HDC dc) {
    auto* d = new (std::nothrow) DC;
    if (!d) return nullptr;
    if (dc) {
        // Only the device kind and the failure flags are inherited; the bitmap, pen, brush, clip
        // and path of dc are not.
        d->kind = dc->kind;
        d->failures = dc->failures;
    }
    return d;
}

void DeleteDC(HDC dc) {
    if (!dc) return;
    // The bitmap outlives the context. Without clearing its back link, SelectObject would refuse
    // it everywhere and DeleteObject would write through a dead pointer.
    if (dc->bmp) dc->bmp->selectedIn = nullptr;
    delete dc;
}

// nullptr comes back in three cases: no context, nothing selected before, or bmp refused because
// another context holds it. CurrentBitmap tells the last two apart.
HBITMAP SelectObject(HDC dc, HBITMAP bmp) {
    if (!dc) return nullptr;
    HBITMAP old = dc->bmp;
    // Has to come before the selectedIn test, which would otherwise refuse a bitmap already
    // selected in this same context.
    if (bmp == old) return old;
    if (bmp && bmp->selectedIn) return nullptr; // a bitmap lives in one context at a time
    if (old) old->selectedIn = nullptr;
    dc->bmp = bmp;
    if (bmp) bmp->selectedIn = dc;
    return old;
}

HBITMAP CurrentBitmap(HDC dc) {
    return dc ? dc->bmp : nullptr;
}
void SetDeviceKind(HDC dc, DeviceKind kind) {
    if (dc) dc->kind = kind;
}
void SetFailStretchDIBits(HDC dc, bool fail) {
    if (!dc) return;
    // Changes just this one flag: with failures at 5, switching it off leaves 4. SetFailOperations
    // below replaces the whole set.
    dc->failures =
        fail ? (dc->failures | kFailStretchDIBits) : (dc->failures & ~kFailStretchDIBits);
}
void SetFailOperations(HDC dc, unsigned ops) {
    if (dc) dc->failures = ops;
}

int GetDeviceCaps(HDC dc, int index) {
    if (!dc) return 0;
    switch (index) {
    case TECHNOLOGY:
        return dc->kind == DeviceKind::Printer ? DT_RASPRINTER : DT_RASDISPLAY;
    case RASTERCAPS:
        return RC_BITBLT | RC_STRETCHBLT | RC_STRETCHDIB |
               (dc->kind == DeviceKind::DisplayNoDibToDev ? 0 : RC_DIBTODEV);
    case BITSPIXEL:
        // Without a bitmap this is the screen's own figure, not reduced by ScreenBitmapDepth: a
        // 16-bit screen answers 16 although its compatible bitmaps have 32.
        return dc->bmp ? dc->bmp->bpp : platform::Sink().ScreenBitsPerPixel();
    default:
        return 0;
    }
}

int SetStretchBltMode(HDC dc, int mode) {
    if (!dc) return 0;
    const int old = dc->stretchMode;
    dc->stretchMode = mode;
    return old;
}

// Both colour and mode are replaced, so a call that omits the mode also ends an earlier Not.
// SetBrush treats its style the same way; SetPenMode and SetBrushStyle keep the colour.
void SetPen(HDC dc, COLORREF color, PenMode mode) {
    if (!dc) return;
    dc->penColor = color;
    dc->penMode = mode;
}
void SetBrush(HDC dc, COLORREF color, BrushStyle style) {
    if (!dc) return;
    dc->brushColor = color;
    dc->brushStyle = style;
}
void SetBrushStyle(HDC dc, BrushStyle style) {
    if (dc) dc->brushStyle = style;
}
void SetPenMode(HDC dc, PenMode mode) {
    if (dc) dc->penMode = mode;
}

// ---- pixels ----

int NearestIndex(const Bitmap& b, std::uint32_t rgb) {
    // Squared distance over the three channels; its largest value, 3 * 255 * 255 = 195075, fits an
    // int easily.
    auto dist = [rgb](const RGBQUAD& q) {
        const int dr = int((rgb >> 16) & 0xff) - q.rgbRed;
        const int dg = int((rgb >> 8) & 0xff) - q.rgbGreen;
        const int db = int(rgb & 0xff) - q.rgbBlue;
        return dr * dr + dg * dg + db * db;
    };
    // A tie goes to entry 1. With a black and white table, grey 128 is 49152 from black and 48387
    // from white, so it becomes 1.
    return dist(b.table[1]) <= dist(b.table[0]) ? 1 : 0;
}

// Paints pixels [x0, x1) of row y without any clipping: the row and the run must already lie
// inside the bitmap, which the callers here ensure through ForVisibleRuns. When p.invert is set,
// the colour is ignored.
void PaintRun(Bitmap& b, std::int32_t y, std::int32_t x0, std::int32_t x1, const PixelPaint& p) {
    std::uint8_t* row = b.bits + std::ptrdiff_t(y) * b.stride;
    switch (b.bpp) {
    case 32: {
        auto* d = reinterpret_cast<std::uint32_t*>(row) + x0;
        const std::int32_t n = x1 - x0;
        const std::uint32_t v = p.rgb | 0xff000000u;
        // The XOR flips the colour bytes and the OR keeps the top byte at 0xff: 0xff102030 becomes
        // 0xffefdfcf, and a second pass restores it.
        if (p.invert) {
            for (std::int32_t i = 0; i < n; ++i) d[i] = (d[i] ^ 0x00ffffffu) | 0xff000000u;
        } else if (v == 0xffffffffu) { // white, the usual background: one byte value
            std::memset(d, 0xff, std::size_t(n) * 4);
        } else {
            std::fill(d, d + n, v);
        }
        break;
    }
    case 24: {
        std::uint8_t* d = row + 3 * std::ptrdiff_t(x0);
        const std::int32_t n = x1 - x0;
        if (p.invert) {
            for (std::int32_t i = 0; i < 3 * n; ++i) d[i] = std::uint8_t(~d[i]);
        } else {
            // Blue is the lowest byte of rgb and comes first in memory: 0x102030 is stored as 30
            // 20 10.
            const std::uint8_t bl = std::uint8_t(p.rgb), g = std::uint8_t(p.rgb >> 8),
                               r = std::uint8_t(p.rgb >> 16);
            for (std::int32_t i = 0; i < n; ++i, d += 3) {
                d[0] = bl;
                d[1] = g;
                d[2] = r;
            }
        }
        break;
    }
    case 1: {
        // The colour is matched to the table once for the whole run. Inverting swaps the index of
        // each pixel, whatever colours the table holds.
        const bool bit = NearestIndex(b, p.rgb) == 1;
        // For the run [6, 17), pixels 6 and 7 are set one by one, byte 1 (pixels 8 to 15) at once,
        // and pixel 16 singly again. The masks leave the neighbours that share a byte with the
        // run's ends unchanged.
        for (std::int32_t x = x0; x < x1;) {
            std::uint8_t& byte = row[x >> 3];
            // Whole bytes at once where the run covers them.
            if ((x & 7) == 0 && x + 8 <= x1) {
                byte = p.invert ? std::uint8_t(~byte) : (bit ? 0xff : 0x00);
                x += 8;
                continue;
            }
            const std::uint8_t m = maskbits::BitMask(x);
            if (p.invert)
                byte ^= m;
            else if (bit)
                byte |= m;
            else
                byte &= std::uint8_t(~m);
            ++x;
        }
        break;
    }
    default:
        break;
    }
}

namespace {
PixelPaint PenPaint(const DC& dc) {
    return {dc.penMode == PenMode::Not, RgbOf(dc.penColor)};
}

// A pixel is a run of length one, so it passes through the same clipping as longer runs.
// Coordinates are 64-bit so that points far outside the bitmap can be passed without wrapping.
void PutPixel(DC& dc, std::int64_t x, std::int64_t y, const PixelPaint& p) {
    ForVisibleRuns(dc, y, x, x + 1, [&](std::int32_t yy, std::int32_t a, std::int32_t b) {
        PaintRun(*dc.bmp, yy, a, b, p);
    });
}

void PaintRunClipped(DC& dc, std::int64_t y, std::int64_t x0, std::int64_t x1,
                     const PixelPaint& p) {
    ForVisibleRuns(dc, y, x0, x1, [&](std::int32_t yy, std::int32_t a, std::int32_t b) {
        PaintRun(*dc.bmp, yy, a, b, p);
    });
}

// The pixels of a line from (x0, y0) up to, not including, (x1, y1): along the major axis
// step i gives the minor offset round(i * minor / major), halves rounded away from the start.
// Only the steps whose major coordinate lies inside the visible box are visited.
void DrawLine(DC& dc, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    if (!dc.bmp) return;
    const RECT vis = VisibleBox(dc);
    if (vis.left >= vis.right) return;
    // Differences of 32-bit coordinates can need 33 bits, hence 64-bit arithmetic throughout.
    const std::int64_t dx = x1 - x0, dy = y1 - y0;
    const std::int64_t adx = std::llabs(dx), ady = std::llabs(dy);
    // An exact diagonal counts as x-major. Each step along the major axis yields one pixel, so no
    // pixel of a line is painted twice.
    const bool xMajor = adx >= ady;
    const std::int64_t n = xMajor ? adx : ady; // steps drawn: 0 .. n-1
    // Start and end coincide; as the end point is excluded, nothing is drawn.
    if (n == 0) return;
    const std::int64_t m = xMajor ? ady : adx;
    const std::int64_t sMaj = (xMajor ? dx : dy) < 0 ? -1 : 1;
    const std::int64_t sMin = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const std::int64_t maj0 = xMajor ? x0 : y0, min0 = xMajor ? y0 : x0;
    const std::int64_t lo = xMajor ? vis.left : vis.top, hi = xMajor ? vis.right : vis.bottom;
    // Steps i with lo <= maj0 + sMaj * i < hi.
    std::int64_t i0, i1;
    if (sMaj > 0) {
        i0 = lo - maj0;
        i1 = hi - maj0;
    } else {
        // Running backwards, the bounds swap roles. With lo 0, hi 100 and a start at 120, i0 is
        // 21, which lands on 99, and i1 is 121, so the last step lands on 0.
        i0 = maj0 - hi + 1;
        i1 = maj0 - lo + 1;
    }
    // Clamps to the steps the line really has; if it misses the box, i0 is not below i1 and the
    // loop does not run.
    i0 = std::max<std::int64_t>(i0, 0);
    i1 = std::min<std::int64_t>(i1, n);
    const PixelPaint p = PenPaint(dc);
    for (std::int64_t i = i0; i < i1; ++i) {
        // Adding n before dividing by 2n rounds to nearest. From (0,0) to (4,2), n is 4 and m is
        // 2, so the offsets are 0, 1, 1, 2 and the pixels (0,0), (1,1), (2,1), (3,2). Below 2^30
        // steps the product stays under 2^61; longer lines could overflow 64 bits and are computed
        // in floating point.
        const std::int64_t off =
            n < (std::int64_t(1) << 30)
                ? (2 * i * m + n) / (2 * n)
                : std::int64_t(((long double)(2 * i) * (long double)m + (long double)n) /
                               (long double)(2 * n));
        const std::int64_t maj = maj0 + sMaj * i, mn = min0 + sMin * off;
        if (xMajor)
            PutPixel(dc, maj, mn, p);
        else
            PutPixel(dc, mn, maj, p);
    }
}

// Lets callers give the corners in any order. Equal edges stay equal, and the drawing functions
// treat such a box as empty.
RECT Normalised(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    if (l > r) std::swap(l, r);
    if (t > b) std::swap(t, b);
    return {l, t, r, b};
}

void DrawRectangle(DC& dc, const RECT& box) {
    if (!dc.bmp || box.left >= box.right || box.top >= box.bottom) return;
    const RECT vis = VisibleBox(dc);
    const PixelPaint pen = PenPaint(dc);
    const PixelPaint brush{false, RgbOf(dc.brushColor)};
    const bool fill = dc.brushStyle == BrushStyle::Solid;
    // Limits the loop to visible rows, so a huge box costs no more than the bitmap's height.
    const std::int64_t y0 = std::max<std::int64_t>(box.top, vis.top);
    const std::int64_t y1 = std::min<std::int64_t>(box.bottom, vis.bottom);
    for (std::int64_t y = y0; y < y1; ++y) {
        // For the box (0, 0, 4, 3), rows 0 and 2 are pen runs [0, 4); row 1 has pen pixels 0 and 3
        // and brush run [1, 3). The box's own edges are tested, not the clamped ones, so a box cut
        // by the bitmap gets no false border.
        if (y == box.top || y == box.bottom - 1) {
            PaintRunClipped(dc, y, box.left, box.right, pen);
            continue;
        }
        PutPixel(dc, box.left, y, pen);
        // In a box one pixel wide both sides are the same pixel; painting it twice with the Not
        // pen would undo the inversion.
        if (box.right - 1 != box.left) PutPixel(dc, box.right - 1, y, pen);
        if (fill)
            PaintRunClipped(dc, y, std::int64_t(box.left) + 1, std::int64_t(box.right) - 1, brush);
    }
}

// Outline: the pixels of the ellipse's region (pixel centres inside) that have a 4-neighbour
// outside it; the rest of the region is the inside. Every pixel is painted once, so the
// inverting pen leaves no pixel twice inverted.
void DrawEllipse(DC& dc, const RECT& box) {
    if (!dc.bmp || box.left >= box.right || box.top >= box.bottom) return;
    const RECT vis = VisibleBox(dc);
    const PixelPaint pen = PenPaint(dc);
    const PixelPaint brush{false, RgbOf(dc.brushColor)};
    const bool fill = dc.brushStyle == BrushStyle::Solid;
    const std::int64_t y0 = std::max<std::int64_t>(box.top, vis.top);
    const std::int64_t y1 = std::min<std::int64_t>(box.bottom, vis.bottom);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::int32_t a, b;
        if (!EllipseRowRun(box, y, &a, &b)) continue;
        std::int32_t ua = 0, ub = 0, da = 0, db = 0;
        const bool up = EllipseRowRun(box, y - 1, &ua, &ub);
        const bool dn = EllipseRowRun(box, y + 1, &da, &db);
        // Inside: [a + 1, b - 1) within the runs of both neighbour rows.
        std::int64_t ia = std::int64_t(a) + 1, ib = std::int64_t(b) - 1;
        if (up && dn) {
            // With the row at [2, 10), the one above at [4, 8) and the one below at [1, 11), the
            // inside is [4, 8): pixels 2, 3, 8 and 9 are outline.
            ia = std::max<std::int64_t>({ia, ua, da});
            ib = std::min<std::int64_t>({ib, ub, db});
        } else {
            // A missing neighbour row means every pixel here borders the outside, so the inside is
            // made empty.
            ib = ia;
        }
        // With no inside, the whole run is painted in one go; the separate left and right pieces
        // could overlap when ia passes ib.
        if (ia >= ib) {
            PaintRunClipped(dc, y, a, b, pen);
            continue;
        }
        PaintRunClipped(dc, y, a, ia, pen);
        if (fill) PaintRunClipped(dc, y, ia, ib, brush);
        PaintRunClipped(dc, y, ib, b, pen);
    }
}

// Returns the figure that LineTo extends. A closed figure or an ellipse cannot grow, so a new one
// starts at the current position. The reference is good only until the path gains or loses a
// figure.
PathFigure& OpenFigure(DC& dc) {
    if (dc.path.empty() || dc.path.back().ellipse || dc.path.back().closed) {
        dc.path.push_back({});
        dc.path.back().pts = {dc.curX, dc.curY};
    }
    return dc.path.back();
}
} // namespace

void FillRect(HDC dc, const RECT& r, COLORREF color) {
    if (!dc || !dc->bmp) return;
    const RECT vis = VisibleBox(*dc);
    const PixelPaint p{false, RgbOf(color)};
    const std::int64_t y0 = std::max<std::int64_t>(r.top, vis.top);
    const std::int64_t y1 = std::min<std::int64_t>(r.bottom, vis.bottom);
    // Rows are limited here, columns and the clip region in PaintRunClipped. The context's pen and
    // brush play no part.
    for (std::int64_t y = y0; y < y1; ++y) PaintRunClipped(*dc, y, r.left, r.right, p);
}

void CheckerShades(COLORREF background, COLORREF shades[2]) {
    const int r = GetRValue(background), g = GetGValue(background), b = GetBValue(background);
    // Rec. 601 luma, as a grey of the same brightness would be judged.
    const bool dark = 299 * r + 587 * g + 114 * b < 128 * 1000;
    // White (luma 255000) gives 255 - 51 = 204 per channel; black gives 0 + 51 = 51. Each channel
    // moves by a fifth of its own distance to the limit.
    auto shade = [dark](int c) { return std::uint8_t(dark ? c + (255 - c) / 5 : c - c / 5); };
    shades[0] = background;
    shades[1] = RGB(shade(r), shade(g), shade(b));
}

void FillChecker(HDC dc, const RECT& r, COLORREF background, std::int32_t cell,
                 std::int32_t originX, std::int32_t originY) {
    // A cell of zero or less has no squares to count and leaves the bitmap untouched.
    if (!dc || !dc->bmp || cell <= 0) return;
    COLORREF shades[2];
    CheckerShades(background, shades);
    const RECT vis = VisibleBox(*dc);
    const std::int64_t y0 = std::max<std::int64_t>(r.top, vis.top);
    const std::int64_t y1 = std::min<std::int64_t>(r.bottom, vis.bottom);
    const std::int64_t x0 = std::max<std::int64_t>(r.left, vis.left);
    const std::int64_t x1 = std::min<std::int64_t>(r.right, vis.right);
    if (x0 >= x1 || y0 >= y1) return;
    auto square = [cell](std::int64_t v, std::int32_t origin) {
        return CheckerSquare(v, origin, cell);
    };
    Bitmap& b = *dc->bmp;
    // The copy below writes whole spans of a row, so it is allowed only when no clip region could
    // cut them.
    if (b.bpp == 32 && !dc->clip) {
        // The two kinds of row built once and copied: a row costs what a fill costs.
        const std::size_t n = std::size_t(x1 - x0);
        std::vector<std::uint32_t> rows(2 * n);
        const std::uint32_t px[2] = {RgbOf(shades[0]) | 0xff000000u,
                                     RgbOf(shades[1]) | 0xff000000u};
        for (std::int64_t x = x0; x < x1; ++x) {
            // Parity is taken with & 1 because squares left of the origin may have negative
            // numbers: -1 & 1 is 1, where -1 % 2 would be -1.
            const std::int64_t k = square(x, originX) & 1;
            rows[std::size_t(x - x0)] = px[k];
            // The second half of the buffer is the same row with the shades exchanged, for the
            // rows of odd squares.
            rows[n + std::size_t(x - x0)] = px[k ^ 1];
        }
        for (std::int64_t y = y0; y < y1; ++y)
            std::memcpy(b.bits + std::ptrdiff_t(y) * b.stride + 4 * x0,
                        rows.data() + (square(y, originY) & 1) * std::int64_t(n), 4 * n);
        return;
    }
    // Any depth and clip: the first shade everywhere, then the squares of the second over it.
    FillRect(dc, r, shades[0]);
    const PixelPaint second{false, RgbOf(shades[1])};
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::int64_t row = square(y, originY);
        // The first square of the second shade at or before x0 on this row.
        std::int64_t col = square(x0, originX);
        // A square has the second shade when its column and row numbers add up to an odd number.
        // With cell 8, origin 0 and x0 = 10 the column is 1: an even row starts there, an odd row
        // moves on to column 2.
        if (((col + row) & 1) == 0) ++col;
        // Every other square is painted, cut to the visible span. In the even row of that example
        // this gives [10, 16), then [24, 32).
        for (std::int64_t a = std::int64_t(originX) + col * cell; a < x1;
             a += 2 * std::int64_t(cell))
            PaintRunClipped(*dc, y, std::max(a, x0), std::min(a + cell, x1), second);
    }
}

void MoveTo(HDC dc, std::int32_t x, std::int32_t y) {
    if (!dc) return;
    dc->curX = x;
    dc->curY = y;
    if (dc->recording) {
        // A move starts a new figure; a lone starting point is dropped.
        if (!dc->path.empty() && !dc->path.back().ellipse && !dc->path.back().closed &&
            dc->path.back().pts.size() == 2)
            dc->path.pop_back();
        // The figure is opened at once with its starting point, so a run of moves leaves just the
        // last one in the path.
        dc->path.push_back({});
        dc->path.back().pts = {x, y};
    }
}

void LineTo(HDC dc, std::int32_t x, std::int32_t y) {
    if (!dc) return;
    if (dc->recording) {
        // Runs before the current position changes, because a newly opened figure takes that
        // position as its first point. DrawLine below needs the old position for the same reason.
        PathFigure& f = OpenFigure(*dc);
        f.pts.push_back(x);
        f.pts.push_back(y);
    } else {
        DrawLine(*dc, dc->curX, dc->curY, x, y);
    }
    dc->curX = x;
    dc->curY = y;
}

void Rectangle(HDC dc, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    if (!dc) return;
    const RECT box = Normalised(l, t, r, b);
    if (dc->recording) {
        // Recorded as four corners with no repeated first point; the closed flag supplies the
        // fourth side. Neither this nor the direct drawing moves the current position.
        PathFigure f;
        f.closed = true;
        f.pts = {box.left,  box.top,    box.right, box.top,
                 box.right, box.bottom, box.left,  box.bottom};
        dc->path.push_back(std::move(f));
        return;
    }
    DrawRectangle(*dc, box);
}

void Ellipse(HDC dc, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    if (!dc) return;
    const RECT box = Normalised(l, t, r, b);
    if (dc->recording) {
        // An ellipse keeps just its box and no points, so code that walks the path must test the
        // ellipse flag before reading pts.
        PathFigure f;
        f.ellipse = true;
        f.closed = true;
        f.box = box;
        dc->path.push_back(std::move(f));
        return;
    }
    DrawEllipse(*dc, box);
}

void SetPixel(HDC dc, std::int32_t x, std::int32_t y, COLORREF color) {
    if (!dc) return;
    PutPixel(*dc, x, y, {false, RgbOf(color)});
}

// ---- paths ----

void BeginPath(HDC dc) {
    if (!dc) return;
    // Whatever was recorded before is lost, finished or not. No figure is opened yet: the first
    // LineTo does that from the current position.
    dc->path.clear();
    dc->recording = true;
    dc->havePath = false;
}

void CloseFigure(HDC dc) {
    if (!dc || !dc->recording || dc->path.empty()) return;
    PathFigure& f = dc->path.back();
    // Needs at least two points, as pts holds x and y in turn; a lone starting point stays open.
    if (!f.ellipse && !f.closed && f.pts.size() >= 4) {
        f.closed = true;
        // Drawing goes on from the figure's start, so a following LineTo opens its new figure
        // there.
        dc->curX = f.pts[0];
        dc->curY = f.pts[1];
    }
}

void EndPath(HDC dc) {
    if (!dc || !dc->recording) return;
    dc->recording = false;
    // Marks the path as ready for use; StrokePath does nothing until this is set, and a second
    // EndPath has no effect.
    dc->havePath = true;
}

void StrokePath(HDC dc) {
    if (!dc || !dc->havePath) return;
    // The path is taken out and the context reset before drawing, so a path can be stroked once
    // only.
    std::vector<PathFigure> figures = std::move(dc->path);
    dc->path.clear();
    dc->havePath = false;
    for (const PathFigure& f : figures) {
        if (f.ellipse) {
            const BrushStyle keep = dc->brushStyle;
            dc->brushStyle = BrushStyle::Clear; // stroking draws the outline only
            DrawEllipse(*dc, f.box);
            // The clear style was only borrowed for the outline; the caller's brush must come back
            // before the next figure.
            dc->brushStyle = keep;
            continue;
        }
        const std::size_t n = f.pts.size() / 2;
        // Each segment leaves out its end point, which the next one paints as its start, so a
        // corner is not inverted twice by the joint. Writing i + 1 < n also keeps the unsigned
        // count from wrapping when there are no points.
        for (std::size_t i = 0; i + 1 < n; ++i)
            DrawLine(*dc, f.pts[2 * i], f.pts[2 * i + 1], f.pts[2 * i + 2], f.pts[2 * i + 3]);
        // The closing segment paints the last point and stops short of the first; an open figure
        // leaves its last point unpainted.
        if (f.closed && n >= 2)
            DrawLine(*dc, f.pts[2 * n - 2], f.pts[2 * n - 1], f.pts[0], f.pts[1]);
    }
}

// ---- TBitmap ----

TBitmap::TBitmap() : TBitmap(ScreenBitmapDepth()) {}

// Any depth but 1 and 24 becomes 32. Either object may fail to be created, which is why the
// methods test bmp_ before using it.
TBitmap::TBitmap(int bpp)
    : bmp_(CreateBitmap(0, 0, bpp == 1 || bpp == 24 ? bpp : 32)), dc_(CreateCompatibleDC(nullptr)) {
    if (dc_ && bmp_) SelectObject(dc_.get(), bmp_.get());
}

TBitmap::~TBitmap() {
    // Parts the two objects before the members are destroyed, dc_ first and then bmp_, and also
    // frees any other bitmap selected into the canvas meanwhile.
    if (dc_) SelectObject(dc_.get(), nullptr);
}

// Resizes the same Bitmap object in place, so Handle() stays the same and the canvas keeps its
// selection.
bool TBitmap::SetSize(std::int32_t width, std::int32_t height) {
    if (!bmp_) return false;
    if (!Allocate(*bmp_, width, height)) {
        // Allocate keeps the old pixels when it fails; they are dropped here so that failure
        // leaves an empty bitmap and not one of the previous size.
        Release(*bmp_);
        return false;
    }
    return true;
}

std::int32_t TBitmap::Width() const {
    return bmp_ ? bmp_->width : 0;
}
std::int32_t TBitmap::Height() const {
    return bmp_ ? bmp_->height : 0;
}
int TBitmap::BitsPerPixel() const {
    return bmp_ ? bmp_->bpp : 0;
}

} // namespace gdi
