// Saving a large picture with its mask as PNG, beside QImage::save of the same ARGB picture with
// Qt's default PNG settings, measured in the same run. The second benchmark also reports its time
// and file size relative to the first (time_vs_qt, size_vs_qt).
#include <benchmark/benchmark.h>

#include <QImage>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "app/PngRead.h"
#include "app/PngWrite.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// A photo-like picture: smooth colour fields (bilinear between random values every 48 pixels)
// with a little sensor noise, and a mask that is transparent outside a centred ellipse (about
// 40 % of the pixels). Colours under transparent pixels stay, as in the program.
struct Picture {
    dib pic{}, mask{};
    QImage argb;
    double transparentShare = 0;

    Picture() {
        newdib(pic, kWidth, kHeight, 24, nullptr, 0);
        newdib(mask, kWidth, kHeight, 1, nullptr, 0);
        argb = QImage(kWidth, kHeight, QImage::Format_ARGB32);
        std::mt19937 gen(42);
        constexpr int cell = 48;
        const int gw = kWidth / cell + 2, gh = kHeight / cell + 2;
        std::vector<float> grid(std::size_t(gw) * gh * 3);
        for (float& v : grid) v = float(gen() % 256);
        std::uniform_int_distribution<int> noise(-6, 6);
        std::int64_t transparent = 0;
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = DIBRow(pic, y);
            std::uint8_t* mrow = DIBRow(mask, y);
            auto* qrow = reinterpret_cast<std::uint32_t*>(argb.scanLine(y));
            const float fy = float(y) / cell;
            const int iy = int(fy);
            const float ty = fy - float(iy);
            for (int x = 0; x < kWidth; ++x) {
                const float fx = float(x) / cell;
                const int ix = int(fx);
                const float tx = fx - float(ix);
                std::uint8_t bgr[3];
                for (int c = 0; c < 3; ++c) {
                    auto g = [&](int a, int b) { return grid[(std::size_t(b) * gw + a) * 3 + c]; };
                    const float v = (g(ix, iy) * (1 - tx) + g(ix + 1, iy) * tx) * (1 - ty) +
                                    (g(ix, iy + 1) * (1 - tx) + g(ix + 1, iy + 1) * tx) * ty;
                    const int n = int(v) + noise(gen);
                    bgr[2 - c] = std::uint8_t(n < 0 ? 0 : n > 255 ? 255 : n); // c: red first
                }
                row[3 * x] = bgr[0], row[3 * x + 1] = bgr[1], row[3 * x + 2] = bgr[2];
                const float dx = (float(x) - kWidth * 0.5f) / (kWidth * 0.5f);
                const float dy = (float(y) - kHeight * 0.5f) / (kHeight * 0.5f);
                const bool clear = dx * dx + dy * dy > 0.764f;
                if (clear) mrow[x >> 3] |= std::uint8_t(0x80u >> (x & 7));
                transparent += clear;
                qrow[x] = (clear ? 0u : 0xff000000u) | (std::uint32_t(bgr[2]) << 16) |
                          (std::uint32_t(bgr[1]) << 8) | bgr[0];
            }
        }
        transparentShare = double(transparent) / (double(kWidth) * kHeight);
    }
    ~Picture() {
        FreeDIB(pic);
        FreeDIB(mask);
    }
};

Picture& Shared() {
    static Picture p;
    return p;
}

std::filesystem::path Folder() {
    auto dir = std::filesystem::temp_directory_path() / "trennwerk-bench-png";
    std::filesystem::create_directories(dir);
    return dir;
}

double qtSeconds = 0, qtBytes = 0;

void BM_QtDefaultSave(benchmark::State& state) {
    Picture& p = Shared();
    const auto path = Folder() / "qt.png";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!p.argb.save(QString::fromStdString(path.string()), "PNG"))
            state.SkipWithError("QImage::save failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    qtSeconds = seconds / double(state.iterations());
    qtBytes = double(std::filesystem::file_size(path));
    std::filesystem::remove(path);
    state.counters["file_MB"] = qtBytes / 1e6;
    state.counters["transparent_share"] = p.transparentShare;
}

void BM_WritePng(benchmark::State& state) {
    Picture& p = Shared();
    const auto path = Folder() / "trennwerk.png";
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        if (pngio::WritePng(path, p.pic, p.mask, &error) != pngio::SaveResult::Ok)
            state.SkipWithError(error.c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double bytes = double(std::filesystem::file_size(path));
    std::filesystem::remove(path);
    state.counters["file_MB"] = bytes / 1e6;
    if (qtSeconds > 0) {
        state.counters["time_vs_qt"] = seconds / double(state.iterations()) / qtSeconds;
        state.counters["size_vs_qt"] = bytes / qtBytes;
    }
}

// Qt first, so the ratios of the second have their baseline.
BENCHMARK(BM_QtDefaultSave)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WritePng)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
