// The keep-part dialog on its own (layout, answers, previews) and the separation test through
// the real main window: cut steps that close a loop, the dialog answered, the mask, the repaint.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/behaltenFUnit.h"
#include "support/grid.h"

namespace {

// Runs `act` once the dialog is up and running modally (a queued event inside its own loop).
void WhenShown(TBehaltenForm& form, std::function<void()> act) {
    auto* timer = new QTimer(&form);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, &form, [timer, &form, act] {
        if (!form.isVisible() || QApplication::activeModalWidget() != &form) return;
        timer->stop();
        timer->deleteLater();
        act();
    });
    timer->start();
}

struct Candidate {
    gdi::TBitmap picture{24}, mask{1};
    // w x h, every pixel `color`; the mask opaque everywhere.
    Candidate(int w, int h, COLORREF color) {
        picture.SetSize(w, h);
        mask.SetSize(w, h);
        gdi::FillRect(picture.Canvas(), {0, 0, w, h}, color);
        gdi::FillRect(mask.Canvas(), {0, 0, w, h}, RGB(0, 0, 0));
    }
};

TEST(KeepPartDialog, LayoutCaptionsAndTabOrder) {
    TBehaltenForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.windowTitle(), QString("Welchen Bildteil behalten?"));
    EXPECT_EQ(form.size(), QSize(563, 413));
    struct Button {
        QPushButton* b;
        const char* caption;
        QRect geometry;
    };
    for (const Button& b :
         {Button{form.BitBtn1, "Linkes Bild behalten", {8, 8, 273, 25}},
          Button{form.BitBtn2, "Rechtes Bild behalten", {280, 8, 273, 25}},
          Button{form.BitBtn3, "Letzten Schnitt rückgängig machen", {8, 40, 545, 25}}}) {
        EXPECT_EQ(b.b->text(), QString::fromUtf8(b.caption));
        EXPECT_EQ(b.b->geometry(), b.geometry) << b.caption;
        EXPECT_FALSE(b.b->icon().isNull()) << b.caption;
        EXPECT_FALSE(b.b->icon().pixmap(16, 16, QIcon::Disabled).isNull()) << b.caption;
    }
    EXPECT_TRUE(form.BitBtn1->isDefault());
    EXPECT_EQ(form.Panel1->geometry(), QRect(0, 0, 563, 73));
    EXPECT_EQ(form.ScrollBox1->geometry().width(), 281);
    EXPECT_EQ(form.ScrollBox2->geometry().width(), 279);
    EXPECT_EQ(form.ScrollBox1->height(), 340);
    EXPECT_EQ(form.PaintBox1->size(), QSize(277, 336));
    EXPECT_EQ(form.PaintBox2->size(), QSize(275, 336));
    EXPECT_EQ(form.Splitter1->handleWidth(), 3);

    // Tab order: the three buttons, then the left and the right box.
    std::vector<QWidget*> order;
    QWidget* w = form.BitBtn1;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&form)) order.push_back(w);
        w = w->nextInFocusChain();
    } while (w != form.BitBtn1 && order.size() < 10);
    const std::vector<QWidget*> expect{form.BitBtn1, form.BitBtn2, form.BitBtn3, form.ScrollBox1,
                                       form.ScrollBox2};
    EXPECT_EQ(order, expect);
}

TEST(KeepPartDialog, AnswersOfTheButtonsEscapeAndTheFrame) {
    TBehaltenForm form;
    struct Case {
        const char* name;
        std::function<void()> act;
        int result;
    };
    const Case cases[] = {
        {"left", [&] { form.BitBtn1->click(); }, 1},
        {"right", [&] { form.BitBtn2->click(); }, 6},
        {"undo", [&] { form.BitBtn3->click(); }, 4},
        {"Enter on the default button", [&] { QTest::keyClick(&form, Qt::Key_Return); }, 1},
        {"Escape", [&] { QTest::keyClick(&form, Qt::Key_Escape); }, 2},
        {"closed by the frame", [&] { form.close(); }, 2},
    };
    for (const Case& c : cases) {
        WhenShown(form, c.act);
        EXPECT_EQ(form.ShowModal(), c.result) << c.name;
        EXPECT_FALSE(form.isVisible()) << c.name;
    }
}

// Colour of a widget's pixel as drawn by its own paint handler.
QRgb PixelOf(QWidget* w, int x, int y) {
    return w->grab().toImage().pixel(x, y) & 0xffffff;
}

TEST(KeepPartDialog, PreviewsFitAndFollowTheSplitter) {
    TBehaltenForm form;
    Candidate left(400, 300, RGB(200, 0, 0)), right(400, 300, RGB(0, 0, 200));
    // The right candidate is transparent in its left half.
    gdi::FillRect(right.mask.Canvas(), {0, 0, 200, 300}, RGB(255, 255, 255));
    form.bi1 = &left.picture;
    form.tbi1 = &left.mask;
    form.bi2 = &right.picture;
    form.tbi2 = &right.mask;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRgb bg = form.PaintBox1->palette().color(QPalette::Window).rgb() & 0xffffff;

    // 400 x 300 in 277 x 336: 277 x 207.
    EXPECT_EQ(PixelOf(form.PaintBox1, 276, 206), 0xc80000u);
    EXPECT_EQ(PixelOf(form.PaintBox1, 276, 207), bg);
    // In 275 x 336: 275 x 206; its left half is transparent.
    EXPECT_EQ(PixelOf(form.PaintBox2, 274, 205), 0x0000c8u);
    EXPECT_EQ(PixelOf(form.PaintBox2, 274, 206), bg);
    EXPECT_EQ(PixelOf(form.PaintBox2, 100, 100), bg);

    // Widening the left pane by 100: 377 x 282 on the left, 175 x 131 on the right.
    form.Splitter1->setSizes({381, 179});
    QApplication::processEvents();
    ASSERT_EQ(form.PaintBox1->width(), 377);
    EXPECT_EQ(PixelOf(form.PaintBox1, 376, 281), 0xc80000u);
    EXPECT_EQ(PixelOf(form.PaintBox1, 376, 282), bg);
    ASSERT_EQ(form.PaintBox2->width(), 175);
    EXPECT_EQ(PixelOf(form.PaintBox2, 174, 130), 0x0000c8u);
    EXPECT_EQ(PixelOf(form.PaintBox2, 174, 131), bg);
}

TEST(KeepPartDialog, AnswerHookStandsInForTheUserAfterPaintingThePreviews) {
    TBehaltenForm form;
    Candidate c(10, 10, RGB(0, 150, 0));
    form.bi1 = form.bi2 = &c.picture;
    form.tbi1 = form.tbi2 = &c.mask;
    int calls = 0;
    TBehaltenForm::SetAnswerHook([&](TBehaltenForm& f) {
        ++calls;
        EXPECT_EQ(&f, &form);
        EXPECT_FALSE(f.isVisible());
        return 6;
    });
    EXPECT_EQ(form.ShowModal(), 6);
    TBehaltenForm::SetAnswerHook(nullptr);
    EXPECT_EQ(calls, 1);
}

// ---- through the main window ----

using testgrid::Grid;

// A 30 x 25 picture, opaque but for the pixel (25, 20); the cut starts at (5, 5). Three steps of
// 10 pixels (90, 180, 270 degrees) and a fourth one upward close the square loop
// (5, 5) (15, 5) (15, 15) (5, 15), whose region is 5 <= x, y <= 14.
class SeparationThroughMainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        form = std::make_unique<TMainForm>();
        new TBehaltenForm(form.get()); // the one hidden instance, as at program start
        ASSERT_NE(BehaltenForm, nullptr);
        form->resize(900, 700);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

        FreeDIB(form->di);
        newdib(form->di, 30, 25, 24, nullptr, 0);
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 30; ++x)
                setpixel(form->di, x, y, std::uint32_t(0x203040 + 0x050000 * x + 0x000007 * y));
        startMask = testgrid::Filled(30, 25, '.');
        startMask[20][25] = '#';
        FreeDIB(form->maskdi);
        form->maskdi = testgrid::MaskFromGrid(startMask);
        form->FitNewPicture();

        form->vek->Clear();
        auto* p = static_cast<TVekPunkt*>(form->vek->Add());
        p->x = p->y = 5;
        form->sx = form->sy = 5;
        form->SchneidenBtnClick();
        form->SchnittEd->SetValue(10);
        for (double dir : {90.0, 180.0, 270.0}) Step(dir);
        ASSERT_EQ(form->vek->Count(), 4u);
        form->richtungEd->SetValue(0);
        insideBefore = ScreenPixel(10, 10);
        outsideBefore = ScreenPixel(22, 3);
        background = ScreenPixel(25, 20);
        ASSERT_NE(insideBefore, background);
        ASSERT_NE(outsideBefore, background);
    }
    void TearDown() override {
        TBehaltenForm::SetAnswerHook(nullptr);
        form.reset();
        EXPECT_EQ(BehaltenForm, nullptr); // went with its parent
    }

    // One press and release of the cut-step tool on the work area.
    void Press() { QTest::mousePress(form->PaintBox1, Qt::LeftButton, {}, QPoint(3, 3)); }
    void Release() { QTest::mouseRelease(form->PaintBox1, Qt::LeftButton, {}, QPoint(3, 3)); }
    void Step(double dir) {
        form->richtungEd->SetValue(dir);
        Press();
        Release();
    }

    // The work area's pixel at the centre of picture pixel (x, y).
    std::uint32_t ScreenPixel(int x, int y) {
        std::int32_t X = 0, Y = 0;
        form->ImageToScreen(x + 0.5, y + 0.5, X, Y);
        const gdi::TBitmap& b = *form->bit;
        EXPECT_TRUE(X >= 0 && Y >= 0 && X < b.Width() && Y < b.Height()) << X << "," << Y;
        const auto* row = reinterpret_cast<const std::uint32_t*>(gdi::Bits(b.Handle()) +
                                                                 Y * gdi::Stride(b.Handle()));
        return row[X] & 0xffffff;
    }

    Grid WithSquare(Grid g, char inside, char outside) {
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 30; ++x) {
                const bool in = x >= 5 && x <= 14 && y >= 5 && y <= 14;
                if (in && inside) g[y][x] = inside;
                if (!in && outside) g[y][x] = outside;
            }
        return g;
    }

    void ExpectPathIsCrossingPoint() {
        ASSERT_EQ(form->vek->Count(), 1u);
        const auto* p = static_cast<const TVekPunkt*>(form->vek->At(0));
        EXPECT_EQ(p->x, 5);
        EXPECT_EQ(p->y, 5);
        EXPECT_EQ(form->sx, 5.0);
        EXPECT_EQ(form->sy, 5.0);
    }

    std::unique_ptr<TMainForm> form;
    Grid startMask;
    std::uint32_t insideBefore = 0, outsideBefore = 0, background = 0;
};

// The whole road with the real modal dialog: the closing step's press opens it, the test
// clicks "Linkes Bild behalten" from inside its event loop.
TEST_F(SeparationThroughMainWindow, KeepLeftThroughTheModalDialog) {
    QRgb previewInside = 0, previewOutside = 0, previewBackground = 0;
    WhenShown(*BehaltenForm, [&] {
        // Both candidates are shown: 30 x 25 fits the 277 x 336 box at 277 x 230.
        const QImage left = BehaltenForm->PaintBox1->grab().toImage();
        const QImage right = BehaltenForm->PaintBox2->grab().toImage();
        previewBackground = left.pixel(100, 300) & 0xffffff;
        previewInside = left.pixel(96, 96) & 0xffffff;   // picture pixel (10, 10)
        previewOutside = right.pixel(96, 96) & 0xffffff; // the same pixel on the right
        BehaltenForm->BitBtn1->click();
    });
    Press();
    EXPECT_FALSE(BehaltenForm->isVisible());
    // The press that brought up the dialog starts no repetition.
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_FALSE(form->Timer2->isActive());
    Release();

    EXPECT_EQ(previewInside, previewBackground);
    EXPECT_NE(previewOutside, previewBackground);
    EXPECT_EQ(previewOutside, getpixel(form->di, 10, 10) & 0xffffff);
    const Grid mask = testgrid::GridFromMask(form->maskdi);
    EXPECT_EQ(mask, WithSquare(startMask, '#', 0)) << testgrid::Show(mask);
    ExpectPathIsCrossingPoint();
    EXPECT_TRUE(form->undomaked);
    EXPECT_EQ(testgrid::GridFromMask(form->undomaskdi), startMask);
    // Repainted: inside shows the background now, outside the picture as before.
    EXPECT_EQ(ScreenPixel(10, 10), background);
    EXPECT_EQ(ScreenPixel(22, 3), outsideBefore);
    // The dialog no longer refers to the candidates, which are gone.
    EXPECT_EQ(BehaltenForm->bi1, nullptr);
    EXPECT_EQ(BehaltenForm->tbi2, nullptr);

    // The whole-image undo brings the mask back.
    form->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), startMask);
}

TEST_F(SeparationThroughMainWindow, KeepRightMakesTheOutsideTransparent) {
    WhenShown(*BehaltenForm, [&] { BehaltenForm->BitBtn2->click(); });
    Press();
    Release();
    const Grid mask = testgrid::GridFromMask(form->maskdi);
    EXPECT_EQ(mask, WithSquare(startMask, 0, '#')) << testgrid::Show(mask);
    ExpectPathIsCrossingPoint();
    EXPECT_EQ(ScreenPixel(10, 10), insideBefore);
    EXPECT_EQ(ScreenPixel(22, 3), background);
}

TEST_F(SeparationThroughMainWindow, UndoAnswerTakesBackTheClosingStep) {
    WhenShown(*BehaltenForm, [&] { BehaltenForm->BitBtn3->click(); });
    Press();
    Release();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), startMask);
    EXPECT_FALSE(form->undomaked);
    ASSERT_EQ(form->vek->Count(), 4u);
    const int expect[4][2] = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};
    for (int i = 0; i < 4; ++i) {
        const auto* p = static_cast<const TVekPunkt*>(form->vek->At(std::uint32_t(i)));
        EXPECT_EQ(p->x, expect[i][0]) << i;
        EXPECT_EQ(p->y, expect[i][1]) << i;
    }
    EXPECT_EQ(form->sx, 5.0);
    EXPECT_EQ(form->sy, 15.0);
    EXPECT_EQ(ScreenPixel(10, 10), insideBefore);
    // The same step again closes the loop again.
    WhenShown(*BehaltenForm, [&] { BehaltenForm->BitBtn1->click(); });
    Press();
    Release();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), WithSquare(startMask, '#', 0));
}

TEST_F(SeparationThroughMainWindow, ClosedByFrameOrEscapeKeepsMaskAndEndsAtTheCrossing) {
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"frame", [] { BehaltenForm->close(); }},
        {"Escape", [] { QTest::keyClick(BehaltenForm, Qt::Key_Escape); }},
    };
    bool first = true;
    for (const Case& c : cases) {
        if (!first) { // close the square again from (5, 5)
            for (double dir : {90.0, 180.0, 270.0}) Step(dir);
            form->richtungEd->SetValue(0);
        }
        first = false;
        WhenShown(*BehaltenForm, c.act);
        Press();
        Release();
        EXPECT_EQ(testgrid::GridFromMask(form->maskdi), startMask) << c.name;
        EXPECT_FALSE(form->undomaked) << c.name;
        ExpectPathIsCrossingPoint();
        EXPECT_EQ(ScreenPixel(10, 10), insideBefore) << c.name;
    }
}

// The answer hook (scripts, tests) stands in for the user; a freehand drag is ended.
TEST_F(SeparationThroughMainWindow, AnswerHookAndFreehandFlag) {
    int shownWidth = 0;
    TBehaltenForm::SetAnswerHook([&](TBehaltenForm& f) {
        shownWidth = f.bi1 ? f.bi1->Width() : -1;
        EXPECT_EQ(f.tbi1->BitsPerPixel(), 1);
        EXPECT_EQ(f.bi2->BitsPerPixel(), 24);
        return 6;
    });
    form->infreihand = true;
    form->Schneiden();
    EXPECT_EQ(shownWidth, 30);
    EXPECT_FALSE(form->infreihand);
    EXPECT_TRUE(form->stepOpenedDialog);
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), WithSquare(startMask, 0, '#'));
}

// Regression: keeping a part must not write the 24-bit preview copy back into a picture of
// another depth. Here palette entries 1 and 2 are the same colour, so any colour matching on
// the way back would turn the picture's index 2 into 1.
TEST_F(SeparationThroughMainWindow, KeepingLeavesAPalettePictureAsItIs) {
    FreeDIB(form->di);
    newdib(form->di, 30, 25, 8, nullptr, 256);
    form->di.pmi->bmiColors[1] = form->di.pmi->bmiColors[2];
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 30; ++x) setpixel(form->di, x, y, 2);
    const std::size_t bytes = std::size_t(form->di.bytew) * 25;
    const std::vector<std::uint8_t> pixels(static_cast<std::uint8_t*>(form->di.poi),
                                           static_cast<std::uint8_t*>(form->di.poi) + bytes);
    const std::vector<RGBQUAD> palette(form->di.pmi->bmiColors, form->di.pmi->bmiColors + 256);
    TBehaltenForm::SetAnswerHook([](TBehaltenForm&) { return 1; });
    form->Schneiden();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), WithSquare(startMask, '#', 0));
    EXPECT_EQ(DIBBitCount(form->di), 8);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), static_cast<std::uint8_t*>(form->di.poi)));
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(form->di.pmi->bmiColors[i].rgbRed, palette[std::size_t(i)].rgbRed) << i;
        EXPECT_EQ(form->di.pmi->bmiColors[i].rgbBlue, palette[std::size_t(i)].rgbBlue) << i;
    }
}

} // namespace
