// OpenDib of a 6000 x 4000 picture (a wallpaper photo, else synthetic) in BMP, GIF (also
// interlaced), TIFF, WebP (also with an EXIF block after the picture, orientation 1 and 6: a
// quarter turn), interlaced PNG and HEIC, each beside the bare decode of the same file by the same
// library in the same run (for BMP, our own format: a plain read of the file's bytes). The files
// are written once into the temporary folder.
//
// BM_*_PeakMemory: one open in a process of its own (bench/support/open_peak.h); peak_ratio is
// the peak resident memory of the program and its helper over the picture and mask bytes, for
// the photo and for a synthetic 12000 x 8400 picture. Goal: at most 1.25.
//
// HEIC and AVIF come as phones and large pictures write them: grids of 512 x 512 coded tiles. The
// photo in 12 x 8 tiles (the last ones partial); and pictures at the size limit, 16384 x 16384 in
// 32 x 32 tiles (four coded tiles of synthetic content, repeated: a small file), upright and
// turned a quarter by the grid's 'irot' as phones store portrait photos. For comparison, one
// coded 4096 x 3072 image of each, which libheif decodes whole.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "support/file_pieces.h"
#include "support/open_peak.h"
#include "support/photo.h"

#if defined(TRENNWERK_BENCH_HEIF)
#include <malloc.h>

#include "support/heif_grid.h"
#endif

namespace {

namespace fs = std::filesystem;
// The small picture has 6000 x 4000 x 3 = 72,000,000 bytes of RGB, the large one 302,400,000. The
// TIFF and WebP baselines size their buffers from kW and kH, so they fit only the files of the
// small picture.
constexpr int kW = 6000, kH = 4000;
constexpr int kBigW = 12000, kBigH = 8400;

// The picture as red, green, blue rows: the photo at 24 MP, or photo-like synthetic content
// (smooth gradients with some texture, so that no codec has it too easy) for the large one.
struct Picture {
    // Rows lie top down without padding, three bytes a pixel, so rgb holds w * h * 3 bytes.
    int w, h;
    std::vector<std::uint8_t> rgb;
    // There is no range check, so callers keep x and y inside the picture. In a picture 6000 wide,
    // pixel (2, 1) starts at (6000 + 2) * 3 = byte 18006. The product is formed in size_t.
    std::uint8_t Channel(int x, int y, int c) const {
        return rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(c)];
    }
};

// Returns the picture by value, so its memory goes when the caller's variable does. File relies on
// this to hold paths and no pixels.
Picture Source(bool big) {
    if (!big) {
        // The pixels are moved, not copied, which saves a second buffer of the photo's size while
        // the files are being made.
        benchphoto::Rgb p = benchphoto::PhotoOrSynthetic(kW, kH);
        return Picture{p.w, p.h, std::move(p.px)};
    }
    Picture p{kBigW, kBigH, std::vector<std::uint8_t>(std::size_t(kBigW) * kBigH * 3)};
    for (int y = 0; y < kBigH; ++y)
        for (int x = 0; x < kBigW; ++x)
            for (int c = 0; c < 3; ++c) {
                // A multiplicative hash of position and channel gives the texture: the same on
                // every run, with no generator state to carry. The sum stays below 2^30 at the
                // last pixel and so fits an int; the multiplication is unsigned, where wrapping is
                // defined. Three of the high bits become noise of 0 to 7.
                const unsigned n = unsigned(x * 7919 + y * 104729 + c * 31) * 2654435761u;
                // Red rises from left to right, green from top to bottom, and blue steps by one
                // every 16 pixels along the diagonal, starting again after 4096. At (6000, 4200)
                // that gives red 127, green 127 and blue 637 & 255 = 125, before the noise.
                const int base = c == 0   ? x * 255 / kBigW
                                 : c == 1 ? y * 255 / kBigH
                                          : ((x + y) / 16) & 255;
                p.rgb[(std::size_t(y) * kBigW + std::size_t(x)) * 3 + std::size_t(c)] =
                    std::uint8_t(base + int((n >> 28) & 7));
            }
    return p;
}

// BMP stores blue first, so the outer two bytes of each triple change places. The rows stay top
// down; MakeBmp reverses their order itself.
std::vector<std::uint8_t> Bgr(const Picture& pic) {
    std::vector<std::uint8_t> px(pic.rgb.size());
    for (std::size_t i = 0; i < px.size(); i += 3) {
        px[i] = pic.rgb[i + 2];
        px[i + 1] = pic.rgb[i + 1];
        px[i + 2] = pic.rgb[i];
    }
    return px;
}

// The name carries size, process id and ending, so both pictures and parallel runs keep apart. Two
// variants of one format at one size need different endings, as in "_interlaced.gif" beside
// ".gif", or the later would overwrite the earlier.
fs::path TempFile(const Picture& pic, const char* ext) {
    return fs::temp_directory_path() /
           ("trennwerk_bench_" + std::to_string(pic.w) + "x" + std::to_string(pic.h) + "_" +
            std::to_string(::getpid()) + ext);
}

void WriteBytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An open that fails or a short read gives an empty vector, not a partly filled one. A missing
// file does not get that far: fs::file_size throws.
std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
    std::vector<std::uint8_t> b(fs::file_size(p));
    std::FILE* f = std::fopen(p.string().c_str(), "rb");
    if (!f || std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
    if (f) std::fclose(f);
    return b;
}

// Appends the low byte first, the byte order of BMP headers, whatever the machine's own order:
// 0x1234 becomes 34 12. Bits above the sixteenth are dropped.
void Put16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// Low half first, then the high half, so 54 becomes 36 00 00 00 in hexadecimal.
void Put32(std::vector<std::uint8_t>& b, unsigned v) {
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}

fs::path MakeBmp(const Picture& pic) {
    const fs::path p = TempFile(pic, ".bmp");
    const std::vector<std::uint8_t> px = Bgr(pic);
    // BMP rows must fill whole groups of four bytes, and the code below writes no padding. 6000
    // and 12000 pixels give 18000 and 36000 bytes; a width of 6001 would give 18003 and need a
    // padding byte per row.
    const unsigned stride = unsigned(pic.w) * 3; // a multiple of 4 for these widths
    std::vector<std::uint8_t> b;
    b.reserve(54 + std::size_t(stride) * std::size_t(pic.h));
    b.push_back('B');
    b.push_back('M');
    // The file's size: a file header of 14 bytes, an info header of 40, then the pixels. That is
    // 72,000,054 for the small picture and 302,400,054 for the large one, both within 32 bits.
    Put32(b, 54 + stride * unsigned(pic.h));
    Put32(b, 0);
    // The offset of the pixels. They follow the two headers directly, since 24-bit pixels need no
    // palette.
    Put32(b, 54);
    Put32(b, 40);
    Put32(b, unsigned(pic.w));
    // A positive height declares the rows bottom up, which the loop at the end has to match.
    Put32(b, unsigned(pic.h));
    Put16(b, 1);
    Put16(b, 24);
    // The last six fields of the info header: no compression, image size (may be zero when
    // uncompressed), two resolutions and two palette counts. With them the header reaches its
    // declared 40 bytes.
    for (int i = 0; i < 6; ++i) Put32(b, 0);
    // The last row goes first, to agree with the positive height; in ascending order the picture
    // would open upside down.
    for (int y = pic.h - 1; y >= 0; --y)
        b.insert(b.end(), px.begin() + std::ptrdiff_t(y) * stride,
                 px.begin() + std::ptrdiff_t(y + 1) * stride);
    WriteBytes(p, b);
    return p;
}

// interlaced: the rows in four passes (every eighth from the first, every eighth from the fifth,
// every fourth from the third, the odd rows).
fs::path MakeGif(const Picture& pic, bool interlaced = false) {
    const fs::path p = TempFile(pic, interlaced ? "_interlaced.gif" : ".gif");
    int err = 0;
    GifFileType* gif = EGifOpenFileName(p.string().c_str(), false, &err);
    GifColorType colors[256];
    // A fixed palette whose index is itself the colour: three bits red, three bits green, two bits
    // blue. The factors 36 and 85 spread the levels over 0 to 252 and 0 to 255, so index 255 is
    // (252, 252, 255).
    for (int i = 0; i < 256; ++i)
        colors[i] = {GifByteType((i >> 5) * 36), GifByteType(((i >> 2) & 7) * 36),
                     GifByteType((i & 3) * 85)};
    ColorMapObject* map = GifMakeMapObject(256, colors);
    // Chooses the GIF89a signature. It has to come before the screen descriptor, because the
    // signature is written along with it.
    EGifSetGifVersion(gif, true);
    // The palette is given here as the file's global one; the image descriptor after it passes no
    // map and so uses this one.
    EGifPutScreenDesc(gif, pic.w, pic.h, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, pic.w, pic.h, interlaced, nullptr);
    std::vector<GifByteType> row(std::size_t(pic.w));
    // First row and row distance of each pass. For 4000 rows the passes write 500, 500, 1000 and
    // 2000 rows, which is each row exactly once.
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    // Without interlacing only the last pass runs, from row 0 in steps of 1. giflib writes lines
    // in the order it is given them, so the interlace flag alone would not rearrange the rows;
    // this loop must.
    for (int pass = interlaced ? 0 : 3; pass < 4; ++pass)
        for (int y = interlaced ? start[pass] : 0; y < pic.h; y += interlaced ? step[pass] : 1) {
            // Each pixel is cut to its palette index without dithering. (200, 100, 50) gives 192 |
            // 12 | 0 = 204, which the palette shows as (216, 108, 0).
            for (int x = 0; x < pic.w; ++x)
                row[std::size_t(x)] =
                    GifByteType((pic.Channel(x, y, 0) & 0xe0) |
                                ((pic.Channel(x, y, 1) >> 3) & 0x1c) | (pic.Channel(x, y, 2) >> 6));
            EGifPutLine(gif, row.data(), pic.w);
        }
    EGifCloseFile(gif, &err);
    // The map made above still belongs to this function after the file is closed.
    GifFreeMapObject(map);
    return p;
}

fs::path MakeTiff(const Picture& pic) {
    const fs::path p = TempFile(pic, ".tif");
    TIFF* t = TIFFOpen(p.string().c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pic.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, pic.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The tags describe how the rows are to be coded, so they are all set before the first row is
    // written.
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // A full strip decodes to 16 x 18000 = 288,000 bytes in the small picture, which makes 250
    // strips; the large one has 525. The heights divide evenly by 16, so the last strip is full
    // too.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    // The rows go in ascending order, as compressed strips require. The cast is there because
    // libtiff's parameter is not const.
    for (int y = 0; y < pic.h; ++y)
        TIFFWriteScanline(t, const_cast<std::uint8_t*>(&pic.rgb[std::size_t(y) * pic.w * 3]),
                          std::uint32_t(y), 0);
    TIFFClose(t);
    return p;
}

fs::path MakeWebp(const Picture& pic) {
    const fs::path p = TempFile(pic, ".webp");
    std::uint8_t* out = nullptr;
    // Lossy coding at quality 80. libwebp allocates the output, which is therefore given back with
    // WebPFree once its bytes are in the file.
    const std::size_t n = WebPEncodeRGB(pic.rgb.data(), pic.w, pic.h, pic.w * 3, 80, &out);
    WriteBytes(p, std::vector<std::uint8_t>(out, out + n));
    WebPFree(out);
    return p;
}

// The WebP file of MakeWebp with an EXIF block after the picture, as cameras and phones write it.
fs::path MakeWebpExif(const Picture& pic, const fs::path& webp, int orientation) {
    // Only orientation 1 has a name of its own; any other value gets the "_exif6" name, so a third
    // orientation would need another ending.
    const fs::path p = TempFile(pic, orientation == 1 ? "_exif1.webp" : "_exif6.webp");
    // The coded picture is taken over from the plain WebP file, not encoded again, so the EXIF
    // variants differ from it in their container and not in their pixels.
    WriteBytes(p, filepieces::WebpWithExif(ReadBytes(webp), pic.w, pic.h,
                                           filepieces::ExifOrientation(orientation)));
    return p;
}

fs::path MakePngAdam7(const Picture& pic) {
    const fs::path p = TempFile(pic, "_adam7.png");
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(pic.w), png_uint_32(pic.h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // libpng returns the number of passes, seven for Adam7, and wants the complete picture in
    // each; it picks the pixels belonging to the pass itself. Giving the rows once would leave the
    // file unfinished.
    for (int pass = png_set_interlace_handling(png); pass > 0; --pass)
        for (int y = 0; y < pic.h; ++y)
            png_write_row(png, &pic.rgb[std::size_t(y) * std::size_t(pic.w) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return p;
}

// The values index Files::paths, and kFormats, being last, is their count. A new format goes
// before kFormats and needs a line in File that writes it.
enum { kBmp, kGif, kTiff, kWebp, kWebpExif1, kWebpExif6, kPngAdam7, kGifInterlaced, kFormats };
// Owns the files on disk: they are removed when the static object in File is destroyed at the
// program's end. The error_code form of remove keeps the destructor from throwing, also for paths
// that were never set.
struct Files {
    fs::path paths[kFormats];
    ~Files() {
        std::error_code ec;
        for (const fs::path& p : paths) fs::remove(p, ec);
    }
};
// The files of one picture, written when first needed; the picture itself is not kept, so
// that the peak figures measure a program that holds nothing else.
const fs::path& File(int which, bool big = false) {
    // One set per picture size. Being static, the paths outlive each benchmark, so the returned
    // reference stays valid.
    static Files files[2];
    Files& f = files[big ? 1 : 0];
    // The first path stands for the whole set: asking for any one format writes all of that size,
    // even when a filter runs a single benchmark. The BMP entry must therefore stay at index 0 and
    // be set here.
    if (f.paths[0].empty()) {
        const Picture pic = Source(big);
        f.paths[kBmp] = MakeBmp(pic);
        f.paths[kGif] = MakeGif(pic);
        f.paths[kTiff] = MakeTiff(pic);
        f.paths[kWebp] = MakeWebp(pic);
        // The EXIF variants read the plain WebP file back, so it has to be written before them.
        f.paths[kWebpExif1] = MakeWebpExif(pic, f.paths[kWebp], 1);
        f.paths[kWebpExif6] = MakeWebpExif(pic, f.paths[kWebp], 6);
        f.paths[kPngAdam7] = MakePngAdam7(pic);
        f.paths[kGifInterlaced] = MakeGif(pic, true);
    }
    return f.paths[which];
}

// The shared body of the timed opens. Callers get the path from File first, so writing the files
// falls outside the timed loop; freeing the picture falls inside it.
void OpenDibOf(benchmark::State& state, const fs::path& path) {
    const std::string name = path.string();
    for (auto _ : state) {
        // A fresh, zeroed dib for each open, so that a poi still null afterwards can be taken as a
        // refusal and no result carries over from the round before.
        dib d{};
        OpenDib(d, name.c_str(), 0, nullptr);
        if (!d.poi) state.SkipWithError("OpenDib refused the file");
        benchmark::DoNotOptimize(d.poi);
        FreeDIB(d);
    }
}

void BM_OpenDib_Bmp(benchmark::State& s) {
    OpenDibOf(s, File(kBmp));
}
void BM_OpenDib_Gif(benchmark::State& s) {
    OpenDibOf(s, File(kGif));
}
void BM_OpenDib_Tiff(benchmark::State& s) {
    OpenDibOf(s, File(kTiff));
}
void BM_OpenDib_Webp(benchmark::State& s) {
    OpenDibOf(s, File(kWebp));
}
void BM_OpenDib_WebpExif1(benchmark::State& s) {
    OpenDibOf(s, File(kWebpExif1));
}
void BM_OpenDib_WebpExif6(benchmark::State& s) {
    OpenDibOf(s, File(kWebpExif6));
}
void BM_OpenDib_PngAdam7(benchmark::State& s) {
    OpenDibOf(s, File(kPngAdam7));
}
void BM_OpenDib_GifInterlaced(benchmark::State& s) {
    OpenDibOf(s, File(kGifInterlaced));
}

// Baselines: the file's bytes into memory; giflib, libtiff and libwebp decoding the file into a
// buffer of their natural layout.
void BM_Baseline_ReadBytes_Bmp(benchmark::State& state) {
    const fs::path& p = File(kBmp);
    for (auto _ : state) {
        std::vector<std::uint8_t> b = ReadBytes(p);
        benchmark::DoNotOptimize(b.data());
    }
}

// Decodes to palette indices, one byte a pixel: 24,000,000 bytes for the small picture, with no
// colours looked up.
void BM_Baseline_Giflib(benchmark::State& state) {
    const std::string name = File(kGif).string();
    for (auto _ : state) {
        int err = 0;
        GifFileType* gif = DGifOpenFileName(name.c_str(), &err);
        GifRecordType type;
        std::vector<GifByteType> px;
        // Walks the records up to the first image. MakeGif writes no extension records, and the
        // loop has no branch that would read past one.
        while (DGifGetRecordType(gif, &type) != GIF_ERROR && type != TERMINATE_RECORD_TYPE) {
            if (type == IMAGE_DESC_RECORD_TYPE) {
                DGifGetImageDesc(gif);
                px.resize(std::size_t(gif->Image.Width) * gif->Image.Height);
                // The plain GIF is used, so lines come in picture order and can go straight to
                // their places.
                for (int y = 0; y < gif->Image.Height; ++y)
                    DGifGetLine(gif, px.data() + std::size_t(y) * gif->Image.Width,
                                gif->Image.Width);
                break;
            }
        }
        benchmark::DoNotOptimize(px.data());
        DGifCloseFile(gif, &err);
    }
}

void BM_Baseline_Libtiff(benchmark::State& state) {
    const std::string name = File(kTiff).string();
    for (auto _ : state) {
        TIFF* t = TIFFOpen(name.c_str(), "r");
        std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3);
        const tmsize_t strip = TIFFStripSize(t);
        // Strips are decoded whole to consecutive places: strip s starts at s * 288,000, and the
        // 250 strips fill the 72,000,000 bytes exactly. The size -1 asks for the entire strip.
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s)
            TIFFReadEncodedStrip(t, s, px.data() + std::size_t(s) * std::size_t(strip), -1);
        benchmark::DoNotOptimize(px.data());
        TIFFClose(t);
    }
}

// A second TIFF baseline closer to OpenDib's way: the file is read into memory first and libtiff
// decodes from there (the first one lets libtiff map the file). The gap between the two is the
// cost of reading the file.
struct Memory {
    // Borrowed bytes with a read position, handed to libtiff as its file handle. The buffer and
    // this struct must both outlive the TIFF opened on them.
    const std::uint8_t* data;
    toff_t size, pos;
};
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    // Never reads past the end. With 100 bytes, position 90 and a request for 16, it copies 10;
    // the next call returns 0. The comparison comes first because size - pos is unsigned and would
    // wrap if a seek had gone beyond the end.
    const toff_t k = std::min<toff_t>(toff_t(n), m->pos < m->size ? m->size - m->pos : 0);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return tmsize_t(k);
}
// The file is opened for reading only, so a write is answered as an error.
tmsize_t MemWrite(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    // Any whence other than SEEK_SET and SEEK_CUR counts from the end. The position is not limited
    // to the size here; MemRead deals with a position behind the end.
    m->pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size) + off;
    return m->pos;
}
// Nothing to release: the bytes belong to the vector in the benchmark.
int MemClose(thandle_t) {
    return 0;
}
toff_t MemSize(thandle_t h) {
    return static_cast<Memory*>(h)->size;
}
// Returning 1 tells libtiff that the file is mapped, so it can take the coded strips directly from
// the buffer without copying them through MemRead. For the same reason MemUnmap has nothing to
// undo.
int MemMap(thandle_t h, void** base, toff_t* size) {
    *base = const_cast<std::uint8_t*>(static_cast<Memory*>(h)->data);
    *size = static_cast<Memory*>(h)->size;
    return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

void BM_Baseline_Libtiff_FromMemory(benchmark::State& state) {
    const fs::path& p = File(kTiff);
    for (auto _ : state) {
        // The read is inside the loop because its cost is part of what this baseline measures. The
        // bytes and the Memory on them live until the end of the round, after TIFFClose.
        const std::vector<std::uint8_t> bytes = ReadBytes(p);
        Memory m{bytes.data(), bytes.size(), 0};
        TIFF* t = TIFFClientOpen("m", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                                 MemMap, MemUnmap);
        std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3);
        const tmsize_t strip = TIFFStripSize(t);
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s)
            TIFFReadEncodedStrip(t, s, px.data() + std::size_t(s) * std::size_t(strip), -1);
        benchmark::DoNotOptimize(px.data());
        TIFFClose(t);
    }
}

void BM_Baseline_Libwebp(benchmark::State& state) {
    const fs::path& p = File(kWebp);
    for (auto _ : state) {
        const std::vector<std::uint8_t> b = ReadBytes(p);
        std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3);
        // Decodes straight into the given buffer with rows of 18,000 bytes, so libwebp allocates
        // no separate output picture.
        WebPDecodeBGRInto(b.data(), b.size(), px.data(), px.size(), kW * 3);
        benchmark::DoNotOptimize(px.data());
    }
}

// libpng putting the passes together itself, into one buffer.
void BarePngAdam7(const fs::path& p) {
    std::FILE* f = std::fopen(p.string().c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    // Transformations must be requested between png_read_info and png_read_update_info; only after
    // the latter does the row size below take them into account.
    png_set_bgr(png);
    // The returned number of passes is not needed, since png_read_image runs all of them itself.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t stride = png_get_rowbytes(png, info), h = png_get_image_height(png, info);
    std::vector<std::uint8_t> px(stride * h);
    std::vector<png_bytep> rows(h);
    // The rows point into the buffer bottom up: with 4000 rows, the picture's first row goes to
    // stride * 3999 and its last to the buffer's start. libpng needs all rows at once because each
    // pass fills in pixels between those of earlier passes.
    for (std::size_t y = 0; y < h; ++y) rows[y] = px.data() + stride * (h - 1 - y);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    benchmark::DoNotOptimize(px.data());
}

void BM_Baseline_Libpng_Adam7(benchmark::State& state) {
    const fs::path& p = File(kPngAdam7);
    for (auto _ : state) BarePngAdam7(p);
}

#if defined(TRENNWERK_BENCH_HEIF)
// Indexes GridFiles::paths, with kGridFiles as the count. The values also appear in the names of
// the single-image files.
enum { kHeicPhoto, kHeicLimit, kHeicLimitTurned, kAvifLimit, kHeicSingle, kAvifSingle, kGridFiles };
constexpr int kTile = 512, kLimitSide = 16384;

// A grid of kTile tiles over `w` x `h`, tile (column, row) coloured by `pixel`, one coded tile
// per place, or `distinct` coded tiles repeated.
fs::path MakeGrid(heif_compression_format format, int w, int h, int distinct,
                  const std::vector<std::string>& transforms,
                  const std::function<void(int x, int y, int rgb[3])>& pixel, const char* ext) {
    heifgrid::GridSpec g;
    g.format = format;
    // Rounded up, so partial tiles at the right and bottom count: 6000 x 4000 gives (6000 + 511) /
    // 512 = 12 columns and 8 rows. The tiles cover 6144 x 4096; g.w and g.h state the size of the
    // picture itself.
    g.columns = (w + kTile - 1) / kTile;
    g.rows = (h + kTile - 1) / kTile;
    g.w = std::uint32_t(w);
    g.h = std::uint32_t(h);
    g.transforms = transforms;
    // With distinct 0 the photo gets 96 coded tiles. With distinct 4 only four are encoded for the
    // 32 x 32 = 1024 places, which keeps encoding short.
    const int count = distinct > 0 ? distinct : g.rows * g.columns;
    std::vector<heifgrid::Tile> tiles(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        heifgrid::TileSpec t;
        t.format = format;
        t.w = t.h = kTile;
        t.quality = 80;
        // Places count row by row. With 32 columns, the four distinct tiles are the first four of
        // the top row, starting at x = 0, 512, 1024 and 1536.
        const int x0 = (i % g.columns) * kTile, y0 = (i / g.columns) * kTile;
        // Coordinates beyond the picture are held at its last column or row. In the photo's
        // twelfth column x0 is 5632, so x = 511 would ask for 6143 and gets 5999; otherwise
        // Picture::Channel would read outside its row. The captured references are used only
        // during EncodeTile in this round.
        t.pixel = [&](int x, int y, int rgb[3]) {
            pixel(std::min(x0 + x, w - 1), std::min(y0 + y, h - 1), rgb);
        };
        // An empty path is the sign that the format cannot be written; the benchmarks test for it
        // and skip.
        if (!heifgrid::EncodeTile(t, tiles[std::size_t(i)])) return {};
    }
    // The number of transformations in the name separates the turned grid from the upright one of
    // equal size and ending. Two lists of the same length would share a name.
    const fs::path p =
        fs::temp_directory_path() /
        ("trennwerk_bench_grid_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
         std::to_string(transforms.size()) + "_" + std::to_string(::getpid()) + ext);
    WriteBytes(p, heifgrid::GridFile(g, tiles));
    return p;
}

struct GridFiles {
    fs::path paths[kGridFiles];
    ~GridFiles() {
        std::error_code ec;
        for (const fs::path& p : paths) fs::remove(p, ec);
    }
};
// Empty where this libheif cannot write the format.
const fs::path& GridFileOf(int which) {
    static GridFiles files;
    // A reference into the static array, so assigning p below stores the path for later calls.
    // Unlike File, this makes only the file asked for; one that could not be written stays empty
    // and is tried again at the next call.
    fs::path& p = files.paths[which];
    if (!p.empty()) return p;
    const auto synthetic = [](int x, int y, int rgb[3]) {
        // The same hash as in Source without the channel. Even at x = y = 16383 the sum is
        // 1,845,512,184 and still fits an int. Red and green take their noise from different bits,
        // so they do not vary together.
        const unsigned n = unsigned(x * 7919 + y * 104729) * 2654435761u;
        rgb[0] = x * 255 / kLimitSide + int((n >> 28) & 7);
        rgb[1] = y * 255 / kLimitSide + int((n >> 24) & 7);
        rgb[2] = ((x + y) / 16) & 255;
    };
    switch (which) {
    case kHeicPhoto: {
        // The photo lives only inside this case, so it is already freed when the memory is handed
        // back to the system below.
        const Picture pic = Source(false);
        p = MakeGrid(
            heif_compression_HEVC, pic.w, pic.h, 0, {},
            [&](int x, int y, int rgb[3]) {
                for (int c = 0; c < 3; ++c) rgb[c] = pic.Channel(x, y, c);
            },
            ".heic");
        break;
    }
    case kHeicLimit:
        p = MakeGrid(heif_compression_HEVC, kLimitSide, kLimitSide, 4, {}, synthetic, ".heic");
        break;
    // The same content and tiles as kHeicLimit with only the turn added, so the two peaks can be
    // compared directly.
    case kHeicLimitTurned:
        p = MakeGrid(heif_compression_HEVC, kLimitSide, kLimitSide, 4, {"irot3"}, synthetic,
                     ".heic");
        break;
    case kAvifLimit:
        p = MakeGrid(heif_compression_AV1, kLimitSide, kLimitSide, 4, {}, synthetic, ".avif");
        break;
    case kHeicSingle:
    // Both single images share this code and differ in the codec and the ending. If encoding
    // fails, p stays empty, as with the grids.
    case kAvifSingle: {
        // One coded image, no grid: libheif decodes it whole.
        heifgrid::TileSpec t;
        t.format = which == kAvifSingle ? heif_compression_AV1 : heif_compression_HEVC;
        t.w = 4096, t.h = 3072, t.quality = 80;
        t.pixel = synthetic;
        heifgrid::Bytes bytes;
        if (heifgrid::EncodeFile(t, bytes)) {
            p = fs::temp_directory_path() /
                ("trennwerk_bench_single_" + std::to_string(which) + "_" +
                 std::to_string(::getpid()) + (which == kAvifSingle ? ".avif" : ".heic"));
            WriteBytes(p, bytes);
        }
        break;
    }
    default:
        break;
    }
    // The encoders' and the photo's memory back to the system: the helper's peak counts what the
    // program holds when it starts.
    ::malloc_trim(0);
    return p;
}

// Gets the file before the timed loop, so encoding is not counted, and leaves without entering the
// loop when there is none.
void OpenGrid(benchmark::State& state, int which) {
    const fs::path& p = GridFileOf(which);
    if (p.empty()) {
        state.SkipWithError("this libheif cannot write the format");
        return;
    }
    OpenDibOf(state, p);
}
void BM_OpenDib_HeicGrid(benchmark::State& s) {
    OpenGrid(s, kHeicPhoto);
}

// Baseline: libheif decoding the whole picture from the file into its interleaved RGB.
bool BareLibheif(const fs::path& p) {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* h = nullptr;
    heif_image* img = nullptr;
    // The chain stops at the first failure, so no step runs on a context or handle that the step
    // before did not deliver. The releases below run either way, in the reverse order of creation.
    const bool ok =
        heif_context_read_from_file(ctx, p.string().c_str(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &h).code == heif_error_Ok &&
        heif_decode_image(h, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
                .code == heif_error_Ok;
    benchmark::DoNotOptimize(img);
    heif_image_release(img);
    heif_image_handle_release(h);
    heif_context_free(ctx);
    return ok;
}
void BM_Baseline_Libheif_HeicGrid(benchmark::State& state) {
    const fs::path& p = GridFileOf(kHeicPhoto);
    if (p.empty()) {
        state.SkipWithError("this libheif cannot write HEIC");
        return;
    }
    for (auto _ : state)
        if (!BareLibheif(p)) state.SkipWithError("libheif refused the file");
}
// Its processor time (all its threads), measured as the peak rows measure the open's.
void BM_HeicGrid_BareCpu(benchmark::State& state) {
    const fs::path& p = GridFileOf(kHeicPhoto);
    if (p.empty()) {
        state.SkipWithError("this libheif cannot write HEIC");
        return;
    }
    // The function given to OneOpen is the work to be measured, here the bare decode. The file has
    // been made by this point, so its encoding is not part of that work.
    benchopen::OneOpen(state, p.string(), [&p] { BareLibheif(p); });
}

// The file is made, and the encoder's memory handed back, before OneOpen starts.
void GridPeak(benchmark::State& state, int which) {
    const fs::path& p = GridFileOf(which);
    if (p.empty()) {
        state.SkipWithError("this libheif cannot write the format");
        return;
    }
    benchopen::OneOpen(state, p.string());
}
void BM_HeicGrid_PeakMemory(benchmark::State& s) {
    GridPeak(s, kHeicPhoto);
}
void BM_HeicGridLimit_PeakMemory(benchmark::State& s) {
    GridPeak(s, kHeicLimit);
}
void BM_HeicGridLimitTurned_PeakMemory(benchmark::State& s) {
    GridPeak(s, kHeicLimitTurned);
}
void BM_AvifGridLimit_PeakMemory(benchmark::State& s) {
    GridPeak(s, kAvifLimit);
}
void BM_HeicSingle_PeakMemory(benchmark::State& s) {
    GridPeak(s, kHeicSingle);
}
void BM_AvifSingle_PeakMemory(benchmark::State& s) {
    GridPeak(s, kAvifSingle);
}

// The peak and processor time rows are fixed at one iteration, since each stands for a single
// open; the wall time rows leave the number of rounds to the library.
BENCHMARK(BM_Baseline_Libheif_HeicGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_HeicGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeicGrid_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeicGrid_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeicGridLimit_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeicGridLimitTurned_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvifGridLimit_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeicSingle_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvifSingle_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// These rows differ only in the file. File has written it and let go of the picture before OneOpen
// is called.
void BM_Bmp_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kBmp).string());
}
void BM_Gif_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kGif).string());
}
void BM_Tiff_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kTiff).string());
}
void BM_Webp_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kWebp).string());
}
void BM_WebpExif1_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kWebpExif1).string());
}
void BM_WebpExif6_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kWebpExif6).string());
}
void BM_PngAdam7_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kPngAdam7).string());
}
void BM_GifInterlaced_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kGifInterlaced).string());
}
// The bare decodes' processor time, measured the same way.
void BM_WebpExif6_BareCpu(benchmark::State& s) {
    const fs::path p = File(kWebpExif6);
    benchopen::OneOpen(s, p.string(), [&p] {
        const std::vector<std::uint8_t> b = ReadBytes(p);
        int w = 0, h = 0;
        // libwebp allocates the pixels and does not act on the EXIF orientation, so this is the
        // decode without the quarter turn. The buffer goes back through WebPFree.
        std::uint8_t* px = WebPDecodeBGR(b.data(), b.size(), &w, &h);
        benchmark::DoNotOptimize(px);
        WebPFree(px);
    });
}
void BM_PngAdam7_BareCpu(benchmark::State& s) {
    const fs::path p = File(kPngAdam7);
    // The same routine as in BM_Baseline_Libpng_Adam7, so wall time and processor time describe
    // the same work.
    benchopen::OneOpen(s, p.string(), [&p] { BarePngAdam7(p); });
}
void BM_Bmp100MP_PeakMemory(benchmark::State& s) {
    // The second argument selects the 12000 x 8400 picture. The first of these rows to run writes
    // the whole large set, whichever format it asks for.
    benchopen::OneOpen(s, File(kBmp, true).string());
}
void BM_Gif100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kGif, true).string());
}
void BM_Tiff100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kTiff, true).string());
}
void BM_Webp100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kWebp, true).string());
}
void BM_WebpExif6100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kWebpExif6, true).string());
}
void BM_PngAdam7100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kPngAdam7, true).string());
}
void BM_GifInterlaced100MP_PeakMemory(benchmark::State& s) {
    benchopen::OneOpen(s, File(kGifInterlaced, true).string());
}

// Each baseline is registered just ahead of the open it belongs to, so the two figures stand
// together in the output.
BENCHMARK(BM_Baseline_ReadBytes_Bmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_Bmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Giflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_Gif)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Libtiff_FromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_Tiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Libwebp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_Webp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_WebpExif1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_WebpExif6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Libpng_Adam7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_PngAdam7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenDib_GifInterlaced)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Bmp_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gif_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tiff_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Webp_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bmp100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpExif1_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpExif6_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpExif6_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngAdam7_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngAdam7_BareCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifInterlaced_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gif100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tiff100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Webp100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebpExif6100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngAdam7100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifInterlaced100MP_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
