// The EXIF orientation: one reader for every format that carries it. A value of 1..8 turns the
// picture whatever integer type stores it; anything else leaves the picture as stored. The same
// block must give the same picture in a JPEG (APP1), a WebP (EXIF chunk) and a TIFF (the file's
// own first directory).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "support/readers.h"
#include "support/file_pieces.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testreaders::ReaderWithPattern;

// Appends integers in the block's byte order.
struct Writer {
    bool mm = false;
    Bytes b;
    void Put(std::uint64_t v, int len) {
        for (int i = 0; i < len; ++i) b.push_back(std::uint8_t(v >> (8 * (mm ? len - 1 - i : i))));
    }
};

// The orientation entry as stored: its type, count and the values' bytes (in the block's byte
// order: callers give the values, the builder writes them).
struct Orientation {
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::int64_t> values;
    int Len() const {
        switch (type) {
        case 1:
        case 6:
            return 1;
        case 3:
        case 8:
            return 2;
        case 5:
            return 8; // RATIONAL
        default:
            return 4;
        }
    }
};

struct IfdEntry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint32_t value; // one SHORT or LONG, in place
};

// A classic TIFF structure: header, one directory with `entries` plus the orientation entry
// (sorted in by tag), then the orientation's values where they do not fit in place, then
// `tail`. Entries whose value is kTailOffset get the offset of `tail`.
constexpr std::uint32_t kTailOffset = 0xffffffff;
Bytes TiffStructure(bool mm, const Orientation& o, std::vector<IfdEntry> entries,
                    const Bytes& tail) {
    Writer w{mm, {}};
    w.b = mm ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    w.Put(8, 4);
    const std::size_t n = entries.size() + 1;
    const std::uint32_t afterIfd = std::uint32_t(8 + 2 + 12 * n + 4);
    const std::uint32_t valueBytes = std::uint32_t(o.Len()) * o.count;
    const bool inPlace = valueBytes <= 4;
    const std::uint32_t tailAt = afterIfd + (inPlace ? 0 : valueBytes);
    w.Put(n, 2);
    bool orientationDone = false;
    auto putOrientation = [&] {
        w.Put(0x0112, 2);
        w.Put(o.type, 2);
        w.Put(o.count, 4);
        if (inPlace) {
            const std::size_t start = w.b.size();
            for (std::int64_t v : o.values) w.Put(std::uint64_t(v), o.Len());
            w.b.resize(start + 4, 0);
        } else {
            w.Put(afterIfd, 4);
        }
        orientationDone = true;
    };
    for (const IfdEntry& e : entries) {
        if (!orientationDone && e.tag > 0x0112) putOrientation();
        w.Put(e.tag, 2);
        w.Put(e.type, 2);
        w.Put(e.count, 4);
        const std::uint32_t v = e.value == kTailOffset ? tailAt : e.value;
        if (e.type == 3) {
            w.Put(v, 2);
            w.Put(0, 2);
        } else {
            w.Put(v, 4);
        }
    }
    if (!orientationDone) putOrientation();
    w.Put(0, 4); // no further directory
    if (!inPlace)
        for (std::int64_t v : o.values) w.Put(std::uint64_t(v), o.Len());
    w.b.insert(w.b.end(), tail.begin(), tail.end());
    return w.b;
}

// The EXIF block as a JPEG's APP1 marker holds it.
Bytes ExifBlock(bool mm, const Orientation& o) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes t = TiffStructure(mm, o, {}, {});
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// The test picture, 32 x 16: quadrants red, green (top), blue, white (bottom), as R, G, B.
constexpr int kW = 32, kH = 16;
constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;
Bytes QuadrantsRgb() {
    Bytes px;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const std::uint32_t c =
                y < kH / 2 ? (x < kW / 2 ? kRed : kGreen) : (x < kW / 2 ? kBlue : kWhite);
            px.insert(px.end(), {std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)});
        }
    return px;
}

Bytes Jpeg(const Bytes& exif) {
    const Bytes rgb = QuadrantsRgb();
    return filepieces::Jpeg(
        {.w = kW,
         .h = kH,
         .setup =
             [](jpeg_compress_struct& c) {
                 jpeg_set_quality(&c, 95, TRUE);
                 c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1; // 4:4:4, sharp
             },
         .markers =
             [&exif](jpeg_compress_struct& c) {
                 jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
             },
         .row =
             [&rgb](int y, std::uint8_t* row) {
                 std::memcpy(row, rgb.data() + std::size_t(y) * kW * 3, std::size_t(kW) * 3);
             }});
}

// An extended WebP: VP8X with the EXIF flag, the lossless picture, the EXIF chunk.
Bytes Webp(const Bytes& exif) {
    const Bytes rgb = QuadrantsRgb();
    std::uint8_t* enc = nullptr;
    const std::size_t n = WebPEncodeLosslessRGB(rgb.data(), kW, kH, kW * 3, &enc);
    EXPECT_GT(n, 20u);
    const Bytes simple(enc, enc + n);
    WebPFree(enc);
    return filepieces::WebpWithExif(simple, kW, kH, exif);
}

// An uncompressed RGB TIFF whose own directory holds the orientation entry.
Bytes Tiff(bool mm, const Orientation& o) {
    const Bytes rgb = QuadrantsRgb();
    return TiffStructure(mm, o,
                         {{256, 3, 1, kW},
                          {257, 3, 1, kH},
                          {258, 3, 1, 8},
                          {259, 3, 1, 1},
                          {262, 3, 1, 2},
                          {273, 4, 1, kTailOffset},
                          {277, 3, 1, 3},
                          {278, 3, 1, kH},
                          {279, 4, 1, std::uint32_t(rgb.size())}},
                         rgb);
}

// The four corners of the picture as shown, for the orientations the table uses.
struct Shown {
    int w, h;
    std::uint32_t tl, tr, bl, br;
};
Shown ShownFor(int orientation) {
    switch (orientation) {
    case 3:
        return {kW, kH, kWhite, kBlue, kGreen, kRed};
    case 6:
        return {kH, kW, kBlue, kRed, kWhite, kGreen};
    case 8:
        return {kH, kW, kGreen, kWhite, kRed, kBlue};
    default:
        return {kW, kH, kRed, kGreen, kBlue, kWhite};
    }
}

bool Near(std::uint32_t got, std::uint32_t want) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((got >> s) & 255) - int((want >> s) & 255)) > 40) return false;
    return true;
}

struct Case {
    const char* name;
    bool mm;
    Orientation o;
    int want;
};
const Case kCases[] = {
    {"SHORT 6", false, {3, 1, {6}}, 6},
    {"SHORT 6, big-endian", true, {3, 1, {6}}, 6},
    {"LONG 6 (opened unturned as JPEG before)", false, {4, 1, {6}}, 6},
    {"LONG 8, big-endian", true, {4, 1, {8}}, 8},
    {"BYTE 3", false, {1, 1, {3}}, 3},
    {"SSHORT 8", false, {8, 1, {8}}, 8},
    {"SLONG 6", true, {9, 1, {6}}, 6},
    {"two SHORTs, the first counts", false, {3, 2, {6, 3}}, 6},
    {"three LONGs stored behind the directory", false, {4, 3, {8, 1, 1}}, 8},
    {"SHORT 9 is garbage", false, {3, 1, {9}}, 1},
    {"SHORT 0 is garbage", false, {3, 1, {0}}, 1},
    {"SLONG -2 is garbage", false, {9, 1, {-2}}, 1},
    {"LONG 0x10006 is garbage, not 6", false, {4, 1, {0x10006}}, 1},
    {"RATIONAL is no integer", false, {5, 1, {6}}, 1},
    {"count 0", false, {3, 0, {}}, 1},
};

TEST(ReadOrientation, ValueOfAnyIntegerTypeIsHonouredGarbageIgnored) {
    for (const Case& c : kCases) {
        const Bytes block = ExifBlock(c.mm, c.o);
        EXPECT_EQ(pixmora::ExifOrientation(block.data(), block.size()), c.want) << c.name;
        // The same without the prefix (WebP's EXIF chunk, a TIFF file).
        EXPECT_EQ(pixmora::ExifOrientation(block.data() + 6, block.size() - 6), c.want) << c.name;
    }
}

TEST(ReadOrientation, DamagedBlocksGiveOne) {
    const Bytes good = ExifBlock(false, {3, 1, {6}});
    ASSERT_EQ(pixmora::ExifOrientation(good.data(), good.size()), 6);
    struct Damage {
        const char* name;
        Bytes bytes;
    };
    std::vector<Damage> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"prefix only", Bytes(good.begin(), good.begin() + 6)});
    cases.push_back({"cut inside the entry", Bytes(good.begin(), good.begin() + 6 + 8 + 2 + 6)});
    Bytes badOrder = good;
    badOrder[6] = 'X';
    cases.push_back({"unknown byte order", badOrder});
    Bytes badMagic = good;
    badMagic[8] = 41;
    cases.push_back({"wrong magic", badMagic});
    Bytes farIfd = good;
    farIfd[10] = 0xf0;
    cases.push_back({"directory beyond the block", farIfd});
    Bytes manyEntries = good;
    manyEntries[6 + 8] = 0xff, manyEntries[6 + 9] = 0xff;
    manyEntries[6 + 10] = 0x00; // the orientation is no longer the first entry
    cases.push_back({"entry count far beyond the block", manyEntries});
    Bytes farValue = ExifBlock(false, {4, 3, {6, 1, 1}});
    farValue[6 + 8 + 2 + 8] = 0xff; // the values' offset
    cases.push_back({"values beyond the block", farValue});
    for (const Damage& d : cases)
        EXPECT_EQ(pixmora::ExifOrientation(d.bytes.data(), d.bytes.size()), 1) << d.name;
    EXPECT_EQ(pixmora::ExifOrientation(nullptr, 0), 1);
}

TEST(ReadOrientation, SameBlockSamePictureInEveryFormat) {
    struct Format {
        const char* pattern;
        Bytes (*make)(const Case&);
    };
    const Format formats[] = {
        {"*.jpg", [](const Case& c) { return Jpeg(ExifBlock(c.mm, c.o)); }},
        {"*.webp", [](const Case& c) { return Webp(ExifBlock(c.mm, c.o)); }},
        {"*.tif", [](const Case& c) { return Tiff(c.mm, c.o); }},
    };
    for (const Format& f : formats) {
        const pixmora::FormatReader* reader = ReaderWithPattern(f.pattern);
        ASSERT_NE(reader, nullptr) << f.pattern;
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(f.pattern) + ", " + c.name);
            const Bytes file = f.make(c);
            dib d{};
            ASSERT_TRUE(reader->read(file.data(), file.size(), d));
            const Shown s = ShownFor(c.want);
            EXPECT_EQ(DIBWidth(d), s.w);
            EXPECT_EQ(DIBHeight(d), s.h);
            if (DIBWidth(d) == s.w && DIBHeight(d) == s.h) {
                // Quadrant centres, away from the edges the JPEG blurs.
                const int qx = s.w / 4, qy = s.h / 4;
                EXPECT_TRUE(Near(getpixel(d, qx, qy), s.tl)) << std::hex << getpixel(d, qx, qy);
                EXPECT_TRUE(Near(getpixel(d, s.w - 1 - qx, qy), s.tr));
                EXPECT_TRUE(Near(getpixel(d, qx, s.h - 1 - qy), s.bl));
                EXPECT_TRUE(Near(getpixel(d, s.w - 1 - qx, s.h - 1 - qy), s.br));
            }
            FreeDIB(d);
        }
    }
}

} // namespace
