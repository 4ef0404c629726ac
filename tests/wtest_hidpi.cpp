// The work area on a screen of two device pixels per pixel (run with QT_SCALE_FACTOR=2): the
// picture sampled for every device pixel, the overlays one device pixel wide at their device
// positions, and every figure of the view still in work-area pixels; the drawn tool cursors and
// the keep-part previews at device resolution too.
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/Icons.h"
#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/KeepCandidates.h"
#include "cut/behaltenFUnit.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

constexpr int kW = 37, kH = 23;

std::uint32_t Colour(int x, int y) {
    return (std::uint32_t(x * 41 + y * 97) * 0x010305u) & 0xffffffu;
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

TEST_F(HiDpi, ToolCursorsDrawnAtTheDeviceRatio) {
    for (QToolButton* b : {f->RectBtn, f->CircleBtn, f->PinselBtn, f->MagnetBtn}) {
        b->click();
        const QCursor c = f->PaintBox1->cursor();
        ASSERT_EQ(c.shape(), Qt::BitmapCursor) << b->objectName().toStdString();
        EXPECT_EQ(c.pixmap().devicePixelRatio(), 2.0) << b->objectName().toStdString();
        EXPECT_EQ(c.pixmap().size(), QSize(64, 64)) << b->objectName().toStdString();
        EXPECT_EQ(c.hotSpot(), QPoint(10, 10)) << b->objectName().toStdString(); // in its pixels
    }
    // Drawn for the device, not enlarged: the ellipse's smoothed outline differs from the
    // 32-pixel picture with each pixel doubled.
    const QImage fine = MakeToolCursor(ToolCursorId::Ellipse, 2.0).pixmap().toImage();
    const QImage doubled = MakeToolCursor(ToolCursorId::Ellipse, 1.0)
                               .pixmap()
                               .toImage()
                               .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                               .convertToFormat(fine.format());
    EXPECT_NE(fine, doubled);
    // The brush cursor keeps its reach in pixels of the cursor: within twice as many device
    // pixels of the hot spot, which stays clear.
    const QImage brush = MakeToolCursor(ToolCursorId::Brush, 2.0).pixmap().toImage();
    int painted = 0;
    for (int y = 0; y < brush.height(); ++y)
        for (int x = 0; x < brush.width(); ++x)
            if (qAlpha(brush.pixel(x, y)) > 0) {
                ++painted;
                // Device pixel x covers cursor pixel x / 2: within the reach around pixel 10.
                EXPECT_LE(std::abs(x / 2 - 10), kBrushCursorReach) << x << "," << y;
                EXPECT_LE(std::abs(y / 2 - 10), kBrushCursorReach) << x << "," << y;
            }
    EXPECT_GT(painted, 4 * 8);
    for (const QPoint p : {QPoint(20, 20), QPoint(21, 21)}) EXPECT_EQ(qAlpha(brush.pixel(p)), 0);
}

// The previews of the keep-part dialog fill their panes' device pixels: the candidate fitted to
// the pane's size in device pixels, the checkerboard's squares twice as large.
TEST_F(HiDpi, KeepPartPreviewsAtDeviceResolution) {
    // A 400 x 300 picture of distinct colours, opaque; the loop holds its right half.
    dib picture{}, mask{};
    newdib(picture, 400, 300, 24, nullptr, 0);
    newdib(mask, 400, 300, 1, nullptr, 0);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) setpixel(picture, x, y, Colour(x, y));
    cut::LoopCandidates c;
    ASSERT_TRUE(
        c.Prepare(picture, mask, {{200, -5}, {500, -5}, {500, 400}, {200, 400}, {200, -5}}));
    TBehaltenForm form;
    form.candidates = &c;
    form.background = RGB(0x12, 0x34, 0x56);
    form.checkerboard = true;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    COLORREF shades[2];
    gdi::CheckerShades(form.background, shades);
    for (const auto& [pane, side] : {std::pair(form.PaintBox1, cut::Side::Left),
                                     std::pair(form.PaintBox2, cut::Side::Right)}) {
        const QImage shown = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int W = 2 * pane->width(), H = 2 * pane->height();
        ASSERT_EQ(shown.size(), QSize(W, H));
        // Fitted to the device size: 400 x 300 across W device pixels, 3/4 as high.
        const cut::FittedSize fit = cut::FitPreview(W, H, 400, 300);
        ASSERT_EQ(fit.w, W);
        int picturePixels = 0;
        for (int y = 0; y < H; y += 3)
            for (int x = 0; x < W; x += 3) {
                const int px = int(std::int64_t(400) * x / fit.w);
                const int py = int(std::int64_t(300) * y / fit.h);
                const bool kept = side == cut::Side::Left ? px < 200 : px >= 200;
                std::uint32_t want = Rgb(form.background);
                if (y < fit.h && kept) {
                    want = Colour(px, py);
                    ++picturePixels;
                } else if (y < fit.h) { // transparent: squares of 16 device pixels
                    want = Rgb(shades[(x / 16 + y / 16) % 2]);
                }
                ASSERT_EQ(shown.pixel(x, y) & 0xffffffu, want) << x << "," << y;
            }
        EXPECT_GT(picturePixels, W * H / 40);
    }
    form.candidates = nullptr;
    FreeDIB(picture);
    FreeDIB(mask);
}

} // namespace
