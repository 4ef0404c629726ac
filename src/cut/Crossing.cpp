#include "cut/Crossing.h"

namespace cut {

void RasteriseSegment(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                      std::int32_t nr, std::vector<SegmentPixel>& list) {
    raster::TraceLine(x1, y1, x2, y2, [&](std::int32_t x, std::int32_t y) {
        list.push_back({x, y, nr});
    });
}

namespace detail {

void TraceNewSegment(const PathPoint& p, const PathPoint& q, NewSegment& seg) {
    const std::int64_t adx = std::llabs(std::int64_t(q.x) - p.x);
    const std::int64_t ady = std::llabs(std::int64_t(q.y) - p.y);
    seg.steep = adx < ady;
    seg.startMajor = seg.steep ? p.y : p.x;
    const std::int64_t endMajor = seg.steep ? q.y : q.x;
    seg.step = endMajor >= seg.startMajor ? 1 : -1;
    seg.minor.clear();
    seg.minor.reserve(std::size_t(std::max(adx, ady)) + 1);
    // One pixel per major value, in order from the start: the traced minor coordinate is all
    // that needs keeping.
    if (seg.steep)
        raster::TraceLine(p.x, p.y, q.x, q.y,
                          [&](std::int32_t x, std::int32_t) { seg.minor.push_back(x); });
    else
        raster::TraceLine(p.x, p.y, q.x, q.y,
                          [&](std::int32_t, std::int32_t y) { seg.minor.push_back(y); });
}

} // namespace detail

} // namespace cut
