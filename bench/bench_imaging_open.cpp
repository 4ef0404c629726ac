// OpenDib of a 6000 x 4000 photo-like JPEG (quality 90, 4:2:0) and PNG, each beside the bare
// decode of the same file by the same library into a plain buffer (the baseline), same run.
// Both sides read the file from disk and take fresh pixel memory on every iteration.
// Goal: OpenDib at most 1.1 x the bare decode.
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

namespace {

constexpr int kW = 6000, kH = 4000;

// Smooth gradients, a few hard-edged discs and sensor-like noise: compresses like a photo.
std::vector<std::uint8_t> MakePhotoRgb() {
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3);
    std::vector<float> sx(kW), sy(kH);
    for (int x = 0; x < kW; ++x) sx[std::size_t(x)] = 50.0f * std::sin(float(x) / 310.0f);
    for (int y = 0; y < kH; ++y) sy[std::size_t(y)] = 45.0f * std::cos(float(y) / 190.0f);
    std::uint32_t rnd = 2463534242u;
    std::uint8_t* p = px.data();
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x, p += 3) {
            rnd ^= rnd << 13, rnd ^= rnd >> 17, rnd ^= rnd << 5;
            const int noise = int(rnd & 15) - 8;
            const int dx = (x % 1500) - 750, dy = (y % 1300) - 650;
            const int disc = dx * dx + dy * dy < 300 * 300 ? 40 : 0;
            auto clamp = [](float v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            p[0] = clamp(120 + sx[std::size_t(x)] + sy[std::size_t(y)] + noise + disc);
            p[1] = clamp(110 + sx[std::size_t(x)] * 0.6f - sy[std::size_t(y)] + noise - disc / 2);
            p[2] = clamp(100 - sx[std::size_t(x)] + sy[std::size_t(y)] * 0.4f + noise + disc / 3);
        }
    return px;
}

std::string WriteJpeg(const std::vector<std::uint8_t>& rgb) {
    const std::string path = "/tmp/trennwerk-bench-6000x4000.jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    jpeg_compress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    jpeg_stdio_dest(&ci, f);
    ci.image_width = kW;
    ci.image_height = kH;
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci); // YCbCr, luminance 2x2 against chroma: 4:2:0
    jpeg_set_quality(&ci, 90, TRUE);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(&rgb[std::size_t(ci.next_scanline) * kW * 3]);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    std::fclose(f);
    return path;
}

std::string WritePng(const std::vector<std::uint8_t>& rgb) {
    const std::string path = "/tmp/trennwerk-bench-6000x4000.png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_init_io(png, f);
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kH; ++y) png_write_row(png, &rgb[std::size_t(y) * kW * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return path;
}

struct Files {
    std::string jpeg, png;
};

const Files& TestFiles() {
    static const Files files = [] {
        const std::vector<std::uint8_t> rgb = MakePhotoRgb();
        return Files{WriteJpeg(rgb), WritePng(rgb)};
    }();
    return files;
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
std::size_t Stride() {
    return (std::size_t(kW) * 3 + 3) & ~std::size_t(3);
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
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[Stride() * kH]);
    JSAMPROW rows[16];
    while (ci.output_scanline < ci.output_height) {
        const int n = int(std::min<JDIMENSION>(16, ci.output_height - ci.output_scanline));
        for (int i = 0; i < n; ++i)
            rows[i] = buf.get() + Stride() * (kH - 1 - (ci.output_scanline + i));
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
void BM_Png_BareDecode(benchmark::State& state) {
    const std::string& path = TestFiles().png;
    for (auto _ : state) BarePng(path);
}
void BM_Png_OpenDib(benchmark::State& state) {
    OpenAndFree(state, TestFiles().png);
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
IMAGING_BENCH(BM_Png_BareDecode);
IMAGING_BENCH(BM_Png_OpenDib);

} // namespace
