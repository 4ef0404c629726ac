// Synthetic scenes with a known true alpha for the edge quality tests and the export benchmark:
// a disc, a slanted polygon and a fringe of thin strands, each over a textured background of a
// contrasting colour, cut with the program's own tools (ellipse selection, cut path, brush).
// Header only, so the benchmark uses the same scenes.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "cut/KeepCandidates.h"
#include "edge/EdgeAlpha.h"
#include "files/PngWrite.h"
#include "tools/BrushDab.h"
#include "tools/SelectionCommit.h"

namespace edgescene {

struct Pt {
    double x, y;
};
using Poly = std::vector<Pt>;

// Area of a polygon (shoelace, absolute).
inline double Area(const Poly& p) {
    double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Pt& u = p[i];
        const Pt& v = p[(i + 1) % p.size()];
        a += u.x * v.y - v.x * u.y;
    }
    return std::fabs(a) / 2;
}

// The part of p on the side of the axis-parallel line where keep(point) holds.
template <typename Keep, typename Cut> Poly ClipBy(const Poly& p, Keep keep, Cut cut) {
    Poly out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Pt& a = p[i];
        const Pt& b = p[(i + 1) % p.size()];
        const bool ka = keep(a), kb = keep(b);
        if (ka) out.push_back(a);
        if (ka != kb) out.push_back(cut(a, b));
    }
    return out;
}

inline Poly ClipX(const Poly& p, double x, bool keepAbove) {
    return ClipBy(
        p, [&](const Pt& q) { return keepAbove ? q.x >= x : q.x <= x; },
        [&](const Pt& a, const Pt& b) {
            const double t = (x - a.x) / (b.x - a.x);
            return Pt{x, a.y + t * (b.y - a.y)};
        });
}

inline Poly ClipY(const Poly& p, double y, bool keepAbove) {
    return ClipBy(
        p, [&](const Pt& q) { return keepAbove ? q.y >= y : q.y <= y; },
        [&](const Pt& a, const Pt& b) {
            const double t = (y - a.y) / (b.y - a.y);
            return Pt{a.x + t * (b.x - a.x), y};
        });
}

// Exact coverage of every pixel (pixel (x, y) is the square [x, x + 1] x [y, y + 1]) by the
// simple polygon, added to cover (w * h values).
inline void AddCoverage(const Poly& poly, int w, int h, std::vector<double>& cover) {
    for (int y = 0; y < h; ++y) {
        const Poly strip = ClipY(ClipY(poly, y, true), y + 1, false);
        if (strip.size() < 3) continue;
        double lo = 1e9, hi = -1e9;
        for (const Pt& q : strip) lo = std::min(lo, q.x), hi = std::max(hi, q.x);
        for (int x = std::max(0, int(std::floor(lo))); x < std::min(w, int(std::ceil(hi))); ++x) {
            const Poly cell = ClipX(ClipX(strip, x, true), x + 1, false);
            if (cell.size() >= 3) cover[std::size_t(y) * w + x] += Area(cell);
        }
    }
}

struct Colour {
    double r, g, b;
};

struct Scene {
    int w = 0, h = 0;
    std::vector<double> alpha; // true coverage, 0 to 1
    std::vector<Colour> fg;    // true foreground colour
    dib picture{};             // 24 bits: alpha fg + (1 - alpha) bg, rounded
    dib mask{};                // the cut made with the tools
    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
    double a(int x, int y) const { return alpha[std::size_t(y) * w + x]; }
};

// Orange foreground with a gentle texture over a blue, strongly textured background.
inline Colour Foreground(int x, int y) {
    return {225 + 12 * std::sin(0.21 * x + 0.13 * y), 150 + 12 * std::cos(0.17 * y - 0.11 * x),
            60 + 10 * std::sin(0.09 * (x + y))};
}
inline Colour Background(int x, int y) {
    return {45 + 25 * std::sin(0.9 * x) * std::cos(0.7 * y), 85 + 25 * std::cos(0.6 * x + 0.8 * y),
            190 + 30 * std::sin(0.5 * x - 1.1 * y)};
}

inline void Paint(Scene& s) {
    newdib(s.picture, s.w, s.h, 24, nullptr, 0);
    newdib(s.mask, s.w, s.h, 1, nullptr, 0); // all opaque
    s.fg.resize(std::size_t(s.w) * s.h);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const double a = std::clamp(s.a(x, y), 0.0, 1.0);
            const Colour f = Foreground(x, y), b = Background(x, y);
            s.fg[std::size_t(y) * s.w + x] = f;
            auto mix = [&](double fv, double bv) {
                return std::uint8_t(std::lround(std::clamp(a * fv + (1 - a) * bv, 0.0, 255.0)));
            };
            std::uint8_t* p = DIBRow(s.picture, y) + 3 * x;
            p[0] = mix(f.b, b.b), p[1] = mix(f.g, b.g), p[2] = mix(f.r, b.r);
        }
}

// A disc cut with the ellipse selection dragged from (20, 24) to (181, 185): the circle inscribed
// in that rectangle of pixel corners.
inline void Disc(Scene& s) {
    s.w = 200, s.h = 210;
    s.alpha.assign(std::size_t(s.w) * s.h, 0.0);
    Poly circle;
    const double cx = 100.5, cy = 104.5, r = 80.5;
    for (int i = 0; i < 4096; ++i) {
        const double t = 2 * M_PI * i / 4096;
        circle.push_back({cx + r * std::cos(t), cy + r * std::sin(t)});
    }
    AddCoverage(circle, s.w, s.h, s.alpha);
    Paint(s);
    tools::CommitSelection(s.mask, s.w, s.h, tools::SelectionShape::Ellipse, 20, 24, 181, 185);
}

// A polygon with a shallow, a steep, a diagonal and two other slanted edges, cut with the cut
// path through its corners (the path's points are pixel centres).
inline void Polygon(Scene& s) {
    s.w = 200, s.h = 200;
    s.alpha.assign(std::size_t(s.w) * s.h, 0.0);
    const std::vector<cut::PathPoint> corners = {
        {20, 30}, {180, 42}, {170, 150}, {90, 185}, {30, 125}};
    Poly poly;
    for (const cut::PathPoint& p : corners) poly.push_back({p.x + 0.0, p.y + 0.0});
    AddCoverage(poly, s.w, s.h, s.alpha);
    Paint(s);
    std::vector<cut::PathPoint> loop = corners;
    loop.push_back(corners.front());
    cut::LoopCandidates candidates;
    if (candidates.Prepare(s.picture, s.mask, loop)) candidates.Keep(cut::Side::Right, s.mask);
}

// A head of foreground (y >= 140) with a fringe of thin slanted strands rising 28 pixels into
// the background; the brush has taken away everything above the fringe's middle.
inline void Hair(Scene& s) {
    s.w = 220, s.h = 190;
    s.alpha.assign(std::size_t(s.w) * s.h, 0.0);
    Poly head = {{0, 140}, {double(s.w), 140}, {double(s.w), double(s.h)}, {0, double(s.h)}};
    AddCoverage(head, s.w, s.h, s.alpha);
    for (int i = 0; i < 30; ++i) {
        const double x = 8 + 7.1 * i, lean = 0.25 * std::sin(i * 1.7), width = 1.2 + 0.5 * (i % 3);
        const double top = 112 + 3 * std::sin(i * 2.3);
        Poly strand = {{x, 140.5},
                       {x + width, 140.5},
                       {x + width + lean * (140.5 - top), top},
                       {x + lean * (140.5 - top), top}};
        // Strands over the head add nothing; those beside each other do not overlap.
        AddCoverage(ClipY(strand, 140, false), s.w, s.h, s.alpha);
    }
    for (double& a : s.alpha) a = std::min(a, 1.0);
    Paint(s);
    for (int y = 20; y <= 100; y += 20) tools::PaintStroke(s.mask, -10, y, s.w + 10, y, 1, 52);
    tools::PaintStroke(s.mask, -10, 104, s.w + 10, 104, 1, 40);
}

// The edge computation's view of a scene.
struct Rows {
    pngio::RgbaRows rows;
    edge::Source source;
    explicit Rows(const Scene& s) {
        rows.Prepare(s.picture, s.mask);
        source.mask = &s.mask;
        source.width = s.w;
        source.height = s.h;
        source.rgba = [this](std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) {
            rows.Row(y, x0, n, out);
        };
    }
};

inline std::vector<std::uint8_t> RenderAll(const Scene& s, const edge::Options& o) {
    Rows rows(s);
    std::vector<std::uint8_t> out(std::size_t(s.w) * s.h * 4);
    edge::Render(rows.source, o, {0, 0, s.w, s.h}, out.data(), std::ptrdiff_t(s.w) * 4);
    return out;
}

// Pixels within 3 pixels (either axis) of the true boundary: partly covered pixels and pixels
// beside one of the other side.
inline std::vector<bool> Band(const Scene& s) {
    std::vector<bool> edge(s.alpha.size()), band(s.alpha.size());
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const double a = s.a(x, y);
            bool e = a > 1e-6 && a < 1 - 1e-6;
            if (x + 1 < s.w && std::fabs(s.a(x + 1, y) - a) > 0.5) e = true;
            if (y + 1 < s.h && std::fabs(s.a(x, y + 1) - a) > 0.5) e = true;
            edge[std::size_t(y) * s.w + x] = e;
        }
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            if (!edge[std::size_t(y) * s.w + x]) continue;
            for (int v = std::max(0, y - 3); v <= std::min(s.h - 1, y + 3); ++v)
                for (int u = std::max(0, x - 3); u <= std::min(s.w - 1, x + 3); ++u)
                    band[std::size_t(v) * s.w + u] = true;
        }
    return band;
}

// Mean absolute alpha error over the band of an RGBA result.
inline double AlphaError(const Scene& s, const std::vector<std::uint8_t>& rgba) {
    const std::vector<bool> band = Band(s);
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < band.size(); ++i) {
        if (!band[i]) continue;
        sum += std::fabs(rgba[4 * i + 3] / 255.0 - s.alpha[i]);
        ++n;
    }
    return n ? sum / double(n) : 0.0;
}

// Mean distance (RGB, 0 to 255) from the true foreground colour over the result's partly
// transparent pixels.
inline double FringeError(const Scene& s, const std::vector<std::uint8_t>& rgba) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.alpha.size(); ++i) {
        const std::uint8_t a = rgba[4 * i + 3];
        if (a == 0 || a == 255) continue;
        const Colour& f = s.fg[i];
        const double dr = rgba[4 * i] - f.r, dg = rgba[4 * i + 1] - f.g, db = rgba[4 * i + 2] - f.b;
        sum += std::sqrt(dr * dr + dg * dg + db * db);
        ++n;
    }
    return n ? sum / double(n) : 0.0;
}

} // namespace edgescene
