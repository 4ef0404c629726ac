// The BMP reader on small files written here: every depth and awkward width, both row orders,
// RLE codes at and past their limits, short files. A refused file must leave no block behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/memory.h"
#include "support/file_pieces.h"
#include "support/readers.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

using filepieces::Put16;
using filepieces::Put32;

// Describes a BMP file field by field, independent of whether the combination is valid, so a test
// can state a contradictory header and have Encode write it unchanged. The defaults give one 8-bit
// uncompressed pixel, but the palette and pixels start empty and the caller must supply them.
struct Bmp {
    std::int32_t width = 1, height = 1; // height < 0: top-down
    int bpp = 8;
    std::uint32_t compression = BI_RGB;
    std::vector<std::uint32_t> palette; // 0x00RRGGBB
    std::vector<std::uint32_t> masks;   // written after a 40-byte header when not empty
    Bytes pixels;                       // exactly as stored in the file
    std::uint16_t planes = 1;
    // The sentinel lets 0 or a false count be written on purpose; Encode replaces only 0xffffffff
    // by the real palette size.
    std::uint32_t clrUsed = 0xffffffff; // default: palette.size()
};

// Builds the file in memory: 14 bytes of file header, a 40-byte info header, masks, palette, then
// pixels. Nothing is checked or padded here, so rows must already have their final stride.
Bytes Encode(const Bmp& s) {
    Bytes b;
    // Counts the entries really written, not clrUsed. With 256 colours and no masks the pixels
    // start at 14 + 40 + 1024 = 1078, even if the header claims 300 colours.
    const std::uint32_t off = 14 + 40 + 4 * std::uint32_t(s.masks.size() + s.palette.size());
    b.push_back('B');
    b.push_back('M');
    Put32(b, off + std::uint32_t(s.pixels.size()));
    Put32(b, 0);
    Put32(b, off);
    Put32(b, 40);
    Put32(b, std::uint32_t(s.width));
    // A negative height goes out as its two's complement bit pattern, which is how the file marks
    // top-down rows.
    Put32(b, std::uint32_t(s.height));
    Put16(b, s.planes);
    Put16(b, std::uint32_t(s.bpp));
    Put32(b, s.compression);
    Put32(b, std::uint32_t(s.pixels.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, s.clrUsed == 0xffffffff ? std::uint32_t(s.palette.size()) : s.clrUsed);
    Put32(b, 0);
    for (std::uint32_t m : s.masks) Put32(b, m);
    for (std::uint32_t c : s.palette) Put32(b, c);
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

// Writes the bytes to a file of its own and opens it; checks that a refusal leaks nothing.
dib OpenBytes(const Bytes& bytes, const std::string& name) {
    const fs::path file = fs::temp_directory_path() / ("tw_bmp_" + name + ".bmp");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Taken right before the call, so the difference afterwards counts only blocks OpenDib left
    // behind.
    const long before = platform::LiveGlobalBlocks();
    dib d{};
    OpenDib(d, file.string().c_str(), 0, nullptr);
    fs::remove(file);
    if (!d.poi) {
        EXPECT_EQ(platform::LiveGlobalBlocks(), before) << name << ": refusal leaked";
    }
    return d;
}

using testreaders::Rgb;

// The three factors are odd, so within 0..255 each index gives a different value in each channel
// and a wrong index always shows as a wrong colour. Index 3 gives 111, 273 & 255 = 17 and 39, that
// is 0x6f1127.
std::uint32_t PaletteColor(int i) {
    return (std::uint32_t(i * 37 & 255) << 16) | (std::uint32_t(i * 91 & 255) << 8) |
           std::uint32_t(i * 13 & 255);
}
// Rounds to nearest by adding half the divisor before dividing: 16 of 31 gives (4080 + 15) / 31 =
// 132, where plain truncation gives 131. It needs v <= max, or the result may not fit the byte.
std::uint8_t Scale(std::uint32_t v, std::uint32_t max) {
    return std::uint8_t((v * 255 + max / 2) / max);
}

// A picture in every depth with a pattern whose expected colours are known per pixel.
struct Pattern {
    Bmp bmp;
    std::vector<std::uint32_t> expected; // rows from the top
};

// Fills the stored pixels and the expected colours in the same loop, from the same formulas. Here
// h is positive and topDown alone sets the sign; bitfields is meant for 16 or 32 bits, the two
// depths that have masks below.
Pattern MakePattern(int w, int h, int bpp, bool topDown, bool bitfields) {
    Pattern p;
    p.bmp.width = w;
    p.bmp.height = topDown ? -h : h;
    p.bmp.bpp = bpp;
    // Rows are rounded up to whole 32-bit units: 7 pixels of 24 bits are 168 bits, so 6 units or
    // 24 bytes, of which 21 are used. The padding stays zero.
    const std::size_t stride = std::size_t((w * bpp + 31) / 32) * 4;
    p.bmp.pixels.assign(stride * std::size_t(h), 0);
    if (bpp <= 8)
        for (int i = 0; i < (1 << bpp); ++i) p.bmp.palette.push_back(PaletteColor(i));
    if (bitfields) {
        p.bmp.compression = BI_BITFIELDS;
        p.bmp.masks = bpp == 16 ? std::vector<std::uint32_t>{0xf800, 0x07e0, 0x001f}
                                : std::vector<std::uint32_t>{0x000003ff, 0x000ffc00, 0x3ff00000};
    }
    p.expected.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        // Only the place in the file depends on the row order; expected always runs from the top.
        // Bottom-up with h = 3 puts picture row 0 into file row 2.
        const int fileRow = topDown ? y : h - 1 - y;
        std::uint8_t* row = p.bmp.pixels.data() + std::size_t(fileRow) * stride;
        for (int x = 0; x < w; ++x) {
            std::uint32_t& e = p.expected[std::size_t(y) * std::size_t(w) + std::size_t(x)];
            const std::uint32_t r = std::uint32_t(x * 9 + y), g = std::uint32_t(y * 17 + 3 * x),
                                b = std::uint32_t((x ^ y) * 5 + 1);
            if (bpp <= 8) {
                const int index = (x * 3 + y * 5 + 1) % (1 << bpp);
                // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 0 gets
                // shift 4 and x = 1 gets shift 0; at 8 bits the shift is always 0.
                const int shift = 8 - bpp - (x * bpp) % 8;
                // OR keeps the neighbours already packed into this byte, and relies on the buffer
                // having been zeroed.
                row[(x * bpp) / 8] |= std::uint8_t(index << shift);
                e = PaletteColor(index);
            } else if (bpp == 16 && !bitfields) { // 5-5-5; the top value must come out as 255
                // Column 0 has blue forced to 31, here and in the expected colour. Otherwise the
                // pictures of width 1 would hold only blue 1, 6 and 11 in their three rows and
                // never reach full scale.
                const std::uint32_t v = ((r & 31) << 10) | ((g & 31) << 5) | (x == 0 ? 31 : b & 31);
                row[2 * x] = std::uint8_t(v), row[2 * x + 1] = std::uint8_t(v >> 8);
                e = (std::uint32_t(Scale(r & 31, 31)) << 16) |
                    (std::uint32_t(Scale(g & 31, 31)) << 8) | Scale(x == 0 ? 31 : b & 31, 31);
            } else if (bpp == 16) { // 5-6-5
                const std::uint32_t v = ((r & 31) << 11) | ((g & 63) << 5) | (b & 31);
                row[2 * x] = std::uint8_t(v), row[2 * x + 1] = std::uint8_t(v >> 8);
                e = (std::uint32_t(Scale(r & 31, 31)) << 16) |
                    (std::uint32_t(Scale(g & 63, 63)) << 8) | Scale(b & 31, 31);
            } else if (bpp == 24) {
                row[3 * x] = std::uint8_t(b), row[3 * x + 1] = std::uint8_t(g);
                row[3 * x + 2] = std::uint8_t(r);
                // The channel formulas can pass 255 (r reaches 290 at x = 32, y = 2), so the
                // expected value is masked just as the byte casts above cut the stored one.
                e = ((r & 255) << 16) | ((g & 255) << 8) | (b & 255);
            } else if (!bitfields) { // 32 bits: B, G, R, unused (set, to show it is ignored)
                row[4 * x] = std::uint8_t(b), row[4 * x + 1] = std::uint8_t(g);
                row[4 * x + 2] = std::uint8_t(r), row[4 * x + 3] = 0xa5;
                e = ((r & 255) << 16) | ((g & 255) << 8) | (b & 255);
            } else { // 32 bits, 10 per channel, red lowest
                const std::uint32_t R = (r * 4) & 1023, G = (g * 4 + 3) & 1023, B = (b * 4) & 1023;
                const std::uint32_t v = R | (G << 10) | (B << 20);
                // Stored low byte first, so the field in the lowest ten bits, red, starts in the
                // first byte of the pixel.
                for (int k = 0; k < 4; ++k) row[4 * x + k] = std::uint8_t(v >> (8 * k));
                e = (std::uint32_t(Scale(R, 1023)) << 16) | (std::uint32_t(Scale(G, 1023)) << 8) |
                    Scale(B, 1023);
            }
        }
    }
    return p;
}

TEST(ReadBmp, EveryDepthWidthAndRowOrder) {
    struct Depth {
        int bpp;
        bool bitfields;
        int resultBpp;
    };
    // The last column is the depth of the opened dib: 2-bit files come out as 4-bit, and 16- and
    // 32-bit files as 24-bit.
    const Depth depths[] = {{1, false, 1},   {2, false, 4},   {4, false, 4},
                            {8, false, 8},   {16, false, 24}, {16, true, 24},
                            {24, false, 24}, {32, false, 24}, {32, true, 24}};
    for (const Depth& dep : depths)
        for (int w : {1, 7, 31, 32, 33})
            for (bool topDown : {false, true}) {
                const std::string name = std::to_string(dep.bpp) + (dep.bitfields ? "bf" : "") +
                                         "_w" + std::to_string(w) + (topDown ? "_td" : "_bu");
                SCOPED_TRACE(name);
                const Pattern p = MakePattern(w, 3, dep.bpp, topDown, dep.bitfields);
                const long before = platform::LiveGlobalBlocks();
                dib d = OpenBytes(Encode(p.bmp), name);
                ASSERT_NE(d.poi, nullptr);
                EXPECT_EQ(DIBWidth(d), w);
                EXPECT_EQ(DIBHeight(d), 3);
                EXPECT_EQ(DIBBitCount(d), dep.resultBpp);
                // Mismatches are counted, so a broken depth gives one failure per picture instead
                // of one per pixel.
                int wrong = 0;
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < w; ++x)
                        wrong += Rgb(d, x, y) != p.expected[std::size_t(y * w + x)];
                EXPECT_EQ(wrong, 0);
                FreeDIB(d); // also when the dib kept the file's block as its pixels
                EXPECT_EQ(platform::LiveGlobalBlocks(), before);
            }
}

// A 4 x 2 picture, 8 or 4 bits, from RLE codes. Expected indices rows from the top, or empty
// when the file must be refused.
struct RleCase {
    const char* name;
    std::uint32_t compression;
    Bytes codes;
    std::vector<int> expected;
};

TEST(ReadBmp, RleCodesAndTheirLimits) {
    // In the delta case, index 4 lands at x = 0 of the bottom row, the delta moves 2 right and 1
    // up, and index 9 lands at x = 3 of the top row. Missing pixels are accepted only when an end
    // code closes the data; data that just stops must have filled the picture.
    const RleCase cases[] = {
        {"runs and absolute run",
         BI_RLE8,
         {0, 3, 5, 5, 7, 0, 1, 8, 0, 0, 4, 1, 0, 1},
         {1, 1, 1, 1, 5, 5, 7, 8}},
        {"complete without end code", BI_RLE8, {4, 2, 0, 0, 4, 3}, {3, 3, 3, 3, 2, 2, 2, 2}},
        {"early end leaves index 0", BI_RLE8, {4, 2, 0, 0, 1, 6, 0, 1}, {6, 0, 0, 0, 2, 2, 2, 2}},
        {"delta skips to index 0",
         BI_RLE8,
         {1, 4, 0, 2, 2, 1, 1, 9, 0, 1},
         {0, 0, 0, 9, 4, 0, 0, 0}},
        {"data ends mid-picture", BI_RLE8, {4, 2, 0, 0, 2, 3}, {}},
        {"data ends inside a code", BI_RLE8, {4, 2, 0}, {}},
        {"run past the row end", BI_RLE8, {5, 2, 0, 1}, {}},
        {"absolute run past the row end", BI_RLE8, {0, 5, 1, 2, 3, 4, 5, 0, 0, 1}, {}},
        {"absolute run cut short", BI_RLE8, {0, 4, 1, 2}, {}},
        {"delta past the bottom", BI_RLE8, {0, 2, 0, 3, 0, 1}, {}},
        {"delta past the row end", BI_RLE8, {0, 2, 5, 0, 0, 1}, {}},
        {"rows past the top", BI_RLE8, {0, 0, 0, 0, 1, 1, 0, 1}, {}},
        {"rle4 odd runs",
         BI_RLE4,
         {3, 0x12, 1, 0x30, 0, 0, 0, 3, 0x45, 0x60, 1, 0x70, 0, 1},
         {4, 5, 6, 7, 1, 2, 1, 3}},
        {"rle4 run past the row end", BI_RLE4, {5, 0x12, 0, 1}, {}},
    };
    for (const RleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bmp s;
        s.width = 4;
        s.height = 2;
        s.bpp = c.compression == BI_RLE4 ? 4 : 8;
        s.compression = c.compression;
        for (int i = 0; i < (1 << s.bpp); ++i) s.palette.push_back(PaletteColor(i));
        s.pixels = c.codes;
        dib d = OpenBytes(Encode(s), "rle");
        if (c.expected.empty()) {
            EXPECT_EQ(d.poi, nullptr) << "must be refused";
            FreeDIB(d);
            continue;
        }
        ASSERT_NE(d.poi, nullptr);
        std::vector<int> got;
        // Compares palette indices rather than colours, so skipped pixels must really hold index
        // 0.
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) got.push_back(int(getpixel(d, x, y)));
        EXPECT_EQ(got, c.expected);
        FreeDIB(d);
    }
}

TEST(ReadBmp, HeadersAndLengthsAreChecked) {
    const Bmp good = MakePattern(33, 4, 8, false, false).bmp; // stride 36, last row 33 used
    const Bytes goodBytes = Encode(good);
    struct Case {
        const char* name;
        Bytes bytes;
        bool opens;
    };
    // Each edit works on a fresh copy of the intact picture, so a case differs from it only in
    // what its lambda sets.
    auto edit = [&](auto f) {
        Bmp s = good;
        f(s);
        return Encode(s);
    };
    // Drops n bytes from the end. The last row has 3 padding bytes, so cutting 3 loses no pixel
    // and cutting 4 loses one.
    auto cut = [&](std::size_t n) { return Bytes(goodBytes.begin(), goodBytes.end() - long(n)); };
    // Some values sit on a limit: 300 claimed colours would end at 54 + 1200 = 1254, beyond the
    // pixel start at 1078; 20000 x 20000 is 400 million pixels against 268 million for 2^28;
    // INT32_MIN has no positive counterpart in 32 bits. The case with a hole in its mask shrinks
    // the width to 8, so 4 rows need only 64 of the 144 pixel bytes and length is not what refuses
    // it.
    const Case cases[] = {
        {"intact", goodBytes, true},
        {"last row without its padding", cut(3), true},
        {"one pixel byte short", cut(4), false},
        {"half the rows", cut(goodBytes.size() / 2), false},
        {"header only", Bytes(goodBytes.begin(), goodBytes.begin() + 54), false},
        {"cut inside the header", Bytes(goodBytes.begin(), goodBytes.begin() + 30), false},
        {"colour count past the pixels", edit([](Bmp& s) { s.clrUsed = 300; }), false},
        {"absurd colour count", edit([](Bmp& s) { s.clrUsed = 0x40000000; }), false},
        {"two planes", edit([](Bmp& s) { s.planes = 2; }), false},
        {"width 0", edit([](Bmp& s) { s.width = 0; }), false},
        {"negative width", edit([](Bmp& s) { s.width = -33; }), false},
        {"width over 65535", edit([](Bmp& s) { s.width = 65536; }), false},
        {"over 2^28 pixels", edit([](Bmp& s) { s.width = 20000, s.height = 20000; }), false},
        {"most negative height", edit([](Bmp& s) { s.height = INT32_MIN; }), false},
        {"bit count 3", edit([](Bmp& s) { s.bpp = 3; }), false},
        {"RLE8 on 4 bits", edit([](Bmp& s) { s.bpp = 4, s.compression = BI_RLE8; }), false},
        {"top-down RLE", edit([](Bmp& s) { s.height = -4, s.compression = BI_RLE8; }), false},
        {"bit fields on 8 bits", edit([](Bmp& s) { s.compression = BI_BITFIELDS; }), false},
        {"mask with a hole", edit([](Bmp& s) {
             s.width = 8, s.bpp = 16, s.compression = BI_BITFIELDS, s.palette.clear();
             s.masks = {0xf00f, 0x0ff0, 0};
         }),
         false},
    };
    for (const Case& c : cases) {
        // Refused cases are also checked for leaked blocks inside OpenBytes.
        dib d = OpenBytes(c.bytes, "header");
        EXPECT_EQ(d.poi != nullptr, c.opens) << c.name;
        FreeDIB(d);
    }
}

} // namespace
