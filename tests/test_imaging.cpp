// The imaging library's dib calls: pixel addressing at every depth, halftoned copies, the
// open-dialog filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "platform/memory.h"

namespace {

// Calls FreeDIB when the scope ends, also when a failed ASSERT leaves the test early. Guards whose
// dib never got pixels are released the same way, so FreeDIB has to accept a zeroed dib.
struct DibGuard {
    dib d{};
    ~DibGuard() { FreeDIB(d); }
};

// The stored bits of pixel (x, y) read straight from the block, rows bottom-up: an independent
// reading of the layout that getpixel must agree with.
std::uint32_t RawPixel(const dib& d, int x, int y) {
    const int bpp = DIBBitCount(d);
    // Picture row 0 is the last stored row: with height 3, y = 0 reads stored row 2 and y = 2
    // reads stored row 0.
    const auto* row = static_cast<const std::uint8_t*>(d.poi) +
                      std::size_t(DIBHeight(d) - 1 - y) * std::size_t(d.bytew);
    const std::size_t bit = std::size_t(x) * std::size_t(bpp);
    std::uint32_t v = 0;
    if (bpp < 8) {
        // At 4 bits, x = 3 starts at bit 12, which is byte 1 with shift 8 - 4 - 4 = 0, the low
        // half. At 1 bit, x = 0 needs shift 7.
        const unsigned shift = 8 - bpp - unsigned(bit % 8); // leftmost pixel in the high bits
        return (row[bit / 8] >> shift) & ((1u << bpp) - 1);
    }
    // Whole-byte depths are stored lowest byte first, so byte i supplies bits 8i to 8i + 7 of the
    // value.
    for (int i = 0; i < bpp / 8; ++i) v |= std::uint32_t(row[bit / 8 + i]) << (8 * i);
    return v;
}

TEST(Pixels, SetAndGetEveryDepthAndAwkwardWidth) {
    // Widths 31, 32 and 33 lie around a 32-bit boundary at 1 bit per pixel, and the odd widths
    // leave a half-used byte at 4 bits.
    for (int bpp : {1, 4, 8, 16, 24, 32}) {
        for (int w : {1, 7, 31, 32, 33}) {
            SCOPED_TRACE("bpp " + std::to_string(bpp) + " width " + std::to_string(w));
            const int h = 3;
            DibGuard g;
            newdib(g.d, w, h, bpp, nullptr, 0);
            ASSERT_NE(g.d.poi, nullptr);
            // Shifting a 32-bit value by 32 is undefined, so the full depth gets its mask written
            // out.
            const std::uint32_t mask = bpp == 32 ? 0xffffffffu : (1u << bpp) - 1;
            auto value = [&](int x, int y) {
                // Unsigned arithmetic wraps, so the pattern is repeatable. Both factors are odd,
                // so at 1 bit the value is (x + y + 1) & 1, a checkerboard in which each pixel
                // differs from its direct neighbours.
                return (std::uint32_t(x) * 2654435761u + std::uint32_t(y) * 40503u + 7u) & mask;
            };
            // The bits above the depth are set on purpose: setpixel must drop them rather than let
            // them run into neighbouring pixels. All pixels are written before the first is read,
            // so a write that damages another pixel shows up below.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) setpixel(g.d, x, y, value(x, y) | ~mask);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    ASSERT_EQ(getpixel(g.d, x, y), value(x, y)) << x << "," << y;
                    ASSERT_EQ(RawPixel(g.d, x, y), value(x, y)) << x << "," << y;
                }
            // Padding at the end of each stored row stays untouched.
            const std::size_t used = (std::size_t(w) * bpp + 7) / 8;
            const auto* p = static_cast<const std::uint8_t*>(g.d.poi);
            // At width 33 and 1 bit, 5 bytes of a row hold pixels and the check starts at byte 5.
            // Expecting 0 relies on newdib handing out a zeroed block.
            for (int r = 0; r < h; ++r)
                for (std::size_t b = used; b < std::size_t(g.d.bytew); ++b)
                    ASSERT_EQ(p[std::size_t(r) * g.d.bytew + b], 0) << "row " << r;
        }
    }
}

TEST(Pixels, TwentyFourBitsAreBlueGreenRedAndTopRowIsStoredLast) {
    DibGuard g;
    newdib(g.d, 2, 2, 24, nullptr, 0);
    ASSERT_NE(g.d.poi, nullptr);
    setpixel(g.d, 1, 0, 0x00112233); // red 0x11, green 0x22, blue 0x33
    // Pixel x = 1 begins at byte 3 of its row, hence the offsets 3 to 5 below.
    const auto* top = static_cast<const std::uint8_t*>(g.d.poi) + g.d.bytew; // stored row 1
    EXPECT_EQ(top[3], 0x33);
    EXPECT_EQ(top[4], 0x22);
    EXPECT_EQ(top[5], 0x11);
    EXPECT_EQ(getpixel(g.d, 1, 0), 0x00112233u);
}

// ---- Halftoning ----

struct Rgb {
    int r, g, b;
};

// The index is not checked against the table's length, so d must have a colour table that covers
// it. The callers pass pixels of an 8-bit halftone result, at most 255.
Rgb PaletteColour(const dib& d, std::uint32_t index) {
    const RGBQUAD* t = pixmora::ColorTable(d);
    return {t[index].rgbRed, t[index].rgbGreen, t[index].rgbBlue};
}

// The caller owns the result and must release it. Channels have to lie in 0 to 255, since a larger
// value would spill into the next channel when packed.
dib Solid24(int w, int h, Rgb c) {
    dib d{};
    newdib(d, w, h, 24, nullptr, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setpixel(d, x, y, std::uint32_t(c.r << 16 | c.g << 8 | c.b));
    return d;
}

TEST(Halftone, PaletteIsColourCubePlusGreys) {
    const RGBQUAD* p = pixmora::HalftonePalette();
    std::set<std::uint32_t> distinct;
    int greys = 0;
    for (int i = 0; i < 256; ++i) {
        distinct.insert(std::uint32_t(p[i].rgbRed) << 16 | p[i].rgbGreen << 8 | p[i].rgbBlue);
        if (p[i].rgbRed == p[i].rgbGreen && p[i].rgbGreen == p[i].rgbBlue) ++greys;
    }
    // The cube gives 6 * 6 * 6 = 216 colours and the further greys 40, together 256. No entry may
    // repeat, so none of the 40 greys can equal one on the cube's diagonal.
    EXPECT_EQ(distinct.size(), 256u);
    EXPECT_EQ(greys, 46); // 6 on the cube's diagonal, 40 more
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                EXPECT_EQ(distinct.count(std::uint32_t(r * 51) << 16 | (g * 51) << 8 | (b * 51)),
                          1u);
}

// A flat area dithers to palette colours whose average over the 8x8 cell is the source colour
// (within rounding), and a colour that is in the palette comes out as that entry alone.
TEST(Halftone, FlatColoursAverageToTheSource) {
    // The list mixes cube colours such as 51, 102, 153 with greys off the cube (17 and 128) and
    // with 90, 91, 92, which is nearly grey but not held to the grey rule below.
    const Rgb colours[] = {{0, 0, 0},     {255, 255, 255}, {51, 102, 153},
                           {200, 30, 90}, {128, 128, 128}, {17, 17, 17},
                           {250, 5, 128}, {90, 91, 92},    {1, 254, 100}};
    for (const Rgb& c : colours) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        DibGuard src, out;
        src.d = Solid24(16, 16, c);
        DIBHalftoneDIB(out.d, src.d);
        ASSERT_NE(out.d.poi, nullptr);
        ASSERT_EQ(DIBBitCount(out.d), 8);
        ASSERT_EQ(DIBWidth(out.d), 16);
        ASSERT_EQ(DIBHeight(out.d), 16);
        double sr = 0, sg = 0, sb = 0;
        // One 8x8 cell is enough for the average, hence the division by 64. A tolerance of 2.5
        // lets a channel's sum be off by 160.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const Rgb p = PaletteColour(out.d, getpixel(out.d, x, y));
                sr += p.r, sg += p.g, sb += p.b;
                if (c.r == c.g && c.g == c.b) {
                    EXPECT_TRUE(p.r == p.g && p.g == p.b) << "grey stays grey";
                }
            }
        EXPECT_NEAR(sr / 64, c.r, 2.5);
        EXPECT_NEAR(sg / 64, c.g, 2.5);
        EXPECT_NEAR(sb / 64, c.b, 2.5);
        // 51, 102, 153 is 1, 2 and 3 times 51 and so a cube colour, while 200, 30, 90 is not. For
        // cube colours the whole 16x16 picture must hold a single index, not just the first cell.
        const bool onCube = c.r % 51 == 0 && c.g % 51 == 0 && c.b % 51 == 0;
        if (onCube) {
            const std::uint32_t first = getpixel(out.d, 0, 0);
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) ASSERT_EQ(getpixel(out.d, x, y), first);
        }
    }
}

TEST(Halftone, PaletteSourcesUseTheirColourTable) {
    for (int bpp : {1, 4, 8}) {
        SCOPED_TRACE(bpp);
        // BITMAPINFO declares room for one colour only, so this struct puts a full table directly
        // behind the header and is cast to it below.
        struct {
            BITMAPINFOHEADER h;
            RGBQUAD c[256];
        } info{};
        info.c[0] = {0, 0, 255, 0};   // red (blue, green, red order)
        info.c[1] = {255, 255, 0, 0}; // cyan
        DibGuard src, out;
        newdib(src.d, 4, 2, bpp, reinterpret_cast<const BITMAPINFO*>(&info), 2);
        ASSERT_NE(src.d.poi, nullptr);
        // Only two pixels are set; the others stay at index 0, red, because the block starts
        // zeroed. The positions (1, 0) and (3, 1) are not symmetric, so a mirrored or upside-down
        // copy fails.
        setpixel(src.d, 1, 0, 1);
        setpixel(src.d, 3, 1, 1);
        DIBHalftoneDIB(out.d, src.d);
        ASSERT_NE(out.d.poi, nullptr);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                // Red and cyan are both corners of the colour cube, so dithering leaves them
                // unchanged and the channels can be compared exactly.
                const Rgb p = PaletteColour(out.d, getpixel(out.d, x, y));
                const bool cyan = (x == 1 && y == 0) || (x == 3 && y == 1);
                EXPECT_EQ(p.r, cyan ? 0 : 255) << x << "," << y;
                EXPECT_EQ(p.g, cyan ? 255 : 0) << x << "," << y;
                EXPECT_EQ(p.b, cyan ? 255 : 0) << x << "," << y;
            }
    }
}

// Four exact palette colours in a 2x2 source, scaled to odd sizes: destination pixel (i, j)
// takes source pixel (sw * i / dw, sh * j / dh).
TEST(Halftone, XYScalesNearestNeighbour) {
    // Indexed as quad[y][x], top row first.
    const Rgb quad[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 0}}};
    DibGuard src;
    newdib(src.d, 2, 2, 32, nullptr, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            setpixel(src.d, x, y,
                     std::uint32_t(quad[y][x].r << 16 | quad[y][x].g << 8 | quad[y][x].b));
    const int sizes[][2] = {{5, 3}, {1, 1}, {7, 9}, {2, 2}, {33, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        DibGuard out;
        DIBHalftoneDIBXY(out.d, src.d, s[0], s[1]);
        ASSERT_NE(out.d.poi, nullptr);
        ASSERT_EQ(DIBWidth(out.d), s[0]);
        ASSERT_EQ(DIBHeight(out.d), s[1]);
        for (int j = 0; j < s[1]; ++j)
            for (int i = 0; i < s[0]; ++i) {
                // Integer division rounds down: for width 5, the columns 0 to 4 take source
                // columns 0, 0, 0, 1, 1, and for height 3 the rows take 0, 0, 1. A 1x1 copy takes
                // the top left pixel.
                const Rgb want = quad[2 * j / s[1]][2 * i / s[0]];
                const Rgb got = PaletteColour(out.d, getpixel(out.d, i, j));
                ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << i << "," << j;
            }
    }
}

TEST(Halftone, EmptySourceBadSizeOrNoMemoryGiveNoPixels) {
    // Taken before the source is made, so the comparison at the end also covers the source's own
    // block.
    const long live = platform::LiveGlobalBlocks();
    DibGuard src;
    src.d = Solid24(4, 4, {10, 20, 30});
    {
        DibGuard out;
        DIBHalftoneDIB(out.d, dib{});
        EXPECT_EQ(out.d.poi, nullptr);
        DIBHalftoneDIBXY(out.d, src.d, 0, 5);
        EXPECT_EQ(out.d.poi, nullptr);
        DIBHalftoneDIBXY(out.d, src.d, -3, 5);
        EXPECT_EQ(out.d.poi, nullptr);
    }
    // The two values move the failure to different allocations; whichever one fails, out must end
    // without pixels and nothing may stay allocated.
    for (int n : {1, 2}) {
        platform::ScopedAllocationFailure restore;
        platform::FailAllocationAfter(n);
        DibGuard out;
        DIBHalftoneDIB(out.d, src.d);
        EXPECT_EQ(out.d.poi, nullptr);
    }
    // Released by hand because the count is compared before the guard's destructor runs. The
    // destructor then calls FreeDIB again, so FreeDIB must leave the dib in a state that can be
    // freed once more.
    FreeDIB(src.d);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

// ---- The open-dialog filter ----

std::vector<std::string> Split(const std::string& s, char sep) {
    // getline yields no part for an empty string and no empty part after a trailing separator, but
    // keeps empty parts in the middle: "a||b" gives three.
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

TEST(OpenFilter, AllPicturesFirstThenOneEntryPerFormat) {
    const std::string filter = GetDIBOpenFilter();
    const auto parts = Split(filter, '|');
    ASSERT_GE(parts.size(), 4u);
    // The filter is a list of pairs, a label followed by its patterns, so an odd count means that
    // one half is missing.
    ASSERT_EQ(parts.size() % 2, 0u) << filter;
    EXPECT_EQ(parts[0].rfind("Alle Bilddateien (", 0), 0u) << parts[0];
    EXPECT_EQ(parts[0], "Alle Bilddateien (" + parts[1] + ")");

    std::size_t n = 0;
    const pixmora::FormatReader* const* readers = pixmora::Readers(&n);
    // This has to be an ASSERT, since the loop indexes up to parts[2n + 1]: with 2 readers there
    // are 6 parts and the last index is 5.
    ASSERT_EQ(parts.size(), 2 + 2 * n);
    std::vector<std::string> each;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(parts[2 + 2 * i],
                  std::string(readers[i]->description) + " (" + readers[i]->patterns + ")");
        EXPECT_EQ(parts[3 + 2 * i], readers[i]->patterns);
        for (const auto& p : Split(readers[i]->patterns, ';')) each.push_back(p);
    }
    // The first entry must hold the patterns of all readers in the readers' order, not merely the
    // same set.
    EXPECT_EQ(Split(parts[1], ';'), each);
    for (const char* must : {"*.jpg", "*.jpeg", "*.png"})
        EXPECT_NE(std::find(each.begin(), each.end(), must), each.end()) << must;
    // A set drops duplicates, so the sizes agree only if every pattern is unique. The comparison
    // is case-sensitive.
    EXPECT_EQ(std::set<std::string>(each.begin(), each.end()).size(), each.size())
        << "a pattern listed twice";
}

} // namespace
