// The decoder helper's CPU budget against the slowest legitimate decodes: for each format, files
// written with the settings that cost a decoder the most (progressive JPEG, interlaced 16-bit
// PNG, TIFF in one strip and in tiles with a predictor, lossless WebP, interlaced GIF, AVIF and
// HEIC), decoded in this process as the helper decodes them. Reported per picture:
//   ns_per_pixel   the process's CPU time (every thread, as the kernel's limit counts it) a pixel
//   rate_margin    the format's CPU rate in the helper's budget ÷ that figure (what bounds a
//                  large picture; keep it at 3 or more)
//   budget_margin  the helper's whole budget for a picture of this size ÷ that CPU time
// The content is a photo from /usr/share/backgrounds where one is there, else a synthetic one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#if defined(TRENNWERK_BENCH_HEIF)
#include <libheif/heif.h>
#endif

#include "files/PngOpen.h"
#include "core/Pixmora3.h"
#include "support/photo.h"
#include "imaging/formats.h"
#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
// Side of the square test picture: 2048 x 2048 = 4,194,304 pixels. Decode divides by this figure
// and does not read the size from the file, so a writer has to put out the full Content() picture
// or the time per pixel comes out wrong.
constexpr int kSide = 2048;

using benchphoto::Rgb;

// Made on the first call and kept until the program ends, so the picture is built once however
// many files are written from it.
const Rgb& Content() {
    static const Rgb content = benchphoto::PhotoOrSynthetic(kSide, kSide);
    return content;
}

// The process id keeps two runs at the same time from overwriting each other's files. Within one
// run the names must differ too, because Files keeps all its files on disk together.
fs::path TempPath(const char* name) {
    return fs::temp_directory_path() /
           ("trennwerk-budget-" + std::to_string(::getpid()) + "-" + name);
}

// As with the other writers here, an empty path means the file could not be made; Decode turns
// that into a skipped benchmark.
fs::path WriteJpeg(bool heavy) {
    const fs::path p = TempPath(heavy ? "progressive444.jpg" : "baseline.jpg");
    return benchphoto::WriteJpeg(Content(), p.string(), 98, heavy) ? p : fs::path();
}

// 16-bit RGBA, Adam7, every filter tried by the writer.
fs::path WritePng16Interlaced() {
    const Rgb& c = Content();
    const fs::path p = TempPath("rgba16-adam7.png");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng was given no error handler, so a failure in a later call jumps back to this point,
    // where the branch gives up with the empty path.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return {};
    }
    png_init_io(png, f);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, png_uint_32(c.w), png_uint_32(c.h), 16, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Eight bytes a pixel, four channels of two bytes, makes 32 MiB. The whole picture is held at
    // once because png_write_image goes over all the rows again for each Adam7 pass.
    std::vector<std::uint8_t> all(std::size_t(c.w) * std::size_t(c.h) * 8);
    std::vector<png_bytep> rows(std::size_t(c.h));
    for (int y = 0; y < c.h; ++y) {
        std::uint8_t* o = &all[std::size_t(y) * std::size_t(c.w) * 8];
        rows[std::size_t(y)] = o;
        const std::uint8_t* s = c.Row(y);
        for (int x = 0; x < c.w; ++x) {
            // Writing the byte twice spreads 8 bits over the 16-bit range (0x80 becomes 0x8080,
            // 0xff becomes 0xffff), and the byte order in the file no longer matters.
            for (int k = 0; k < 3; ++k) o[8 * x + 2 * k] = o[8 * x + 2 * k + 1] = s[3 * x + k];
            // Alpha alternates like a chessboard: 0x8080 at (0,0), 0xffff at (1,0), 0xffff at
            // (0,1). The picture therefore has real partial transparency in every row.
            o[8 * x + 6] = o[8 * x + 7] = std::uint8_t((x ^ y) & 1 ? 0xff : 0x80);
        }
    }
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return p;
}

fs::path WriteTiff(bool tiled) {
    const Rgb& c = Content();
    const fs::path p = TempPath(tiled ? "tiled.tif" : "one-strip.tif");
    TIFF* t = TIFFOpen(p.c_str(), "w");
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, c.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, c.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // The predictor tag belongs to the deflate codec, so libtiff accepts it only after the
    // compression has been set.
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    bool ok = true;
    if (tiled) {
        constexpr int kTile = 256;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
        // One buffer serves all tiles and is completely refilled before each write.
        std::vector<std::uint8_t> tile(std::size_t(kTile) * kTile * 3);
        for (int ty = 0; ty < c.h; ty += kTile)
            for (int tx = 0; tx < c.w; tx += kTile) {
                // A TIFF tile is stored at full size even where it sticks out over the edge, so
                // places beyond the picture are set to 0. With a side of 2048 the 256-pixel tiles
                // fit exactly, 8 x 8 of them, and no padding arises.
                for (int y = 0; y < kTile; ++y)
                    for (int x = 0; x < kTile; ++x)
                        for (int k = 0; k < 3; ++k)
                            tile[(std::size_t(y) * kTile + std::size_t(x)) * 3 + std::size_t(k)] =
                                (ty + y < c.h && tx + x < c.w) ? c.Row(ty + y)[3 * (tx + x) + k]
                                                               : 0;
                // After the first failure the short circuit keeps further tiles from being
                // written, although the loops run on.
                ok = ok &&
                     TIFFWriteTile(t, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0) >= 0;
            }
    } else {
        // A strip as high as the picture puts everything into one deflate stream, 2048 x 2048 x 3
        // = 12,582,912 bytes unpacked.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.h);
        for (int y = 0; y < c.h && ok; ++y)
            ok =
                TIFFWriteScanline(t, const_cast<std::uint8_t*>(c.Row(y)), std::uint32_t(y), 0) >= 0;
    }
    // Closing writes the buffered data and the directory; before that the file cannot be read.
    TIFFClose(t);
    return ok ? p : fs::path();
}

// For encoders that deliver the finished file in memory (WebP, HEIF). A short write counts as a
// failure.
fs::path WriteBytes(const char* name, const std::uint8_t* data, std::size_t n) {
    const fs::path p = TempPath(name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return {};
    const bool ok = std::fwrite(data, 1, n, f) == n;
    std::fclose(f);
    return ok ? p : fs::path();
}

fs::path WriteWebp(bool lossless) {
    const Rgb& c = Content();
    std::uint8_t* out = nullptr;
    // Both encoders allocate the output themselves and return its size, or 0 on failure. The
    // stride of c.w * 3 says that the rows lie packed without gaps.
    const std::size_t n = lossless ? WebPEncodeLosslessRGB(c.px.data(), c.w, c.h, c.w * 3, &out)
                                   : WebPEncodeRGB(c.px.data(), c.w, c.h, c.w * 3, 95.0f, &out);
    const fs::path p =
        n ? WriteBytes(lossless ? "lossless.webp" : "lossy.webp", out, n) : fs::path();
    // The buffer belongs to libwebp and may go only after WriteBytes has stored it.
    WebPFree(out);
    return p;
}

fs::path WriteGifInterlaced() {
    const Rgb& c = Content();
    const fs::path p = TempPath("interlaced.gif");
    int err = 0;
    GifFileType* gif = EGifOpenFileName(p.c_str(), false, &err);
    if (!gif) return {};
    GifColorType colors[256];
    // A fixed palette with three bits of red, three of green and two of blue in the index. Index
    // 227 (binary 111 000 11) gives 7 * 36 = 252, 0 and 3 * 85 = 255.
    for (int i = 0; i < 256; ++i)
        colors[i] = {GifByteType((i >> 5) * 36), GifByteType(((i >> 2) & 7) * 36),
                     GifByteType((i & 3) * 85)};
    ColorMapObject* map = GifMakeMapObject(256, colors);
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, c.w, c.h, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, c.w, c.h, true, nullptr) == GIF_OK;
    // Interlaced: the rows go in the four passes' order.
    std::vector<GifByteType> row(std::size_t(c.w));
    // giflib stores the lines in the order they arrive and does not interlace by itself. For 2048
    // rows the passes bring 256, 256, 512 and 1024 lines, each row once.
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4 && ok; ++pass)
        for (int y = starts[pass]; y < c.h && ok; y += steps[pass]) {
            const std::uint8_t* s = c.Row(y);
            // Packs the top bits of each channel into the palette index. The colour (200, 100, 50)
            // gives 192 | 12 | 0 = 204, which the palette shows as (216, 108, 0).
            for (int x = 0; x < c.w; ++x)
                row[std::size_t(x)] = GifByteType((s[3 * x] & 0xe0) | ((s[3 * x + 1] >> 3) & 0x1c) |
                                                  (s[3 * x + 2] >> 6));
            ok = EGifPutLine(gif, row.data(), c.w) == GIF_OK;
        }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return ok ? p : fs::path();
}

#if defined(TRENNWERK_BENCH_HEIF)
// Collects the encoded file in the vector that heif_context_write passes through as userdata.
// assign replaces the contents, so this relies on receiving the whole file in one call.
heif_error WriteToFile(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(userdata);
    const auto* d = static_cast<const std::uint8_t*>(data);
    out->assign(d, d + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

fs::path WriteHeif(heif_compression_format format, const char* name) {
    const Rgb& c = Content();
    heif_context* ctx = heif_context_alloc();
    heif_encoder* enc = nullptr;
    fs::path p;
    // Where libheif has no encoder for the format, p stays empty and the benchmark for it is
    // skipped.
    if (heif_context_get_encoder_for_format(ctx, format, &enc).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(enc, 95);
        heif_encoder_set_parameter(enc, "speed", "8"); // the encoder's speed, not the decoder's
        heif_image* img = nullptr;
        heif_image_create(c.w, c.h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
        heif_image_add_plane(img, heif_channel_interleaved, c.w, c.h, 8);
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
        // The plane's stride can be larger than the 6144 bytes of a row, hence the copy row by
        // row.
        for (int y = 0; y < c.h; ++y)
            std::copy_n(c.Row(y), std::size_t(c.w) * 3, plane + std::ptrdiff_t(y) * stride);
        heif_image_handle* handle = nullptr;
        std::vector<std::uint8_t> bytes;
        heif_writer writer{1, &WriteToFile};
        if (heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok &&
            heif_context_write(ctx, &writer, &bytes).code == heif_error_Ok)
            p = WriteBytes(name, bytes.data(), bytes.size());
        heif_image_handle_release(handle);
        heif_image_release(img);
        heif_encoder_release(enc);
    }
    heif_context_free(ctx);
    return p;
}
#endif

// User and system time together, with the threads a decoder starts included. Only the difference
// of two readings is useful, since the figure counts from the start of the process.
double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The helper's CPU rate for the file: its reader's (the PNG-with-transparency job uses the same
// rate as the PNG reader).
double RateFor(const fs::path& file) {
    std::uint8_t head[256] = {};
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 0;
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    std::size_t count = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&count);
    // The first reader in the table that recognises the head wins, so the table's order matters. A
    // file shorter than 256 bytes is tried with the n bytes it has.
    for (std::size_t i = 0; i < count; ++i)
        if (readers[i]->sniff(head, n)) return readers[i]->cpuNanosPerPixel;
    // No reader knows the file: a rate of 0 makes rate_margin 0 and leaves only the base time in
    // the budget.
    return 0;
}

// Decodes the file as the helper would (the picture job, or the PNG-with-transparency job).
void Decode(benchmark::State& state, const fs::path& file, bool transparencyJob) {
    if (file.empty()) {
        state.SkipWithError("the file could not be written here");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const platform::OpenedFile f = platform::OpenRegularFile(file.c_str());
        const platform::FdGuard guard(f.fd);
        // The picture job fills only d[0]; d[1] then stays zeroed, and both are released below in
        // either case.
        dib d[2] = {};
        const double before = ProcessCpuSeconds();
        const bool ok = transparencyJob ? pngio::DecodeTransparencyPng(f.fd, d, nullptr)
                                        : pixmora::DecodePictureFile(f.fd, f.size, d[0]);
        // Read before the pictures are released, so that neither the freeing nor the opening of
        // the file counts as decoding.
        cpu += ProcessCpuSeconds() - before;
        FreeDIB(d[0]);
        FreeDIB(d[1]);
        // Checked only after the release, so the early return leaks no picture. The counters stay
        // unset then.
        if (!ok) {
            state.SkipWithError("the decoder refused the file");
            return;
        }
    }
    const double pixels = double(kSide) * kSide;
    const double perDecode = cpu / double(state.iterations());
    // At this size the base time dominates the budget; the rate alone is what bounds a large
    // picture, so both margins are reported.
    const double rate = RateFor(file);
    // With an assumed rate of 100 ns, the 4,194,304 pixels add about 0.42 s to the base time.
    const double budget = double(pixmora::isolation::kCpuBaseSeconds) + pixels * rate * 1e-9;
    // A decode of 0.084 s would give about 20 ns a pixel, and against a rate of 100 ns a margin of
    // 5.
    const double nsPerPixel = perDecode * 1e9 / pixels;
    state.counters["ns_per_pixel"] = nsPerPixel;
    // The lower bound prevents a division by zero when the processor clock did not advance.
    state.counters["rate_margin"] = rate / std::max(nsPerPixel, 1e-9);
    state.counters["budget_margin"] = budget / std::max(perDecode, 1e-9);
    std::error_code ec;
    state.counters["file_kb"] = double(fs::file_size(file, ec)) / 1024.0;
}

// The member initialisers write the files in the order of declaration, and the destructor removes
// them at the end of the program. Failed writers left empty paths, which are passed over.
struct Files {
    fs::path jpegBaseline = WriteJpeg(false), jpegProgressive = WriteJpeg(true);
    fs::path png = WritePng16Interlaced();
    fs::path tiffStrip = WriteTiff(false), tiffTiled = WriteTiff(true);
    fs::path webpLossless = WriteWebp(true), webpLossy = WriteWebp(false);
    fs::path gif = WriteGifInterlaced();
#if defined(TRENNWERK_BENCH_HEIF)
    fs::path avif = WriteHeif(heif_compression_AV1, "photo.avif");
    fs::path heic = WriteHeif(heif_compression_HEVC, "photo.heic");
#else
    // Without libheif both paths stay empty; the Avif and Heic benchmarks are still registered but
    // report themselves as skipped.
    fs::path avif, heic;
#endif
    ~Files() {
        std::error_code ec;
        for (const fs::path* p : {&jpegBaseline, &jpegProgressive, &png, &tiffStrip, &tiffTiled,
                                  &webpLossless, &webpLossy, &gif, &avif, &heic})
            if (!p->empty()) fs::remove(*p, ec);
    }
};
// The first benchmark to run has all the files written, before its timed loop begins.
const Files& TheFiles() {
    static const Files files;
    return files;
}

// member picks the file and job the decoder: true for the transparency job, false for the picture
// job. The iteration count is fixed at 3, so the CPU figure is a mean of three decodes.
#define BUDGET_BENCH(name, member, job)                                                            \
    void BM_##name(benchmark::State& s) {                                                          \
        Decode(s, TheFiles().member, job);                                                         \
    }                                                                                              \
    BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)->Iterations(3)
BUDGET_BENCH(JpegBaseline, jpegBaseline, false);
BUDGET_BENCH(JpegProgressive444, jpegProgressive, false);
BUDGET_BENCH(PngRgba16Adam7, png, false);
// Same file as the benchmark above, through the other job, so that the two decoders can be
// compared directly.
BUDGET_BENCH(PngRgba16Adam7_TransparencyJob, png, true);
BUDGET_BENCH(TiffDeflateOneStrip, tiffStrip, false);
BUDGET_BENCH(TiffDeflateTiled, tiffTiled, false);
BUDGET_BENCH(WebpLossless, webpLossless, false);
BUDGET_BENCH(WebpLossy, webpLossy, false);
BUDGET_BENCH(GifInterlaced, gif, false);
BUDGET_BENCH(Avif, avif, false);
BUDGET_BENCH(Heic, heic, false);

} // namespace
