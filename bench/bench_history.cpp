// The document's history beside one pass over the mask, measured in the same run:
//
//   BM_MaskPass             one pass over a 24 MP mask (6000 x 4000): a copy into held memory
//   BM_MaskRead             a read-only pass (OR of every word), for comparison
//   BM_FirstPressAfterOpen  the entry the first press after opening records (mask all opaque)
//   BM_PressAfterStrokes    the entry a later press records, after a selection and strokes
//   BM_MaskPass100MP        the pass at 100 MP (10000 x 10000)
//   BM_UndoRedo100MP        one undo and one redo of a brush stroke at 100 MP
//   BM_HistoryMemory        100 entries of brush strokes and selections at 24 MP
//
// "x_pass" is each one's processor time over the pass of its size ("undo_x_pass", "redo_x_pass"
// for the two steps); "memory_x_picture" is the history's bytes over one copy of a 24-bit 24 MP
// picture. The history never reads a picture's pixels (its entries share the picture), so the
// picture records here are small: what is measured is the mask's part, which is all there is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "doc/History.h"
#include "tools/BrushDab.h"
#include "tools/SelectionCommit.h"
#include "imaging/pixmora3.h"

namespace {

constexpr int k24W = 6000, k24H = 4000;
constexpr int k100W = 10000, k100H = 10000;

double g_pass24 = 0, g_pass100 = 0;

double CpuSeconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

std::size_t Bytes(const dib& d) {
    return std::size_t(DIBHeight(d)) * std::size_t(d.bytew);
}

struct Mask {
    dib m{};
    Mask(int w, int h) {
        newdib(m, w, h, 1, nullptr, 0);
        std::memset(m.poi, 0, Bytes(m));
    }
    ~Mask() { FreeDIB(m); }
};

doc::SharedPicture SmallPicture() {
    dib d{};
    newdib(d, 8, 8, 24, nullptr, 0);
    return doc::OwnPicture(d);
}

// A cut-out as users make them: an ellipse around the object, then strokes along its edge.
void Selection(dib& mask, int w, int h, std::mt19937& rng) {
    const int mx = w / 8 + int(rng() % unsigned(w / 16)),
              my = h / 8 + int(rng() % unsigned(h / 16));
    tools::CommitSelection(mask, w, h, tools::SelectionShape::Ellipse, mx, my, w - mx, h - my);
}

void Stroke(dib& mask, int w, int h, std::mt19937& rng) {
    const int width = 20 + int(rng() % 40);
    const std::uint32_t col = rng() % 2;
    int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h));
    for (int segment = 0; segment < 6; ++segment) {
        const int nx = x + int(rng() % 201) - 100, ny = y + int(rng() % 201) - 100;
        tools::PaintStroke(mask, x, y, nx, ny, col, width);
        x = nx;
        y = ny;
    }
}

double Pass(const dib& mask) {
    const auto* p = static_cast<const std::uint64_t*>(mask.poi);
    const std::size_t words = Bytes(mask) / 8;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < words; ++i) acc |= p[i];
    benchmark::DoNotOptimize(acc);
    return double(acc & 1);
}

template <class Body> double Timed(benchmark::State& state, Body body) {
    const double t0 = CpuSeconds();
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
    }
    return (CpuSeconds() - t0) / double(state.iterations());
}

// The pass: the mask copied into memory that is already there (faster here than a read-only
// loop, so the stricter baseline).
double CopyPass(benchmark::State& state, int w, int h) {
    Mask mask(w, h);
    std::vector<std::uint8_t> copy(Bytes(mask.m), 1);
    return Timed(state, [&] {
        std::memcpy(copy.data(), mask.m.poi, copy.size());
        benchmark::DoNotOptimize(copy.data());
    });
}

void BM_MaskPass(benchmark::State& state) {
    g_pass24 = CopyPass(state, k24W, k24H);
    state.counters["x_pass"] = 1.0;
}
BENCHMARK(BM_MaskPass)->Unit(benchmark::kMillisecond);

// For comparison: a read-only pass (OR of all words).
void BM_MaskRead(benchmark::State& state) {
    Mask mask(k24W, k24H);
    state.counters["x_pass"] = Timed(state, [&] { Pass(mask.m); }) / g_pass24;
}
BENCHMARK(BM_MaskRead)->Unit(benchmark::kMillisecond);

void BM_FirstPressAfterOpen(benchmark::State& state) {
    Mask mask(k24W, k24H);
    const doc::SharedPicture picture = SmallPicture(), previous = SmallPicture();
    Mask previousMask(8, 8);
    const double t = Timed(state, [&] {
        doc::History history;
        history.Record(previous, previousMask.m); // the load's entry: the picture before
        history.Record(picture, mask.m);
        benchmark::DoNotOptimize(history.UndoDepth());
    });
    state.counters["x_pass"] = t / g_pass24;
}
BENCHMARK(BM_FirstPressAfterOpen)->Unit(benchmark::kMillisecond);

void BM_PressAfterStrokes(benchmark::State& state) {
    Mask mask(k24W, k24H);
    const doc::SharedPicture picture = SmallPicture();
    std::mt19937 rng(1);
    doc::History history;
    Selection(mask.m, k24W, k24H, rng);
    history.Record(picture, mask.m);
    double t = 0;
    for (auto _ : state) {
        Stroke(mask.m, k24W, k24H, rng);
        const double t0 = CpuSeconds();
        history.Record(picture, mask.m);
        t += CpuSeconds() - t0;
    }
    state.counters["x_pass"] = t / double(state.iterations()) / g_pass24;
}
BENCHMARK(BM_PressAfterStrokes)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_MaskPass100MP(benchmark::State& state) {
    g_pass100 = CopyPass(state, k100W, k100H);
    state.counters["x_pass"] = 1.0;
}
BENCHMARK(BM_MaskPass100MP)->Unit(benchmark::kMillisecond);

void BM_UndoRedo100MP(benchmark::State& state) {
    Mask mask(k100W, k100H);
    doc::SharedPicture picture = SmallPicture();
    std::mt19937 rng(2);
    doc::History history;
    Selection(mask.m, k100W, k100H, rng);
    history.Record(picture, mask.m);
    Stroke(mask.m, k100W, k100H, rng);
    history.Record(picture, mask.m);
    Stroke(mask.m, k100W, k100H, rng);
    double undo = 0, redo = 0;
    for (auto _ : state) {
        const double t0 = CpuSeconds();
        history.Undo(picture, mask.m);
        const double t1 = CpuSeconds();
        history.Redo(picture, mask.m);
        const double t2 = CpuSeconds();
        undo += t1 - t0;
        redo += t2 - t1;
    }
    state.counters["undo_x_pass"] = undo / double(state.iterations()) / g_pass100;
    state.counters["redo_x_pass"] = redo / double(state.iterations()) / g_pass100;
}
BENCHMARK(BM_UndoRedo100MP)->Unit(benchmark::kMillisecond);

void BM_HistoryMemory(benchmark::State& state) {
    for (auto _ : state) {
        Mask mask(k24W, k24H);
        const doc::SharedPicture picture = SmallPicture();
        std::mt19937 rng(3);
        doc::History history;
        for (int i = 0; i < 100; ++i) {
            history.Record(picture, mask.m);
            if (i % 10 == 0)
                Selection(mask.m, k24W, k24H, rng);
            else
                Stroke(mask.m, k24W, k24H, rng);
        }
        state.counters["entries"] = double(history.UndoDepth());
        state.counters["memory_x_picture"] =
            double(history.MemoryBytes()) / (double(k24W) * double(k24H) * 3.0);
        state.counters["memory_x_mask"] = double(history.MemoryBytes()) / double(Bytes(mask.m));
    }
}
BENCHMARK(BM_HistoryMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
