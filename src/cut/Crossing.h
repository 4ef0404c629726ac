// Where a cut path closes a loop, without Qt: the segment rasteriser, the search for the pixel
// where the newest segment of the cut path runs into an older one, and the loop that this closes.
//
// The crossing is defined by the plain search over pixel lists: rasterise segments 0 .. n-4
// (segment i runs from point i to point i+1) into one list in segment order, rasterise the
// newest segment n-2 from its start to its end, and take the first pixel of the newest segment
// that appears in the old list, with the segment number of its first appearance there. That is
// quadratic; FindCrossing gives exactly the same answer in time linear in the pixels traced:
//  - the newest segment has exactly one pixel per value of its major coordinate, so whether an
//    old pixel lies on it, and where along it, is one table look-up (no hash, no old list);
//  - old segments are traced in order and a hit replaces the best one only when it lies strictly
//    nearer the newest segment's start, so ties keep the lowest segment number;
//  - a segment whose end points' box misses the box of the part of the newest segment still in
//    question cannot hold a better hit (a traced line stays within its end points' box), so it
//    is not traced at all.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/LineTrace.h"
#include "cut/PathPoint.h"

namespace cut {

// An entry of a pixel list: the pixel and the number of the segment that produced it.
struct SegmentPixel {
    std::int32_t x, y, nr;
    friend bool operator==(const SegmentPixel&, const SegmentPixel&) = default;
};

// Appends the max(|x2-x1|, |y2-y1|) + 1 pixels of the segment, start first, each with nr.
void RasteriseSegment(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                      std::int32_t nr, std::vector<SegmentPixel>& list);

struct Crossing {
    bool found = false;
    PathPoint c{};           // the crossing pixel C
    std::int32_t k = -1;     // the lowest number of the old segments that hold C
    std::int64_t index = -1; // C's position along the newest segment (0 = its start)
};

namespace detail {

struct Box {
    std::int64_t x0, y0, x1, y1; // inclusive
    bool Meets(const Box& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
};

inline Box BoxOf(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

// The newest segment as a table: pixel j (from its start) has the major coordinate
// startMajor + step * j and the minor coordinate minor[j].
struct NewSegment {
    bool steep = false;
    std::int64_t startMajor = 0;
    std::int64_t step = 1;
    std::vector<std::int32_t> minor;

    PathPoint Pixel(std::int64_t j) const {
        const std::int32_t maj = std::int32_t(startMajor + step * j);
        return steep ? PathPoint{minor[std::size_t(j)], maj}
                     : PathPoint{maj, minor[std::size_t(j)]};
    }
};

void TraceNewSegment(const PathPoint& p, const PathPoint& q, NewSegment& seg);

template <bool Steep, class Point>
void SearchOld(const Point* pts, std::size_t n, const NewSegment& seg, Crossing& best) {
    // Candidates must lie strictly before `limit` along the newest segment.
    std::int64_t limit = std::int64_t(seg.minor.size());
    std::int32_t bestNr = -1;
    auto prefixBox = [&] {
        const PathPoint a = seg.Pixel(0), b = seg.Pixel(limit - 1);
        return BoxOf(a.x, a.y, b.x, b.y);
    };
    Box box = prefixBox();
    const std::int32_t* minor = seg.minor.data();
    const std::int64_t startMajor = seg.startMajor, step = seg.step;
    for (std::size_t i = 0; i + 3 < n; ++i) {
        const Point& a = pts[i];
        const Point& b = pts[i + 1];
        if (!BoxOf(a.x, a.y, b.x, b.y).Meets(box)) continue;
        std::int64_t found = -1;
        raster::TraceLine(a.x, a.y, b.x, b.y, [&](std::int32_t x, std::int32_t y) {
            const std::int64_t maj = Steep ? y : x;
            const std::int32_t mn = Steep ? x : y;
            const std::int64_t j = (maj - startMajor) * step;
            if (std::uint64_t(j) < std::uint64_t(limit) && minor[j] == mn) {
                limit = j;
                found = j;
            }
        });
        if (found >= 0) {
            bestNr = std::int32_t(i);
            if (limit == 0) break; // nothing can come before the newest segment's start
            box = prefixBox();
        }
    }
    if (bestNr >= 0) {
        best.found = true;
        best.index = limit;
        best.k = bestNr;
        best.c = seg.Pixel(limit);
    }
}

} // namespace detail

// The crossing of a path of n points (any record with int32 x and y). Not found when n <= 3.
template <class Point> Crossing FindCrossing(const Point* pts, std::size_t n) {
    Crossing best;
    if (n <= 3) return best;
    detail::NewSegment seg;
    detail::TraceNewSegment({pts[n - 2].x, pts[n - 2].y}, {pts[n - 1].x, pts[n - 1].y}, seg);
    if (seg.steep)
        detail::SearchOld<true>(pts, n, seg, best);
    else
        detail::SearchOld<false>(pts, n, seg, best);
    return best;
}

inline Crossing FindCrossing(const std::vector<PathPoint>& path) {
    return FindCrossing(path.data(), path.size());
}

// The closed loop left when the path of n points is cut back to its crossing: C, points
// k+1 .. n-2, C (of the two ends only x and y change). Empty when no crossing was found.
template <class Point>
std::vector<Point> LoopOf(const Point* pts, std::size_t n, const Crossing& crossing) {
    std::vector<Point> loop;
    if (!crossing.found) return loop;
    loop.assign(pts + crossing.k, pts + n);
    for (Point* end : {&loop.front(), &loop.back()}) {
        end->x = crossing.c.x;
        end->y = crossing.c.y;
    }
    return loop;
}

inline std::vector<PathPoint> LoopOf(const std::vector<PathPoint>& path, const Crossing& crossing) {
    return LoopOf(path.data(), path.size(), crossing);
}

} // namespace cut
