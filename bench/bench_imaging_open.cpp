// OpenDib of a 6000 x 4000 photo JPEG (quality 90, 4:2:0) and PNG and of a 12000 x 8400 JPEG,
// each beside the bare decode of the same file by the same library into a plain buffer (the
// baseline), same run. Both sides read the file from disk and take fresh pixel memory on every
// iteration. The content is a wallpaper photo (bench/support/photo.h), else a synthetic one.
// Goal: OpenDib at most 1.1 x the bare decode.
//
// BM_*_PeakMemory: one open in a process of its own; peak_ratio is the peak resident memory of
// the program and its decoder helper (each one's peak, added: an upper bound of the tree's peak)
// during the open, over the bytes of the picture and of its one-bit mask. Goal: at most 1.25.
// Its cpu_s (program and helper) beside BM_*_BareCpu's (the bare decode, measured the same way)
// compares the work where the wall times of a loaded machine say little.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "support/file_pieces.h"
#include "support/open_peak.h"
#include "support/photo.h"

#include <fstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kW = 6000, kH = 4000;
constexpr int kBigW = 12000, kBigH = 8400;

// orientation: the EXIF orientation written with it (1: none).
std::string WriteJpeg(const benchphoto::Rgb& rgb, int orientation = 1) {
    const std::string path = "/tmp/trennwerk-bench-" + std::to_string(rgb.w) + "x" +
                             std::to_string(rgb.h) + "-" + std::to_string(orientation) + "-" +
                             std::to_string(::getpid()) + ".jpg";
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
    jpeg_set_defaults(&ci); // YCbCr, luminance 2x2 against chroma: 4:2:0
    jpeg_set_quality(&ci, 90, TRUE);
    jpeg_start_compress(&ci, TRUE);
    if (orientation != 1) {
        const filepieces::Bytes exif = filepieces::ExifOrientation(orientation);
        jpeg_write_marker(&ci, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    }
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(rgb.Row(int(ci.next_scanline)));
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    std::fclose(f);
    return path;
}

std::string WritePng(const benchphoto::Rgb& rgb, bool interlaced = false) {
    const std::string path = "/tmp/trennwerk-bench-6000x4000-" +
                             std::string(interlaced ? "adam7-" : "") + std::to_string(::getpid()) +
                             ".png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_init_io(png, f);
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass)
        for (int y = 0; y < kH; ++y) png_write_row(png, rgb.Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return path;
}

struct Files {
    // turned: EXIF orientation 6 (a quarter turn), handed over in strips of columns;
    // interlaced: Adam7.
    std::string jpeg, png, turnedJpeg, interlacedPng;
    ~Files() {
        for (const std::string* p : {&jpeg, &png, &turnedJpeg, &interlacedPng})
            std::remove(p->c_str());
    }
};

const Files& TestFiles() {
    static const Files files = [] {
        const benchphoto::Rgb rgb = benchphoto::PhotoOrSynthetic(kW, kH);
        return Files{WriteJpeg(rgb), WritePng(rgb), WriteJpeg(rgb, 6), WritePng(rgb, true)};
    }();
    return files;
}

struct BigFile {
    std::string jpeg;
    ~BigFile() { std::remove(jpeg.c_str()); }
};
const std::string& BigJpeg() {
    static const BigFile file{WriteJpeg(benchphoto::PhotoOrSynthetic(kBigW, kBigH))};
    return file.jpeg;
}
// The same picture stored landscape with EXIF orientation 6.
const std::string& BigTurnedJpeg() {
    static const BigFile file{WriteJpeg(benchphoto::PhotoOrSynthetic(kBigW, kBigH), 6)};
    return file.jpeg;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> data(std::size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    return data;
}

// The baseline: the library's decode of the same file into one plain buffer, bottom-up BGR
// rows of the same stride, with the library's stock error handling.
std::size_t Stride(int w = kW) {
    return (std::size_t(w) * 3 + 3) & ~std::size_t(3);
}

void BareJpeg(const std::string& path) {
    const std::vector<std::uint8_t> data = ReadAll(path);
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&ci);
    const int w = int(ci.output_width), h = int(ci.output_height);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[Stride(w) * std::size_t(h)]);
    JSAMPROW rows[16];
    while (ci.output_scanline < ci.output_height) {
        const int n = int(std::min<JDIMENSION>(16, ci.output_height - ci.output_scanline));
        for (int i = 0; i < n; ++i)
            rows[i] = buf.get() +
                      Stride(w) * std::size_t(h - 1 - int(ci.output_scanline + JDIMENSION(i)));
        jpeg_read_scanlines(&ci, rows, JDIMENSION(n));
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    benchmark::DoNotOptimize(buf.get());
}

struct PngMem {
    const std::vector<std::uint8_t>* data;
    std::size_t pos;
};

void BarePng(const std::string& path) {
    const std::vector<std::uint8_t> data = ReadAll(path);
    PngMem mem{&data, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[Stride() * kH]);
    std::vector<png_bytep> rows(kH);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_read_fn(png, &mem, [](png_structp p, png_bytep dst, png_size_t n) {
        auto* m = static_cast<PngMem*>(png_get_io_ptr(p));
        std::memcpy(dst, m->data->data() + m->pos, n);
        m->pos += n;
    });
    png_read_info(png, info);
    png_set_bgr(png);
    png_read_update_info(png, info);
    for (int y = 0; y < kH; ++y) rows[std::size_t(y)] = buf.get() + Stride() * (kH - 1 - y);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(buf.get());
}

void OpenAndFree(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        dib d{};
        OpenDib(d, path.c_str(), 0, nullptr);
        if (!d.poi) {
            state.SkipWithError("OpenDib failed");
            break;
        }
        benchmark::DoNotOptimize(d.poi);
        FreeDIB(d);
    }
}

void BM_Jpeg_BareDecode(benchmark::State& state) {
    const std::string& path = TestFiles().jpeg;
    for (auto _ : state) BareJpeg(path);
}
void BM_Jpeg_OpenDib(benchmark::State& state) {
    OpenAndFree(state, TestFiles().jpeg);
}
// A portrait photo as phones write it (stored landscape, EXIF orientation 6): its columns come
// out of the helper in strips; against BM_Jpeg_OpenDib, the cost of the turn.
void BM_JpegTurned_OpenDib(benchmark::State& state) {
    OpenAndFree(state, TestFiles().turnedJpeg);
}
void BM_Png_BareDecode(benchmark::State& state) {
    const std::string& path = TestFiles().png;
    for (auto _ : state) BarePng(path);
}
void BM_Png_OpenDib(benchmark::State& state) {
    OpenAndFree(state, TestFiles().png);
}
void BM_Jpeg100MP_BareDecode(benchmark::State& state) {
    const std::string& path = BigJpeg();
    for (auto _ : state) BareJpeg(path);
}
void BM_Jpeg100MP_OpenDib(benchmark::State& state) {
    OpenAndFree(state, BigJpeg());
}

// One open in a child process of its own (bench/support/open_peak.h). helper: through OpenDib,
// else the bare decode (the baseline, same way).
void OneOpen(benchmark::State& state, const std::string& path, bool helper) {
    if (helper)
        benchopen::OneOpen(state, path);
    else
        benchopen::OneOpen(state, path, [&path] {
            path.find(".png") != std::string::npos ? BarePng(path) : BareJpeg(path);
        });
}
void PeakMemory(benchmark::State& state, const std::string& path) {
    OneOpen(state, path, true);
}
void BM_Jpeg_BareCpu(benchmark::State& state) {
    OneOpen(state, TestFiles().jpeg, false);
}
void BM_Png_BareCpu(benchmark::State& state) {
    OneOpen(state, TestFiles().png, false);
}
void BM_Jpeg100MP_BareCpu(benchmark::State& state) {
    OneOpen(state, BigJpeg(), false);
}
void BM_Jpeg_PeakMemory(benchmark::State& state) {
    PeakMemory(state, TestFiles().jpeg);
}
void BM_Png_PeakMemory(benchmark::State& state) {
    PeakMemory(state, TestFiles().png);
}
void BM_JpegTurned_PeakMemory(benchmark::State& state) {
    PeakMemory(state, TestFiles().turnedJpeg);
}
void BM_PngInterlaced_PeakMemory(benchmark::State& state) {
    PeakMemory(state, TestFiles().interlacedPng);
}
void BM_Jpeg100MPTurned_PeakMemory(benchmark::State& state) {
    PeakMemory(state, BigTurnedJpeg());
}
void BM_Jpeg100MP_PeakMemory(benchmark::State& state) {
    PeakMemory(state, BigJpeg());
}

// On a shared machine the minimum of the repetitions is the steadiest figure.
double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
#define IMAGING_BENCH(fn)                                                                          \
    BENCHMARK(fn)                                                                                  \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Repetitions(5)                                                                           \
        ->ComputeStatistics("min", Min)                                                            \
        ->ReportAggregatesOnly(true)
IMAGING_BENCH(BM_Jpeg_BareDecode);
IMAGING_BENCH(BM_Jpeg_OpenDib);
IMAGING_BENCH(BM_JpegTurned_OpenDib);
IMAGING_BENCH(BM_Png_BareDecode);
IMAGING_BENCH(BM_Png_OpenDib);
BENCHMARK(BM_Jpeg100MP_BareDecode)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Jpeg100MP_OpenDib)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Jpeg_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegTurned_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngInterlaced_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg100MP_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg100MPTurned_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
