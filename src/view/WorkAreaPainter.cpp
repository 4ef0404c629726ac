#include "view/WorkAreaPainter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/Numeric.h"
#include "core/morvane.h"

namespace view {

using numeric::TruncToInt32;

std::int32_t ScaledSide(std::int32_t n, double zoom) {
    return numeric::RoundToInt32(static_cast<long double>(n) * zoom / 100.0L);
}

namespace {

struct Mapper {
    long double z;
    long double offx, offy;
    // Picture point to work area, offset added before truncating.
    std::int32_t X(long double x) const { return TruncToInt32(z * x / 100.0L + offx); }
    std::int32_t Y(long double y) const { return TruncToInt32(z * y / 100.0L + offy); }
    // Selection corners: truncated first, offset added afterwards (in 32 bits, as the corner
    // arithmetic of the selection drag has it; saturating so a far corner cannot wrap).
    std::int32_t SelX(std::int32_t x) const { return AddSat(TruncToInt32(z * x / 100.0L), offx); }
    std::int32_t SelY(std::int32_t y) const { return AddSat(TruncToInt32(z * y / 100.0L), offy); }
    static std::int32_t AddSat(std::int32_t a, long double off) {
        return TruncToInt32(static_cast<long double>(a) + off);
    }
};

bool HasPixels(const dib* d) {
    return d && d->poi && d->pmi;
}

// The picture's drawn rectangle (offx, offy, wz, hz) is in device pixels, ds of them to a
// work-area pixel.
void DrawPicture(gdi::HDC dc, const WorkAreaScene& s, std::int32_t offx, std::int32_t offy,
                 std::int32_t wz, std::int32_t hz, long double ds) {
    if (!HasPixels(s.picture) || !HasPixels(s.mask)) return;
    // The background (or checkerboard) under the picture is drawn with it: transparent pixels
    // show it, opaque ones are written once.
    gdi::Backdrop under;
    under.background = s.background;
    under.checker = s.checkerboard;
    under.cell = numeric::RoundToInt32(gdi::kCheckerCell * ds);
    under.originX = offx;
    under.originY = offy;
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);
    gdi::CompositeMaskedDIBOnBackdrop(dc, offx, offy, wz, hz, s.picture->poi, s.picture->pmi,
                                      s.mask->poi, s.mask->pmi, under);
}

// Point i of a path whose elements begin with the int32 x and y of a picture pixel.
void PathPoint(const TDynaArray& path, std::uint32_t i, std::int32_t p[2]) {
    std::memcpy(p, path.At(i), 2 * sizeof(std::int32_t));
}

void DrawPath(gdi::HDC dc, const WorkAreaScene& s, const Mapper& m) {
    const TDynaArray* path = s.path;
    if (!path || path->Count() == 0) return;
    gdi::SetPen(dc, s.pathColor);
    std::int32_t p[2];
    PathPoint(*path, 0, p);
    gdi::MoveTo(dc, m.X(p[0]), m.Y(p[1]));
    for (std::uint32_t i = 1; i < path->Count(); ++i) {
        PathPoint(*path, i, p);
        gdi::LineTo(dc, m.X(p[0]), m.Y(p[1]));
    }
}

void DrawToolOutline(gdi::HDC dc, const WorkAreaScene& s, const Mapper& m, long double ds) {
    if (s.brushTool) {
        gdi::SetBrushStyle(dc, gdi::BrushStyle::Clear);
        gdi::SetPenMode(dc, gdi::PenMode::Not);
        const long double r = std::trunc(static_cast<long double>(s.brushWidth) / 2.0L);
        const long double e = m.z * r / 100.0L;
        const long double px = s.pointerX * ds, py = s.pointerY * ds;
        gdi::Ellipse(dc, TruncToInt32(px - e), TruncToInt32(py - e), TruncToInt32(px + e),
                     TruncToInt32(py + e));
        gdi::SetBrushStyle(dc, gdi::BrushStyle::Solid);
        gdi::SetPenMode(dc, gdi::PenMode::Copy);
        return;
    }
    if (!s.inCircle && !s.inRect) return;
    gdi::SetBrushStyle(dc, gdi::BrushStyle::Clear);
    gdi::SetPen(dc, s.pathColor);
    const std::int32_t l = m.SelX(s.startX), t = m.SelY(s.startY);
    const std::int32_t r = m.SelX(s.endX), b = m.SelY(s.endY);
    if (s.inCircle)
        gdi::Ellipse(dc, l, t, r, b);
    else
        gdi::Rectangle(dc, l, t, r, b);
}

// Every pixel set in the 1-bit layer takes `rgb` (0x00RRGGBB) in the frame of the same size,
// as the pen writes it.
void ApplyLayer(const gdi::TBitmap& layer, gdi::TBitmap& frame, std::uint32_t rgb) {
    const std::int32_t w = frame.Width(), h = frame.Height();
    const std::uint8_t* lbits = gdi::Bits(layer.Handle());
    const std::int64_t lstride = gdi::Stride(layer.Handle());
    std::uint8_t* fbits = gdi::Bits(frame.Handle());
    const std::int64_t fstride = gdi::Stride(frame.Handle());
    const bool deep = frame.BitsPerPixel() == 32;
    const std::int32_t bytes = (w + 7) / 8;
    for (std::int32_t y = 0; y < h; ++y) {
        const std::uint8_t* lrow = lbits + y * lstride;
        std::uint8_t* frow = fbits + y * fstride;
        for (std::int32_t b = 0; b < bytes; ++b) {
            if (b + 8 <= bytes) { // skip empty stretches eight bytes at a time
                std::uint64_t word;
                std::memcpy(&word, lrow + b, sizeof word);
                if (word == 0) {
                    b += 7;
                    continue;
                }
            }
            const std::uint8_t v = lrow[b];
            if (!v) continue;
            for (int k = 0; k < 8; ++k) {
                const std::int32_t x = 8 * b + k;
                if (!((v >> (7 - k)) & 1u) || x >= w) continue;
                if (deep) {
                    const std::uint32_t px = rgb | 0xff000000u;
                    std::memcpy(frow + 4 * std::int64_t(x), &px, 4);
                } else {
                    std::uint8_t* d = frow + 3 * std::int64_t(x);
                    d[0] = std::uint8_t(rgb);
                    d[1] = std::uint8_t(rgb >> 8);
                    d[2] = std::uint8_t(rgb >> 16);
                }
            }
        }
    }
}

} // namespace

bool PathLayer::Draw(gdi::TBitmap& frame, const TDynaArray& path, double zoom, std::int32_t offX,
                     std::int32_t offY, COLORREF color) {
    const int bpp = frame.BitsPerPixel();
    if (bpp != 32 && bpp != 24) return false;
    const std::int32_t w = frame.Width(), h = frame.Height();
    const std::uint32_t n = path.Count();
    const std::uint32_t es = path.ElementSize();
    const auto* block = static_cast<const std::uint8_t*>(path.Block());
    const std::size_t bytes = std::size_t(n) * es;

    // Still the same layout and the same points at the start of the path?
    const bool same = valid_ && pixels_.Width() == w && pixels_.Height() == h && zoom == zoom_ &&
                      offX == offX_ && offY == offY_ && es == elementSize_ &&
                      drawn_.size() <= bytes &&
                      (drawn_.empty() || std::memcmp(block, drawn_.data(), drawn_.size()) == 0);
    if (!same) {
        valid_ = false;
        drawn_.clear();
        if ((pixels_.Width() != w || pixels_.Height() != h) && !pixels_.SetSize(w, h)) return false;
        gdi::FillRect(pixels_.Canvas(), {0, 0, w, h}, RGB(0, 0, 0));
        zoom_ = zoom;
        offX_ = offX;
        offY_ = offY;
        elementSize_ = es;
        valid_ = true;
    }

    // The new points, joined to the last drawn one as the whole walk would join them.
    const Mapper m{static_cast<long double>(zoom), static_cast<long double>(offX),
                   static_cast<long double>(offY)};
    const gdi::HDC dc = pixels_.Canvas();
    gdi::SetPen(dc, RGB(255, 255, 255));
    std::uint32_t i = std::uint32_t(drawn_.size() / (es ? es : 1));
    if (i < n) {
        if (i == 0) {
            std::int32_t p[2];
            PathPoint(path, 0, p);
            lastX_ = m.X(p[0]);
            lastY_ = m.Y(p[1]);
            i = 1;
        }
        gdi::MoveTo(dc, lastX_, lastY_);
        for (; i < n; ++i) {
            std::int32_t p[2];
            PathPoint(path, i, p);
            lastX_ = m.X(p[0]);
            lastY_ = m.Y(p[1]);
            gdi::LineTo(dc, lastX_, lastY_);
        }
        drawn_.insert(drawn_.end(), block + drawn_.size(), block + bytes);
    }

    ApplyLayer(pixels_, frame,
               (std::uint32_t(GetRValue(color)) << 16) | (std::uint32_t(GetGValue(color)) << 8) |
                   GetBValue(color));
    return true;
}

void PaintWorkArea(gdi::TBitmap& bit, const WorkAreaScene& s) {
    const std::int32_t W = s.picture ? DIBWidth(*s.picture) : 0;
    const std::int32_t H = s.picture ? DIBHeight(*s.picture) : 0;
    const std::int32_t wz = ScaledSide(W, s.zoom);
    const std::int32_t hz = ScaledSide(H, s.zoom);

    // 1. Layout, in work-area pixels, then in device pixels.
    std::int32_t offx = 0, offy = 0, bw = wz, bh = hz;
    if (!s.forExport) {
        offx = -s.scrollX;
        offy = -s.scrollY;
        bw = s.areaWidth;
        bh = s.areaHeight;
    }
    bw = bw < 0 ? 0 : bw;
    bh = bh < 0 ? 0 : bh;
    const long double ds = !s.forExport && s.deviceScale > 0 ? s.deviceScale : 1.0L;
    const auto device = [ds](std::int32_t v) { return numeric::RoundToInt32(v * ds); };
    offx = device(offx);
    offy = device(offy);
    bw = device(bw);
    bh = device(bh);
    // Every pixel is painted below, so an unchanged size keeps the storage.
    if (bit.Width() != bw || bit.Height() != bh) bit.SetSize(bw, bh);
    const gdi::HDC dc = bit.Canvas();

    // 2. Background, always solid; where the picture is drawn onto its backdrop, only around
    // it (each pixel written once).
    gdi::SetBrush(dc, s.background, gdi::BrushStyle::Solid);
    gdi::SetPen(dc, s.background);
    const std::int32_t fw = bit.Width(), fh = bit.Height();
    if (HasPixels(s.picture) && HasPixels(s.mask)) {
        const auto within = [](std::int64_t v, std::int32_t hi) {
            return std::int32_t(std::clamp<std::int64_t>(v, 0, hi));
        };
        const std::int32_t l = within(offx, fw), r = within(std::int64_t(offx) + device(wz), fw);
        const std::int32_t t = within(offy, fh), b = within(std::int64_t(offy) + device(hz), fh);
        gdi::FillRect(dc, gdi::RECT{0, 0, fw, t}, s.background);
        gdi::FillRect(dc, gdi::RECT{0, b, fw, fh}, s.background);
        gdi::FillRect(dc, gdi::RECT{0, t, l, b}, s.background);
        gdi::FillRect(dc, gdi::RECT{r, t, fw, b}, s.background);
    } else {
        gdi::FillRect(dc, gdi::RECT{0, 0, fw, fh}, s.background);
    }

    // 3. Picture XOR, mask AND, picture XOR onto the background (or the checkerboard): the
    // picture where the mask is 0, else the backdrop.
    DrawPicture(dc, s, offx, offy, device(wz), device(hz), ds);

    // The overlays in device pixels: the zoom scaled with the device.
    const double zoom = ds == 1 ? s.zoom : double(s.zoom * ds);
    const Mapper m{static_cast<long double>(zoom), static_cast<long double>(offx),
                   static_cast<long double>(offy)};

    // 4. Cut path.
    const bool layered = s.pathLayer && !s.forExport && s.path && s.path->Count() > 0 &&
                         s.pathLayer->Draw(bit, *s.path, zoom, offx, offy, s.pathColor);
    if (!layered) DrawPath(dc, s, m);

    // 5. Current point: a circle of radius 6 work-area pixels whatever the zoom, its centre
    // pixel pure red.
    const long double cx = m.z * s.sx / 100.0L + m.offx;
    const long double cy = m.z * s.sy / 100.0L + m.offy;
    const long double radius = std::round(6 * ds);
    gdi::SetPen(dc, s.circleColor);
    gdi::BeginPath(dc);
    gdi::Ellipse(dc, TruncToInt32(cx - radius), TruncToInt32(cy - radius),
                 TruncToInt32(cx + radius + 1), TruncToInt32(cy + radius + 1));
    gdi::EndPath(dc);
    gdi::StrokePath(dc);
    const std::int32_t icx = TruncToInt32(cx), icy = TruncToInt32(cy);
    gdi::SetPixel(dc, icx, icy, RGB(255, 0, 0));

    // 6. Direction, 100 picture pixels; 7. the next cut over it.
    const long double a =
        static_cast<long double>(s.direction) * std::numbers::pi_v<long double> / 180.0L;
    const long double sn = std::sin(a), cs = std::cos(a);
    auto lineTo = [&](double u, double v, COLORREF color) {
        gdi::SetPen(dc, color);
        gdi::MoveTo(dc, icx, icy);
        gdi::LineTo(dc, m.X(static_cast<long double>(s.sx) + u),
                    m.Y(static_cast<long double>(s.sy) + v));
    };
    lineTo(double(sn * 100.0L), double(-cs * 100.0L), s.directionColor);
    const long double len = s.cutLength;
    lineTo(double(sn * len), double(-cs * len), s.nextCutColor);
    if (s.livePath && s.livePathPoints > 0) {
        gdi::SetPen(dc, s.nextCutColor);
        gdi::MoveTo(dc, m.X(s.livePath[0]), m.Y(s.livePath[1]));
        for (std::size_t i = 1; i < s.livePathPoints; ++i)
            gdi::LineTo(dc, m.X(s.livePath[2 * i]), m.Y(s.livePath[2 * i + 1]));
    }

    // 8. Brush outline, else the selection being dragged.
    DrawToolOutline(dc, s, m, ds);
}

} // namespace view
