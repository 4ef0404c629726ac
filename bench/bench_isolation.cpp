// Opening a 24 MP JPEG and a 24 MP PNG through the decoder helper (OpenDib) beside decoding the
// same file in the program's own process (the decode OpenDib did before the helper), same run.
// Both sides then read one byte of every page of the pixels, as the first paint would.
// Goal: helper / in-process at most 1.05. On a busy machine compare CPU times: the program's
// own ("CPU") plus helper_cpu_ms against the in-process CPU time.
// The pictures are a photo from /usr/share/backgrounds tiled to 6000 x 4000 where one is there,
// otherwise a synthetic photo-like picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "files/PngWrite.h"
#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "support/photo.h"
#include "imaging/isolation.h"
#include "platform/files.h"

namespace {

constexpr int kW = 6000, kH = 4000;

using benchphoto::Rgb;

std::string WriteJpeg(const Rgb& rgb) {
    const std::string path =
        "/tmp/trennwerk-bench-isolation-" + std::to_string(::getpid()) + ".jpg";
    if (!benchphoto::WriteJpeg(rgb, path, 90, false)) std::abort();
    return path;
}

std::string WritePngFile(const Rgb& rgb) {
    const std::string path =
        "/tmp/trennwerk-bench-isolation-" + std::to_string(::getpid()) + ".png";
    dib pic{}, mask{};
    newdib(pic, rgb.w, rgb.h, 24, nullptr, 0);
    newdib(mask, rgb.w, rgb.h, 1, nullptr, 0);
    for (int y = 0; y < rgb.h; ++y) {
        std::uint8_t* row = DIBRow(pic, y);
        const std::uint8_t* s = &rgb.px[std::size_t(y) * rgb.w * 3];
        for (int x = 0; x < rgb.w; ++x) {
            row[3 * x] = s[3 * x + 2];
            row[3 * x + 1] = s[3 * x + 1];
            row[3 * x + 2] = s[3 * x];
        }
    }
    std::string error;
    if (pngio::WritePng(path, pic, mask, &error) != pngio::SaveResult::Ok) std::abort();
    FreeDIB(pic);
    FreeDIB(mask);
    return path;
}

struct Files {
    std::string jpeg, png;
    Files() {
        const Rgb rgb = benchphoto::PhotoOrSynthetic(kW, kH);
        jpeg = WriteJpeg(rgb);
        png = WritePngFile(rgb);
    }
    ~Files() {
        std::remove(jpeg.c_str());
        std::remove(png.c_str());
    }
};
const Files& TestFiles() {
    static const Files files;
    return files;
}

void TouchPages(const dib& d) {
    const auto* p = static_cast<const volatile std::uint8_t*>(d.poi);
    const std::size_t bytes = std::size_t(d.bytew) * std::size_t(DIBHeight(d));
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < bytes; i += 4096) sum = std::uint8_t(sum + p[i]);
    benchmark::DoNotOptimize(sum);
}

void InProcess(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const platform::OpenedFile f = platform::OpenRegularFile(path.c_str());
        const platform::FdGuard guard(f.fd);
        dib d{};
        if (!pixmora::DecodePictureFile(f.fd, f.size, d)) {
            state.SkipWithError("the decoder refused the file");
            break;
        }
        TouchPages(d);
        FreeDIB(d);
    }
}

double ChildCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void ThroughHelper(benchmark::State& state, const std::string& path) {
    // On a loaded machine the wall time says little: the helpers' CPU time (each iteration
    // reaps one helper, and starts the next one's) is reported beside the program's own.
    const double before = ChildCpuSeconds();
    for (auto _ : state) {
        dib d{};
        OpenDib(d, path.c_str(), 0, nullptr);
        if (!d.poi) {
            state.SkipWithError("OpenDib refused the file");
            break;
        }
        TouchPages(d);
        FreeDIB(d);
    }
    state.counters["helper_cpu_ms"] =
        benchmark::Counter((ChildCpuSeconds() - before) * 1000.0 / double(state.iterations()));
}

void BM_Jpeg_InProcess(benchmark::State& s) {
    InProcess(s, TestFiles().jpeg);
}
void BM_Jpeg_Helper(benchmark::State& s) {
    ThroughHelper(s, TestFiles().jpeg);
}
void BM_Png_InProcess(benchmark::State& s) {
    InProcess(s, TestFiles().png);
}
void BM_Png_Helper(benchmark::State& s) {
    ThroughHelper(s, TestFiles().png);
}

// On a shared machine the minimum of the repetitions is the steadiest figure.
double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
#define ISOLATION_BENCH(fn)                                                                        \
    BENCHMARK(fn)                                                                                  \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Repetitions(5)                                                                           \
        ->ComputeStatistics("min", Min)                                                            \
        ->ReportAggregatesOnly(true)
ISOLATION_BENCH(BM_Jpeg_InProcess);
ISOLATION_BENCH(BM_Jpeg_Helper);
ISOLATION_BENCH(BM_Png_InProcess);
ISOLATION_BENCH(BM_Png_Helper);

} // namespace
