// The work area on a screen of two device pixels per pixel (run with QT_SCALE_FACTOR=2): the
// picture sampled for every device pixel, the overlays one device pixel wide at their device
// positions, and every figure of the view still in work-area pixels.
#include <QScrollBar>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "support/recording_sink.h"

namespace {

constexpr int kW = 37, kH = 23;

std::uint32_t Colour(int x, int y) {
    return std::uint32_t((x * 41 + y * 97) * 0x010305) & 0xffffffu;
}
bool Transparent(int x, int y) {
    return (x * 5 + y * 3) % 7 < 2;
}

class HiDpi : public ::testing::Test {
protected:
    void SetUp() override {
        f = std::make_unique<TMainForm>();
        f->askBeforeClosing = false;
        f->resize(900, 700);
        f->show();
        if (f->PaintBox1->devicePixelRatioF() != 2.0)
            GTEST_SKIP() << "the screen has " << f->PaintBox1->devicePixelRatioF()
                         << " device pixels per pixel, not 2 (QT_SCALE_FACTOR=2 not set)";
        // A small picture of distinct colours with a pattern of transparent pixels.
        dib picture{}, mask{};
        newdib(picture, kW, kH, 24, nullptr, 0);
        newdib(mask, kW, kH, 1, nullptr, 0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                setpixel(picture, x, y, Colour(x, y));
                setpixel(mask, x, y, Transparent(x, y) ? 1 : 0);
            }
        f->TakeOverDocument(picture, mask);
        f->vek->Clear();
        f->zoomed->SetValue(170);
        f->ScrollBar1->setValue(-13);
        f->ScrollBar2->setValue(-7);
    }
    void TearDown() override { f.reset(); }

    std::uint32_t At(int x, int y) const {
        std::uint32_t v;
        std::memcpy(&v,
                    gdi::Bits(f->bit->Handle()) +
                        std::ptrdiff_t(y) * gdi::Stride(f->bit->Handle()) + 4 * x,
                    4);
        return v & 0xffffffu;
    }
    static std::uint32_t Rgb(COLORREF c) {
        return (std::uint32_t(GetRValue(c)) << 16) | (std::uint32_t(GetGValue(c)) << 8) |
               GetBValue(c);
    }

    RecordingSink sink;
    std::unique_ptr<TMainForm> f;
};

TEST_F(HiDpi, PictureSampledForEveryDevicePixel) {
    f->sx = f->sy = -1e5; // overlays far outside
    f->PaintBox1Paint();
    const int bw = 2 * f->PaintBox1->width(), bh = 2 * f->PaintBox1->height();
    ASSERT_EQ(f->bit->Width(), bw);
    ASSERT_EQ(f->bit->Height(), bh);
    // Slow reference: the logical view (picture at 13, 7 drawn 63 x 39 at zoom 170) sampled at
    // twice the density, each device pixel at its own position in work-area pixels.
    const int wz = 63, hz = 39, ox = 13, oy = 7;
    const std::uint32_t bg = Rgb(f->ColorDialog5.Color);
    int shown = 0;
    for (int Y = 0; Y < bh; ++Y)
        for (int X = 0; X < bw; ++X) {
            const long double lx = X / 2.0L - ox, ly = Y / 2.0L - oy; // logical position
            std::uint32_t want = bg;
            if (lx >= 0 && ly >= 0 && lx < wz && ly < hz) {
                const int px = int(lx * kW / wz), py = int(ly * kH / hz);
                if (!Transparent(px, py)) {
                    want = Colour(px, py);
                    ++shown;
                }
            }
            ASSERT_EQ(At(X, Y), want) << X << "," << Y;
        }
    EXPECT_GT(shown, 4 * 1000);
}

TEST_F(HiDpi, OverlaysOneDevicePixelWideAtTheirDevicePositions) {
    f->ColorDialog1.Color = RGB(0, 200, 200); // circle
    f->sx = 10;
    f->sy = 5;
    f->richtungEd->SetValue(90); // to the right
    f->SchnittEd->SetValue(10);
    f->PaintBox1Paint();
    ASSERT_GT(f->bit->Width(), 400);
    ASSERT_GT(f->bit->Height(), 44);
    // The current point at (10, 5) is at logical (17 + 13, 8.5 + 7) = (30, 15.5), device (60, 31);
    // the lines start there.
    EXPECT_EQ(At(60, 31), Rgb(f->ColorDialog3.Color));
    // The circle's radius of 6 pixels is 12 device pixels: its top and bottom on column 60.
    EXPECT_EQ(At(60, 19), Rgb(f->ColorDialog1.Color));
    EXPECT_EQ(At(60, 43), Rgb(f->ColorDialog1.Color));
    EXPECT_NE(At(60, 25), Rgb(f->ColorDialog1.Color));
    // The next cut (10 picture pixels = 34 device pixels) over the direction (100 = 340).
    EXPECT_EQ(At(93, 31), Rgb(f->ColorDialog3.Color));
    EXPECT_EQ(At(95, 31), Rgb(f->ColorDialog4.Color));
    EXPECT_EQ(At(399, 31), Rgb(f->ColorDialog4.Color));
    EXPECT_NE(At(400, 31), Rgb(f->ColorDialog4.Color));
    for (int y : {30, 32}) EXPECT_NE(At(200, y), Rgb(f->ColorDialog4.Color)) << y;

    // The mapping stays in work-area pixels: work-area point (30, 15) is picture point (10, 4).
    std::int32_t x, y;
    f->ScreenToImage(30, 15, x, y);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 4);
}

} // namespace
