// The brush and the selection commit on a 6000 x 4000 mask, beside plain passes over the mask's
// bytes in the same run (the memory floor). Goals: a stroke at most 10 x the pass over the rows
// it touches; a commit at most 4 x the pass over the whole mask.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "tools/BrushDab.h"
#include "tools/SelectionCommit.h"

namespace {

constexpr std::int32_t kW = 6000, kH = 4000, kBrush = 100, kR = (kBrush - 1) / 2;

struct BenchMask {
    dib d{};
    BenchMask() {
        newdib(d, kW, kH, 1, nullptr, 0);
        // Half transparent in stripes, so that no pass meets uniform memory.
        for (std::int32_t y = 0; y < kH; ++y)
            std::memset(DIBRow(d, y), (y / 16) % 2 ? 0xff : 0x00, std::size_t(d.bytew));
    }
    ~BenchMask() { FreeDIB(d); }
};

BenchMask& Mask() {
    static BenchMask m;
    return m;
}

// Inverts every byte of rows y0..y1 (a read and a write of each byte, like the commit's copy).
void InvertRows(const dib& d, std::int32_t y0, std::int32_t y1) {
    for (std::int32_t y = y0; y <= y1; ++y) {
        std::uint8_t* p = DIBRow(d, y);
        for (std::int32_t i = 0; i < d.bytew; ++i) p[i] = std::uint8_t(~p[i]);
    }
    benchmark::ClobberMemory();
}

// ---- baselines ----

void BM_PassWholeMask(benchmark::State& state) {
    const dib& d = Mask().d;
    for (auto _ : state) InvertRows(d, 0, kH - 1);
    state.SetBytesProcessed(state.iterations() * std::int64_t(d.bytew) * kH);
}
BENCHMARK(BM_PassWholeMask);

// The rows touched by the horizontal stroke below (2r + 1 rows).
void BM_PassStrokeRowsHorizontal(benchmark::State& state) {
    const dib& d = Mask().d;
    for (auto _ : state) InvertRows(d, 2000 - kR, 2000 + kR);
}
BENCHMARK(BM_PassStrokeRowsHorizontal);

// The rows touched by the slanted stroke below (600 + 2r + 1 rows).
void BM_PassStrokeRowsSlanted(benchmark::State& state) {
    const dib& d = Mask().d;
    for (auto _ : state) InvertRows(d, 1700 - kR, 2300 + kR);
}
BENCHMARK(BM_PassStrokeRowsSlanted);

// ---- brush ----

void BM_Dab100(benchmark::State& state) {
    const dib& d = Mask().d;
    std::uint32_t col = 0;
    for (auto _ : state) {
        tools::PaintDab(d, 3000, 2000, col ^= 1, kBrush);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Dab100);

// 1000 pixels along x: 1001 dabs of width 100.
void BM_Stroke1000Horizontal(benchmark::State& state) {
    const dib& d = Mask().d;
    std::uint32_t col = 0;
    for (auto _ : state) {
        tools::PaintStroke(d, 2500, 2000, 3500, 2000, col ^= 1, kBrush);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Stroke1000Horizontal);

// 1000 pixels along x and 600 down: every row of the stroke gets dabs from 99 line rows.
void BM_Stroke1000Slanted(benchmark::State& state) {
    const dib& d = Mask().d;
    std::uint32_t col = 0;
    for (auto _ : state) {
        tools::PaintStroke(d, 2500, 1700, 3500, 2300, col ^= 1, kBrush);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Stroke1000Slanted);

// ---- selection commits ----

void BM_CommitRectangle(benchmark::State& state) {
    dib& d = Mask().d;
    for (auto _ : state) {
        tools::CommitSelection(d, kW, kH, tools::SelectionShape::Rectangle, 500, 400, 5500, 3600);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CommitRectangle)->Unit(benchmark::kMillisecond);

void BM_CommitEllipse(benchmark::State& state) {
    dib& d = Mask().d;
    for (auto _ : state) {
        tools::CommitSelection(d, kW, kH, tools::SelectionShape::Ellipse, 500, 400, 5500, 3600);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CommitEllipse)->Unit(benchmark::kMillisecond);

// Corners dragged far past the window (+-2e6): the figure is cut to the picture before its region
// is built, so this should cost about what the commit inside the picture costs.
void BM_CommitEllipseFarBeyond(benchmark::State& state) {
    dib& d = Mask().d;
    for (auto _ : state) {
        tools::CommitSelection(d, kW, kH, tools::SelectionShape::Ellipse, -2000000, -2000000,
                               2000000, 2000000);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CommitEllipseFarBeyond)->Unit(benchmark::kMillisecond);

void BM_CommitRectangleFarBeyond(benchmark::State& state) {
    dib& d = Mask().d;
    for (auto _ : state) {
        tools::CommitSelection(d, kW, kH, tools::SelectionShape::Rectangle, -2000000, -2000000,
                               2000000, 2000000);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CommitRectangleFarBeyond)->Unit(benchmark::kMillisecond);

} // namespace
