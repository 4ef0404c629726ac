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
//
// Closing a loop on a 6000 x 4000 picture until both candidates are ready for the dialog (the
// loop's region and the two previews at the dialog's box sizes), beside one pass over the mask.
// Goal: at most 20x the pass. The picture is a photo from /usr/share/backgrounds scaled up when
// one is there, else synthetic; the loop is a wobbly ring of 600 points over half the picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <vector>

#include "app/MainUnit.h"
#include "cut/KeepCandidates.h"
#include "imaging/pixmora3.h"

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

// ---- closing a loop ----

constexpr int kPicW = 6000, kPicH = 4000;

// The first JPEG photo under /usr/share/backgrounds that opens, or an empty record.
dib FirstPhoto(std::string* name) {
    const std::filesystem::path dir("/usr/share/backgrounds");
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().extension() == ".jpg") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        dib d{};
        OpenDib(d, f.string().c_str(), 0, nullptr);
        if (d.poi) {
            *name = f.filename().string();
            return d;
        }
    }
    return dib{};
}

struct LoopScene {
    dib picture{}, mask{};
    std::vector<TVekPunkt> path; // the loop's points, then a step across its first segment
    std::string source = "synthetic";

    LoopScene() {
        newdib(picture, kPicW, kPicH, 24, nullptr, 0);
        newdib(mask, kPicW, kPicH, 1, nullptr, 0);
        dib photo = FirstPhoto(&source);
        const std::int32_t pw = DIBWidth(photo), ph = DIBHeight(photo);
        for (int y = 0; y < kPicH; ++y) {
            std::uint8_t* row = DIBRow(picture, y);
            for (int x = 0; x < kPicW; ++x) {
                const std::uint32_t c =
                    photo.poi ? getpixel(photo, std::int32_t(std::int64_t(x) * pw / kPicW),
                                         std::int32_t(std::int64_t(y) * ph / kPicH))
                              : std::uint32_t(((x ^ y) & 0xff) | ((x + 2 * y) & 0xff) << 8 |
                                              ((x * y) >> 6 & 0xff) << 16);
                row[3 * x] = std::uint8_t(c);
                row[3 * x + 1] = std::uint8_t(c >> 8);
                row[3 * x + 2] = std::uint8_t(c >> 16);
            }
            // Earlier cuts: a transparent band along the top and the left edge.
            std::uint8_t* mrow = DIBRow(mask, y);
            for (int x = 0; x < kPicW; ++x)
                if (y < 300 || x < 200) mrow[x >> 3] |= std::uint8_t(0x80 >> (x & 7));
        }
        if (photo.poi) FreeDIB(photo);
        for (int i = 0; i < 600; ++i) {
            const double a = 2 * std::numbers::pi * i / 600;
            path.push_back({std::int32_t(kPicW / 2 + 2394 * std::sin(a) + 60 * std::sin(29 * a)),
                            std::int32_t(kPicH / 2 - 1596 * std::cos(a) + 60 * std::cos(17 * a)),
                            0});
        }
        // From above the ring down across its first segment, which closes the whole ring.
        path.push_back({path[0].x - 5, path[0].y - 300, 0});
        path.push_back({path[0].x + 5, path[0].y + 300, 0});
    }
    ~LoopScene() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
};

LoopScene& Scene() {
    static LoopScene s;
    return s;
}

// The crossing of the scene's path and the loop it closes, as the separation test finds them.
std::vector<cut::PathPoint> LoopOfScene(const LoopScene& sc) {
    const cut::Crossing c = cut::FindCrossing(sc.path.data(), sc.path.size());
    std::vector<cut::PathPoint> path;
    path.reserve(sc.path.size());
    for (const TVekPunkt& p : sc.path) path.push_back({p.x, p.y});
    return cut::LoopOf(path, c);
}

// The dialog's two panes at their first sizes, filled with the background.
struct Panes {
    gdi::TBitmap left{32}, right{32};
    Panes() {
        left.SetSize(277, 336);
        right.SetSize(275, 336);
    }
};

void BM_LoopClosingUntilCandidatesShown(benchmark::State& state) {
    LoopScene& sc = Scene();
    Panes panes;
    std::size_t loopPoints = 0;
    for (auto _ : state) {
        const std::vector<cut::PathPoint> loop = LoopOfScene(sc);
        loopPoints = loop.size();
        cut::LoopCandidates candidates;
        if (!candidates.Prepare(sc.picture, sc.mask, loop)) state.SkipWithError("no candidates");
        for (auto [box, side] :
             {std::pair{&panes.left, cut::Side::Left}, std::pair{&panes.right, cut::Side::Right}}) {
            gdi::FillRect(box->Canvas(), {0, 0, box->Width(), box->Height()}, RGB(255, 255, 255));
            candidates.DrawPreview(box->Canvas(), box->Width(), box->Height(), side);
        }
        benchmark::DoNotOptimize(gdi::Bits(panes.left.Handle()));
        benchmark::ClobberMemory();
    }
    state.counters["loop_points"] = double(loopPoints);
    state.SetLabel(sc.source);
}
BENCHMARK(BM_LoopClosingUntilCandidatesShown)->Unit(benchmark::kMillisecond);

// Baseline: one pass reading the whole mask.
void BM_OnePassOverTheMask(benchmark::State& state) {
    LoopScene& sc = Scene();
    const std::size_t bytes = std::size_t(sc.mask.bytew) * kPicH;
    const auto* bits = static_cast<const std::uint8_t*>(sc.mask.poi);
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, bits + i, 8);
            acc += w;
        }
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_OnePassOverTheMask)->Unit(benchmark::kMillisecond);

// Keeping the right part (the outside made transparent): the answer's share after the snapshot.
void BM_KeepRightPart(benchmark::State& state) {
    LoopScene& sc = Scene();
    const std::vector<cut::PathPoint> loop = LoopOfScene(sc);
    cut::LoopCandidates candidates;
    candidates.Prepare(sc.picture, sc.mask, loop);
    dib target{};
    newdib(target, kPicW, kPicH, 1, nullptr, 0);
    for (auto _ : state) {
        candidates.Keep(cut::Side::Right, target);
        benchmark::DoNotOptimize(target.poi);
        benchmark::ClobberMemory();
    }
    FreeDIB(target);
}
BENCHMARK(BM_KeepRightPart)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_CAPTURE(Rasterise, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainLoops, NoCrossing, Step::NoCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rasterise, LongLine, Step::LongLine)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, LongLine, Step::LongLine)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainLoops, LongLine, Step::LongLine)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rasterise, LongLineBeside, Step::LongLineBeside)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Search, LongLineBeside, Step::LongLineBeside)->Unit(benchmark::kMicrosecond);
