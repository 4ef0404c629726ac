#include "edge/EdgeAlpha.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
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

// The pool of the Render call running on this thread, if any.
thread_local Workspace::Pool* tPool = nullptr;

} // namespace

// Blocks of memory handed back by planes for the next plane to take. Kept up to kKeep bytes.
class Workspace::Pool {
public:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size = 0;
    };
    Block Take(std::size_t n) {
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i)
            if (free_[i].size >= n && (best == free_.size() || free_[i].size < free_[best].size))
                best = i;
        if (best == free_.size())
            return {std::unique_ptr<unsigned char[]>(new unsigned char[n]), n};
        Block b = std::move(free_[best]);
        free_.erase(free_.begin() + std::ptrdiff_t(best));
        kept_ -= b.size;
        return b;
    }
    void Give(Block b) {
        if (!b.bytes || kept_ + b.size > kKeep) return;
        kept_ += b.size;
        free_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t kKeep = std::size_t(32) << 20;
    std::vector<Block> free_;
    std::size_t kept_ = 0;
};

Workspace::Workspace() : pool_(std::make_unique<Pool>()) {}
Workspace::~Workspace() = default;

namespace {

// Makes the workspace's pool the one planes take from while it lives.
class UsePool {
public:
    explicit UsePool(Workspace::Pool* pool) : before_(tPool) { tPool = pool; }
    ~UsePool() { tPool = before_; }
    UsePool(const UsePool&) = delete;
    UsePool& operator=(const UsePool&) = delete;

private:
    Workspace::Pool* before_;
};

// A plane of w x h values, in a block from the running Render's pool.
template <typename T> class Plane {
public:
    int32_t w = 0, h = 0;
    T* v = nullptr;

    Plane() = default;
    Plane(Plane&& o) noexcept { *this = std::move(o); }
    Plane& operator=(Plane&& o) noexcept {
        if (this != &o) {
            Release();
            w = o.w, h = o.h, v = o.v, pool_ = o.pool_, block_ = std::move(o.block_);
            o.w = o.h = 0, o.v = nullptr;
        }
        return *this;
    }
    ~Plane() { Release(); }

    void Reset(int32_t width, int32_t height, T fill = T()) {
        Size(width, height);
        std::fill_n(v, size(), fill);
    }
    // Values left as they come: only those a stage writes may be read.
    void Size(int32_t width, int32_t height) {
        const std::size_t bytes = std::size_t(width) * std::size_t(height) * sizeof(T);
        if (!block_.bytes || block_.size < bytes) {
            Release();
            pool_ = tPool;
            block_ = pool_ ? pool_->Take(bytes)
                           : Workspace::Pool::Block{
                                 std::unique_ptr<unsigned char[]>(new unsigned char[bytes]), bytes};
        }
        w = width, h = height;
        v = reinterpret_cast<T*>(block_.bytes.get());
    }
    std::size_t size() const { return std::size_t(w) * std::size_t(h); }
    T& at(int32_t x, int32_t y) { return v[std::size_t(y) * std::size_t(w) + std::size_t(x)]; }
    T at(int32_t x, int32_t y) const { return v[std::size_t(y) * std::size_t(w) + std::size_t(x)]; }

private:
    void Release() {
        if (pool_) pool_->Give(std::move(block_));
        block_ = {};
        pool_ = nullptr;
        v = nullptr;
    }
    Workspace::Pool* pool_ = nullptr;
    Workspace::Pool::Block block_;
};

// Per row of a plane the columns [lo, hi) a stage works on (none where lo >= hi): the band
// around the boundary, cut to what the next stage reads.
struct Spans {
    int32_t w = 0;
    std::vector<int32_t> lo, hi;
    Spans() = default;
    Spans(int32_t width, int32_t height) : w(width), lo(std::size_t(height), 0), hi(lo) {}
    int32_t h() const { return int32_t(lo.size()); }
    bool Empty(int32_t y) const { return lo[std::size_t(y)] >= hi[std::size_t(y)]; }
    void Add(int32_t y, int32_t a, int32_t b) { // hull with [a, b)
        if (a >= b) return;
        const std::size_t i = std::size_t(y);
        if (lo[i] >= hi[i])
            lo[i] = a, hi[i] = b;
        else
            lo[i] = std::min(lo[i], a), hi[i] = std::max(hi[i], b);
    }
};

// Every row holding, as a hull, the spans of the rows within r above and below it.
Spans Spread(const Spans& s, int32_t r) {
    Spans out(s.w, s.h());
    for (int32_t y = 0; y < s.h(); ++y) {
        if (s.Empty(y)) continue;
        for (int32_t k = std::max(y - r, 0); k <= std::min(y + r, s.h() - 1); ++k)
            out.Add(k, s.lo[std::size_t(y)], s.hi[std::size_t(y)]);
    }
    return out;
}

// The spans grown by r in each direction (a box), cut to the plane.
Spans Grow(const Spans& s, int32_t r) {
    Spans out = Spread(s, r);
    for (int32_t y = 0; y < out.h(); ++y) {
        if (out.Empty(y)) continue;
        out.lo[std::size_t(y)] = std::max(out.lo[std::size_t(y)] - r, 0);
        out.hi[std::size_t(y)] = std::min(out.hi[std::size_t(y)] + r, s.w);
    }
    return out;
}

// The spans cut to the rectangle (plane coordinates, may reach past the plane).
Spans Clip(Spans s, const Rect& r) {
    for (int32_t y = 0; y < s.h(); ++y) {
        std::size_t i = std::size_t(y);
        if (y < r.y || y >= r.y + r.h) {
            s.lo[i] = s.hi[i] = 0;
            continue;
        }
        s.lo[i] = std::max(s.lo[i], r.x);
        s.hi[i] = std::min(s.hi[i], r.x + r.w);
    }
    return s;
}

Spans Hull(Spans a, const Spans& b) {
    for (int32_t y = 0; y < a.h(); ++y) a.Add(y, b.lo[std::size_t(y)], b.hi[std::size_t(y)]);
    return a;
}

bool Inside(const Spans& s, int32_t x, int32_t y) {
    return x >= s.lo[std::size_t(y)] && x < s.hi[std::size_t(y)];
}

// Mean over the box of radius r around each value, of the values inside the plane, along rows
// and then along columns, into p at the spans of out only; in(x, y) is read within r of them.
// The sums are exact in double precision (values of a few bits above and below their size), so
// that a value's mean depends neither on where the plane starts nor on which values around it
// are worked out. p may be what in reads: every value is read before the first is written.
template <typename In>
void BoxMean(In in, Plane<float>& p, int32_t r, const Spans& out, Plane<float>& rowMeans) {
    const int32_t w = p.w, h = p.h;
    if (r <= 0) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = out.lo[std::size_t(y)]; x < out.hi[std::size_t(y)]; ++x)
                p.at(x, y) = in(x, y);
        return;
    }
    // Along the rows, at the columns the column sums below take in.
    const Spans rows = Spread(out, r);
    rowMeans.Size(w, h);
    for (int32_t y = 0; y < h; ++y) {
        if (rows.Empty(y)) continue;
        const int32_t lo = rows.lo[std::size_t(y)], hi = rows.hi[std::size_t(y)];
        double sum = 0;
        for (int32_t x = std::max(lo - r, 0); x <= std::min(lo + r, w - 1); ++x) sum += in(x, y);
        float* row = &rowMeans.at(0, y);
        for (int32_t x = lo; x < hi; ++x) {
            const int32_t a = std::max(x - r, 0), b = std::min(x + r, w - 1);
            row[x] = float(sum / double(b - a + 1));
            if (x + r + 1 < w) sum += in(x + r + 1, y);
            if (x - r >= 0) sum -= in(x - r, y);
        }
    }
    // Down the columns a running sum per column, rows entering below and leaving above, each
    // over its own span; a column of out's span lies within the spans of all rows it sums.
    std::vector<double> sum(std::size_t(w), 0.0);
    int32_t top = 0, bottom = -1; // the rows in sum
    for (int32_t y = 0; y < h; ++y) {
        const int32_t a = std::max(y - r, 0), b = std::min(y + r, h - 1);
        for (; bottom < b; ++bottom) {
            const float* row = &rowMeans.at(0, bottom + 1);
            for (int32_t x = rows.lo[std::size_t(bottom + 1)]; x < rows.hi[std::size_t(bottom + 1)];
                 ++x)
                sum[std::size_t(x)] += row[x];
        }
        for (; top < a; ++top) {
            const float* row = &rowMeans.at(0, top);
            for (int32_t x = rows.lo[std::size_t(top)]; x < rows.hi[std::size_t(top)]; ++x)
                sum[std::size_t(x)] -= row[x];
        }
        const double n = b - a + 1;
        float* row = &p.at(0, y);
        for (int32_t x = out.lo[std::size_t(y)]; x < out.hi[std::size_t(y)]; ++x)
            row[x] = float(sum[std::size_t(x)] / n);
    }
}

// Which values have a value above 0 within distance r (either axis): the box mean's test of
// "above 0", without the sums.
Plane<uint8_t> Near(const Plane<uint8_t>& p, int32_t r) {
    const int32_t w = p.w, h = p.h;
    Plane<uint8_t> rows, out;
    rows.Size(w, h);
    out.Size(w, h);
    for (int32_t y = 0; y < h; ++y) {
        int32_t last = INT32_MIN / 2; // the last column above 0 up to x + r
        for (int32_t x = 0; x < w + r; ++x) {
            if (x < w && p.at(x, y)) last = x;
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

// Mask pixels with a 4-neighbour of the other value.
Plane<uint8_t> Boundary(const Plane<uint8_t>& m) {
    Plane<uint8_t> b;
    b.Size(m.w, m.h);
    for (int32_t y = 0; y < m.h; ++y)
        for (int32_t x = 0; x < m.w; ++x) {
            const uint8_t v = m.at(x, y);
            if ((x > 0 && m.at(x - 1, y) != v) || (x + 1 < m.w && m.at(x + 1, y) != v) ||
                (y > 0 && m.at(x, y - 1) != v) || (y + 1 < m.h && m.at(x, y + 1) != v))
                b.at(x, y) = 1;
            else
                b.at(x, y) = 0;
        }
    return b;
}

// The spans that hold every pixel within r (either axis) of a boundary pixel, from the rows'
// extents of boundary pixels.
Spans NearSpans(const Spans& boundaryRows, int32_t r) {
    return Grow(boundaryRows, r);
}

Spans RowExtents(const Plane<uint8_t>& boundary) {
    Spans s(boundary.w, boundary.h);
    for (int32_t y = 0; y < boundary.h; ++y) {
        const uint8_t* row = &boundary.v[std::size_t(y) * std::size_t(boundary.w)];
        int32_t first = 0, last = boundary.w - 1;
        while (first < boundary.w && !row[first]) ++first;
        if (first == boundary.w) continue;
        while (!row[last]) --last;
        s.Add(y, first, last + 1);
    }
    return s;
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

Plane<float> AntiAlias(const Plane<uint8_t>& m, const Plane<uint8_t>& boundary) {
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
    const Plane<uint8_t> near = Near(boundary, kAaRadius);
    const float slope = std::sqrt(kAaSigma * kAaSigma + 1.0f / 12.0f) * 2.5066283f;

    Plane<float> a;
    a.Size(m.w, m.h);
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

// Valid at the spans they were worked out for only.
struct LocalMeans {
    Plane<float> fg[3], bg[3];
    Plane<float> fgShare, bgShare; // share of sure pixels in the window; 0: no mean there
};

// The means at the spans of need; rgb is read within the window of them.
void ComputeMeans(const Plane<uint8_t>& m, const Plane<uint8_t>& boundary,
                  const Plane<float> rgb[3], const MeansGeometry& g, const Spans& need,
                  LocalMeans& out) {
    // 1: sure foreground, 2: sure background, 0: neither.
    Plane<uint8_t> sure = Near(boundary, g.sure);
    for (std::size_t i = 0; i < m.size(); ++i) sure.v[i] = sure.v[i] ? 0 : m.v[i] ? 1 : 2;
    Plane<float> rowMeans;
    for (const uint8_t which : {uint8_t(1), uint8_t(2)}) {
        Plane<float>* means = which == 1 ? out.fg : out.bg;
        Plane<float>& share = which == 1 ? out.fgShare : out.bgShare;
        for (int c = 0; c < 3; ++c) {
            means[c].Size(m.w, m.h);
            BoxMean([&](int32_t x,
                        int32_t y) { return sure.at(x, y) == which ? rgb[c].at(x, y) : 0.0f; },
                    means[c], g.window, need, rowMeans);
        }
        share.Size(m.w, m.h);
        BoxMean([&](int32_t x, int32_t y) { return sure.at(x, y) == which ? 1.0f : 0.0f; }, share,
                g.window, need, rowMeans);
        for (int32_t y = 0; y < m.h; ++y)
            for (int32_t x = need.lo[std::size_t(y)]; x < need.hi[std::size_t(y)]; ++x) {
                const float n = share.at(x, y);
                if (n > 0.0f)
                    for (int c = 0; c < 3; ++c) means[c].at(x, y) /= n;
            }
    }
}

// Pixels within the radius of the boundary and in the spans of at: placed between the local
// foreground and background colours, where the two differ enough.
void Refine(Plane<float>& a, const Plane<uint8_t>& boundary, const Plane<float> rgb[3],
            const LocalMeans& means, int32_t radius, const Spans& at) {
    const Plane<uint8_t> band = Near(boundary, radius);
    for (int32_t y = 0; y < a.h; ++y)
        for (int32_t x = at.lo[std::size_t(y)]; x < at.hi[std::size_t(y)]; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(a.w) + std::size_t(x);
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

// The feathered alpha at the spans of at into blurred: the three box passes of the Gaussian,
// each worked out where the next one reads.
void Feather(const Plane<float>& a, int32_t radius, const Spans& at, Plane<float>& blurred) {
    int32_t r[3];
    GaussBoxes(FeatherSigma(radius), r);
    const Spans second = Grow(at, r[2]), first = Grow(second, r[1]);
    Plane<float> rowMeans;
    blurred.Size(a.w, a.h);
    BoxMean([&](int32_t x, int32_t y) { return a.at(x, y); }, blurred, r[0], first, rowMeans);
    const auto previous = [&](int32_t x, int32_t y) { return blurred.at(x, y); };
    BoxMean(previous, blurred, r[1], second, rowMeans);
    BoxMean(previous, blurred, r[2], at, rowMeans);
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
            std::ptrdiff_t stride, Workspace* work) {
    if (r.Empty()) return;
    const Rect win = Window(source, o, r);
    // Without a boundary nearby the result is the picture with the mask's alpha.
    if (IsPlain(source, o, r)) {
        for (int32_t y = 0; y < r.h; ++y) source.rgba(r.y + y, r.x, r.w, out + y * stride);
        return;
    }

    Workspace own;
    const UsePool use(work ? work->pool() : own.pool());
    Plane<uint8_t> m;
    m.Size(win.w, win.h);
    for (int32_t y = 0; y < win.h; ++y) {
        const uint8_t* bits = DIBRow(*source.mask, win.y + y);
        uint8_t* row = &m.at(0, y);
        for (int32_t x = 0; x < win.w; ++x) {
            const int32_t px = win.x + x;
            row[x] = ((bits[px >> 3] >> (7 - (px & 7))) & 1) ? 0 : 1;
        }
    }
    const Plane<uint8_t> boundary = Boundary(m);
    const Spans boundaryRows = RowExtents(boundary);

    // What each stage has to produce, in window coordinates. The alpha differs from the mask
    // only within `changed` of the boundary; the feather changes it only within its reach of
    // that, and reads it within its reach of r; refinement and defringing need the local means
    // where they change a pixel that is read.
    const Rect inR{r.x - win.x, r.y - win.y, r.w, r.h};
    const int32_t featherReach = FeatherReach(o.feather);
    const Rect read{inR.x - featherReach, inR.y - featherReach, inR.w + 2 * featherReach,
                    inR.h + 2 * featherReach};
    const int32_t changed = std::max(o.antialias ? kAaRadius : 0, o.refine);
    const Spans feathered = Clip(NearSpans(boundaryRows, changed + featherReach), inR);
    const MeansGeometry g = Means(o);
    Spans needMeans(win.w, win.h);
    if (o.refine > 0) needMeans = Clip(NearSpans(boundaryRows, o.refine), read);
    if (o.defringe) needMeans = Hull(needMeans, feathered);

    Plane<float> rgb[3];
    if (g.window > 0) {
        // The picture where the means look.
        const Spans picture = Grow(needMeans, g.window);
        std::vector<uint8_t> line(std::size_t(win.w) * 4);
        for (int c = 0; c < 3; ++c) rgb[c].Size(win.w, win.h);
        for (int32_t y = 0; y < win.h; ++y) {
            if (picture.Empty(y)) continue;
            const int32_t lo = picture.lo[std::size_t(y)], n = picture.hi[std::size_t(y)] - lo;
            source.rgba(win.y + y, win.x + lo, n, line.data());
            for (int32_t x = 0; x < n; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[c].at(lo + x, y) = line[std::size_t(x) * 4 + std::size_t(c)];
        }
    }

    // Anti-aliasing looks AaReach() around a pixel: worked out where the alpha is read, from the
    // mask around that (the window itself unless refinement's radius is large).
    const int32_t aaReach = o.antialias ? AaReach() : 0;
    const int32_t x0 = std::max(read.x - aaReach, 0), y0 = std::max(read.y - aaReach, 0);
    const int32_t x1 = std::min(read.x + read.w + aaReach, win.w);
    const int32_t y1 = std::min(read.y + read.h + aaReach, win.h);
    const bool aaWhole = x0 == 0 && y0 == 0 && x1 == win.w && y1 == win.h;
    Plane<float> a;
    if (o.antialias && aaWhole) {
        a = AntiAlias(m, boundary);
    } else {
        a.Size(win.w, win.h);
        for (std::size_t i = 0; i < a.size(); ++i) a.v[i] = m.v[i];
        if (o.antialias) {
            Plane<uint8_t> part;
            part.Size(x1 - x0, y1 - y0);
            for (int32_t y = y0; y < y1; ++y)
                std::memcpy(&part.at(0, y - y0), &m.at(x0, y), std::size_t(part.w));
            const Plane<float> smooth = AntiAlias(part, Boundary(part));
            for (int32_t y = y0; y < y1; ++y)
                std::memcpy(&a.at(x0, y), smooth.v + std::size_t(y - y0) * std::size_t(part.w),
                            std::size_t(part.w) * sizeof(float));
        }
    }
    LocalMeans means;
    if (g.window > 0) {
        ComputeMeans(m, boundary, rgb, g, needMeans, means);
        if (o.refine > 0) Refine(a, boundary, rgb, means, o.refine, needMeans);
    }
    // a itself stays the coverage before feathering, which defringing goes by.
    Plane<float> blurred;
    if (o.feather > 0) Feather(a, o.feather, feathered, blurred);

    for (int32_t y = 0; y < r.h; ++y) {
        uint8_t* row = out + y * stride;
        const int32_t wy = inR.y + y;
        source.rgba(r.y + y, r.x, r.w, row);
        for (int32_t x = 0; x < r.w; ++x) {
            const int32_t wx = inR.x + x;
            const std::size_t i = std::size_t(wy) * std::size_t(win.w) + std::size_t(wx);
            uint8_t* p = row + std::size_t(x) * 4;
            float alpha = a.v[i];
            // Beyond the feathered spans the blur of a constant alpha is that alpha.
            if (o.feather > 0 && Inside(feathered, wx, wy))
                alpha = o.featherInside
                            ? std::min(alpha, std::max(0.0f, 2.0f * blurred.v[i] - 1.0f))
                            : blurred.v[i];
            p[3] = ToByte(alpha);
            if (!o.defringe || p[3] == 0 || p[3] == 255) continue;
            const float colour[3] = {rgb[0].v[i], rgb[1].v[i], rgb[2].v[i]};
            float f[3];
            Foreground(colour, std::clamp(a.v[i], 0.0f, 1.0f), means, i, f);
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
