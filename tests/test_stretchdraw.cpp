// StretchDrawDIB and its row routines: clipping arithmetic, the four drawing paths, the
// fallbacks and their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/gdi/gdi.h"
#include "platform/memory.h"
#include "support/grid.h"
#include "support/recording_sink.h"
#include "view/StretchDrawDIB.h"

using namespace gdi;

namespace {

constexpr std::uint32_t kSentinel = 0x00abcdefu;

std::uint32_t Px(HBITMAP b, int x, int y) {
    const std::uint8_t* row = Bits(b) + std::ptrdiff_t(y) * Stride(b);
    switch (BitmapBitsPerPixel(b)) {
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return v & 0x00ffffffu;
    }
    case 24:
        return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
    default:
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    }
}

// Source pixel value of picture pixel (x, y), rows from the top; distinct for every pixel.
std::uint32_t Value(int x, int y) {
    return std::uint32_t(0x100000 + 0x1000 * y + 0x10 * x + 1);
}

struct Picture {
    dib d{};
    Picture(int w, int h, int bpp) {
        newdib(d, w, h, bpp, nullptr, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (bpp == 24)
                    setpixel(d, x, y, Value(x, y));
                else if (bpp == 8)
                    setpixel(d, x, y, std::uint32_t(16 * y + x) & 0xff);
                else if (bpp == 4)
                    setpixel(d, x, y, std::uint32_t(x + 3 * y) & 0xf);
                else
                    setpixel(d, x, y, std::uint32_t((x + y) % 2));
            }
    }
    ~Picture() { deldib(d); }
    int W() const { return DIBWidth(d); }
    int H() const { return DIBHeight(d); }
};

// The colour that picture pixel (x, y) shows, through the colour table where there is one.
std::uint32_t Shown(const Picture& p, int x, int y) {
    const std::uint32_t v = getpixel(p.d, x, y);
    if (DIBBitCount(p.d) > 8) return v;
    const RGBQUAD q = p.d.pmi->bmiColors[v];
    return (std::uint32_t(q.rgbRed) << 16) | (std::uint32_t(q.rgbGreen) << 8) | q.rgbBlue;
}

struct Target {
    TBitmap bmp;
    explicit Target(int w, int h, int bpp = 32, DeviceKind kind = DeviceKind::Display) : bmp(bpp) {
        bmp.SetSize(w, h);
        SetDeviceKind(bmp.Canvas(), kind);
        FillRect(bmp.Canvas(), {0, 0, w, h}, RGB(0xab, 0xcd, 0xef));
    }
    HDC dc() const { return bmp.Canvas(); }
    std::uint32_t at(int x, int y) const { return Px(bmp.Handle(), x, y); }
};

// Expects the destination to show picture pixel map(x, y) inside rect and the sentinel outside.
template <class Map>
void ExpectDrawn(const Target& t, RECT rect, const Picture& p, Map map, const char* name) {
    for (int y = 0; y < t.bmp.Height(); ++y)
        for (int x = 0; x < t.bmp.Width(); ++x) {
            const bool in = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
            std::uint32_t want = kSentinel;
            if (in) {
                int sx, sy;
                map(x, y, &sx, &sy);
                want = Shown(p, sx, sy);
            }
            ASSERT_EQ(t.at(x, y), want) << name << " at " << x << "," << y;
        }
}

} // namespace

// The four clipping steps with destw = srcw and desth = srch (1:1): the destination loses
// exactly the part whose source lies outside the picture.
TEST(StretchDrawDIB, ClipsTheSourceRectangleAgainstThePicture) {
    Picture pic(6, 5, 24);
    struct Case {
        const char* name;
        int srcx, srcy, srcw, srch; // srcy up from the bottom
        RECT drawn;                 // destination (2, 2, srcw, srch) after clipping
    };
    const Case cases[] = {
        {"whole picture", 0, 0, 6, 5, {2, 2, 8, 7}},
        {"right edge beyond by 2", 2, 0, 6, 5, {2, 2, 6, 7}},
        {"left edge at -2", -2, 0, 6, 5, {4, 2, 8, 7}},
        {"upper edge beyond by 2", 0, 1, 6, 6, {2, 4, 8, 8}},
        {"lower edge at -2", 0, -2, 6, 5, {2, 2, 8, 5}},
        {"all four", -1, -1, 8, 7, {3, 3, 9, 8}},
    };
    for (const Case& c : cases) {
        Target t(12, 10);
        StretchDrawDIB(t.dc(), 2, 2, c.srcw, c.srch, pic.d, c.srcx, c.srcy, c.srcw, c.srch, false,
                       SRCCOPY);
        // 1:1: destination pixel (x, y) shows picture column srcx + (x - 2) and picture row
        // (counted from the top) H - srcy - srch + (y - 2).
        ExpectDrawn(
            t, c.drawn, pic,
            [&](int x, int y, int* sx, int* sy) {
                *sx = c.srcx + (x - 2);
                *sy = pic.H() - c.srcy - c.srch + (y - 2);
            },
            c.name);
    }
}

TEST(StretchDrawDIB, MagnifyingTwiceMakesTwoByTwoBlocks) {
    Picture pic(5, 4, 24);
    Target t(12, 10);
    StretchDrawDIB(t.dc(), 1, 1, 10, 8, pic.d, 0, 0, 5, 4, false, SRCCOPY);
    ExpectDrawn(
        t, {1, 1, 11, 9}, pic,
        [](int x, int y, int* sx, int* sy) {
            *sx = (x - 1) / 2;
            *sy = (y - 1) / 2;
        },
        "2x");
}

TEST(StretchDrawDIB, ReducingDropsColumnsByTheIntegerMap) {
    Picture pic(7, 3, 24);
    Target t(4, 3);
    StretchDrawDIB(t.dc(), 0, 0, 3, 3, pic.d, 0, 0, 7, 3, false, SRCCOPY);
    // Column i shows (7 * i) div 3: 0, 2, 4.
    ExpectDrawn(
        t, {0, 0, 3, 3}, pic,
        [](int x, int y, int* sx, int* sy) {
            *sx = (7 * x) / 3;
            *sy = y;
        },
        "reduce");
}

// The paths are told apart by the raster operation: the row routines copy and ignore it,
// StretchDIBits combines with it.
TEST(StretchDrawDIB, ChoosesThePathByDepthDeviceAndScreen) {
    RecordingSink sink;
    Picture pic24(4, 3, 24), pic8(4, 3, 8), pic1(4, 3, 1);
    struct Case {
        const char* name;
        const Picture* pic;
        DeviceKind kind;
        int screenBits;
        bool halftone;
        bool combined; // drawn with the raster operation (StretchDIBits), not copied
    };
    const Case cases[] = {
        {"24 bits on a display: rows", &pic24, DeviceKind::Display, 32, false, false},
        {"24 bits, halftone on a deep screen: rows", &pic24, DeviceKind::Display, 32, true, false},
        {"8 bits on a display: rows", &pic8, DeviceKind::Display, 32, false, false},
        {"24 bits on a printer: StretchDIBits", &pic24, DeviceKind::Printer, 32, false, true},
        {"8 bits on a printer: StretchDIBits", &pic8, DeviceKind::Printer, 32, false, true},
        {"1 bit on a display: StretchDIBits", &pic1, DeviceKind::Display, 32, false, true},
    };
    for (const Case& c : cases) {
        sink.screenBits = c.screenBits;
        Target t(4, 3, 32, c.kind);
        StretchDrawDIB(t.dc(), 0, 0, 4, 3, c.pic->d, 0, 0, 4, 3, c.halftone, SRCINVERT);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                const std::uint32_t s = Shown(*c.pic, x, y);
                ASSERT_EQ(t.at(x, y), c.combined ? (s ^ kSentinel) : s)
                    << c.name << " " << x << "," << y;
            }
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST(StretchDrawDIB, HalftonesTwentyFourBitsOnAnEightBitScreen) {
    RecordingSink sink;
    sink.screenBits = 8;
    Picture pic(8, 6, 24);
    const long blocks = platform::LiveGlobalBlocks();
    for (DeviceKind kind : {DeviceKind::Display, DeviceKind::Printer}) {
        // Not reducing: the halftoned copy at the picture's size, stretched.
        Target t(16, 12, 32, kind);
        StretchDrawDIB(t.dc(), 0, 0, 16, 12, pic.d, 0, 0, 8, 6, true, SRCCOPY);
        dib ht{};
        DIBHalftoneDIB(ht, pic.d);
        ASSERT_TRUE(ht.poi);
        Target want(16, 12, 32);
        StretchDIBits(want.dc(), 0, 0, 16, 12, 0, 0, 8, 6, ht.poi, ht.pmi, DIB_RGB_COLORS, SRCCOPY);
        deldib(ht);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(t.at(x, y), want.at(x, y)) << x << "," << y;

        // Reducing: a copy made at the destination's scale, drawn 1:1.
        Target r(4, 3, 32, kind);
        StretchDrawDIB(r.dc(), 0, 0, 4, 3, pic.d, 0, 0, 8, 6, true, SRCCOPY);
        DIBHalftoneDIBXY(ht, pic.d, 4, 3);
        ASSERT_TRUE(ht.poi);
        Target want2(4, 3, 32);
        StretchDIBits(want2.dc(), 0, 0, 4, 3, 0, 0, 4, 3, ht.poi, ht.pmi, DIB_RGB_COLORS, SRCCOPY);
        deldib(ht);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) ASSERT_EQ(r.at(x, y), want2.at(x, y)) << x << "," << y;
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), blocks) << "the halftoned copies are released";
}

TEST(StretchDrawRows, RowsAndColumnsOutsideThePictureAreZero) {
    Picture pic(4, 3, 24);
    Target t(6, 5);
    // Source columns -1 .. 4 and rows -1 .. 3 (from the top): one outside on every side.
    StretchDrawRows24(t.dc(), 0, 0, 6, 5, pic.d, -1, -1, 6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const int sx = x - 1, sy = y - 1;
            const bool inside = sx >= 0 && sx < 4 && sy >= 0 && sy < 3;
            ASSERT_EQ(t.at(x, y), inside ? Value(sx, sy) : 0u) << x << "," << y;
        }

    Picture pic8(4, 3, 8);
    Target t8(6, 2);
    StretchDrawRows8(t8.dc(), 0, 0, 6, 2, pic8.d, -1, 2, 6, 2);
    // Row 2 of the picture, then a row below the picture: colour-table entry 0 (black).
    for (int x = 0; x < 6; ++x) {
        const int sx = x - 1;
        EXPECT_EQ(t8.at(x, 0), sx >= 0 && sx < 4 ? Shown(pic8, sx, 2) : 0u) << x;
        EXPECT_EQ(t8.at(x, 1), 0u) << x;
    }
}

TEST(StretchDrawRows, EmptyDestinationDrawsNothing) {
    Picture pic(4, 3, 24);
    Target t(4, 3);
    StretchDrawRows24(t.dc(), 0, 0, 0, 3, pic.d, 0, 0, 4, 3);
    StretchDrawRows24(t.dc(), 0, 0, 4, 0, pic.d, 0, 0, 4, 3);
    StretchDrawDIB(t.dc(), 0, 0, 0, 0, pic.d, 0, 0, 4, 3, false, SRCCOPY);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(t.at(x, y), kSentinel);
}

// StretchDIBits failing sends path D to a scaled copy drawn with SetDIBitsToDevice, whose first
// and last destination pixels take the first and last source pixels.
TEST(StretchDrawDIB, FirstFallbackScalesACopy) {
    RecordingSink sink;
    const long blocks = platform::LiveGlobalBlocks();
    for (int bpp : {1, 4, 8, 24}) {
        Picture pic(3, 3, bpp);
        Target t(5, 5, 32, DeviceKind::Printer); // a printer takes path D for every depth
        SetFailStretchDIBits(t.dc(), true);
        StretchDrawDIB(t.dc(), 0, 0, 5, 5, pic.d, 0, 0, 3, 3, false, SRCCOPY);
        // (3 - 1) * i div (5 - 1): 0, 0, 1, 1, 2, columns from the left and rows from the bottom.
        const int cols[5] = {0, 0, 1, 1, 2};
        const int rowsFromTop[5] = {0, 1, 1, 2, 2};
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                ASSERT_EQ(t.at(x, y), Shown(pic, cols[x], rowsFromTop[y]))
                    << bpp << " bits at " << x << "," << y;
    }
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(platform::LiveGlobalBlocks(), blocks) << "the scaled copies are released";
}

// Regression: the first fallback divided by desth - 1 and destw - 1; a one-pixel destination
// now takes the first source row and column.
TEST(StretchDrawDIB, FirstFallbackOnOnePixelDestination) {
    RecordingSink sink;
    Picture pic(4, 3, 24);
    struct Case {
        int w, h;
    };
    for (Case c : {Case{1, 3}, Case{4, 1}, Case{1, 1}}) {
        Target t(4, 3, 32, DeviceKind::Printer);
        SetFailStretchDIBits(t.dc(), true);
        StretchDrawDIB(t.dc(), 0, 0, c.w, c.h, pic.d, 0, 0, 4, 3, false, SRCCOPY);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // First source column; the first source row is the bottom one (stored row 0).
                const int sx = c.w == 1 ? 0 : (3 * x) / (c.w - 1);
                const int sy = c.h == 1 ? 2 : 2 - (2 * (c.h - 1 - y)) / (c.h - 1);
                ASSERT_EQ(t.at(x, y), Shown(pic, sx, sy))
                    << c.w << "x" << c.h << " at " << x << "," << y;
            }
    }
}

TEST(StretchDrawDIB, SecondFallbackAndItsMessages) {
    RecordingSink sink;
    Picture pic(4, 3, 1);
    struct Case {
        const char* name;
        unsigned failures;   // besides StretchDIBits
        const char* message; // nullptr: drawn through the device-dependent bitmap
    };
    const Case cases[] = {
        {"no DIB-to-device: StretchBlt draws", 0, nullptr},
        {"SetDIBitsToDevice fails too", kFailSetDIBitsToDevice, nullptr},
        {"no bitmap", kFailCreateCompatibleBitmap, "Could not create bitmap."},
        {"SetDIBits fails", kFailSetDIBits, "The device does not support the Funtkion setdibits!"},
        {"StretchBlt fails", kFailStretchBlt,
         "The device does not support the function StretchBlt!"},
    };
    for (const Case& c : cases) {
        sink.messages.clear();
        // Without RC_DIBTODEV the first fallback is skipped; with it, it must fail to get here.
        const bool noDibToDev = c.failures != kFailSetDIBitsToDevice;
        Target t(8, 6, 32, noDibToDev ? DeviceKind::DisplayNoDibToDev : DeviceKind::Display);
        SetFailOperations(t.dc(), kFailStretchDIBits | c.failures);
        StretchDrawDIB(t.dc(), 0, 0, 8, 6, pic.d, 0, 0, 4, 3, false, SRCINVERT);
        if (!c.message) {
            EXPECT_TRUE(sink.messages.empty()) << c.name;
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(t.at(x, y), Shown(pic, x / 2, y / 2) ^ kSentinel)
                        << c.name << " " << x << "," << y;
        } else {
            ASSERT_EQ(sink.messages.size(), 1u) << c.name;
            EXPECT_EQ(sink.messages[0].text, c.message);
            EXPECT_EQ(sink.messages[0].caption, "");
            EXPECT_EQ(sink.messages[0].flags, platform::MB_OK);
        }
    }
}

// A 1-bit mask copied 1:1 onto a 1-bit bitmap with a clip region keeps its bits inside the
// region; outside the bitmap stays as it was (all 1).
TEST(StretchDrawDIB, MaskCopiedIntoAClippedMonoBitmap) {
    const testgrid::Grid mask = {"#..#..", ".#..#.", "..##..", "#....#"};
    dib m = testgrid::MaskFromGrid(mask);
    TBitmap b(1);
    ASSERT_TRUE(b.SetSize(6, 4));
    RegionOwner clip(CreateRectRgn(1, 1, 5, 3));
    SelectClipRgn(b.Canvas(), clip.get());
    StretchDrawDIB(b.Canvas(), 0, 0, 6, 4, m, 0, 0, 6, 4, false, SRCCOPY);
    SelectClipRgn(b.Canvas(), nullptr);
    dib back{};
    newdib(back, 6, 4, 1, nullptr, 0);
    ASSERT_EQ(GetDIBits(nullptr, b.Handle(), 0, 4, back.poi, back.pmi, DIB_RGB_COLORS), 4);
    EXPECT_EQ(testgrid::GridFromMask(back),
              (testgrid::Grid{"######", "##..##", "#.##.#", "######"}));
    deldib(back);
    deldib(m);
}

// Regression: the clipping products were formed in 32 bits; 60000 x 50000 overflowed and the
// destination width came out negative, so nothing was drawn.
TEST(StretchDrawDIB, ClippingProductsDoNotOverflow) {
    Picture pic(50000, 1, 24);
    Target t(8, 1);
    StretchDrawDIB(t.dc(), 0, 0, 60000, 1, pic.d, 0, 0, 60000, 1, false, SRCCOPY);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(t.at(x, 0), Value(x, 0)) << x;
}
