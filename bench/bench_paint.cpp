// The work area's paint beside clearing the same 1920 x 1080 frame, in the same run. A freehand
// step with a long path beside the same step with a short one (goal: at most 2x). The history's
// entries are measured in bench_history. The paint on a screen of two device pixels per pixel
// and with the checkerboard beside the same paint at one and without it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "cut/Crossing.h"
#include "core/morvane.h"
#include "platform/gdi/gdi.h"
#include "view/WorkAreaPainter.h"
#include "imaging/pixmora3.h"

namespace {

constexpr int kAreaW = 1920, kAreaH = 1080;
constexpr int kPicW = 6000, kPicH = 4000;
// Semi-axes of the cut-out: pi * 2394 * 1596 is half of 6000 * 4000.
constexpr double kRx = 2394, kRy = 1596;

struct Point {
    std::int32_t x, y, nr;
};

// A 6000 x 4000 photo-like picture with two half-transparent masks, and a cut path of 1000
// points around the middle, built once. The cut-out mask is what a cut along that path leaves:
// everything outside an ellipse of half the picture's area transparent. The striped mask (every
// other 16-pixel diagonal band transparent) is the worst case for the composite: no row has long
// runs of one kind.
struct Document {
    dib picture{}, mask{}, stripes{};
    Point* cursor = nullptr;
    TDynaArray path{sizeof(Point), &cursor};

    Document() {
        newdib(picture, kPicW, kPicH, 24, nullptr, 0);
        newdib(mask, kPicW, kPicH, 1, nullptr, 0);
        newdib(stripes, kPicW, kPicH, 1, nullptr, 0);
        for (int y = 0; y < kPicH; ++y) {
            std::uint8_t* row = DIBRow(picture, y);
            for (int x = 0; x < kPicW; ++x) {
                row[3 * x] = std::uint8_t(x ^ y);
                row[3 * x + 1] = std::uint8_t(x + 2 * y);
                row[3 * x + 2] = std::uint8_t((x * y) >> 6);
            }
            std::uint8_t* srow = DIBRow(stripes, y);
            std::uint8_t* mrow = DIBRow(mask, y);
            const double dy = (y + 0.5 - kPicH / 2) / kRy;
            const double half = dy * dy < 1 ? kRx * std::sqrt(1 - dy * dy) : 0;
            for (int x = 0; x < kPicW; ++x) {
                const std::uint8_t bit = std::uint8_t(0x80 >> (x & 7));
                if (((x + y) >> 4) & 1) srow[x >> 3] |= bit;
                if (std::abs(x + 0.5 - kPicW / 2) >= half) mrow[x >> 3] |= bit;
            }
        }
        for (int i = 0; i < 1000; ++i) {
            const double a = 2 * std::numbers::pi * i / 1000;
            auto* p = static_cast<Point*>(path.Add());
            p->x = std::int32_t(kPicW / 2 + kRx * std::sin(a) + 20 * std::sin(37 * a));
            p->y = std::int32_t(kPicH / 2 - kRy * std::cos(a) + 20 * std::cos(23 * a));
        }
    }
    ~Document() {
        FreeDIB(picture);
        FreeDIB(mask);
        FreeDIB(stripes);
    }
};

Document& Doc() {
    static Document d;
    return d;
}

void BM_ClearFrame(benchmark::State& state) {
    gdi::TBitmap bit(32);
    bit.SetSize(kAreaW, kAreaH);
    for (auto _ : state) {
        gdi::FillRect(bit.Canvas(), {0, 0, kAreaW, kAreaH}, RGB(255, 255, 255));
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ClearFrame)->Unit(benchmark::kMicrosecond);

// The checkerboard over the same frame (grey: a fill that is not one byte value).
void BM_CheckerFrame(benchmark::State& state) {
    gdi::TBitmap bit(32);
    bit.SetSize(kAreaW, kAreaH);
    for (auto _ : state) {
        gdi::FillChecker(bit.Canvas(), {0, 0, kAreaW, kAreaH}, RGB(128, 128, 128),
                         gdi::kCheckerCell, 0, 0);
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CheckerFrame)->Unit(benchmark::kMicrosecond);

// The scene of the paint benchmarks. zoom 0: fitted as a new picture would be, two thirds of
// the largest fitting zoom, centred; else centred on the left end of the cut-out, so that half
// the view is transparent with either mask. stripes: the striped mask instead of the cut-out.
view::WorkAreaScene PaintScene(double zoom, bool stripes) {
    Document& doc = Doc();
    double cx = kPicW / 2.0, cy = kPicH / 2.0; // picture point shown in the middle
    if (zoom == 0) {
        const double zw = std::nearbyint((2 * ((kAreaW * 100) / kPicW)) / 3.0);
        const double zh = (2 * ((kAreaH * 100) / kPicH)) / 3.0;
        zoom = zw > zh ? std::nearbyint(zh) : zw;
    } else {
        cx = kPicW / 2.0 - kRx;
    }
    view::WorkAreaScene s;
    s.picture = &doc.picture;
    s.mask = stripes ? &doc.stripes : &doc.mask;
    s.zoom = zoom;
    s.scrollX = std::clamp(std::int32_t(cx * zoom / 100 - kAreaW / 2), -10000, 10000);
    s.scrollY = std::clamp(std::int32_t(cy * zoom / 100 - kAreaH / 2), -10000, 10000);
    s.areaWidth = kAreaW;
    s.areaHeight = kAreaH;
    s.path = &doc.path;
    s.sx = kPicW / 2;
    s.sy = kPicH / 2 + 50;
    s.direction = 30;
    s.cutLength = 10;
    return s;
}

// Arguments: zoom (see PaintScene), mask (0: cut-out, 1: stripes).
void BM_PaintWorkArea(benchmark::State& state) {
    const view::WorkAreaScene s = PaintScene(double(state.range(0)), state.range(1) != 0);
    gdi::TBitmap bit(32);
    for (auto _ : state) {
        view::PaintWorkArea(bit, s);
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
    state.counters["z"] = s.zoom;
}
BENCHMARK(BM_PaintWorkArea)
    ->ArgsProduct({{0, 100, 400}, {0, 1}})
    ->ArgNames({"zoom", "stripes"})
    ->Unit(benchmark::kMicrosecond);

// The same view on a screen of `scale` device pixels per pixel (goal: at most 4.4x the paint at
// 1, four times the pixels), with transparency shown as a checkerboard or not (goal: at most
// 1.2x without it). Cut-out mask.
void BM_PaintScaledChecker(benchmark::State& state) {
    view::WorkAreaScene s = PaintScene(double(state.range(0)), false);
    s.deviceScale = double(state.range(1));
    s.checkerboard = state.range(2) != 0;
    gdi::TBitmap bit(32);
    for (auto _ : state) {
        view::PaintWorkArea(bit, s);
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PaintScaledChecker)
    ->ArgsProduct({{0, 100, 400}, {1, 2}, {0, 1}})
    ->ArgNames({"zoom", "scale", "checker"})
    ->Unit(benchmark::kMicrosecond);

// The painter's own share: background and overlays (the 1000-point path, circle, lines) without
// the picture.
void BM_PaintWithoutPicture(benchmark::State& state) {
    Document& doc = Doc();
    view::WorkAreaScene s;
    s.zoom = 18;
    s.scrollX = -420;
    s.scrollY = -180;
    s.areaWidth = kAreaW;
    s.areaHeight = kAreaH;
    s.path = &doc.path;
    s.sx = kPicW / 2;
    s.sy = kPicH / 2 + 50;
    s.cutLength = 10;
    gdi::TBitmap bit(32);
    for (auto _ : state) {
        view::PaintWorkArea(bit, s);
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PaintWithoutPicture)->Unit(benchmark::kMicrosecond);

// One freehand step as the main window takes it: a point more on the path, the crossing search,
// and the three synchronous repaints (direction field, length field, the step itself) of the
// fitted 6000 x 4000 picture with its cut-out. The path is an outward spiral (steps of about
// 8 pixels, rings 40 apart) that never closes a loop. Arguments: the path's length when timing
// starts, and whether the path layer is kept between paints (0: the whole path drawn each
// time, for comparison). Each iteration adds one point, so the length grows by the iteration
// count (fixed at 60).
void BM_FreehandStep(benchmark::State& state) {
    Document& doc = Doc();
    const int start = int(state.range(0));
    const bool layered = state.range(1) != 0;
    std::vector<Point> spiral;
    double theta = 1;
    while (spiral.size() < std::size_t(start) + 100) {
        const double r = 40 * theta / (2 * std::numbers::pi);
        spiral.push_back({std::int32_t(kPicW / 2 + r * std::cos(theta)),
                          std::int32_t(kPicH / 2 + r * std::sin(theta)), 0});
        theta += 8 / std::max(r, 8.0);
    }
    Point* cursor = nullptr;
    TDynaArray path(sizeof(Point), &cursor);
    for (int i = 0; i < start; ++i) *static_cast<Point*>(path.Add()) = spiral[std::size_t(i)];

    view::WorkAreaScene s;
    s.picture = &doc.picture;
    s.mask = &doc.mask;
    s.zoom = 18;
    s.scrollX = -420;
    s.scrollY = -180;
    s.areaWidth = kAreaW;
    s.areaHeight = kAreaH;
    s.path = &path;
    s.cutLength = 10;
    view::PathLayer layer;
    s.pathLayer = layered ? &layer : nullptr;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s); // the layer holds the path as it was before the gesture went on
    std::size_t next = std::size_t(start);
    cut::Crossing c;
    for (auto _ : state) {
        const Point p = spiral[next++];
        *static_cast<Point*>(path.Add()) = p;
        s.sx = p.x;
        s.sy = p.y;
        c = cut::FindCrossing(static_cast<const Point*>(path.Block()), path.Count());
        for (int repaint = 0; repaint < 3; ++repaint) view::PaintWorkArea(bit, s);
        benchmark::DoNotOptimize(gdi::Bits(bit.Handle()));
        benchmark::ClobberMemory();
    }
    if (c.found) state.SkipWithError("the spiral closed a loop");
    state.counters["points"] = double(path.Count());
}
BENCHMARK(BM_FreehandStep)
    ->ArgsProduct({{10, 4000}, {1, 0}})
    ->ArgNames({"path", "layer"})
    ->Iterations(60)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace
