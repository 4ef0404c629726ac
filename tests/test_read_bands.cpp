// Readers that hand finished rows on while they decode: the picture opened in bands (through the
// helper, and read from the file piece by piece) is the picture opened whole, every noted row is
// noted once and was final when it was noted, and the helper really hands bands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include "core/Pixmora3.h"
#include "imaging/formats.h"
#include "imaging/pixmora3.h"
#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"
#include "platform/files.h"
#include "support/band_notes.h"
#include "support/file_pieces.h"
#include "support/readers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The test picture: smooth enough for the lossless coders, different in every row and column.
std::uint32_t Colour(int x, int y) { // 0x00RRGGBB
    return (std::uint32_t((x * 3 + y) & 255) << 16) | (std::uint32_t((x ^ y) & 255) << 8) |
           std::uint32_t((x * y >> 4) & 255);
}
int Index(int x, int y) {
    return (x + 3 * y) & 255;
}
std::uint32_t PaletteColour(int i) {
    return (std::uint32_t(i) << 16) | (std::uint32_t(255 - i) << 8) | std::uint32_t(i * 7 & 255);
}

// The file stores a w x h pattern; opened, it shows turned upright by the orientation.
struct Picture {
    int w, h;
    bool indexed;        // colours are Index() through PaletteColour(), else Colour()
    int orientation = 1; // EXIF/TIFF numbering; 0: no EXIF block at all (WebP)
    std::uint32_t Stored(int x, int y) const {
        return indexed ? PaletteColour(Index(x, y)) : Colour(x, y);
    }
    bool Turned() const { return orientation >= 5; }
    int UprightW() const { return Turned() ? h : w; }
    int UprightH() const { return Turned() ? w : h; }
};

using filepieces::Put16;
using filepieces::Put32;

void WriteBytes(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// BMP: 24 bits bottom-up, 8 bits top-down, or 8 bits in RLE8 (runs of one pixel, a line end
// after each row).
enum class BmpKind { Bgr24, TopDown8, Rle8 };
void WriteBmp(const fs::path& p, const Picture& pic, BmpKind kind) {
    const bool indexed = kind != BmpKind::Bgr24;
    const int bpp = indexed ? 8 : 24;
    const std::uint32_t stride = std::uint32_t((pic.w * bpp + 31) / 32 * 4);
    Bytes px;
    for (int r = 0; r < pic.h; ++r) {
        const int y = kind == BmpKind::TopDown8 ? r : pic.h - 1 - r;
        Bytes row;
        for (int x = 0; x < pic.w; ++x) {
            if (kind == BmpKind::Rle8) {
                row.insert(row.end(), {1, std::uint8_t(Index(x, y))});
            } else if (indexed) {
                row.push_back(std::uint8_t(Index(x, y)));
            } else {
                const std::uint32_t c = Colour(x, y);
                row.insert(row.end(),
                           {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
            }
        }
        if (kind == BmpKind::Rle8)
            row.insert(row.end(), {0, 0});
        else
            row.resize(stride, 0);
        px.insert(px.end(), row.begin(), row.end());
    }
    if (kind == BmpKind::Rle8) px.insert(px.end(), {0, 1});
    const std::uint32_t off = 14 + 40 + (indexed ? 1024 : 0);
    Bytes b = {'B', 'M'};
    Put32(b, off + std::uint32_t(px.size()));
    Put32(b, 0);
    Put32(b, off);
    Put32(b, 40);
    Put32(b, std::uint32_t(pic.w));
    Put32(b, std::uint32_t(kind == BmpKind::TopDown8 ? -pic.h : pic.h));
    Put16(b, 1);
    Put16(b, std::uint32_t(bpp));
    Put32(b, kind == BmpKind::Rle8 ? 1 : 0);
    Put32(b, std::uint32_t(px.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, indexed ? 256 : 0);
    Put32(b, 0);
    if (indexed)
        for (int i = 0; i < 256; ++i) Put32(b, PaletteColour(i));
    b.insert(b.end(), px.begin(), px.end());
    WriteBytes(p, b);
}

// GIF, its rows in order or interlaced (in four passes: every eighth row from the first, every
// eighth from the fifth, every fourth from the third, the odd rows).
void WriteGif(const fs::path& p, const Picture& pic, bool interlaced = false) {
    int err = 0;
    GifFileType* gif = EGifOpenFileName(p.c_str(), false, &err);
    ASSERT_NE(gif, nullptr);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t c = PaletteColour(i);
        colours[i] = {GifByteType(c >> 16), GifByteType(c >> 8), GifByteType(c)};
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(gif, pic.w, pic.h, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, pic.w, pic.h, interlaced, nullptr);
    std::vector<GifPixelType> row(std::size_t(pic.w));
    const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = interlaced ? 0 : 3; pass < 4; ++pass)
        for (int y = interlaced ? start[pass] : 0; y < pic.h; y += interlaced ? step[pass] : 1) {
            for (int x = 0; x < pic.w; ++x) row[std::size_t(x)] = GifPixelType(Index(x, y));
            EGifPutLine(gif, row.data(), pic.w);
        }
    EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
    GifFreeMapObject(map);
}

// TIFF of 8-bit RGB, LZW, in strips of 16 rows or tiles of 64 x 64 (the RGBA renderer's path).
void WriteTiff(const fs::path& p, const Picture& pic, bool tiled) {
    TIFF* t = TIFFOpen(p.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(pic.w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(pic.h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ORIENTATION, std::uint16_t(pic.orientation));
    auto sample = [&](int x, int y, int c) { return std::uint8_t(Colour(x, y) >> (16 - 8 * c)); };
    if (tiled) {
        constexpr int kTile = 64;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
        std::vector<std::uint8_t> tile(kTile * kTile * 3);
        for (int ty = 0; ty < pic.h; ty += kTile)
            for (int tx = 0; tx < pic.w; tx += kTile) {
                for (int y = 0; y < kTile; ++y)
                    for (int x = 0; x < kTile; ++x)
                        for (int c = 0; c < 3; ++c)
                            tile[std::size_t((y * kTile + x) * 3 + c)] =
                                tx + x < pic.w && ty + y < pic.h ? sample(tx + x, ty + y, c) : 0;
                TIFFWriteTile(t, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        std::vector<std::uint8_t> row(std::size_t(pic.w) * 3);
        for (int y = 0; y < pic.h; ++y) {
            for (int x = 0; x < pic.w; ++x)
                for (int c = 0; c < 3; ++c) row[std::size_t(x * 3 + c)] = sample(x, y, c);
            TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0);
        }
    }
    TIFFClose(t);
}

// WebP, lossless. With an orientation, in an extended file with the EXIF block after the
// picture; animated: the pattern is the first frame, on the canvas from (2, 2) where there is
// room, black around it.
void WriteWebp(const fs::path& p, const Picture& pic, bool animated = false) {
    const int left = animated && pic.w > 2 ? 2 : 0, top = animated ? 2 : 0;
    const int fw = pic.w - left, fh = pic.h - top;
    std::vector<std::uint8_t> rgb(std::size_t(fw) * std::size_t(fh) * 3);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[std::size_t((y * fw + x) * 3 + c)] = std::uint8_t(Colour(x, y) >> (16 - 8 * c));
    std::uint8_t* enc = nullptr;
    const std::size_t n = WebPEncodeLosslessRGB(rgb.data(), fw, fh, fw * 3, &enc);
    ASSERT_GT(n, 0u);
    const Bytes simple(enc, enc + n);
    WebPFree(enc);
    const Bytes exif =
        pic.orientation == 0 ? Bytes() : filepieces::ExifOrientation(pic.orientation);
    if (animated)
        WriteBytes(p,
                   filepieces::WebpAnimation(pic.w, pic.h, Bytes(simple.begin() + 12, simple.end()),
                                             fw, fh, left, top, exif));
    else
        WriteBytes(p, exif.empty() ? simple : filepieces::WebpWithExif(simple, pic.w, pic.h, exif));
}

// PNG in Adam7 passes: 8-bit palette or 24-bit RGB.
void WritePngInterlaced(const fs::path& p, const Picture& pic) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(pic.w), png_uint_32(pic.h), 8,
                 pic.indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t c = PaletteColour(i);
        palette[i] = {png_byte(c >> 16), png_byte(c >> 8), png_byte(c)};
    }
    if (pic.indexed) png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    const int px = pic.indexed ? 1 : 3;
    std::vector<Bytes> rows(std::size_t(pic.h), Bytes(std::size_t(pic.w * px)));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < pic.h; ++y) {
        for (int x = 0; x < pic.w; ++x)
            for (int c = 0; c < px; ++c)
                rows[std::size_t(y)][std::size_t(x * px + c)] =
                    pic.indexed ? std::uint8_t(Index(x, y))
                                : std::uint8_t(Colour(x, y) >> (16 - 8 * c));
        pointers.push_back(rows[std::size_t(y)].data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// JPEG, 4:4:4, with an EXIF block giving the orientation.
void WriteJpeg(const fs::path& p, const Picture& pic) {
    const Bytes exif = filepieces::ExifOrientation(pic.orientation);
    WriteBytes(p, filepieces::Jpeg({.w = pic.w,
                                    .h = pic.h,
                                    .setup =
                                        [](jpeg_compress_struct& c) {
                                            c.comp_info[0].h_samp_factor =
                                                c.comp_info[0].v_samp_factor = 1;
                                        },
                                    .markers =
                                        [&exif](jpeg_compress_struct& c) {
                                            jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(),
                                                              unsigned(exif.size()));
                                        },
                                    .row =
                                        [&pic](int y, std::uint8_t* row) {
                                            for (int x = 0; x < pic.w; ++x)
                                                for (int k = 0; k < 3; ++k)
                                                    row[std::size_t(x * 3 + k)] =
                                                        std::uint8_t(Colour(x, y) >> (16 - 8 * k));
                                        }}));
}

// Pixels (in stored bytes) where two pictures differ; -1 for another size or layout.
long Differ(const dib& a, const dib& b) {
    if (!a.poi || !b.poi || DIBWidth(a) != DIBWidth(b) || DIBHeight(a) != DIBHeight(b) ||
        DIBBitCount(a) != DIBBitCount(b) || a.bytew != b.bytew)
        return -1;
    long n = 0;
    for (int y = 0; y < DIBHeight(a); ++y)
        n += std::memcmp(DIBRow(a, y), DIBRow(b, y), std::size_t(a.bytew)) != 0;
    return n;
}

using testreaders::Rgb;

// Pixels that differ from the expected picture; -1 for another size.
long Wrong(const dib& d, const Picture& pic) {
    if (!d.poi || DIBWidth(d) != pic.UprightW() || DIBHeight(d) != pic.UprightH()) return -1;
    long wrong = 0;
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x) {
            std::int64_t vx = 0, vy = 0;
            pixmora::OrientPixel(pic.orientation, pic.w, pic.h, x, y, &vx, &vy);
            wrong += Rgb(d, int(vx), int(vy)) != pic.Stored(x, y);
        }
    return wrong;
}

using bandnotes::Notes;

struct Case {
    std::string name;
    Picture pic;
    std::function<void(const fs::path&, const Picture&)> write;
    bool exact; // lossless: the expected picture itself, else as the whole-file decode gives it
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    auto add = [&](const std::string& kind, const char* ext, bool indexed, int orientation,
                   std::function<void(const fs::path&, const Picture&)> write, bool exact = true) {
        // Widths that leave row padding of every kind, and a picture of several 1 MiB bands.
        for (const auto& [w, h] : {std::pair{1, 5}, {7, 9}, {33, 70}, {1200, 1000}})
            cases.push_back({kind + "_" + std::to_string(w) + "x" + std::to_string(h) + ext,
                             Picture{w, h, indexed, orientation}, write, exact});
    };
    add("bmp24", ".bmp", false, 1, [](auto& p, auto& pic) { WriteBmp(p, pic, BmpKind::Bgr24); });
    add("bmp8td", ".bmp", true, 1, [](auto& p, auto& pic) { WriteBmp(p, pic, BmpKind::TopDown8); });
    add("bmprle", ".bmp", true, 1, [](auto& p, auto& pic) { WriteBmp(p, pic, BmpKind::Rle8); });
    add("gif", ".gif", true, 1, [](auto& p, auto& pic) { WriteGif(p, pic); });
    add("gifinterlaced", ".gif", true, 1, [](auto& p, auto& pic) { WriteGif(p, pic, true); });
    add("tiff", ".tif", false, 1, [](auto& p, auto& pic) { WriteTiff(p, pic, false); });
    add("tiff180", ".tif", false, 3, [](auto& p, auto& pic) { WriteTiff(p, pic, false); });
    add("tifftiled", ".tif", false, 1, [](auto& p, auto& pic) { WriteTiff(p, pic, true); });
    auto webp = [](auto& p, auto& pic) { WriteWebp(p, pic); };
    auto animation = [](auto& p, auto& pic) { WriteWebp(p, pic, true); };
    add("webp", ".webp", false, 0, webp);
    add("webpexif", ".webp", false, 1, webp);
    add("webpexif180", ".webp", false, 3, webp);
    add("webpexif90", ".webp", false, 6, webp);
    add("webpanim", ".webp", false, 0, animation, false);
    add("webpanim270", ".webp", false, 8, animation, false);
    add("pngadam7", ".png", false, 1, WritePngInterlaced);
    add("pngadam7pal", ".png", true, 1, WritePngInterlaced);
    add("jpeg", ".jpg", false, 1, WriteJpeg, false);
    add("jpeg180", ".jpg", false, 3, WriteJpeg, false);
    // Quarter turns: columns handed on from a strip, ascending (5, 8) or descending (6, 7).
    add("jpeg90", ".jpg", false, 6, WriteJpeg, false);
    add("jpeg270", ".jpg", false, 8, WriteJpeg, false);
    add("tiff_transposed", ".tif", false, 5, [](auto& p, auto& pic) { WriteTiff(p, pic, false); });
    add("tiff_transverse", ".tif", false, 7, [](auto& p, auto& pic) { WriteTiff(p, pic, false); });
    add("tifftiled90", ".tif", false, 6, [](auto& p, auto& pic) { WriteTiff(p, pic, true); });
    return cases;
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("tw_bands_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct HelperSwitches {
    explicit HelperSwitches(const char* value) { ::setenv("PIXMORA3_HELPER_TEST", value, 1); }
    ~HelperSwitches() { ::unsetenv("PIXMORA3_HELPER_TEST"); }
};

} // namespace

TEST(ReadBands, BandsGiveThePictureOfAWholeOpen) {
    TempDir tmp;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const fs::path p = tmp.path / c.name;
        c.write(p, c.pic);
        // In this process: read from the file, each note recorded as it comes.
        Notes notes;
        Notes::current = &notes;
        pixmora::SetRowsDoneHook(&Notes::Record);
        pixmora::SetBlockDoneHook(&Notes::RecordBlock);
        dib fromFile{};
        {
            const platform::OpenedFile f = platform::OpenRegularFile(p.c_str());
            const platform::FdGuard guard(f.fd);
            ASSERT_TRUE(pixmora::DecodePictureFile(f.fd, f.size, fromFile));
        }
        pixmora::SetRowsDoneHook(nullptr);
        pixmora::SetBlockDoneHook(nullptr);
        notes.PasteBlocks(fromFile);
        // The whole file in memory, decoded without any note.
        dib whole{};
        {
            std::ifstream in(p, std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            std::size_t n = 0;
            const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
            for (std::size_t i = 0; i < n && !whole.poi; ++i) {
                if (readers[i]->sniff(bytes.data(), std::min<std::size_t>(bytes.size(), 256))) {
                    ASSERT_TRUE(readers[i]->read(bytes.data(), bytes.size(), whole));
                }
            }
        }
        EXPECT_EQ(Differ(fromFile, whole), 0);
        if (c.exact) {
            EXPECT_EQ(Wrong(whole, c.pic), 0);
        }
        EXPECT_FALSE(notes.outside);
        // Every pixel handed on exactly once, in a noted row or a block; a block handed on before
        // it was final would have made the picture above differ, a noted row is checked here.
        ASSERT_FALSE(notes.times.empty() && notes.pixelTimes.empty()) << "nothing was handed on";
        long twice = 0, missing = 0, changed = 0;
        const int w = DIBWidth(fromFile);
        for (int y = 0; y < DIBHeight(fromFile); ++y) {
            for (int x = 0; x < w; ++x) {
                twice += notes.Times(x, y, w) > 1;
                missing += notes.Times(x, y, w) == 0;
            }
            const std::size_t i = std::size_t(y);
            changed += !notes.times.empty() && notes.times[i] > 0 &&
                       std::memcmp(notes.rows[i].data(), DIBRow(fromFile, y),
                                   std::size_t(fromFile.bytew)) != 0;
        }
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(changed, 0) << "a row was noted before it was final";
        EXPECT_EQ(missing, 0);
        FreeDIB(fromFile);

        // Through the helper: with bands copied out, whole in shared memory, and in shared memory
        // after the first copy was refused.
        for (const char* way : {"", "copy=0", "copy=refused"}) {
            SCOPED_TRACE(way);
            HelperSwitches on(way);
            dib d{};
            OpenDib(d, p.c_str(), 0, nullptr);
            EXPECT_EQ(Differ(d, whole), 0);
            FreeDIB(d);
        }
        // A picture of several bands is handed on in bands: a helper that lies about a band's
        // rows costs it, one that never sent a band would not.
        const std::int64_t bytes = std::int64_t(c.pic.w) * c.pic.h * (c.pic.indexed ? 1 : 3);
        if (bytes > std::int64_t(pixmora::isolation::kBandBytes) + 3 * c.pic.w) {
            for (const char* fault : {"fault=band-rows", "fault=band-cols"}) {
                if (!c.pic.Turned() && std::strcmp(fault, "fault=band-cols") == 0) continue;
                SCOPED_TRACE(fault);
                HelperSwitches on(fault);
                dib d{};
                OpenDib(d, p.c_str(), 0, nullptr);
                EXPECT_EQ(d.poi, nullptr) << "no band was handed on";
                FreeDIB(d);
            }
        }
        FreeDIB(whole);
    }
}
