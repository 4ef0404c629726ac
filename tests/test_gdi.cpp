// The drawing layer: bitmaps, drawing calls, clipping, raster operations, sampling, DIB rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "platform/gdi/gdi.h"
#include "support/grid.h"
#include "support/recording_sink.h"

using namespace gdi;
using testgrid::Grid;

namespace {

// 0x00RRGGBB of a pixel of any bitmap (1-bit: through its colour table).
std::uint32_t Px(HBITMAP b, int x, int y) {
    const std::uint8_t* row = Bits(b) + std::ptrdiff_t(y) * Stride(b);
    switch (BitmapBitsPerPixel(b)) {
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return v;
    }
    case 24:
        return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
    default:
        return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    }
}

// A 1-bit or colour bitmap as a grid: '#' where the pixel equals `on` (for 1-bit: bit 1).
Grid GridOf(HBITMAP b, std::uint32_t on = 1) {
    Grid g;
    for (int y = 0; y < BitmapHeight(b); ++y) {
        std::string r;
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

struct Canvas {
    BitmapOwner bmp;
    DCOwner dc;
    Canvas(int w, int h, int bpp) : bmp(CreateBitmap(w, h, bpp)), dc(CreateCompatibleDC(nullptr)) {
        SelectObject(dc.get(), bmp.get());
    }
    ~Canvas() { SelectObject(dc.get(), nullptr); }
};

// A 24-bit dib whose pixel (x, y) is f(x, y) (0x00RRGGBB).
template <class F> dib MakeDib24(int w, int h, F f) {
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
    EXPECT_EQ(Stride(mono.get()), 8);
    EXPECT_EQ(GridOf(mono.get()), testgrid::Filled(33, 2, '#')) << "a new 1-bit bitmap is all 1";
    EXPECT_EQ(ColorTable(mono.get())[0].rgbRed, 0);
    EXPECT_EQ(ColorTable(mono.get())[1].rgbRed, 255);
    BitmapOwner rgb(CreateBitmap(7, 3, 24));
    EXPECT_EQ(Stride(rgb.get()), 24);
    EXPECT_EQ(CreateBitmap(-1, 3, 24), nullptr);
    EXPECT_EQ(CreateBitmap(70000, 1, 32), nullptr);
    EXPECT_EQ(CreateBitmap(4, 4, 8), nullptr);
    BitmapOwner empty(CreateBitmap(0, 0, 32));
    EXPECT_TRUE(empty);

    TBitmap t(1);
    ASSERT_TRUE(t.SetSize(10, 3));
    EXPECT_EQ(GridOf(t.Handle()), testgrid::Filled(10, 3, '#'));
    FillRect(t.Canvas(), {0, 0, 10, 3}, RGB(0, 0, 0));
    ASSERT_TRUE(t.SetSize(4, 2));
    EXPECT_EQ(GridOf(t.Handle()), testgrid::Filled(4, 2, '#')) << "a resize keeps nothing";
    EXPECT_FALSE(t.SetSize(-5, 2));
    EXPECT_EQ(t.Width(), 0);
}

TEST(GdiBitmap, ScreenDepthAndCompatibleObjects) {
    RecordingSink sink;
    sink.screenBits = 24;
    TBitmap screen;
    EXPECT_EQ(screen.BitsPerPixel(), 24);
    sink.screenBits = 32;
    TBitmap mono(1);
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
    LineTo(c.dc.get(), 6, 3);
    LineTo(c.dc.get(), 6, 0);
    // (6, 3) ends the first line and starts the second; (6, 0) ends the second and stays white.
    EXPECT_EQ(GridOf(c.bmp.get(), 0), (Grid{"#.......", ".##...#.", "...##.#.", ".....##."}));
}

TEST(GdiDraw, NotPenInvertsOncePerPixel) {
    Canvas c(6, 5, 32);
    FillRect(c.dc.get(), {0, 0, 6, 5}, RGB(255, 255, 255));
    SetPen(c.dc.get(), RGB(255, 0, 0), PenMode::Not);
    SetBrushStyle(c.dc.get(), BrushStyle::Clear);
    Rectangle(c.dc.get(), 1, 1, 5, 4);
    Rectangle(c.dc.get(), 0, 0, 1, 1); // a one-pixel box inverts its pixel once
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
    dib d = MakeDib24(3, 2, [](int x, int y) { return std::uint32_t(x + 10 * y + 1); });
    Canvas c(6, 4, 32);
    StretchDIBits(c.dc.get(), 0, 0, 6, 4, 0, 0, 3, 2, d.poi, d.pmi, DIB_RGB_COLORS, SRCCOPY);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(Px(c.bmp.get(), x, y), 0xff000000u | std::uint32_t(x / 2 + 10 * (y / 2) + 1))
                << x << "," << y;
    deldib(d);
}
