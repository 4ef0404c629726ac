// The export on a 24-megapixel photo (the largest desktop background, resampled to 6000 x 4000;
// a synthetic picture where none is installed) cut with an ellipse selection, measured in the same
// run as its baselines:
//  - Save/Plain: "Speichern unter..." of the same picture and mask (WritePng); Export/AllOptions
//    (anti-aliasing, feather 8 inside only, refinement 8, defringing, trim with margin 16,
//    clearing, PNG) reports time_vs_save (wall time) against it (goal: at most 2), and
//    cpu_vs_save (processor time of all threads: the save's and export's compression and the
//    export's helper). Both write through the same PNG writer at the same level.
//  - Preview/*: the dialog's preview of a 1000 x 800 view at 100 % on the cut's edge after an
//    option change, beside the view with no option (a copy of the picture's rows); goal: 0.1 s.
//    Preview/Pan: the view moved along the edge, tiles kept from the views before.
//  - Quality: the error figures of the scenes the tests check (the ratios against the one-bit
//    mask, goals 0.5, 0.35 and 0.5).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "../tests/support/edge_scenes.h"
#include "edge/ExportFile.h"
#include "files/PngWrite.h"
#include "edge/EdgePreview.h"
#include "support/photo.h"
#include "tools/SelectionCommit.h"
#include "imaging/pixmora3.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 6000, kHeight = 4000;

struct Picture {
    dib picture{}, mask{};
    pngio::RgbaRows rows;
    edge::Source source;
    Picture() {
        newdib(picture, kWidth, kHeight, 24, nullptr, 0);
        newdib(mask, kWidth, kHeight, 1, nullptr, 0);
        const benchphoto::Rgb photo = benchphoto::LoadLargestBackground();
        std::mt19937 random(3);
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = DIBRow(picture, y);
            for (int x = 0; x < kWidth; ++x, row += 3) {
                if (photo.w > 0) {
                    const std::uint8_t* p = photo.Row(int(std::int64_t(y) * photo.h / kHeight)) +
                                            std::size_t(std::int64_t(x) * photo.w / kWidth) * 3;
                    row[0] = p[2], row[1] = p[1], row[2] = p[0];
                } else {
                    const double v = 128 + 60 * std::sin(x * 0.01) * std::cos(y * 0.013);
                    for (int c = 0; c < 3; ++c)
                        row[c] =
                            std::uint8_t(std::clamp(v + c * 20 + int(random() % 9), 0.0, 255.0));
                }
            }
        }
        if (photo.w == 0) std::fprintf(stderr, "no photo installed: synthetic picture\n");
        tools::CommitSelection(mask, kWidth, kHeight, tools::SelectionShape::Ellipse, 700, 300,
                               5300, 3700);
        rows.Prepare(picture, mask);
        source = {&mask, kWidth, kHeight,
                  [this](std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) {
                      rows.Row(y, x0, n, out);
                  }};
    }
    ~Picture() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
};

Picture& Shared() {
    static Picture p;
    return p;
}

exportio::Settings AllOptions() {
    exportio::Settings s;
    s.edges.antialias = true;
    s.edges.feather = 8;
    s.edges.featherInside = true;
    s.edges.refine = 8;
    s.edges.defringe = true;
    s.trim = true;
    s.margin = 16;
    s.clear = true;
    return s;
}

fs::path Target(const char* name) {
    return fs::temp_directory_path() /
           (std::string("trennwerk-bench-export-") + std::to_string(::getpid()) + "-" + name);
}

double saveSeconds = 0, saveCpuSeconds = 0;

// Processor time of every thread of the process.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_Save_Plain(benchmark::State& state) {
    Picture& p = Shared();
    double total = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuSeconds();
        std::string error;
        if (pngio::WritePng(Target("save.png"), p.picture, p.mask, &error) != pngio::SaveResult::Ok)
            state.SkipWithError(error.c_str());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += ProcessCpuSeconds() - cpuStart;
    }
    saveSeconds = total / double(state.iterations());
    saveCpuSeconds = cpu / double(state.iterations());
    fs::remove(Target("save.png"));
}

void BM_Export_AllOptions(benchmark::State& state) {
    Picture& p = Shared();
    double total = 0, cpu = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuSeconds();
        std::string error;
        if (exportio::Export(Target("export.png"), p.picture, p.mask, AllOptions(), &error) !=
            pngio::SaveResult::Ok)
            state.SkipWithError(error.c_str());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += ProcessCpuSeconds() - cpuStart;
    }
    if (saveSeconds > 0)
        state.counters["time_vs_save"] = total / double(state.iterations()) / saveSeconds;
    if (saveCpuSeconds > 0)
        state.counters["cpu_vs_save"] = cpu / double(state.iterations()) / saveCpuSeconds;
    fs::remove(Target("export.png"));
}

// The view on the ellipse's left edge, where the most boundary is in sight, as the dialog
// computes it after an option change: through its tiles, none of them kept for the new options.
void Preview(benchmark::State& state, const edge::Options& options) {
    Picture& p = Shared();
    edge::View view;
    view.zoom = 1.0;
    view.w = 1000, view.h = 800;
    view.left = 700 - 500, view.top = 2000 - 400;
    std::vector<std::uint8_t> out(std::size_t(view.w) * view.h * 4);
    for (auto _ : state) {
        edge::PreviewTiles tiles;
        edge::RenderView(p.source, options, view, out.data(), std::ptrdiff_t(view.w) * 4, &tiles);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Preview_NoOption(benchmark::State& state) {
    Preview(state, edge::Options{});
}

void BM_Preview_AllOptions(benchmark::State& state) {
    Preview(state, AllOptions().edges);
}

void BM_Preview_LargestRadii(benchmark::State& state) {
    edge::Options o = AllOptions().edges;
    o.feather = edge::kMaxFeather;
    o.refine = edge::kMaxRefine;
    Preview(state, o);
}

// The same view moved 100 pixels along the edge, every option on: the tiles shown before are
// kept, the new row of them computed.
void BM_Preview_Pan(benchmark::State& state) {
    Picture& p = Shared();
    edge::View view;
    view.zoom = 1.0;
    view.w = 1000, view.h = 800;
    view.left = 700 - 500;
    std::vector<std::uint8_t> out(std::size_t(view.w) * view.h * 4);
    edge::PreviewTiles tiles;
    std::int32_t step = 0;
    for (auto _ : state) {
        view.top = 1200 + 100 * (step++ % 12);
        edge::RenderView(p.source, AllOptions().edges, view, out.data(), std::ptrdiff_t(view.w) * 4,
                         &tiles);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Quality(benchmark::State& state) {
    edge::Options aa, refine;
    aa.antialias = true;
    refine = aa;
    refine.refine = 16;
    for (auto _ : state) {
        edgescene::Scene disc, polygon, hair;
        edgescene::Disc(disc);
        edgescene::Polygon(polygon);
        edgescene::Hair(hair);
        auto ratio = [](edgescene::Scene& s, const edge::Options& o) {
            return edgescene::AlphaError(s, edgescene::RenderAll(s, o)) /
                   edgescene::AlphaError(s, edgescene::RenderAll(s, edge::Options{}));
        };
        auto fringe = [](edgescene::Scene& s, edge::Options o) {
            const double before = edgescene::FringeError(s, edgescene::RenderAll(s, o));
            o.defringe = true;
            return edgescene::FringeError(s, edgescene::RenderAll(s, o)) / before;
        };
        state.counters["aa_disc"] = ratio(disc, aa);
        state.counters["aa_polygon"] = ratio(polygon, aa);
        state.counters["refine_hair"] = ratio(hair, refine);
        state.counters["fringe_disc"] = fringe(disc, aa);
        state.counters["fringe_polygon"] = fringe(polygon, aa);
        state.counters["fringe_hair"] = fringe(hair, refine);
    }
}

BENCHMARK(BM_Save_Plain)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();
BENCHMARK(BM_Export_AllOptions)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Preview_NoOption)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview_AllOptions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview_LargestRadii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview_Pan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
