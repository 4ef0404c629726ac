// The drawing layer: bitmaps, drawing calls, clipping, raster operations, sampling, DIB rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/gdi/gdi.h"
#include "support/grid.h"
#include "support/recording_sink.h"

using namespace gdi;
using testgrid::Grid;

namespace {

// 0x00RRGGBB of a pixel of any bitmap (1-bit: through its colour table).
std::uint32_t Px(HBITMAP b, int x, int y) {
    // Bits points at the top row and the rows follow downwards, Stride bytes apart. The offset is
    // computed as ptrdiff_t so that it can't overflow an int.
    const std::uint8_t* row = Bits(b) + std::ptrdiff_t(y) * Stride(b);
    switch (BitmapBitsPerPixel(b)) {
    case 32: {
        std::uint32_t v;
        // Copying avoids an unaligned or aliased read. The fourth byte lands on top, so drawn
        // pixels read as 0xffRRGGBB; callers either expect that byte or mask it off.
        std::memcpy(&v, row + 4 * x, 4);
        return v;
    }
    case 24:
        // The bytes lie in the order blue, green, red, which gives 0x00RRGGBB once shifted
        // together.
        return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
    default:
        // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
        // The result is the bit itself, 0 or 1, which is why the 1-bit tests compare with 0 and 1
        // and not with colours.
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    }
}

// A 1-bit or colour bitmap as a grid: '#' where the pixel equals `on` (for 1-bit: bit 1).
Grid GridOf(HBITMAP b, std::uint32_t on = 1) {
    Grid g;
    for (int y = 0; y < BitmapHeight(b); ++y) {
        std::string r;
        // Compares the whole value from Px, so for a 32-bit bitmap `on` has to include the top
        // byte, as in 0xff000000 for drawn black.
        for (int x = 0; x < BitmapWidth(b); ++x) r += Px(b, x, y) == on ? '#' : '.';
        g.push_back(r);
    }
    return g;
}

// Pixels of a region inside [0, w) x [0, h) as a grid.
Grid GridOf(HRGN r, int w, int h) {
    Grid g;
    for (int y = 0; y < h; ++y) {
        std::string row;
        for (int x = 0; x < w; ++x) row += PtInRegion(r, x, y) ? '#' : '.';
        g.push_back(row);
    }
    return g;
}

// A bitmap of its own, selected into a memory context of its own, ready to draw on. Both are freed
// with the canvas, so handles taken from it must not outlive it.
struct Canvas {
    BitmapOwner bmp;
    DCOwner dc;
    Canvas(int w, int h, int bpp) : bmp(CreateBitmap(w, h, bpp)), dc(CreateCompatibleDC(nullptr)) {
        SelectObject(dc.get(), bmp.get());
    }
    // Deselects while both objects still exist; the members then go in reverse order, the context
    // before the bitmap.
    ~Canvas() { SelectObject(dc.get(), nullptr); }
};

// A 24-bit dib whose pixel (x, y) is f(x, y) (0x00RRGGBB).
template <class F> dib MakeDib24(int w, int h, F f) {
    // The caller owns the returned dib and has to release it with deldib. Here y counts from the
    // top of the picture, although the rows are stored from the bottom up.
    dib d{};
    newdib(d, w, h, 24, nullptr, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setpixel(d, x, y, f(x, y));
    return d;
}

} // namespace

TEST(GdiBitmap, NewBitmapsAndSizes) {
    BitmapOwner mono(CreateBitmap(33, 2, 1));
    ASSERT_TRUE(mono);
    // 33 bits need 5 bytes, and rows are padded to a multiple of 4, hence 8. The 24-bit bitmap
    // below needs 7 * 3 = 21 bytes and gets 24.
    EXPECT_EQ(Stride(mono.get()), 8);
    EXPECT_EQ(GridOf(mono.get()), testgrid::Filled(33, 2, '#')) << "a new 1-bit bitmap is all 1";
    EXPECT_EQ(ColorTable(mono.get())[0].rgbRed, 0);
    EXPECT_EQ(ColorTable(mono.get())[1].rgbRed, 255);
    BitmapOwner rgb(CreateBitmap(7, 3, 24));
    EXPECT_EQ(Stride(rgb.get()), 24);
    // A negative side, a side of 70000 and a depth of 8 are refused with null, whereas 0 x 0 is a
    // valid, empty bitmap.
    EXPECT_EQ(CreateBitmap(-1, 3, 24), nullptr);
    EXPECT_EQ(CreateBitmap(70000, 1, 32), nullptr);
    EXPECT_EQ(CreateBitmap(4, 4, 8), nullptr);
    BitmapOwner empty(CreateBitmap(0, 0, 32));
    EXPECT_TRUE(empty);

    TBitmap t(1);
    ASSERT_TRUE(t.SetSize(10, 3));
    EXPECT_EQ(GridOf(t.Handle()), testgrid::Filled(10, 3, '#'));
    // Blackens the bitmap first: a new one is all 1, so any old content carried over by the resize
    // would show as zeros.
    FillRect(t.Canvas(), {0, 0, 10, 3}, RGB(0, 0, 0));
    ASSERT_TRUE(t.SetSize(4, 2));
    EXPECT_EQ(GridOf(t.Handle()), testgrid::Filled(4, 2, '#')) << "a resize keeps nothing";
    // A refused size doesn't keep the earlier 4 x 2 bitmap; the width falls to 0.
    EXPECT_FALSE(t.SetSize(-5, 2));
    EXPECT_EQ(t.Width(), 0);
}

TEST(GdiBitmap, ScreenDepthAndCompatibleObjects) {
    RecordingSink sink;
    // No call is handed the sink; having constructed it is enough for its depth to be used. The
    // depth has to be set before a TBitmap without an explicit depth is made.
    sink.screenBits = 24;
    TBitmap screen;
    EXPECT_EQ(screen.BitsPerPixel(), 24);
    sink.screenBits = 32;
    TBitmap mono(1);
    // The 1-bit bitmap in the context decides, not the screen, which stands at 32 by now. With a
    // null context the screen's depth is taken.
    BitmapOwner c(CreateCompatibleBitmap(mono.Canvas(), 5, 5));
    EXPECT_EQ(BitmapBitsPerPixel(c.get()), 1) << "compatible with the bitmap selected";
    BitmapOwner s(CreateCompatibleBitmap(nullptr, 5, 5));
    EXPECT_EQ(BitmapBitsPerPixel(s.get()), 32);
}

TEST(GdiDraw, LineExcludesItsEndPoint) {
    Canvas c(8, 4, 1);
    FillRect(c.dc.get(), {0, 0, 8, 4}, RGB(255, 255, 255));
    SetPen(c.dc.get(), RGB(0, 0, 0));
    MoveTo(c.dc.get(), 0, 0);
    // Six steps along x of half a row each, with halves going down: x = 1 falls in row 1, x = 3 in
    // row 2 and x = 5 in row 3.
    LineTo(c.dc.get(), 6, 3);
    LineTo(c.dc.get(), 6, 0);
    // (6, 3) ends the first line and starts the second; (6, 0) ends the second and stays white.
    EXPECT_EQ(GridOf(c.bmp.get(), 0), (Grid{"#.......", ".##...#.", "...##.#.", ".....##."}));
}

TEST(GdiDraw, NotPenInvertsOncePerPixel) {
    Canvas c(6, 5, 32);
    FillRect(c.dc.get(), {0, 0, 6, 5}, RGB(255, 255, 255));
    // In this mode the pen's colour has no effect: white turns black although the pen is red. A
    // pixel visited twice would turn white again, so corners drawn by two sides would show as
    // gaps.
    SetPen(c.dc.get(), RGB(255, 0, 0), PenMode::Not);
    // Without an inside to paint, only the outline changes pixels.
    SetBrushStyle(c.dc.get(), BrushStyle::Clear);
    Rectangle(c.dc.get(), 1, 1, 5, 4);
    Rectangle(c.dc.get(), 0, 0, 1, 1); // a one-pixel box inverts its pixel once
    // The box (1, 1, 5, 4) covers columns 1 to 4 and rows 1 to 3. The top byte stays 0xff, so the
    // inversion touches the colours only.
    EXPECT_EQ(GridOf(c.bmp.get(), 0xff000000u),
              (Grid{"#.....", ".####.", ".#..#.", ".####.", "......"}));
}

TEST(GdiRegion, SquareLoopTakesPixelsWhoseCentresAreInside) {
    Canvas c(12, 12, 1);
    BeginPath(c.dc.get());
    MoveTo(c.dc.get(), 0, 0);
    LineTo(c.dc.get(), 10, 0);
    LineTo(c.dc.get(), 10, 10);
    LineTo(c.dc.get(), 0, 10);
    CloseFigure(c.dc.get());
    EndPath(c.dc.get());
    // Pixel 9 has its centre at 9.5, inside the edge at 10; pixel 10 has it at 10.5, outside. The
    // region is therefore ten pixels wide and its box ends at 10, exclusive.
    RegionOwner r(PathToRegion(c.dc.get()));
    ASSERT_TRUE(r);
    RECT box;
    EXPECT_EQ(GetRgnBox(r.get(), &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 10);
    EXPECT_EQ(box.bottom, 10);
    EXPECT_EQ(GridOf(r.get(), 12, 12)[9], "##########..");
    EXPECT_EQ(GridOf(r.get(), 12, 12)[10], "............");
    EXPECT_EQ(PathToRegion(c.dc.get()), nullptr) << "the path is used up";
}

TEST(GdiRaster, MagnifyTwiceMakesBlocks) {
    // Each source pixel gets a value of its own, none of them 0, so a wrong or missing pixel can't
    // pass for the right one.
    dib d = MakeDib24(3, 2, [](int x, int y) { return std::uint32_t(x + 10 * y + 1); });
    Canvas c(6, 4, 32);
    StretchDIBits(c.dc.get(), 0, 0, 6, 4, 0, 0, 3, 2, d.poi, d.pmi, DIB_RGB_COLORS, SRCCOPY);
    // Each source pixel fills a 2 x 2 block: (5, 3) shows source (2, 1), value 2 + 10 + 1 = 13.
    // The top byte comes out as 0xff although the 24-bit source has none.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(Px(c.bmp.get(), x, y), 0xff000000u | std::uint32_t(x / 2 + 10 * (y / 2) + 1))
                << x << "," << y;
    deldib(d);
}

// ---- raster operations ----

namespace {
// A one-row DIB of the given depth from values (bits for 1-bit, 0x00RRGGBB for 24-bit).
dib RowDib(int bpp, const std::vector<std::uint32_t>& v) {
    dib d{};
    newdib(d, int(v.size()), 1, bpp, nullptr, 0);
    for (std::size_t x = 0; x < v.size(); ++x) setpixel(d, int(x), 0, v[x]);
    return d;
}
// Drops the top byte so that 24-bit and 32-bit rows compare with the same 0x00RRGGBB values; 1-bit
// rows give 0 and 1.
std::vector<std::uint32_t> RowOf(HBITMAP b, int y = 0) {
    std::vector<std::uint32_t> r;
    for (int x = 0; x < BitmapWidth(b); ++x) r.push_back(Px(b, x, y) & 0x00ffffffu);
    return r;
}
void SetRow(HDC dc, const std::vector<std::uint32_t>& v, int bpp) {
    for (std::size_t x = 0; x < v.size(); ++x) {
        // On one bit a value other than 0 is drawn as white and so stores bit 1; 0 is drawn as
        // black and stores bit 0. The colour then reaches RGB in shifted form, which relies on RGB
        // keeping the low eight bits of each part.
        const std::uint32_t c = bpp == 1 ? (v[x] ? 0xffffffu : 0u) : v[x];
        SetPixel(dc, int(x), 0, RGB(c >> 16, c >> 8, c));
    }
}
} // namespace

TEST(GdiRaster, TruthTablesOfTheThreeOperations) {
    // Destination and source values per column; the same truth table on every depth.
    struct Depth {
        int bpp;
        std::vector<std::uint32_t> dst, src;
    };
    // The four 1-bit columns run through the pairs (0,0), (0,1), (1,0) and (1,1). The colour
    // columns mix black, white and uneven bit patterns, so that a swapped byte shows up.
    const Depth depths[] = {
        {1, {0, 0, 1, 1}, {0, 1, 0, 1}},
        {24,
         {0x000000, 0xffffff, 0x0f0f0f, 0x123456, 0xffffff},
         {0xffffff, 0x000000, 0x00ff33, 0xfedcba, 0x808080}},
        {32,
         {0x000000, 0xffffff, 0x0f0f0f, 0x123456, 0xffffff},
         {0xffffff, 0x000000, 0x00ff33, 0xfedcba, 0x808080}},
    };
    struct Op {
        std::uint32_t rop;
        std::uint32_t (*f)(std::uint32_t d, std::uint32_t s);
    };
    // The functions work on the bits of the whole colour: for d = 0x0f0f0f and s = 0x00ff33,
    // SRCINVERT gives 0x0ff03c and SRCAND gives 0x000f03.
    const Op ops[] = {{SRCCOPY, [](std::uint32_t, std::uint32_t s) { return s; }},
                      {SRCINVERT, [](std::uint32_t d, std::uint32_t s) { return d ^ s; }},
                      {SRCAND, [](std::uint32_t d, std::uint32_t s) { return d & s; }}};
    for (const Depth& dp : depths)
        for (const Op& op : ops) {
            std::vector<std::uint32_t> want;
            for (std::size_t i = 0; i < dp.dst.size(); ++i)
                want.push_back(op.f(dp.dst[i], dp.src[i]));
            const int n = int(dp.dst.size());
            // From a DIB of the destination's kind (1-bit onto 1-bit copies bits) ...
            Canvas c(n, 1, dp.bpp);
            SetRow(c.dc.get(), dp.dst, dp.bpp);
            // The 32-bit canvas gets a 24-bit source, so its case covers the change of depth as
            // well.
            dib s = RowDib(dp.bpp == 1 ? 1 : 24, dp.src);
            // The return value is the number of scans copied, here the single row.
            EXPECT_EQ(StretchDIBits(c.dc.get(), 0, 0, n, 1, 0, 0, n, 1, s.poi, s.pmi,
                                    DIB_RGB_COLORS, op.rop),
                      1);
            EXPECT_EQ(RowOf(c.bmp.get()), want) << dp.bpp << " bits, rop " << std::hex << op.rop;
            // ... and from a bitmap through BitBlt.
            Canvas from(n, 1, dp.bpp);
            SetRow(from.dc.get(), dp.src, dp.bpp);
            // Needs a fresh destination, since the first one already holds the result of the DIB
            // copy.
            Canvas c2(n, 1, dp.bpp);
            SetRow(c2.dc.get(), dp.dst, dp.bpp);
            EXPECT_TRUE(BitBlt(c2.dc.get(), 0, 0, n, 1, from.dc.get(), 0, 0, op.rop));
            EXPECT_EQ(RowOf(c2.bmp.get()), want)
                << dp.bpp << " bits by BitBlt, rop " << std::hex << op.rop;
            deldib(s);
        }
}

TEST(GdiRaster, OneBitThroughItsColourTableAndColourOntoOneBit) {
    // A mask (bit 0 black = opaque, bit 1 white = transparent) ANDed onto colours.
    dib mask = RowDib(1, {0, 1, 0, 1});
    Canvas c(4, 1, 32);
    SetRow(c.dc.get(), {0x123456, 0x123456, 0xffffff, 0xabcdef}, 32);
    StretchDIBits(c.dc.get(), 0, 0, 4, 1, 0, 0, 4, 1, mask.poi, mask.pmi, DIB_RGB_COLORS, SRCAND);
    // Bit 0 goes through the colour table to black and clears the pixel; bit 1 becomes white and
    // keeps it. Columns 1 and 3 therefore keep their colours, and the white pixel in column 2
    // turns black.
    EXPECT_EQ(RowOf(c.bmp.get()), (std::vector<std::uint32_t>{0, 0x123456, 0, 0xabcdef}));
    // Another table is honoured.
    mask.pmi->bmiColors[0] = {0x00, 0x00, 0xff, 0}; // red
    StretchDIBits(c.dc.get(), 0, 0, 4, 1, 0, 0, 4, 1, mask.poi, mask.pmi, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(RowOf(c.bmp.get()),
              (std::vector<std::uint32_t>{0xff0000, 0xffffff, 0xff0000, 0xffffff}));
    deldib(mask);
    // Colours onto 1 bit take the nearer table entry.
    dib colours = RowDib(24, {0x000000, 0xffffff, 0x202020, 0xe0e0e0, 0xff0000});
    Canvas m(5, 1, 1);
    StretchDIBits(m.dc.get(), 0, 0, 5, 1, 0, 0, 5, 1, colours.poi, colours.pmi, DIB_RGB_COLORS,
                  SRCCOPY);
    // 0x202020 is nearer to black and 0xe0e0e0 nearer to white. Pure red differs from black in one
    // channel and from white in two, so it becomes 0.
    EXPECT_EQ(RowOf(m.bmp.get()), (std::vector<std::uint32_t>{0, 1, 0, 1, 0}));
    deldib(colours);
}

TEST(GdiRaster, SamplingTakesTheIntegerMapAndClipsFirst) {
    dib d = MakeDib24(10, 4, [](int x, int y) { return std::uint32_t(x + 16 * y + 1); });
    struct Case {
        const char* name;
        int xd, wd, xs, ws; // one row: destination column x shows xs + (ws * (x - xd)) div wd
    };
    const Case cases[] = {
        {"reduce 10 to 3", 0, 3, 0, 10},
        {"reduce 7 to 4 from 2", 1, 4, 2, 7},
        {"magnify 3 to 8", 0, 8, 5, 3},
        {"magnify at a negative offset", -5, 9, 0, 4},
        {"1:1 past the right edge", 2, 12, 0, 12},
    };
    for (const Case& c : cases) {
        Canvas t(12, 1, 32);
        FillRect(t.dc.get(), {0, 0, 12, 1}, RGB(0, 0, 0));
        // Source rows count from the bottom of the DIB, so source y 3 of 4 rows is the picture's
        // top row, where the values are simply x + 1.
        StretchDIBits(t.dc.get(), c.xd, 0, c.wd, 1, c.xs, 3, c.ws, 1, d.poi, d.pmi, DIB_RGB_COLORS,
                      SRCCOPY);
        for (int x = 0; x < 12; ++x) {
            // Columns outside the destination get -1 and are expected to keep the black fill.
            const bool inside = x >= c.xd && x < c.xd + c.wd;
            // The map counts from the destination's true left edge, even when that is off the
            // canvas. With xd = -5, wd = 9 and ws = 4, column 0 shows source column 4 * 5 / 9 = 2;
            // clipping first and then mapping from 0 would show column 0.
            const int sx = inside ? c.xs + (c.ws * (x - c.xd)) / c.wd : -1;
            // Source columns outside the picture leave the destination alone.
            const std::uint32_t want = sx >= 0 && sx < 10 ? std::uint32_t(sx + 1) : 0u;
            EXPECT_EQ(Px(t.bmp.get(), x, 0) & 0xffffff, want) << c.name << " x=" << x;
        }
    }
    // A destination a million pixels wide at -10000 costs only what shows and maps in 64 bits.
    Canvas big(64, 4, 32);
    StretchDIBits(big.dc.get(), -10000, 0, 1000000, 4, 0, 0, 10, 4, d.poi, d.pmi, DIB_RGB_COLORS,
                  SRCCOPY);
    // At x = 63 the map gives 10 * 10063 / 1000000 = 0, so the whole visible strip shows source
    // column 0, value 1.
    for (int x = 0; x < 64; ++x)
        EXPECT_EQ(Px(big.bmp.get(), x, 0) & 0xffffff,
                  std::uint32_t((10 * std::int64_t(x + 10000)) / 1000000 + 1));
    deldib(d);
}

TEST(GdiRaster, SetDIBitsToDeviceTakesOnlyTheScansItIsGiven) {
    dib d = MakeDib24(3, 4, [](int x, int y) { return std::uint32_t(0x10 * y + x + 1); });
    Canvas t(3, 4, 32);
    FillRect(t.dc.get(), {0, 0, 3, 4}, RGB(0, 0, 0));
    // Scans 1 and 2 (from the bottom) are picture rows 2 and 1; bits point at scan 1.
    const auto* scan1 = static_cast<const std::uint8_t*>(d.poi) + d.bytew;
    // Asks for 4 rows but supplies 2 scans beginning with number 1, and the result counts the
    // scans supplied.
    EXPECT_EQ(SetDIBitsToDevice(t.dc.get(), 0, 0, 3, 4, 0, 0, 1, 2, scan1, d.pmi, DIB_RGB_COLORS),
              2);
    // Rows 0 and 3 have no scan among those given and must stay black.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(Px(t.bmp.get(), x, y) & 0xffffff,
                      (y == 1 || y == 2) ? std::uint32_t(0x10 * y + x + 1) : 0u);
    deldib(d);
}

TEST(GdiRaster, GetDIBitsAndSetDIBitsRoundTrip) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::uint32_t seed = 5;
    for (int bpp : {1, 24, 32})
        for (int w : {1, 7, 31, 32, 33}) {
            const int h = 3;
            dib d{};
            newdib(d, w, h, bpp == 32 ? 32 : bpp, nullptr, 0);
            auto* p = static_cast<std::uint8_t*>(d.poi);
            for (int i = 0; i < d.bytew * h; ++i)
                p[i] = std::uint8_t(seed = seed * 1103515245u + 12345u);
            if (bpp == 32) // no alpha in the DIB's fourth byte
                for (int i = 3; i < d.bytew * h; i += 4) p[i] = 0;
            // Padding bits and bytes are not pixels: clear them so that rows compare equal.
            for (int y = 0; y < h; ++y)
                for (int x = w * bpp; x < d.bytew * 8; ++x)
                    p[y * d.bytew + x / 8] &= std::uint8_t(~(0x80u >> (x % 8)));
            BitmapOwner b(CreateBitmap(w, h, bpp));
            // The bits go into a bitmap and come back into a second DIB, so the comparison covers
            // both directions. Both calls return the number of rows copied, all 3 here.
            ASSERT_EQ(SetDIBits(nullptr, b.get(), 0, h, d.poi, d.pmi, DIB_RGB_COLORS), h);
            dib back{};
            newdib(back, w, h, bpp, nullptr, 0);
            // Puts a wrong colour into the table beforehand; the checks below would otherwise pass
            // on a table that GetDIBits never wrote.
            if (bpp == 1) back.pmi->bmiColors[0] = {1, 2, 3, 0}; // GetDIBits writes the table
            ASSERT_EQ(GetDIBits(nullptr, b.get(), 0, h, back.poi, back.pmi, DIB_RGB_COLORS), h);
            EXPECT_EQ(std::memcmp(back.poi, d.poi, std::size_t(d.bytew) * h), 0)
                << bpp << " bits, width " << w;
            if (bpp == 1) {
                EXPECT_EQ(back.pmi->bmiColors[0].rgbRed + back.pmi->bmiColors[0].rgbBlue, 0);
                EXPECT_EQ(back.pmi->bmiColors[1].rgbGreen, 255);
            }
            // Row order: the bitmap's top row is the DIB's last stored row.
            if (bpp == 24) {
                const std::uint8_t* top = Bits(b.get());
                // Compares the 3 * w pixel bytes only, as the padding isn't part of the picture.
                // This pins down the flipped row order, which a round trip alone can't show
                // because two equal mistakes would cancel out.
                EXPECT_EQ(std::memcmp(top, p + (h - 1) * d.bytew, 3 * std::size_t(w)), 0);
            }
            deldib(back);
            deldib(d);
        }
}

// ---- drawing ----

TEST(GdiDraw, LinesStepByTheMajorAxis) {
    std::uint32_t seed = 9;
    for (int k = 0; k < 200; ++k) {
        // The shift drops the generator's low bits, which repeat after short periods. What is left
        // has 24 bits and so is never negative, which keeps the remainder in 0 to n - 1.
        auto r = [&](int n) { return int((seed = seed * 1103515245u + 12345u) >> 8) % n; };
        const int x0 = r(30), y0 = r(20), x1 = r(30), y1 = r(20);
        Canvas c(30, 20, 1);
        SetPen(c.dc.get(), RGB(0, 0, 0));
        MoveTo(c.dc.get(), x0, y0);
        LineTo(c.dc.get(), x1, y1);
        std::vector<std::pair<int, int>> on;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x)
                if (Px(c.bmp.get(), x, y) == 0) on.emplace_back(x, y);
        // One pixel per step along the longer axis, without the end point: (0, 0) to (6, 3) gives
        // exactly 6. When start and end coincide, nothing is drawn.
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        ASSERT_EQ(int(on.size()), n) << x0 << "," << y0 << " to " << x1 << "," << y1;
        if (n == 0) continue;
        EXPECT_EQ(Px(c.bmp.get(), x0, y0), 0u) << "the start is drawn";
        EXPECT_EQ(Px(c.bmp.get(), x1, y1), 1u) << "the end is not";
    }
    // Coordinates far outside: only the visible steps are visited.
    Canvas c(16, 4, 1);
    SetPen(c.dc.get(), RGB(0, 0, 0));
    // The distance is 4000000000, more than a 32-bit int can hold, so the line's arithmetic has to
    // be wider than its coordinates.
    MoveTo(c.dc.get(), -2000000000, 2);
    LineTo(c.dc.get(), 2000000000, 2);
    EXPECT_EQ(GridOf(c.bmp.get(), 0), (Grid{"................", "................",
                                            "################", "................"}));
}

TEST(GdiDraw, OutlinesAndFills) {
    Canvas c(9, 7, 1);
    SetPen(c.dc.get(), RGB(0, 0, 0));
    SetBrush(c.dc.get(), RGB(0, 0, 0), BrushStyle::Clear);
    // The corners sort to (1, 1) and (7, 5), which leaves columns 1 to 6 and rows 1 to 4.
    Rectangle(c.dc.get(), 7, 5, 1, 1); // corners in either order; right and bottom exclusive
    EXPECT_EQ(GridOf(c.bmp.get(), 0), (Grid{".........", ".######..", ".#....#..", ".#....#..",
                                            ".######..", ".........", "........."}));
    Canvas e(13, 13, 1);
    SetPen(e.dc.get(), RGB(0, 0, 0));
    SetBrushStyle(e.dc.get(), BrushStyle::Clear);
    Ellipse(e.dc.get(), 0, 0, 13, 13);
    const Grid g = GridOf(e.bmp.get(), 0);
    // The middle row shows the two outline pixels and nothing between them, because the brush is
    // clear.
    EXPECT_EQ(g[6], "#...........#") << testgrid::Show(g);
    EXPECT_EQ(g[0], "....#####....") << testgrid::Show(g);
    for (int y = 0; y < 13; ++y) // symmetric both ways
        for (int x = 0; x < 13; ++x) {
            // Across 13 pixels column x mirrors to 12 - x, with column 6 on the axis.
            ASSERT_EQ(g[y][x], g[y][12 - x]);
            ASSERT_EQ(g[y][x], g[12 - y][x]);
        }
    // A solid brush fills the inside; the outline stays the pen's.
    Canvas f(13, 13, 32);
    SetPen(f.dc.get(), RGB(255, 0, 0));
    SetBrush(f.dc.get(), RGB(0, 0, 255));
    Ellipse(f.dc.get(), 0, 0, 13, 13);
    EXPECT_EQ(Px(f.bmp.get(), 6, 6), 0xff0000ffu);
    // The leftmost pixel of the middle row belongs to the outline, so the fill must not paint over
    // the pen's red.
    EXPECT_EQ(Px(f.bmp.get(), 0, 6), 0xffff0000u);
    // The box's corner lies outside the ellipse and has to keep the colour of a new 32-bit bitmap;
    // its top byte is left out of the comparison.
    EXPECT_EQ(Px(f.bmp.get(), 0, 0) & 0xffffff, 0u);
}

TEST(GdiDraw, StrokedClosedPathDrawsEachCornerOnce) {
    Canvas c(12, 12, 32);
    FillRect(c.dc.get(), {0, 0, 12, 12}, RGB(0, 0, 0));
    // Inverting makes double visits visible: a corner drawn by both of its sides would turn back
    // to black.
    SetPen(c.dc.get(), RGB(255, 255, 255), PenMode::Not);
    BeginPath(c.dc.get());
    MoveTo(c.dc.get(), 0, 0);
    LineTo(c.dc.get(), 10, 0);
    LineTo(c.dc.get(), 10, 10);
    LineTo(c.dc.get(), 0, 10);
    // Adds the fourth side, from (0, 10) back to (0, 0); without it the left border would be
    // missing.
    CloseFigure(c.dc.get());
    EndPath(c.dc.get());
    StrokePath(c.dc.get());
    int inverted = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            // The stroked outline includes column 10 and row 10, whereas the region made from the
            // same path ends at 9.
            const bool border = (x == 0 || x == 10 || y == 0 || y == 10) && x <= 10 && y <= 10;
            EXPECT_EQ(Px(c.bmp.get(), x, y), border ? 0xffffffffu : 0xff000000u) << x << "," << y;
            inverted += border;
        }
    // Each of the four sides contributes 10 pixels, its start but not its end, and so each corner
    // counts once.
    EXPECT_EQ(inverted, 40);
}

// Every drawing call draws exactly what it draws unclipped, but only inside the clip region.
TEST(GdiDraw, ClippingHonouredByEveryCall) {
    // The calls below that copy pictures capture pic, mask and src by reference, so these must
    // live until the last call has run; the two dibs are freed only at the end.
    dib pic = MakeDib24(
        5, 4, [](int x, int y) { return std::uint32_t(0x203040 + 0x10 * x + 0x1000 * y); });
    dib mask = RowDib(1, {0, 1, 1, 0, 1});
    TBitmap src(32);
    src.SetSize(6, 6);
    FillRect(src.Canvas(), {0, 0, 6, 6}, RGB(9, 99, 199));
    // One drawing call with its name for failure messages. It gets only the context, so the same
    // call can run once unclipped and once clipped.
    struct Call {
        const char* name;
        std::function<void(HDC)> draw;
    };
    const Call calls[] = {
        {"FillRect",
         [](HDC dc) {
             FillRect(dc, {-3, 2, 40, 15}, RGB(200, 10, 10));
         }},
        {"LineTo",
         [](HDC dc) {
             SetPen(dc, RGB(1, 2, 3));
             MoveTo(dc, -5, -2);
             LineTo(dc, 30, 20);
         }},
        {"Rectangle",
         [](HDC dc) {
             SetPen(dc, RGB(1, 2, 3));
             SetBrush(dc, RGB(5, 6, 7));
             Rectangle(dc, 1, 1, 19, 15);
         }},
        {"Ellipse",
         [](HDC dc) {
             SetPen(dc, RGB(1, 2, 3), PenMode::Not);
             Ellipse(dc, 0, 0, 20, 16);
         }},
        {"SetPixel",
         [](HDC dc) {
             for (int i = 0; i < 20; ++i) SetPixel(dc, i, i * 3 % 16, RGB(0, 250, 0));
         }},
        {"StrokePath",
         [](HDC dc) {
             BeginPath(dc);
             Ellipse(dc, 2, 2, 18, 14);
             EndPath(dc);
             StrokePath(dc);
         }},
        {"StretchDIBits",
         [&](HDC dc) {
             StretchDIBits(dc, -2, 1, 22, 13, 0, 0, 5, 4, pic.poi, pic.pmi, DIB_RGB_COLORS, SRCAND);
         }},
        {"SetDIBitsToDevice",
         [&](HDC dc) {
             SetDIBitsToDevice(dc, 3, 5, 5, 4, 0, 0, 0, 4, pic.poi, pic.pmi, DIB_RGB_COLORS);
         }},
        {"StretchBlt",
         [&](HDC dc) { StretchBlt(dc, 0, 0, 20, 16, src.Canvas(), 1, 1, 4, 4, SRCCOPY); }},
        {"BitBlt", [&](HDC dc) { BitBlt(dc, 6, 6, 6, 6, src.Canvas(), 0, 0, SRCAND); }},
        {"CompositeMaskedDIB",
         [&](HDC dc) {
             CompositeMaskedDIB(dc, 0, 0, 20, 16, pic.poi, pic.pmi, mask.poi, mask.pmi);
         }},
    };
    RegionOwner clip(CreateRectRgn(3, 2, 15, 12));
    RegionOwner hole(CreateRectRgn(6, 5, 9, 8));
    // The region is both operand and result here. It ends up as a 12 x 10 rectangle with a 3 x 3
    // hole, 111 pixels, so clipping has to handle rows made of two separate spans.
    CombineRgn(clip.get(), clip.get(), hole.get(), RGN_DIFF);
    for (int bpp : {1, 24, 32})
        for (const Call& call : calls) {
            // Two equal canvases: the unclipped one supplies the expected pixels, the clipped one
            // is under test.
            Canvas free(20, 16, bpp), clipped(20, 16, bpp);
            for (Canvas* c : {&free, &clipped})
                FillRect(c->dc.get(), {0, 0, 20, 16}, RGB(200, 200, 200));
            // Taken after the fill and before the call, since this is what pixels outside the clip
            // must still show afterwards. It is read back and not assumed, because a 1-bit canvas
            // can't hold the grey.
            std::vector<std::uint32_t> before;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 20; ++x) before.push_back(Px(clipped.bmp.get(), x, y));
            call.draw(free.dc.get());
            // Selected only now, so that the fill above covered the whole canvas.
            SelectClipRgn(clipped.dc.get(), clip.get());
            call.draw(clipped.dc.get());
            int drawnInside = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 20; ++x) {
                    const bool in = PtInRegion(clip.get(), x, y);
                    const std::uint32_t old = before[std::size_t(y * 20 + x)];
                    const std::uint32_t want = in ? Px(free.bmp.get(), x, y) : old;
                    ASSERT_EQ(Px(clipped.bmp.get(), x, y), want)
                        << call.name << ", " << bpp << " bits at " << x << "," << y;
                    // Counts the pixels the call really changed. A call that draws nothing would
                    // match on both canvases and pass unnoticed.
                    drawnInside += in && want != old;
                }
            EXPECT_GT(drawnInside, 0)
                << call.name << ", " << bpp << " bits: the case draws inside the clip";
        }
    deldib(pic);
    deldib(mask);
}

// ---- regions ----

TEST(GdiRegion, RectanglesInEitherCornerOrder) {
    // The same rectangle, x 2 to 7 and y 1 to 4, given by each of its four corners in turn. All
    // have to yield columns 2 to 6 and rows 1 to 3.
    const RECT boxes[] = {{2, 1, 7, 4}, {7, 4, 2, 1}, {7, 1, 2, 4}, {2, 4, 7, 1}};
    for (const RECT& b : boxes) {
        RegionOwner r(CreateRectRgn(b.left, b.top, b.right, b.bottom));
        Canvas c(10, 6, 1);
        BeginPath(c.dc.get());
        Rectangle(c.dc.get(), b.left, b.top, b.right, b.bottom);
        CloseFigure(c.dc.get());
        EndPath(c.dc.get());
        // The rectangle drawn into a path has to give the same pixels as CreateRectRgn, with right
        // and bottom exclusive in both.
        RegionOwner p(PathToRegion(c.dc.get()));
        const Grid want = {"..........", "..#####...", "..#####...",
                           "..#####...", "..........", ".........."};
        EXPECT_EQ(GridOf(r.get(), 10, 6), want);
        EXPECT_EQ(GridOf(p.get(), 10, 6), want);
    }
}

TEST(GdiRegion, EllipseTakesThePixelsWhoseCentresAreInside) {
    // Among the boxes are one of a single pixel, one only one pixel wide, one with its corners
    // reversed and one that starts at negative coordinates.
    const RECT boxes[] = {{0, 0, 13, 13}, {2, 3, 10, 7}, {5, 5, 6, 6},
                          {0, 0, 1, 5},   {9, 8, 1, 0},  {-3, -2, 20, 9}};
    for (const RECT& b : boxes) {
        // One pixel is enough: the path and its region aren't limited to the size of the selected
        // bitmap.
        Canvas c(1, 1, 1);
        BeginPath(c.dc.get());
        Ellipse(c.dc.get(), b.left, b.top, b.right, b.bottom);
        EndPath(c.dc.get());
        RegionOwner r(PathToRegion(c.dc.get()));
        // Sorted because a box may come with its corners reversed; the half axes would otherwise
        // be negative.
        const double l = std::min(b.left, b.right), rr = std::max(b.left, b.right);
        const double t = std::min(b.top, b.bottom), bb = std::max(b.top, b.bottom);
        const double cx = (l + rr) / 2, cy = (t + bb) / 2, ax = (rr - l) / 2, ay = (bb - t) / 2;
        for (int y = -5; y < 25; ++y)
            for (int x = -5; x < 25; ++x) {
                // Scales the pixel's centre so that the ellipse becomes the unit circle. For the
                // box (5, 5, 6, 6) the centre is 5.5 and the half axis 0.5: pixel (5, 5) gives 0
                // and is inside, while its neighbour (4, 5) gives u = -2 and is outside.
                const double u = (x + 0.5 - cx) / ax, v = (y + 0.5 - cy) / ay;
                ASSERT_EQ(PtInRegion(r.get(), x, y), u * u + v * v < 1.0) << x << "," << y;
            }
    }
}

namespace {
// Even-odd by brute force: a pixel is inside when an odd number of edges cross its centre's row
// at or left of its centre (exact integer comparison).
bool InsideEvenOdd(const std::vector<std::pair<int, int>>& poly, int x, int y) {
    bool in = false;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        auto [x0, y0] = poly[i];
        // The remainder joins the last point to the first, so the loop counts as closed without
        // repeating a point.
        auto [x1, y1] = poly[(i + 1) % poly.size()];
        // A horizontal edge lies on a whole y and the centres on halves, so it can't cross a
        // centre's row.
        if (y0 == y1) continue;
        // Puts the upper end first, which makes dy positive; the comparison below is multiplied by
        // dy and would otherwise turn round.
        if (y0 > y1) {
            std::swap(x0, x1);
            std::swap(y0, y1);
        }
        if (!(y0 <= y && y < y1)) continue; // centre y + 1/2 in [y0, y1)
        // Multiplying by 2 * dy removes both the halves and the division. For the edge (0, 0) to
        // (4, 2) and y = 0 the left side is 4 and the right side (2x + 1) * 2: x = 0 gives 2, not
        // counted, and x = 1 gives 6, counted, matching the crossing at 1.0.
        const std::int64_t dy = y1 - y0, dx = x1 - x0;
        // crossing xc = x0 + (y + 1/2 - y0) dx / dy <= x + 1/2
        if (2 * std::int64_t(x0) * dy + (2 * std::int64_t(y - y0) + 1) * dx <=
            (2 * std::int64_t(x) + 1) * dy)
            in = !in;
    }
    return in;
}
} // namespace

TEST(GdiRegion, PathToRegionMatchesEvenOddByBruteForce) {
    std::uint32_t seed = 77;
    // Yields -5 to n - 6, so some corners have negative coordinates.
    auto r = [&](int n) { return int((seed = seed * 1103515245u + 12345u) >> 8) % n - 5; };
    for (int k = 0; k < 60; ++k) {
        std::vector<std::pair<int, int>> poly;
        // Gives 3 to 11 corners, changing with each round.
        const int n = 3 + k % 9; // self-crossing loops included
        for (int i = 0; i < n; ++i) poly.emplace_back(r(40), r(30));
        Canvas c(1, 1, 1);
        BeginPath(c.dc.get());
        MoveTo(c.dc.get(), poly[0].first, poly[0].second);
        for (int i = 1; i < n; ++i) LineTo(c.dc.get(), poly[i].first, poly[i].second);
        CloseFigure(c.dc.get());
        EndPath(c.dc.get());
        RegionOwner rg(PathToRegion(c.dc.get()));
        ASSERT_TRUE(rg);
        // The corners lie within -5 to 34 across and -5 to 24 down, so this range also checks a
        // margin around each polygon.
        for (int y = -8; y < 30; ++y)
            for (int x = -8; x < 40; ++x)
                ASSERT_EQ(PtInRegion(rg.get(), x, y), InsideEvenOdd(poly, x, y))
                    << "polygon " << k << " at " << x << "," << y;
    }
}

TEST(GdiRegion, XorWithThePictureRectanglePartitionsThePicture) {
    Canvas c(30, 20, 1);
    BeginPath(c.dc.get());
    // Some corners lie beyond the 30 x 20 picture on purpose, so that the loop sticks out of the
    // rectangle it is combined with.
    MoveTo(c.dc.get(), -4, 3);
    LineTo(c.dc.get(), 25, -2);
    LineTo(c.dc.get(), 33, 17);
    LineTo(c.dc.get(), 8, 14);
    LineTo(c.dc.get(), 20, 6);
    CloseFigure(c.dc.get());
    EndPath(c.dc.get());
    RegionOwner loop(PathToRegion(c.dc.get()));
    RegionOwner pictureRect(CreateRectRgn(0, 0, 30, 20));
    RegionOwner outside(CreateEmptyRgn());
    // Inside the picture XOR turns the loop into its complement. The parts of the loop that stick
    // out also stay in the result, which is why only the picture's own pixels are checked for the
    // partition.
    EXPECT_EQ(CombineRgn(outside.get(), loop.get(), pictureRect.get(), RGN_XOR), COMPLEXREGION);
    int inLoop = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) {
            ASSERT_NE(PtInRegion(loop.get(), x, y), PtInRegion(outside.get(), x, y))
                << x << "," << y;
            inLoop += PtInRegion(loop.get(), x, y);
        }
    // The picture has 600 pixels; these bounds rule out an empty or a full loop, for which the
    // partition would say little.
    EXPECT_GT(inLoop, 50);
    EXPECT_LT(inLoop, 550);
}

TEST(GdiRegion, CombineMatchesPointwiseLogic) {
    std::uint32_t seed = 3;
    auto r = [&](int n) { return int((seed = seed * 1103515245u + 12345u) >> 8) % n; };
    // Joins four random rectangles with coordinates from 0 to 19. The corners come in either
    // order, and equal coordinates give an empty rectangle, so overlaps, gaps and empty parts all
    // occur.
    auto randomRegion = [&] {
        Region* acc = CreateEmptyRgn();
        for (int i = 0; i < 4; ++i) {
            RegionOwner b(CreateRectRgn(r(20), r(20), r(20), r(20)));
            // The accumulator is source and destination at once, so CombineRgn must finish reading
            // it before replacing it.
            CombineRgn(acc, acc, b.get(), RGN_OR);
        }
        return RegionOwner(acc);
    };
    const struct {
        int mode;
        bool (*f)(bool, bool);
    } modes[] = {{RGN_AND, [](bool a, bool b) { return a && b; }},
                 {RGN_OR, [](bool a, bool b) { return a || b; }},
                 {RGN_XOR, [](bool a, bool b) { return a != b; }},
                 {RGN_DIFF, [](bool a, bool b) { return a && !b; }},
                 {RGN_COPY, [](bool a, bool) { return a; }}};
    for (int k = 0; k < 40; ++k) {
        RegionOwner a = randomRegion(), b = randomRegion();
        for (const auto& m : modes) {
            RegionOwner d(CreateEmptyRgn());
            const int kind = CombineRgn(d.get(), a.get(), b.get(), m.mode);
            int count = 0;
            // Runs from -1 to 20, one pixel beyond any coordinate the regions can have. A count of
            // 0 therefore means that the region is really empty.
            for (int y = -1; y < 21; ++y)
                for (int x = -1; x < 21; ++x) {
                    const bool want = m.f(PtInRegion(a.get(), x, y), PtInRegion(b.get(), x, y));
                    ASSERT_EQ(PtInRegion(d.get(), x, y), want)
                        << "mode " << m.mode << " at " << x << "," << y;
                    count += want;
                }
            // The returned kind has to be NULLREGION exactly when no pixel is in the result, for
            // example when AND meets two regions that don't overlap.
            EXPECT_EQ(kind == NULLREGION, count == 0);
        }
    }
}

TEST(GdiObjects, DeletingASelectedBitmapLeavesTheContextSafe) {
    DCOwner dc(CreateCompatibleDC(nullptr));
    // Held as a plain handle because the test deletes it itself; an owner would delete it a second
    // time.
    HBITMAP b = CreateBitmap(4, 4, 32);
    // Returns the bitmap selected before, and a new context has none.
    EXPECT_EQ(SelectObject(dc.get(), b), nullptr);
    DeleteObject(b);
    // Deleting the bitmap has to clear the context's selection as well, or the fill below would
    // write into freed memory.
    EXPECT_EQ(CurrentBitmap(dc.get()), nullptr);
    FillRect(dc.get(), {0, 0, 4, 4}, RGB(1, 1, 1)); // draws nowhere
    BitmapOwner other(CreateBitmap(2, 2, 1));
    DCOwner dc2(CreateCompatibleDC(dc.get()));
    SelectObject(dc2.get(), other.get());
    // The bitmap is already selected in dc2, so this selection is refused. Null would also be the
    // answer for a first selection that worked, so only the check of CurrentBitmap after it tells
    // the two apart.
    EXPECT_EQ(SelectObject(dc.get(), other.get()), nullptr) << "one context at a time";
    EXPECT_EQ(CurrentBitmap(dc.get()), nullptr);
}

TEST(GdiObjects, DeviceCapabilities) {
    DCOwner dc(CreateCompatibleDC(nullptr));
    EXPECT_EQ(GetDeviceCaps(dc.get(), TECHNOLOGY), DT_RASDISPLAY);
    EXPECT_TRUE(GetDeviceCaps(dc.get(), RASTERCAPS) & RC_DIBTODEV);
    SetDeviceKind(dc.get(), DeviceKind::Printer);
    EXPECT_EQ(GetDeviceCaps(dc.get(), TECHNOLOGY), DT_RASPRINTER);
    // The kind is taken over when the context is created, so the printer kind has to be set on dc
    // before this line.
    DCOwner mem(CreateCompatibleDC(dc.get()));
    EXPECT_EQ(GetDeviceCaps(mem.get(), TECHNOLOGY), DT_RASPRINTER) << "the kind is inherited";
    // Takes away just the capability bit for SetDIBitsToDevice, which the plain display reported
    // at the top of the test.
    SetDeviceKind(dc.get(), DeviceKind::DisplayNoDibToDev);
    EXPECT_FALSE(GetDeviceCaps(dc.get(), RASTERCAPS) & RC_DIBTODEV);
    // Returns the mode in force before the call: first the initial 1, then, on the second call,
    // the COLORONCOLOR just set.
    EXPECT_EQ(SetStretchBltMode(dc.get(), COLORONCOLOR), 1);
    EXPECT_EQ(SetStretchBltMode(dc.get(), COLORONCOLOR), COLORONCOLOR);
}
