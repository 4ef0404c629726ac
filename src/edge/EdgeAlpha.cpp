#include "edge/EdgeAlpha.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace edge {
namespace {

using std::int32_t;
using std::uint8_t;

// Runs of stair steps longer than this are taken as straight edges (below 2 degrees).
constexpr int32_t kLongestStair = 32;
// Steps of at least this length are interpolated; shorter ones are left to the small Gaussian.
constexpr int32_t kShortestStair = 3;
// The small Gaussian that measures the distance to edges near the diagonals, and the slope of
// the ramp that turns it into coverage: for a straight edge the blurred step is Phi(d / s) with
// s = sqrt(sigma^2 + 1/12) (the pixel's own width), so coverage 0.5 + d is 0.5 + s sqrt(2 pi)
// (blur - 0.5) near the edge.
constexpr float kAaSigma = 0.8f;
constexpr int32_t kAaRadius = 3;
// Refinement trusts the picture where the sure foreground and background differ by more than
// this (0 to 255 per channel, Euclidean), fully from twice that.
constexpr float kMinContrast = 20.0f;
// Weight of the local foreground colour against the mixing equation in defringing: the less a
// pixel is covered, the more its foreground colour comes from the sure foreground nearby.
constexpr float kForegroundPrior = 0.04f;

int32_t AaReach() {
    return kLongestStair + kAaRadius + 1;
}

// Box sizes of three passes whose sum of variances is sigma^2 (the usual box approximation of a
// Gaussian); radii into r[3].
void GaussBoxes(float sigma, int32_t r[3]) {
    const double ideal = std::sqrt(12.0 * double(sigma) * double(sigma) / 3.0 + 1.0);
    int32_t lower = int32_t(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int32_t upper = lower + 2;
    const double m =
        (12.0 * double(sigma) * double(sigma) - 3.0 * lower * lower - 12.0 * lower - 9.0) /
        (-4.0 * lower - 4.0);
    const int32_t lowerCount = int32_t(std::lround(m));
    for (int i = 0; i < 3; ++i) r[i] = ((i < lowerCount ? lower : upper) - 1) / 2;
}

float FeatherSigma(int32_t radius) {
    // The Gaussian falls to 1/255 at the radius.
    return float(radius) / std::sqrt(2.0f * std::log(255.0f));
}

int32_t FeatherReach(int32_t radius) {
    if (radius <= 0) return 0;
    int32_t r[3];
    GaussBoxes(FeatherSigma(radius), r);
    return r[0] + r[1] + r[2];
}

// The window the local colour means look into, and the distance from the boundary beyond which
// mask pixels count as sure foreground or background.
struct MeansGeometry {
    int32_t window = 0, sure = 0;
};

MeansGeometry Means(const Options& o) {
    MeansGeometry g;
    if (o.refine <= 0 && !o.defringe) return g;
    g.sure = o.refine > 0 ? o.refine : 1;
    g.window = 2 * g.sure + 2;
    // Feathered pixels outside the mask take the foreground colour from within the radius.
    if (o.defringe && o.feather > 0) g.window = std::max(g.window, o.feather + g.sure + 2);
    return g;
}

// A plane of w x h values.
template <typename T> struct Plane {
    int32_t w = 0, h = 0;
    std::vector<T> v;
    void Reset(int32_t width, int32_t height, T fill = T()) {
        w = width, h = height;
        v.assign(std::size_t(w) * std::size_t(h), fill);
    }
    T& at(int32_t x, int32_t y) { return v[std::size_t(y) * std::size_t(w) + std::size_t(x)]; }
    T at(int32_t x, int32_t y) const { return v[std::size_t(y) * std::size_t(w) + std::size_t(x)]; }
};

// Mean over the box of radius r around each value, of the values inside the plane, along rows
// and then along columns. The sums are exact in double precision (values of a few bits above
// and below their size), so that a value's mean does not depend on where the plane starts.
void BoxMean(Plane<float>& p, int32_t r) {
    if (r <= 0) return;
    const int32_t w = p.w, h = p.h;
    std::vector<double> prefix(std::size_t(std::max(w, 1)) + 1);
    for (int32_t y = 0; y < h; ++y) {
        float* row = &p.at(0, y);
        for (int32_t x = 0; x < w; ++x)
            prefix[std::size_t(x) + 1] = prefix[std::size_t(x)] + row[x];
        for (int32_t x = 0; x < w; ++x) {
            const int32_t a = std::max(x - r, 0), b = std::min(x + r, w - 1);
            row[x] = float((prefix[std::size_t(b) + 1] - prefix[std::size_t(a)]) / (b - a + 1));
        }
    }
    // Down the columns a running sum per column, rows entering below and leaving above, into a
    // plane of its own (the rows leaving are needed as they were).
    std::vector<float> out(p.v.size());
    std::vector<double> sum(std::size_t(w), 0.0);
    int32_t top = 0, bottom = -1; // the rows in sum
    for (int32_t y = 0; y < h; ++y) {
        const int32_t a = std::max(y - r, 0), b = std::min(y + r, h - 1);
        for (; bottom < b; ++bottom) {
            const float* row = &p.at(0, bottom + 1);
            for (int32_t x = 0; x < w; ++x) sum[std::size_t(x)] += row[x];
        }
        for (; top < a; ++top) {
            const float* row = &p.at(0, top);
            for (int32_t x = 0; x < w; ++x) sum[std::size_t(x)] -= row[x];
        }
        const double n = b - a + 1;
        float* row = &out[std::size_t(y) * std::size_t(w)];
        for (int32_t x = 0; x < w; ++x) row[x] = float(sum[std::size_t(x)] / n);
    }
    p.v.swap(out);
}

// Which values have a value above 0 within distance r (either axis): the box mean's test of
// "above 0", without the sums.
Plane<uint8_t> Near(const Plane<float>& p, int32_t r) {
    const int32_t w = p.w, h = p.h;
    Plane<uint8_t> rows, out;
    rows.Reset(w, h, 0);
    out.Reset(w, h, 0);
    for (int32_t y = 0; y < h; ++y) {
        int32_t last = INT32_MIN / 2; // the last column above 0 up to x + r
        for (int32_t x = 0; x < w + r; ++x) {
            if (x < w && p.at(x, y) > 0.0f) last = x;
            if (x >= r) rows.at(x - r, y) = last >= x - 2 * r;
        }
    }
    for (int32_t x = 0; x < w; ++x) {
        int32_t last = INT32_MIN / 2;
        for (int32_t y = 0; y < h + r; ++y) {
            if (y < h && rows.at(x, y)) last = y;
            if (y >= r) out.at(x, y - r) = last >= y - 2 * r;
        }
    }
    return out;
}

void GaussBlur(Plane<float>& p, float sigma) {
    int32_t r[3];
    GaussBoxes(sigma, r);
    for (int i = 0; i < 3; ++i) BoxMean(p, r[i]);
}

// Mask pixels with a 4-neighbour of the other value.
Plane<float> Boundary(const Plane<uint8_t>& m) {
    Plane<float> b;
    b.Reset(m.w, m.h, 0.0f);
    for (int32_t y = 0; y < m.h; ++y)
        for (int32_t x = 0; x < m.w; ++x) {
            const uint8_t v = m.at(x, y);
            if ((x > 0 && m.at(x - 1, y) != v) || (x + 1 < m.w && m.at(x + 1, y) != v) ||
                (y > 0 && m.at(x, y - 1) != v) || (y + 1 < m.h && m.at(x, y + 1) != v))
                b.at(x, y) = 1.0f;
        }
    return b;
}

// ---- anti-aliasing ----

// One direction of stair steps. Along a boundary between two neighbouring lines (rows, or
// columns) a run of pixels has the inside on one line and the outside on the other. Where the
// run ends in a step of one pixel to the next line, the straight edge through the steps'
// middles crosses the run: its coverage rises from 0.5 at the step over half the run.
// Inside pixels take the least value offered, outside pixels the greatest; pixels of runs of
// kShortestStair and more are marked as handled here.
struct Stairs {
    const Plane<uint8_t>& m;
    Plane<float>& inside;  // starts at 1
    Plane<float>& outside; // starts at 0
    Plane<uint8_t>& handled;
    bool rows; // runs along rows (horizontal boundaries)

    int32_t Along() const { return rows ? m.w : m.h; }
    int32_t Across() const { return rows ? m.h : m.w; }
    uint8_t M(int32_t i, int32_t j) const { return rows ? m.at(i, j) : m.at(j, i); }
    float& In(int32_t i, int32_t j) { return rows ? inside.at(i, j) : inside.at(j, i); }
    float& Out(int32_t i, int32_t j) { return rows ? outside.at(i, j) : outside.at(j, i); }
    uint8_t& Handled(int32_t i, int32_t j) { return rows ? handled.at(i, j) : handled.at(j, i); }

    enum class Step { None, TowardInside, TowardOutside };

    // Whether the boundary between lines j (inside) and k (outside) runs through i and the next
    // position in direction step: a stair goes on for at least two pixels, a notch of one pixel
    // is no stair.
    bool Continues(int32_t i, int32_t step, int32_t j, int32_t k) const {
        if (j < 0 || j >= Across() || k < 0 || k >= Across()) return false;
        for (int32_t n = 0; n < 2; ++n, i += step)
            if (i < 0 || i >= Along() || M(i, j) != 1 || M(i, k) != 0) return false;
        return true;
    }

    // What the boundary does just beyond the run's end at position i (i outside the run; step
    // points away from the run).
    Step StepAt(int32_t i, int32_t step, int32_t in, int32_t out) const {
        const int32_t dir = out - in;
        if (Continues(i, step, in - dir, in)) return Step::TowardInside;
        if (Continues(i, step, out, out + dir)) return Step::TowardOutside;
        return Step::None;
    }

    void Run(int32_t first, int32_t last, int32_t in, int32_t out) {
        const int32_t n = last - first + 1;
        if (n < kShortestStair) return;
        for (int32_t i = first; i <= last; ++i) Handled(i, in) = 1, Handled(i, out) = 1;
        if (n > kLongestStair) return;
        const Step ends[2] = {StepAt(first - 1, -1, in, out), StepAt(last + 1, 1, in, out)};
        for (int e = 0; e < 2; ++e) {
            if (ends[e] == Step::None) continue;
            for (int32_t k = 0; 2 * k + 1 < n; ++k) {
                const int32_t i = e == 0 ? first + k : last - k;
                const float share = (float(k) + 0.5f) / float(n);
                if (ends[e] == Step::TowardInside)
                    In(i, in) = std::min(In(i, in), 0.5f + share);
                else
                    Out(i, out) = std::max(Out(i, out), 0.5f - share);
            }
        }
    }

    void Apply() {
        for (int32_t j = 0; j + 1 < Across(); ++j) {
            int32_t i = 0;
            while (i < Along()) {
                const uint8_t a = M(i, j), b = M(i, j + 1);
                if (a == b) {
                    ++i;
                    continue;
                }
                const int32_t first = i;
                while (i < Along() && M(i, j) == a && M(i, j + 1) == b) ++i;
                if (a == 1)
                    Run(first, i - 1, j, j + 1);
                else
                    Run(first, i - 1, j + 1, j);
            }
        }
    }
};

Plane<float> AntiAlias(const Plane<uint8_t>& m) {
    Plane<float> inside, outside;
    inside.Reset(m.w, m.h, 1.0f);
    outside.Reset(m.w, m.h, 0.0f);
    Plane<uint8_t> handled;
    handled.Reset(m.w, m.h, 0);
    Stairs{m, inside, outside, handled, true}.Apply();
    Stairs{m, inside, outside, handled, false}.Apply();

    // The small Gaussian, normalised over the samples inside the window. Where the mask is the
    // same all over the kernel's square it gives the mask's value exactly, so it is worked out
    // only at pixels within its radius of a boundary pixel, in the order of the separable passes
    // (rows, then the column of row results).
    float kernel[2 * kAaRadius + 1];
    for (int32_t k = -kAaRadius; k <= kAaRadius; ++k)
        kernel[k + kAaRadius] = std::exp(-float(k * k) / (2.0f * kAaSigma * kAaSigma));
    auto blurred = [&](int32_t x, int32_t y) {
        float s = 0, ws = 0;
        for (int32_t k = std::max(-kAaRadius, -y); k <= kAaRadius && y + k < m.h; ++k) {
            float t = 0, tw = 0;
            for (int32_t j = std::max(-kAaRadius, -x); j <= kAaRadius && x + j < m.w; ++j) {
                t += kernel[j + kAaRadius] * float(m.at(x + j, y + k));
                tw += kernel[j + kAaRadius];
            }
            s += kernel[k + kAaRadius] * t;
            ws += kernel[k + kAaRadius] * tw;
        }
        return s / ws;
    };
    const Plane<uint8_t> near = Near(Boundary(m), kAaRadius);
    const float slope = std::sqrt(kAaSigma * kAaSigma + 1.0f / 12.0f) * 2.5066283f;

    Plane<float> a;
    a.Reset(m.w, m.h, 0.0f);
    for (int32_t y = 0; y < m.h; ++y)
        for (int32_t x = 0; x < m.w; ++x) {
            const bool in = m.at(x, y) != 0;
            float v;
            if (handled.at(x, y))
                v = in ? inside.at(x, y) : outside.at(x, y);
            else if (near.at(x, y))
                v = std::clamp(0.5f + slope * (blurred(x, y) - 0.5f), 0.0f, 1.0f);
            else
                v = in ? 1.0f : 0.0f;
            a.at(x, y) = v;
        }
    return a;
}

// ---- local colour means, refinement, defringing ----

struct LocalMeans {
    Plane<float> fg[3], bg[3];
    Plane<float> fgShare, bgShare; // share of sure pixels in the window; 0: no mean there
};

void ComputeMeans(const Plane<uint8_t>& m, const Plane<float>& boundary, const Plane<float> rgb[3],
                  const MeansGeometry& g, LocalMeans& out) {
    const Plane<uint8_t> nearBoundary = Near(boundary, g.sure);
    out.fgShare.Reset(m.w, m.h, 0.0f);
    out.bgShare.Reset(m.w, m.h, 0.0f);
    for (std::size_t i = 0; i < m.v.size(); ++i) {
        if (nearBoundary.v[i]) continue;
        (m.v[i] ? out.fgShare : out.bgShare).v[i] = 1.0f;
    }
    for (int c = 0; c < 3; ++c) {
        out.fg[c].Reset(m.w, m.h, 0.0f);
        out.bg[c].Reset(m.w, m.h, 0.0f);
        for (std::size_t i = 0; i < m.v.size(); ++i) {
            out.fg[c].v[i] = rgb[c].v[i] * out.fgShare.v[i];
            out.bg[c].v[i] = rgb[c].v[i] * out.bgShare.v[i];
        }
        BoxMean(out.fg[c], g.window);
        BoxMean(out.bg[c], g.window);
    }
    BoxMean(out.fgShare, g.window);
    BoxMean(out.bgShare, g.window);
    for (std::size_t i = 0; i < m.v.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            if (out.fgShare.v[i] > 0.0f) out.fg[c].v[i] /= out.fgShare.v[i];
            if (out.bgShare.v[i] > 0.0f) out.bg[c].v[i] /= out.bgShare.v[i];
        }
}

// Pixels within the radius of the boundary: placed between the local foreground and background
// colours, where the two differ enough.
void Refine(Plane<float>& a, const Plane<float>& boundary, const Plane<float> rgb[3],
            const LocalMeans& means, int32_t radius) {
    const Plane<uint8_t> band = Near(boundary, radius);
    for (std::size_t i = 0; i < a.v.size(); ++i) {
        if (!band.v[i] || means.fgShare.v[i] <= 0.0f || means.bgShare.v[i] <= 0.0f) continue;
        float d[3], dd = 0, dot = 0;
        for (int c = 0; c < 3; ++c) {
            d[c] = means.fg[c].v[i] - means.bg[c].v[i];
            dd += d[c] * d[c];
            dot += (rgb[c].v[i] - means.bg[c].v[i]) * d[c];
        }
        const float contrast = std::sqrt(dd);
        if (contrast <= kMinContrast) continue;
        const float trust = std::min(1.0f, (contrast - kMinContrast) / kMinContrast);
        const float picked = std::clamp(dot / dd, 0.0f, 1.0f);
        a.v[i] = trust * picked + (1.0f - trust) * a.v[i];
    }
}

// The foreground colour of a pixel of coverage alpha, from the mixing equation
// colour = alpha F + (1 - alpha) B with B the local background, drawn towards the local
// foreground by kForegroundPrior.
void Foreground(const float colour[3], float alpha, const LocalMeans& means, std::size_t i,
                float out[3]) {
    const bool haveFg = means.fgShare.v[i] > 0.0f, haveBg = means.bgShare.v[i] > 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float b = haveBg ? means.bg[c].v[i] : colour[c];
        const float f = haveFg ? means.fg[c].v[i] : colour[c];
        const float prior = haveFg ? kForegroundPrior : 0.0f;
        const float denom = alpha * alpha + prior;
        const float v = denom > 0.0f
                            ? (alpha * (colour[c] - (1.0f - alpha) * b) + prior * f) / denom
                            : colour[c];
        out[c] = std::clamp(v, 0.0f, 255.0f);
    }
}

// Whether every mask bit of the window is the same; the value into *opaque.
bool Uniform(const dib& mask, const Rect& w, bool* opaque) {
    bool first = true, value = false;
    for (int32_t y = w.y; y < w.y + w.h; ++y) {
        const uint8_t* row = DIBRow(mask, y);
        int32_t x = w.x;
        const int32_t end = w.x + w.w;
        while (x < end) {
            if (x % 8 == 0 && x + 8 <= end) {
                const uint8_t byte = row[x >> 3];
                if (byte != 0x00 && byte != 0xff) return false;
                const bool transparent = byte == 0xff;
                if (first) value = !transparent, first = false;
                if (value == transparent) return false;
                x += 8;
                continue;
            }
            const bool transparent = (row[x >> 3] >> (7 - (x & 7))) & 1;
            if (first) value = !transparent, first = false;
            if (value == transparent) return false;
            ++x;
        }
    }
    *opaque = value;
    return true;
}

uint8_t ToByte(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

} // namespace

std::int32_t Reach(const Options& o) {
    const MeansGeometry g = Means(o);
    int32_t coverage = o.antialias ? AaReach() : 0;
    // The band and the sure pixels whose means reach into it.
    if (o.refine > 0) coverage = std::max(coverage, o.refine + g.window + g.sure);
    int32_t reach = coverage + FeatherReach(o.feather);
    if (o.defringe) reach = std::max(reach, std::max(coverage, g.window + g.sure));
    return reach;
}

namespace {
Rect Window(const Source& source, const Options& o, Rect r) {
    const int32_t reach = Reach(o);
    Rect win;
    win.x = std::max(r.x - reach, 0);
    win.y = std::max(r.y - reach, 0);
    win.w = std::min(r.x + r.w + reach, source.width) - win.x;
    win.h = std::min(r.y + r.h + reach, source.height) - win.y;
    return win;
}
} // namespace

bool IsPlain(const Source& source, const Options& o, Rect r) {
    // Defringing alone never has to mend anything: it works on partly covered pixels only.
    const bool changesAlpha = o.antialias || o.feather > 0 || o.refine > 0;
    bool opaque = false;
    return !changesAlpha || Uniform(*source.mask, Window(source, o, r), &opaque);
}

void Render(const Source& source, const Options& o, Rect r, std::uint8_t* out,
            std::ptrdiff_t stride) {
    if (r.Empty()) return;
    const Rect win = Window(source, o, r);
    // Without a boundary nearby the result is the picture with the mask's alpha.
    if (IsPlain(source, o, r)) {
        for (int32_t y = 0; y < r.h; ++y) source.rgba(r.y + y, r.x, r.w, out + y * stride);
        return;
    }

    Plane<uint8_t> m;
    m.Reset(win.w, win.h, 0);
    Plane<float> rgb[3];
    const bool needPicture = o.refine > 0 || o.defringe;
    std::vector<uint8_t> line(std::size_t(win.w) * 4);
    if (needPicture)
        for (int c = 0; c < 3; ++c) rgb[c].Reset(win.w, win.h, 0.0f);
    for (int32_t y = 0; y < win.h; ++y) {
        if (needPicture) {
            source.rgba(win.y + y, win.x, win.w, line.data());
            for (int32_t x = 0; x < win.w; ++x) {
                for (int c = 0; c < 3; ++c)
                    rgb[c].at(x, y) = line[std::size_t(x) * 4 + std::size_t(c)];
                m.at(x, y) = line[std::size_t(x) * 4 + 3] ? 1 : 0;
            }
        } else {
            const uint8_t* bits = DIBRow(*source.mask, win.y + y);
            for (int32_t x = 0; x < win.w; ++x) {
                const int32_t px = win.x + x;
                m.at(x, y) = ((bits[px >> 3] >> (7 - (px & 7))) & 1) ? 0 : 1;
            }
        }
    }

    Plane<float> a;
    if (o.antialias) {
        a = AntiAlias(m);
    } else {
        a.Reset(win.w, win.h, 0.0f);
        for (std::size_t i = 0; i < a.v.size(); ++i) a.v[i] = m.v[i];
    }
    LocalMeans means;
    const MeansGeometry g = Means(o);
    if (g.window > 0) {
        const Plane<float> boundary = Boundary(m);
        ComputeMeans(m, boundary, rgb, g, means);
        if (o.refine > 0) Refine(a, boundary, rgb, means, o.refine);
    }
    Plane<float> coverage;
    if (o.feather > 0) {
        coverage = a;
        Plane<float> blurred = a;
        GaussBlur(blurred, FeatherSigma(o.feather));
        for (std::size_t i = 0; i < a.v.size(); ++i)
            a.v[i] = o.featherInside ? std::min(a.v[i], std::max(0.0f, 2.0f * blurred.v[i] - 1.0f))
                                     : blurred.v[i];
    }
    const Plane<float>& cover = o.feather > 0 ? coverage : a;

    for (int32_t y = 0; y < r.h; ++y) {
        uint8_t* row = out + y * stride;
        const int32_t wy = r.y + y - win.y;
        source.rgba(r.y + y, r.x, r.w, row);
        for (int32_t x = 0; x < r.w; ++x) {
            const int32_t wx = r.x + x - win.x;
            const std::size_t i = std::size_t(wy) * std::size_t(win.w) + std::size_t(wx);
            uint8_t* p = row + std::size_t(x) * 4;
            p[3] = ToByte(a.v[i]);
            if (!o.defringe || p[3] == 0 || p[3] == 255) continue;
            const float colour[3] = {rgb[0].v[i], rgb[1].v[i], rgb[2].v[i]};
            float f[3];
            Foreground(colour, std::clamp(cover.v[i], 0.0f, 1.0f), means, i, f);
            for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::lround(f[c]));
        }
    }
}

Rect ContentBox(const std::uint8_t* rgba, std::int32_t w, std::int32_t h, std::ptrdiff_t stride,
                std::int32_t margin) {
    int32_t left = w, right = -1, top = h, bottom = -1;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgba + y * stride;
        int32_t first = -1, last = -1;
        for (int32_t x = 0; x < w; ++x)
            if (row[std::size_t(x) * 4 + 3]) {
                first = x;
                break;
            }
        if (first < 0) continue;
        for (int32_t x = w - 1; x >= first; --x)
            if (row[std::size_t(x) * 4 + 3]) {
                last = x;
                break;
            }
        left = std::min(left, first), right = std::max(right, last);
        top = std::min(top, y), bottom = y;
    }
    if (right < 0) return {};
    margin = std::max(margin, 0);
    Rect box;
    box.x = std::max(0, left - margin);
    box.y = std::max(0, top - margin);
    box.w = int32_t(std::min<std::int64_t>(w, std::int64_t(right) + 1 + margin) - box.x);
    box.h = int32_t(std::min<std::int64_t>(h, std::int64_t(bottom) + 1 + margin) - box.y);
    return box;
}

void ClearTransparent(std::uint8_t* rgba, std::int32_t w, std::int32_t h, std::ptrdiff_t stride) {
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* p = rgba + y * stride;
        for (int32_t x = 0; x < w; ++x, p += 4)
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
}

} // namespace edge
