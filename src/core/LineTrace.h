// Integer line tracing, shared by the separation test's segment rasteriser, the brush stroke and
// the magnetic cut's straight fallback.
//
// The driving (major) axis is y when |dx| < |dy|, else x (also for equal distances and a single
// point). The end points are ordered so that the major coordinate does not decrease (the segment
// is then "reversed"); the line is traced from that lower end A with the error term e = 2E - D,
// stepping the minor coordinate when e >= 0 (ties step). A reversed segment emits the point
// reflection (A.x + B.x - x, A.y + B.y - y) of each traced pixel, so every segment is emitted
// from its given start to its given end: max(|dx|, |dy|) + 1 pixels.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace raster {

// plot(x, y) receives each pixel. (Not named `emit`: Qt defines that as an empty macro, which
// would silently turn the calls into no-ops in any file that includes a Qt header first.)
template <class Plot>
void TraceLine(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, Plot&& plot) {
    const std::int64_t adx = std::llabs(std::int64_t(x2) - x1);
    const std::int64_t ady = std::llabs(std::int64_t(y2) - y1);
    const bool steep = adx < ady;
    // Major / minor coordinates of the given start (p) and end (q).
    std::int64_t pMaj = steep ? y1 : x1, pMin = steep ? x1 : y1;
    std::int64_t qMaj = steep ? y2 : x2, qMin = steep ? x2 : y2;
    const bool reversed = pMaj > qMaj;
    if (reversed) {
        std::swap(pMaj, qMaj);
        std::swap(pMin, qMin);
    }
    const std::int64_t s = qMin > pMin ? 1 : -1;
    const std::int64_t D = qMaj - pMaj;
    const std::int64_t E = std::llabs(qMin - pMin);
    std::int64_t e = 2 * E - D;
    const std::int64_t sumMaj = pMaj + qMaj, sumMin = pMin + qMin;

    auto put = [&](std::int64_t maj, std::int64_t mn) {
        if (reversed) {
            maj = sumMaj - maj;
            mn = sumMin - mn;
        }
        if (steep)
            plot(std::int32_t(mn), std::int32_t(maj));
        else
            plot(std::int32_t(maj), std::int32_t(mn));
    };

    std::int64_t mn = pMin;
    put(pMaj, mn);
    for (std::int64_t maj = pMaj + 1; maj <= qMaj; ++maj) {
        if (e >= 0) {
            mn += s;
            e += 2 * (E - D);
        } else {
            e += 2 * E;
        }
        put(maj, mn);
    }
}

} // namespace raster
