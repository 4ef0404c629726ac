// The separation test's crossing search beside the plain rasterisation of the same path.
//
// Path: a freehand spiral of 20,000 short segments (about 3 pixels each, rings 10 pixels apart).
//  - NoCrossing: the newest step leaves the spiral outward and meets nothing.
//  - LongLine: the newest step is a line-tool step of 5,000 pixels from the spiral's end straight
//    across it.
// Worst case for the search, LongLineBeside: a freehand zig-zag of about 20,000 short segments
// filling a triangle below a diagonal, then a 5,000-pixel step along that diagonal that meets
// nothing although its bounding box holds every segment, so none can be skipped.
// Baseline for each: rasterising every segment of that path into a pixel list, which is what the
// plain search has to do before it compares anything. Goal: the search at most 3x the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/MainUnit.h"
#include "cut/KeepCandidates.h"

namespace {

std::vector<TVekPunkt> Spiral(int segments) {
    std::vector<TVekPunkt> p;
    const double cx = 1000, cy = 1000, spacing = 10, step = 3;
    double theta = 0.5;
    for (int i = 0; i <= segments; ++i) {
        const double r = spacing * theta / (2 * M_PI);
        p.push_back(
            {std::int32_t(cx + r * std::cos(theta)), std::int32_t(cy + r * std::sin(theta)), 0});
        theta += step / std::max(r, 1.0);
    }
    return p;
}

enum class Step { NoCrossing, LongLine, LongLineBeside };

// Rows y = 20, 30, ..., each from x = 0 to y - 20 and back in steps of 3 pixels, joined by their
// ends: every pixel has y >= x + 20.
std::vector<TVekPunkt> Triangle() {
    std::vector<TVekPunkt> p;
    bool right = true;
    for (std::int32_t y = 20; p.size() < 20000; y += 10, right = !right) {
        const std::int32_t end = y - 20;
        for (std::int32_t i = 0; i <= end; i += 3) p.push_back({right ? i : end - i, y, 0});
    }
    p.resize(20001);
    return p;
}

std::vector<TVekPunkt> PathWithStep(Step s) {
    if (s == Step::LongLineBeside) {
        std::vector<TVekPunkt> p = Triangle();
        std::int32_t maxY = 0;
        for (const TVekPunkt& q : p) maxY = std::max(maxY, q.y);
        // The step before the newest one is never tested, so it may run anywhere; it brings the
        // path onto the diagonal y = x - 5, along which the newest step runs up and left.
        p.push_back({maxY + 100, maxY + 95, 0});
        p.push_back({maxY + 100 - 5000, maxY + 95 - 5000, 0});
        return p;
    }
    std::vector<TVekPunkt> p = Spiral(20000);
    const TVekPunkt last = p.back();
    const double dx = last.x - 1000.0, dy = last.y - 1000.0, len = std::hypot(dx, dy);
    const double dist = s == Step::NoCrossing ? 8.0 : -5000.0; // outward, or across the centre
    p.push_back(
        {std::int32_t(last.x + dx / len * dist), std::int32_t(last.y + dy / len * dist), 0});
    return p;
}

void Rasterise(benchmark::State& state, Step s) {
    const std::vector<TVekPunkt> p = PathWithStep(s);
    std::vector<cut::SegmentPixel> list;
    for (auto _ : state) {
        list.clear();
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
            cut::RasteriseSegment(p[i].x, p[i].y, p[i + 1].x, p[i + 1].y, std::int32_t(i), list);
        benchmark::DoNotOptimize(list.data());
        benchmark::ClobberMemory();
    }
    state.counters["pixels"] = double(list.size());
}

void Search(benchmark::State& state, Step s) {
    const std::vector<TVekPunkt> p = PathWithStep(s);
    cut::Crossing c;
    for (auto _ : state) {
        c = cut::FindCrossing(p.data(), p.size());
        benchmark::DoNotOptimize(c);
    }
    state.counters["found"] = c.found;
    state.counters["index"] = double(c.index);
}

// The first-match loops over both pixel lists, for comparison only.
void PlainLoops(benchmark::State& state, Step s) {
    const std::vector<TVekPunkt> p = PathWithStep(s);
    const std::size_t n = p.size();
    std::vector<cut::SegmentPixel> olds, news;
    bool found = false;
    for (auto _ : state) {
        olds.clear();
        news.clear();
        for (std::size_t i = 0; i + 3 < n; ++i)
            cut::RasteriseSegment(p[i].x, p[i].y, p[i + 1].x, p[i + 1].y, std::int32_t(i), olds);
        cut::RasteriseSegment(p[n - 2].x, p[n - 2].y, p[n - 1].x, p[n - 1].y, 0, news);
        found = false;
        for (const auto& b : news) {
            for (const auto& a : olds)
                if (a.x == b.x && a.y == b.y) {
                    found = true;
                    break;
                }
            if (found) break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = found;
}

} // namespace

BENCHMARK_CAPTURE(Rasterise, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainLoops, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rasterise, LongLine, Step::LongLine)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, LongLine, Step::LongLine)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainLoops, LongLine, Step::LongLine)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rasterise, LongLineBeside, Step::LongLineBeside)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, LongLineBeside, Step::LongLineBeside)->Unit(benchmark::kMicrosecond);
