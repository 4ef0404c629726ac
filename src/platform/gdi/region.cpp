// Regions as y-bands of x-runs, their combination, and paths turned into regions with the
// alternate (even-odd) rule, a pixel belonging to the region when its centre lies inside.
//
// PathToRegion is an active-edge scanline: edges are sorted by their first row, each row asks only
// the edges that cross it, and rows without any edge are skipped, so the work grows with the rows
// spanned plus the edge crossings, not with rows times edges.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "platform/gdi/gdi_internal.h"

namespace gdi {

// Checks, in debug builds only, the form the other functions rely on: bands are non-empty, run
// downwards without overlapping, hold an even number of strictly rising boundaries, and never
// touch a neighbour with the same runs, since those two must be one band.
void CheckRegion([[maybe_unused]] const Region& r) {
#ifndef NDEBUG
    for (std::size_t i = 0; i < r.bands.size(); ++i) {
        const Band& b = r.bands[i];
        assert(b.y0 < b.y1);
        assert(!b.x.empty() && b.x.size() % 2 == 0);
        for (std::size_t k = 1; k < b.x.size(); ++k) assert(b.x[k - 1] < b.x[k]);
        if (i > 0) {
            const Band& p = r.bands[i - 1];
            assert(p.y1 <= b.y0);
            assert(p.y1 < b.y0 || p.x != b.x);
        }
    }
#endif
}

// Finds the first band that ends below y; as bands are ordered and disjoint, no other can hold y.
// With bands [0, 10) and [20, 30), y = 10 finds the second, which starts at 20, so the answer is
// nullptr.
const Band* FindBand(const Region& r, std::int32_t y) {
    auto it = std::upper_bound(r.bands.begin(), r.bands.end(), y,
                               [](std::int32_t v, const Band& b) { return v < b.y1; });
    if (it == r.bands.end() || it->y0 > y) return nullptr;
    return &*it;
}

namespace {

bool Op(int mode, bool a, bool b) {
    switch (mode) {
    case RGN_AND:
        return a && b;
    case RGN_OR:
        return a || b;
    case RGN_XOR:
        return a != b;
    case RGN_DIFF:
        return a && !b;
    default:
        return a;
    }
}

// Combines two run lists (pairs of boundaries) with a boolean operation.
void CombineRuns(const std::vector<std::int32_t>* a, const std::vector<std::int32_t>* b, int mode,
                 std::vector<std::int32_t>& out) {
    out.clear();
    static const std::vector<std::int32_t> kNone;
    const auto& A = a ? *a : kNone;
    const auto& B = b ? *b : kNone;
    std::size_t i = 0, j = 0;
    bool inA = false, inB = false, in = false;
    // Walks both lists from left to right and flips inA or inB at each boundary. For a = {0, 10},
    // b = {5, 15} and RGN_DIFF, a boundary is written at 0 and at 5, and none at 10 or 15.
    while (i < A.size() || j < B.size()) {
        std::int64_t x = std::numeric_limits<std::int64_t>::max();
        if (i < A.size()) x = A[i];
        if (j < B.size() && B[j] < x) x = B[j];
        // Both lists are tested against the same x before Op is asked, so RGN_OR of {0, 5} and {5,
        // 10} gives {0, 10} with no cut at 5.
        if (i < A.size() && A[i] == x) {
            inA = !inA;
            ++i;
        }
        if (j < B.size() && B[j] == x) {
            inB = !inB;
            ++j;
        }
        const bool now = Op(mode, inA, inB);
        if (now != in) {
            out.push_back(std::int32_t(x));
            in = now;
        }
    }
}

// Cuts the rows into slabs in which neither input changes and combines the runs of each. Bands [0,
// 10) and [5, 15) give the slabs [0, 5), [5, 10) and [10, 15). The result is gathered apart from
// out, so out may be one of the inputs.
void Combine(const Region& a, const Region& b, int mode, Region& out) {
    std::vector<Band> bands;
    BandBuilder builder(bands);
    std::vector<std::int32_t> runs;
    constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
    std::size_t ia = 0, ib = 0;
    std::int64_t y = std::numeric_limits<std::int64_t>::min();
    while (ia < a.bands.size() || ib < b.bands.size()) {
        const Band* ba = ia < a.bands.size() ? &a.bands[ia] : nullptr;
        const Band* bb = ib < b.bands.size() ? &b.bands[ib] : nullptr;
        const std::int64_t a0 = ba ? ba->y0 : kEnd, b0 = bb ? bb->y0 : kEnd;
        if (y < a0 && y < b0) y = std::min(a0, b0);
        const bool inA = ba && ba->y0 <= y;
        const bool inB = bb && bb->y0 <= y;
        std::int64_t end = kEnd;
        // An input covering y can next change at its band's end, one not covering it at its next
        // band's start; the nearer of these ends the slab.
        end = std::min(end, inA ? std::int64_t(ba->y1) : a0);
        end = std::min(end, inB ? std::int64_t(bb->y1) : b0);
        CombineRuns(inA ? &ba->x : nullptr, inB ? &bb->x : nullptr, mode, runs);
        builder.Add(std::int32_t(y), std::int32_t(end), runs);
        y = end;
        if (inA && ba->y1 == y) ++ia;
        if (inB && bb->y1 == y) ++ib;
    }
    out.bands = std::move(bands);
    CheckRegion(out);
}

int Complexity(const Region& r) {
    if (r.bands.empty()) return NULLREGION;
    return r.bands.size() == 1 && r.bands[0].x.size() == 2 ? SIMPLEREGION : COMPLEXREGION;
}

// Division truncates toward zero, which is already the ceiling for negative results: 7 / 2 gives 3
// and is raised to 4, -7 / 2 gives -3 and stays.
std::int64_t CeilDiv(std::int64_t n, std::int64_t d) { // d > 0
    const std::int64_t q = n / d;
    return q * d < n ? q + 1 : q;
}

// One element of the scanline: a polygon edge or a whole ellipse, alive on rows [y0, y1).
struct ScanItem {
    std::int64_t y0, y1;
    bool ellipse;
    std::int64_t x0, ey0, dx, dy; // edge: top end (x0, ey0), dy > 0
    RECT box;                     // ellipse
};

// First pixel whose centre lies at or right of the edge's crossing with row y's centre line:
// ceil(xc - 1/2), with xc = x0 + (y + 1/2 - y0) dx / dy, in exact integers where they fit.
std::int64_t EdgeCrossing(const ScanItem& e, std::int64_t y) {
    // Below this bound each product in n stays at about 2^60 or less, so the sum fits 64 bits.
    constexpr std::int64_t kSafe = std::int64_t(1) << 29;
    if (std::llabs(e.x0) < kSafe && std::llabs(e.dx) < kSafe && e.dy < kSafe &&
        std::llabs(y) < kSafe && std::llabs(e.ey0) < kSafe) {
        // n / (2 dy) equals xc - 1/2. For an edge from (0, 0) to (4, 4) and y = 1, n = -4 + 12 = 8
        // and 8 / 8 = 1, the pixel whose centre 1.5 lies on the edge.
        const std::int64_t n = (2 * e.x0 - 1) * e.dy + (2 * (y - e.ey0) + 1) * e.dx;
        return CeilDiv(n, 2 * e.dy);
    }
    const long double xc = (long double)e.x0 + ((long double)(y - e.ey0) + 0.5L) *
                                                   (long double)e.dx / (long double)e.dy;
    return std::int64_t(std::ceil(xc - 0.5L));
}

} // namespace

// Estimates the left end with a square root, corrects it with the inside test and mirrors it for
// the right end. The run is [*xa, *xb); both stay unwritten when the row has no pixel inside. For
// the box (0, 0, 4, 4) and y = 0, v = -3 and the run is [1, 3).
bool EllipseRowRun(const RECT& box, std::int64_t y, std::int32_t* xa, std::int32_t* xb) {
    if (y < box.top || y >= box.bottom || box.left >= box.right) return false;
    // Pixel x is inside when u^2 H^2 + v^2 W^2 < W^2 H^2, u = 2x + 1 - (l + r),
    // v = 2y + 1 - (t + b), W = r - l, H = b - t (everything doubled to stay integral).
    const std::int64_t W = std::int64_t(box.right) - box.left;
    const std::int64_t H = std::int64_t(box.bottom) - box.top;
    const std::int64_t v = 2 * y + 1 - (std::int64_t(box.top) + box.bottom);
    const std::int64_t sumX = std::int64_t(box.left) + box.right;
    // With W * H under 2^30 each term of the test is at most 2^60. W and H are bounded first so
    // that W * H itself cannot overflow.
    const bool exact = W < (std::int64_t(1) << 20) && H < (std::int64_t(1) << 20) &&
                       W * H < (std::int64_t(1) << 30);
    auto inside = [&](std::int64_t x) {
        const std::int64_t u = 2 * x + 1 - sumX;
        if (exact) return u * u * H * H + v * v * W * W < W * W * H * H;
        const long double U = (long double)u / W, V = (long double)v / H;
        return U * U + V * V < 1.0L;
    };
    const long double vv = (long double)v / H;
    const long double hw = 0.5L * W * std::sqrt(std::max(0.0L, 1.0L - vv * vv));
    std::int64_t a = std::int64_t(std::ceil(0.5L * sumX - hw - 0.5L));
    if (a < box.left) a = box.left;
    // The estimate is off by at most a pixel; settle it with the exact test.
    while (a > box.left && inside(a - 1)) --a;
    while (2 * a < sumX && !inside(a)) ++a;
    const std::int64_t b = sumX - a; // mirror image of a is sumX - 1 - a
    if (a >= b) return false;
    *xa = std::int32_t(a);
    *xb = std::int32_t(b);
    return true;
}

HRGN CreateEmptyRgn() {
    return new (std::nothrow) Region;
}

// Takes the corners in either order. A rectangle without width or height gives a region with no
// bands, not nullptr, which is kept for a failed allocation.
HRGN CreateRectRgn(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    Region* rg = new (std::nothrow) Region;
    if (!rg) return nullptr;
    if (l > r) std::swap(l, r);
    if (t > b) std::swap(t, b);
    if (l < r && t < b) rg->bands.push_back({t, b, {l, r}});
    return rg;
}

void DeleteObject(HRGN rgn) {
    delete rgn;
}

// The boolean modes build their result aside and move it in last, so dest may also be a or b.
// RGN_ERROR leaves dest as it was.
int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
    if (!dest || !a) return RGN_ERROR;
    if (mode == RGN_COPY) {
        if (dest != a) dest->bands = a->bands;
        return Complexity(*dest);
    }
    if (!b || mode < RGN_AND || mode > RGN_DIFF) return RGN_ERROR;
    Region result;
    Combine(*a, *b, mode, result);
    dest->bands = std::move(result.bands);
    return Complexity(*dest);
}

bool PtInRegion(HRGN rgn, std::int32_t x, std::int32_t y) {
    if (!rgn) return false;
    const Band* b = FindBand(*rgn, y);
    if (!b) return false;
    // Counts the boundaries at or left of x; an odd count means inside. For {10, 20}, x = 10
    // counts one and is inside, x = 20 counts two and is outside.
    auto it = std::upper_bound(b->x.begin(), b->x.end(), x);
    return (it - b->x.begin()) % 2 == 1;
}

namespace {
// Hands out a pointer into the band's own boundaries, so the result must not be used after the
// region changes or is deleted.
RegionBand PublicBand(const Band& b) {
    return {b.y0, b.y1, b.x.data(), b.x.size()};
}
} // namespace

std::vector<RegionBand> GetRegionBands(HRGN rgn) {
    std::vector<RegionBand> out;
    if (!rgn) return out;
    out.reserve(rgn->bands.size());
    for (const Band& b : rgn->bands) out.push_back(PublicBand(b));
    return out;
}

bool GetRegionBandAt(HRGN rgn, std::int32_t y, RegionBand& band) {
    const Band* b = rgn ? FindBand(*rgn, y) : nullptr;
    if (!b) return false;
    band = PublicBand(*b);
    return true;
}

int GetRgnBox(HRGN rgn, RECT* box) {
    if (!rgn || !box) return RGN_ERROR;
    if (rgn->bands.empty()) {
        *box = {0, 0, 0, 0};
        return NULLREGION;
    }
    RECT r{rgn->bands.front().x.front(), rgn->bands.front().y0, rgn->bands.front().x.back(),
           rgn->bands.back().y1};
    for (const Band& b : rgn->bands) {
        r.left = std::min(r.left, b.x.front());
        r.right = std::max(r.right, b.x.back());
    }
    *box = r;
    return Complexity(*rgn);
}

// Stores a copy, so rgn stays with the caller and later changes to it do not reach dc. A null rgn
// removes the clip, whereas an empty region leaves nothing visible.
int SelectClipRgn(HDC dc, HRGN rgn) {
    if (!dc) return RGN_ERROR;
    if (!rgn) {
        dc->clip.reset();
        return SIMPLEREGION;
    }
    auto copy = std::make_unique<Region>(*rgn);
    const int kind = Complexity(*copy);
    dc->clip = std::move(copy);
    return kind;
}

// Intersects the bitmap's area with the clip's bounding box, not its exact shape. A missing bitmap
// or an empty overlap gives a box without area.
RECT VisibleBox(const Bitmap* b, const Region* clip) {
    RECT r{0, 0, b ? b->width : 0, b ? b->height : 0};
    if (clip) {
        RECT c;
        if (GetRgnBox(const_cast<Region*>(clip), &c) == NULLREGION) return {0, 0, 0, 0};
        r.left = std::max(r.left, c.left);
        r.top = std::max(r.top, c.top);
        r.right = std::min(r.right, c.right);
        r.bottom = std::min(r.bottom, c.bottom);
        if (r.left >= r.right || r.top >= r.bottom) return {0, 0, 0, 0};
    }
    return r;
}

HRGN PathToRegion(HDC dc) {
    return PathToRegion(dc, RECT{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX});
}

// Uses up the path: it is gone even if the allocation of the region fails, and a second call
// returns nullptr until dc has a path again. Only pixels inside within are kept.
HRGN PathToRegion(HDC dc, const RECT& within) {
    if (!dc || !dc->havePath) return nullptr;
    std::vector<PathFigure> figures = std::move(dc->path);
    dc->path.clear();
    dc->havePath = false;

    std::vector<ScanItem> items;
    for (const PathFigure& f : figures) {
        if (f.ellipse) {
            if (f.box.left < f.box.right && f.box.top < f.box.bottom)
                items.push_back({f.box.top, f.box.bottom, true, 0, 0, 0, 0, f.box});
            continue;
        }
        const std::size_t n = f.pts.size() / 2;
        for (std::size_t i = 0; i < n; ++i) { // every figure is closed for filling
            const std::size_t j = (i + 1) % n;
            std::int64_t xa = f.pts[2 * i], ya = f.pts[2 * i + 1];
            std::int64_t xb = f.pts[2 * j], yb = f.pts[2 * j + 1];
            if (ya == yb) continue; // horizontal edges never meet a row's centre line
            if (ya > yb) {
                std::swap(xa, xb);
                std::swap(ya, yb);
            }
            // Rows whose centre y + 1/2 lies in [ya, yb): ya <= y < yb.
            items.push_back({ya, yb, false, xa, ya, xb - xa, yb - ya, {}});
        }
    }
    std::sort(items.begin(), items.end(),
              [](const ScanItem& a, const ScanItem& b) { return a.y0 < b.y0; });

    Region* rg = new (std::nothrow) Region;
    if (!rg) return nullptr;
    BandBuilder builder(rg->bands);
    std::vector<const ScanItem*> active;
    std::vector<std::int64_t> cross;
    std::vector<std::int32_t> runs;
    std::size_t next = 0;
    std::int64_t y = items.empty() ? 0 : items.front().y0;
    while (next < items.size() || !active.empty()) {
        if (active.empty() && items[next].y0 > y) y = items[next].y0;
        const bool skipped = y < within.top;
        if (skipped) y = within.top;
        if (y >= within.bottom) break;
        while (next < items.size() && items[next].y0 <= y) active.push_back(&items[next++]);
        if (skipped) { // items that end above the first row kept are never asked
            std::erase_if(active, [y](const ScanItem* it) { return it->y1 <= y; });
            if (active.empty()) continue;
        }
        cross.clear();
        for (const ScanItem* it : active) {
            if (it->ellipse) {
                std::int32_t a, b;
                if (EllipseRowRun(it->box, y, &a, &b)) {
                    cross.push_back(a);
                    cross.push_back(b);
                }
            } else {
                cross.push_back(EdgeCrossing(*it, y));
            }
        }
        // Sorted boundaries taken in pairs give the even-odd rule; closed figures cross a row an
        // even number of times, so none is left over. Squares spanning 0 to 10 and 2 to 8 give [0,
        // 2) and [8, 10).
        std::sort(cross.begin(), cross.end());
        runs.clear();
        for (std::size_t k = 0; k + 1 < cross.size(); k += 2) {
            const std::int64_t a = std::clamp<std::int64_t>(cross[k], within.left, within.right);
            const std::int64_t b =
                std::clamp<std::int64_t>(cross[k + 1], within.left, within.right);
            if (a >= b) continue;
            // Boundaries 0, 5, 5, 9 would make two touching runs; they are joined to {0, 9}
            // because a band's boundaries must rise strictly.
            if (!runs.empty() && runs.back() >= a)
                runs.back() = std::int32_t(std::max<std::int64_t>(runs.back(), b));
            else {
                runs.push_back(std::int32_t(a));
                runs.push_back(std::int32_t(b));
            }
        }
        builder.Add(std::int32_t(y), std::int32_t(y + 1), runs);
        ++y;
        // An item's y1 is exclusive, so it leaves as soon as y reaches it; EdgeCrossing would
        // otherwise extend the edge past its end.
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [y](const ScanItem* it) { return it->y1 <= y; }),
                     active.end());
    }
    CheckRegion(*rg);
    return rg;
}

} // namespace gdi
