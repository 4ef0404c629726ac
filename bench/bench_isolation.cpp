// Opening a 24 MP JPEG and a 24 MP PNG through the decoder helper (OpenDib) beside decoding the
// same file in the program's own process (the decode OpenDib did before the helper), same run.
// Both sides then read one byte of every page of the pixels, as the first paint would.
// Goal: helper / in-process at most 1.05. On a busy machine compare CPU times: the program's
// own ("CPU") plus helper_cpu_ms against the in-process CPU time.
// The pictures are a photo from /usr/share/backgrounds tiled to 6000 x 4000 where one is there,
// otherwise a synthetic photo-like picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "app/PngWrite.h"
#include "core/Pixmora3.h"
#include "imaging/isolation.h"
#include "platform/files.h"

namespace {

constexpr int kW = 6000, kH = 4000;

struct Rgb {
    int w = 0, h = 0;
    std::vector<std::uint8_t> px; // rows top-down, red green blue
};

// The largest JPEG photo among the desktop backgrounds, decoded; empty when there is none.
Rgb LoadBackground() {
    Rgb best;
    std::error_code ec;
    const std::filesystem::path dir = "/usr/share/backgrounds";
    std::filesystem::path chosen;
    std::uintmax_t size = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        const std::string ext = e.path().extension().string();
        if ((ext == ".jpg" || ext == ".jpeg") && e.is_regular_file(ec) && e.file_size(ec) > size) {
            size = e.file_size(ec);
            chosen = e.path();
        }
    }
    if (chosen.empty()) return best;
    std::FILE* f = std::fopen(chosen.c_str(), "rb");
    if (!f) return best;
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_stdio_src(&ci, f);
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    best.w = int(ci.output_width);
    best.h = int(ci.output_height);
    best.px.resize(std::size_t(best.w) * best.h * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = best.px.data() + std::size_t(ci.output_scanline) * best.w * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    std::fclose(f);
    std::fprintf(stderr, "picture: %s, mirrored to %d x %d\n", chosen.c_str(), kW, kH);
    return best;
}

// 6000 x 4000: the photo mirrored at its edges as often as needed, or gradients with noise.
Rgb MakePicture() {
    const Rgb photo = LoadBackground();
    Rgb out;
    out.w = kW;
    out.h = kH;
    out.px.resize(std::size_t(kW) * kH * 3);
    std::uint32_t rnd = 2463534242u;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = &out.px[(std::size_t(y) * kW + x) * 3];
            if (!photo.px.empty()) {
                const int tx = (x / photo.w) % 2 ? photo.w - 1 - x % photo.w : x % photo.w;
                const int ty = (y / photo.h) % 2 ? photo.h - 1 - y % photo.h : y % photo.h;
                const std::uint8_t* s = &photo.px[(std::size_t(ty) * photo.w + tx) * 3];
                p[0] = s[0], p[1] = s[1], p[2] = s[2];
                continue;
            }
            rnd ^= rnd << 13, rnd ^= rnd >> 17, rnd ^= rnd << 5;
            const int noise = int(rnd & 15) - 8;
            p[0] = std::uint8_t(std::clamp(120 + int(50 * std::sin(x / 310.0)) + noise, 0, 255));
            p[1] = std::uint8_t(std::clamp(110 + int(45 * std::cos(y / 190.0)) + noise, 0, 255));
            p[2] = std::uint8_t(std::clamp(100 + (x + y) % 97 + noise, 0, 255));
        }
    if (photo.px.empty()) std::fprintf(stderr, "picture: synthetic %d x %d\n", kW, kH);
    return out;
}

std::string WriteJpeg(const Rgb& rgb) {
    const std::string path =
        "/tmp/trennwerk-bench-isolation-" + std::to_string(::getpid()) + ".jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    jpeg_compress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    jpeg_stdio_dest(&ci, f);
    ci.image_width = JDIMENSION(rgb.w);
    ci.image_height = JDIMENSION(rgb.h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, 90, TRUE);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.px.data()) +
                       std::size_t(ci.next_scanline) * std::size_t(rgb.w) * 3;
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    std::fclose(f);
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
        const Rgb rgb = MakePicture();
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
