// The magnetic cut's search on a 24 MP photo and a 100 MP synthetic picture, beside a plain copy
// of a 1000 x 1000 window of the picture's pixels in the same run (the memory floor of touching
// that window once). Goals: a click (new seed, costs of a picture region not seen before, a
// pointer far ahead of the search) leaves the live path ready for the next move within 50 ms; a
// move (snap at the zoom's radius, the path to the pointer) within 8 ms for a window of up to 1000
// x 1000 pixels; memory beyond the picture at most a quarter of the picture's.
//
// The photo is the largest background picture installed (/usr/share/backgrounds), opened by the
// program's own decoders and scaled nearest-neighbour to 6000 x 4000; a synthetic picture where
// none is installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "cut/Livewire.h"

namespace {

struct Picture {
    dib d{};
    std::string what;
    ~Picture() { FreeDIB(d); }
    std::size_t Bytes() const { return std::size_t(DIBHeight(d)) * std::size_t(d.bytew); }
};

// Discs of many sizes and contrasts on a shaded, noisy background.
void Synthetic(dib& d, std::int32_t w, std::int32_t h) {
    newdib(d, w, h, 24, nullptr, 0);
    std::uint32_t seed = 1;
    for (std::int32_t y = 0; y < h; ++y) {
        std::uint8_t* row = DIBRow(d, y);
        for (std::int32_t x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const std::int32_t cx = (x / 500) * 500 + 250, cy = (y / 500) * 500 + 250;
            const std::int32_t r = 120 + ((x / 500 * 7 + y / 500 * 13) % 11) * 10;
            const bool in = (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
            const int g =
                (in ? 150 + (x / 500 % 5) * 15 : 60 + (x + y) / 400 % 40) + int(seed >> 28) - 8;
            std::memset(row + 3 * std::size_t(x), std::clamp(g, 0, 255), 3);
        }
    }
}

Picture& Photo() {
    static Picture p = [] {
        Picture pic;
        std::filesystem::path chosen;
        std::uintmax_t size = 0;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::recursive_directory_iterator("/usr/share/backgrounds", ec)) {
            const std::string ext = e.path().extension().string();
            if ((ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".png") &&
                e.is_regular_file(ec) && e.file_size(ec) > size) {
                size = e.file_size(ec);
                chosen = e.path();
            }
        }
        dib src{};
        if (!chosen.empty()) OpenDib(src, chosen.c_str(), 0, nullptr);
        if (src.poi) {
            const std::int32_t w = 6000, h = 4000, sw = DIBWidth(src), sh = DIBHeight(src);
            newdib(pic.d, w, h, 24, nullptr, 0);
            for (std::int32_t y = 0; y < h; ++y) {
                std::uint8_t* row = DIBRow(pic.d, y);
                for (std::int32_t x = 0; x < w; ++x) {
                    const std::uint32_t c = getpixel(src, std::int32_t(std::int64_t(x) * sw / w),
                                                     std::int32_t(std::int64_t(y) * sh / h));
                    row[3 * x] = std::uint8_t(c);
                    row[3 * x + 1] = std::uint8_t(c >> 8);
                    row[3 * x + 2] = std::uint8_t(c >> 16);
                }
            }
            pic.what = chosen.string() + " scaled to 6000 x 4000";
            FreeDIB(src);
        } else {
            Synthetic(pic.d, 6000, 4000);
            pic.what = "no background photo installed: synthetic 6000 x 4000";
        }
        std::fprintf(stderr, "photo: %s\n", pic.what.c_str());
        return pic;
    }();
    return p;
}

Picture& Huge() {
    static Picture p = [] {
        Picture pic;
        Synthetic(pic.d, 10000, 10000);
        pic.what = "synthetic 10000 x 10000";
        return pic;
    }();
    return p;
}

// The thread's processor time: on a machine shared with other work a move's wall time holds the
// other programs' turns.
double ThreadMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

Picture& Pick(std::int64_t which) {
    return which ? Huge() : Photo();
}

// ---- baseline ----

void BM_CopyWindow1000(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    std::vector<std::uint8_t> out(3000 * 1000);
    for (auto _ : state) {
        for (std::int32_t y = 0; y < 1000; ++y)
            std::memcpy(out.data() + std::size_t(y) * 3000, DIBRow(pic.d, 1000 + y) + 3000, 3000);
        benchmark::ClobberMemory();
    }
    state.SetLabel(pic.what);
}
BENCHMARK(BM_CopyWindow1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- tiles ----

// The costs of fresh tiles along a row of the picture (a cache dropped before each pass): what
// a move pays where the search or the snap first reaches a part of the picture.
void BM_TileCosts(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    cut::EdgeCosts costs;
    std::int32_t row = 8;
    for (auto _ : state) {
        state.PauseTiming();
        costs.SetPicture(&pic.d, std::size_t(64) << 20);
        row = (row + 7) % (DIBHeight(pic.d) >> cut::EdgeCosts::kTileShift);
        state.ResumeTiming();
        for (std::int32_t tx = 0; tx < 16; ++tx) benchmark::DoNotOptimize(costs.Get(tx, row));
    }
    state.SetItemsProcessed(state.iterations() * 16);
    state.SetLabel(pic.what + ", 16 tiles per pass");
}
BENCHMARK(BM_TileCosts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- click ----

// A click somewhere the search has not been: new seed, costs computed for the tiles the first
// move's path needs, the live path to a pointer 10 px away.
void BM_ClickColdCosts(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    cut::Livewire lw;
    const std::int32_t w = DIBWidth(pic.d), h = DIBHeight(pic.d);
    std::int32_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lw.SetPicture(&pic.d, pic.Bytes() / 4);
        const cut::PathPoint seed{700 + (i * 977) % (w - 1400), 700 + (i * 613) % (h - 1400)};
        ++i;
        state.ResumeTiming();
        lw.SetSeed(seed);
        benchmark::DoNotOptimize(lw.PathTo(lw.Snap({seed.x + 10, seed.y + 4}, 10)));
    }
    state.SetLabel(pic.what);
}
BENCHMARK(BM_ClickColdCosts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A click on a pointer far ahead of the search, as the tool does it: a move to the pointer
// (a turn's growth), the click's bounded growth and its path, the cuts planned along it, the
// new seed at the path's end and the next move's path 6 screen pixels on, at the zoom in
// percent. The time is the click and the next move together: the wait until the live path
// follows the pointer again. reached: clicks whose path got to the pointer.
void BM_ClickFar(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    const double zoom = double(state.range(1)) / 100.0;
    const auto radius = std::int32_t(std::lround(cut::Livewire::kSnapScreenPixels / zoom));
    cut::Livewire lw;
    lw.SetPicture(&pic.d, pic.Bytes() / 4);
    const std::int32_t w = DIBWidth(pic.d), h = DIBHeight(pic.d);
    std::int32_t i = 0, reached = 0;
    double slowest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const cut::PathPoint seed{800 + (i * 1231) % (w - 1600), 800 + (i * 677) % (h - 1600)};
        const double angle = i * 0.7;
        ++i;
        const cut::PathPoint far{seed.x + std::int32_t(480 * std::cos(angle)),
                                 seed.y + std::int32_t(480 * std::sin(angle))};
        lw.SetSeed(seed);
        const cut::PathPoint moved = lw.Snap(far, radius);
        lw.Grow(moved, cut::Livewire::kWorkPerTurn);
        const double t0 = ThreadMs();
        state.ResumeTiming();
        const std::vector<cut::PathPoint> path =
            lw.PathToward(lw.Snap(far, radius), cut::Livewire::kWorkPerClick);
        benchmark::DoNotOptimize(cut::PlanCuts(seed.x, seed.y, path));
        lw.SetSeed(path.back());
        const cut::PathPoint next = lw.Snap({far.x + std::int32_t(6 / zoom), far.y}, radius);
        if (lw.Grow(next, cut::Livewire::kWorkPerTurn)) benchmark::DoNotOptimize(lw.PathTo(next));
        state.PauseTiming();
        slowest = std::max(slowest, ThreadMs() - t0);
        reached +=
            std::max(std::abs(path.back().x - moved.x), std::abs(path.back().y - moved.y)) <= 1;
        state.ResumeTiming();
    }
    state.counters["max_cpu_ms"] = slowest;
    state.counters["reached"] = double(reached) / double(i);
    state.counters["mem_ratio"] = double(lw.MemoryBytes()) / double(pic.Bytes());
    state.SetLabel(pic.what);
}
BENCHMARK(BM_ClickFar)
    ->Args({0, 10})
    ->Args({0, 25})
    ->Args({0, 100})
    ->Args({0, 400})
    ->Args({1, 10})
    ->Args({1, 25})
    ->Args({1, 100})
    ->Args({1, 400})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- moves ----

// A pointer that spirals out from the seed to 500 px (a 1000 x 1000 window), 6 screen pixels
// per move at the zoom given in percent, snapping at the tool's radius; then a new click. Each
// iteration is one move; max_cpu_ms is the slowest move's processor time, mean_cpu_ms the mean,
// mem_ratio the memory held beyond the picture against the picture's size.
void BM_Move(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    const double zoom = double(state.range(1)) / 100.0;
    const auto radius = std::int32_t(std::lround(cut::Livewire::kSnapScreenPixels / zoom));
    cut::Livewire lw;
    lw.SetPicture(&pic.d, pic.Bytes() / 4);
    const std::int32_t w = DIBWidth(pic.d), h = DIBHeight(pic.d);
    double slowest = 0, total = 0, slowestTurn = 0, angle = 0, r = 0;
    std::int64_t turns = 0, moves = 0;
    std::int32_t clicks = 0;
    cut::PathPoint seed{};
    auto click = [&] {
        seed = {800 + (clicks * 1231) % (w - 1600), 800 + (clicks * 677) % (h - 1600)};
        ++clicks;
        lw.SetSeed(seed);
        angle = 0;
        r = 0;
    };
    click();
    std::size_t memory = 0;
    for (auto _ : state) {
        // One move of 6 screen pixels along the spiral.
        const double step = 6.0 / zoom;
        angle += step / std::max(r, 20.0);
        r += step * 0.08;
        const cut::PathPoint p{seed.x + std::int32_t(r * std::cos(angle)),
                               seed.y + std::int32_t(r * std::sin(angle))};
        // As the tool does: the search grows a turn's work per move and goes on in the
        // following turns (counted apart, as `turns`) until the path is there.
        const double t0 = ThreadMs();
        const cut::PathPoint target = lw.Snap(p, radius);
        bool done = lw.Grow(target, cut::Livewire::kWorkPerTurn);
        if (done) benchmark::DoNotOptimize(lw.PathTo(target));
        const double ms = ThreadMs() - t0;
        state.PauseTiming();
        while (!done) {
            ++turns;
            const double t1 = ThreadMs();
            done = lw.Grow(target, cut::Livewire::kWorkPerTurn);
            if (done) benchmark::DoNotOptimize(lw.PathTo(target));
            slowestTurn = std::max(slowestTurn, ThreadMs() - t1);
        }
        state.ResumeTiming();
        slowest = std::max(slowest, ms);
        total += ms;
        ++moves;
        if (r > 500) {
            state.PauseTiming();
            memory = std::max(memory, lw.MemoryBytes());
            click();
            state.ResumeTiming();
        }
    }
    memory = std::max(memory, lw.MemoryBytes());
    state.counters["max_cpu_ms"] = slowest;
    state.counters["mean_cpu_ms"] = total / double(std::max<std::int64_t>(moves, 1));
    state.counters["later_turns"] = double(turns);
    state.counters["max_turn_ms"] = slowestTurn;
    state.counters["mem_ratio"] = double(memory) / double(pic.Bytes());
    state.counters["spirals"] = clicks;
    state.SetLabel(pic.what);
}
BENCHMARK(BM_Move)
    ->Args({0, 10})
    ->Args({0, 25})
    ->Args({0, 100})
    ->Args({0, 400})
    ->Args({1, 10})
    ->Args({1, 25})
    ->Args({1, 100})
    ->Args({1, 400})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3000);

// The worst single move: straight from the seed to a pointer 500 px away on the diagonal, the
// whole tree between grown in one go (costs cached from an earlier pass over the window).
void BM_JumpAcrossWindow(benchmark::State& state) {
    const Picture& pic = Pick(state.range(0));
    cut::Livewire lw;
    lw.SetPicture(&pic.d, pic.Bytes() / 4);
    const cut::PathPoint seed{2000, 2000};
    lw.SetSeed(seed);
    lw.PathTo({seed.x + 500, seed.y + 500}); // warms the costs
    for (auto _ : state) {
        state.PauseTiming();
        lw.SetSeed(seed);
        state.ResumeTiming();
        benchmark::DoNotOptimize(lw.PathTo({seed.x + 500, seed.y + 500}));
    }
    state.counters["mem_ratio"] = double(lw.MemoryBytes()) / double(pic.Bytes());
    state.SetLabel(pic.what);
}
BENCHMARK(BM_JumpAcrossWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
