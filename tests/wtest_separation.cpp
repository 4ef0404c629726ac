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
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/KeepCandidates.h"
#include "cut/behaltenFUnit.h"
#include "support/grid.h"
#include "support/keep_reference.h"
#include "imaging/pixmora3.h"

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

// A w x h picture of one colour, its mask opaque everywhere, and the candidates of a loop.
struct Candidates {
    dib picture{}, mask{};
    std::vector<cut::PathPoint> loop;
    cut::LoopCandidates c;
    Candidates(int w, int h, std::uint32_t rgb, std::vector<cut::PathPoint> l)
        : loop(std::move(l)) {
        newdib(picture, w, h, 24, nullptr, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) setpixel(picture, x, y, rgb);
        newdib(mask, w, h, 1, nullptr, 0);
        EXPECT_TRUE(c.Prepare(picture, mask, loop));
    }
    ~Candidates() {
        FreeDIB(picture);
        FreeDIB(mask);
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
        // Escape takes the cut back; only the frame gives neither answer.
        {"Escape", [&] { QTest::keyClick(&form, Qt::Key_Escape); }, 4},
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

TEST(KeepPartDialog, PreviewsFitOverTheWorkAreaBackground) {
    TBehaltenForm form;
    // Red 400 x 300; the loop holds its right half (x >= 200), so the left candidate is
    // transparent on the right and the right candidate on the left.
    Candidates c(400, 300, 0xc80000, {{200, -5}, {500, -5}, {500, 400}, {200, 400}, {200, -5}});
    form.candidates = &c.c;
    form.background = RGB(0x12, 0x34, 0x56);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRgb bg = 0x123456;
    ASSERT_NE(form.PaintBox1->palette().color(QPalette::Window).rgb() & 0xffffff, bg);

    // 400 x 300 in 277 x 336: 277 x 207, the right half transparent.
    EXPECT_EQ(PixelOf(form.PaintBox1, 100, 206), 0xc80000u);
    EXPECT_EQ(PixelOf(form.PaintBox1, 100, 207), bg);
    EXPECT_EQ(PixelOf(form.PaintBox1, 276, 100), bg);
    // In 275 x 336: 275 x 206, the left half transparent.
    EXPECT_EQ(PixelOf(form.PaintBox2, 274, 205), 0xc80000u);
    EXPECT_EQ(PixelOf(form.PaintBox2, 274, 206), bg);
    EXPECT_EQ(PixelOf(form.PaintBox2, 100, 100), bg);
}

// The panes show exactly what the full-size candidates drawn into boxes of their size show,
// before and after the splitter moves.
TEST(KeepPartDialog, PreviewsMatchTheFullSizeCandidatesAcrossASplitterMove) {
    dib pic{}, mask{};
    newdib(pic, 173, 131, 24, nullptr, 0);
    newdib(mask, 173, 131, 1, nullptr, 0);
    for (int y = 0; y < 131; ++y)
        for (int x = 0; x < 173; ++x) {
            setpixel(pic, x, y, std::uint32_t(x * 0x010307 + y * 0x050100));
            setpixel(mask, x, y, (x / 9 + y / 7) % 4 == 0 ? 1 : 0);
        }
    const std::vector<cut::PathPoint> loop{{20, 10}, {150, 30}, {60, 120}, {100, 40}, {20, 10}};
    keepref::Candidates ref;
    ASSERT_TRUE(keepref::BuildCandidates(pic, mask, loop, ref));
    cut::LoopCandidates fast;
    ASSERT_TRUE(fast.Prepare(pic, mask, loop));

    TBehaltenForm form;
    form.candidates = &fast;
    form.background = RGB(0x20, 0xa0, 0x60);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto expectSame = [&](QWidget* pane, const gdi::TBitmap& p, const gdi::TBitmap& m,
                          const char* what) {
        const QImage shown = pane->grab().toImage().convertToFormat(QImage::Format_RGB32);
        gdi::TBitmap box(32);
        ASSERT_TRUE(box.SetSize(pane->width(), pane->height()));
        gdi::FillRect(box.Canvas(), {0, 0, box.Width(), box.Height()}, form.background);
        keepref::DrawPreview(box.Canvas(), box.Width(), box.Height(), &p, &m);
        const QImage expect(gdi::Bits(box.Handle()), box.Width(), box.Height(),
                            gdi::Stride(box.Handle()), QImage::Format_RGB32);
        EXPECT_EQ(shown, expect) << what << " at " << pane->width() << "x" << pane->height();
    };
    expectSame(form.PaintBox1, *ref.leftPicture, *ref.leftMask, "left");
    expectSame(form.PaintBox2, *ref.rightPicture, *ref.rightMask, "right");

    form.Splitter1->setSizes({381, 179});
    QApplication::processEvents();
    ASSERT_EQ(form.PaintBox1->width(), 377);
    ASSERT_EQ(form.PaintBox2->width(), 175);
    expectSame(form.PaintBox1, *ref.leftPicture, *ref.leftMask, "left");
    expectSame(form.PaintBox2, *ref.rightPicture, *ref.rightMask, "right");
    form.candidates = nullptr;
    FreeDIB(pic);
    FreeDIB(mask);
}

TEST(KeepPartDialog, AnswerHookStandsInForTheUserAfterPaintingThePreviews) {
    TBehaltenForm form;
    Candidates c(10, 10, 0x009600, {{2, 2}, {8, 2}, {8, 8}, {2, 2}});
    form.candidates = &c.c;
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
        ASSERT_NE(BehaltenForm, nullptr); // made hidden with the main window
        EXPECT_EQ(BehaltenForm->parent(), form.get());
        EXPECT_FALSE(BehaltenForm->isVisible());
        form->ColorDialog5.Color = RGB(0x30, 0x60, 0x90); // the work area's background
        form->resize(900, 700);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

        dib picture{};
        newdib(picture, 30, 25, 24, nullptr, 0);
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 30; ++x)
                setpixel(picture, x, y, std::uint32_t(0x203040 + 0x050000 * x + 0x000007 * y));
        form->diShared = doc::OwnPicture(picture);
        form->di = picture;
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

    EXPECT_EQ(previewBackground, 0x306090u); // the work area's background, not the dialog's
    EXPECT_EQ(previewInside, previewBackground);
    EXPECT_NE(previewOutside, previewBackground);
    EXPECT_EQ(previewOutside, getpixel(form->di, 10, 10) & 0xffffff);
    const Grid mask = testgrid::GridFromMask(form->maskdi);
    EXPECT_EQ(mask, WithSquare(startMask, '#', 0)) << testgrid::Show(mask);
    ExpectPathIsCrossingPoint();
    EXPECT_TRUE(form->undomaked);
    EXPECT_EQ(form->history.UndoDepth(), 1u);
    // Repainted: inside shows the background now, outside the picture as before.
    EXPECT_EQ(ScreenPixel(10, 10), background);
    EXPECT_EQ(ScreenPixel(22, 3), outsideBefore);
    // The dialog no longer refers to the candidates, which are gone.
    EXPECT_EQ(BehaltenForm->candidates, nullptr);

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

TEST_F(SeparationThroughMainWindow, ClosedByTheFrameKeepsMaskAndEndsAtTheCrossing) {
    WhenShown(*BehaltenForm, [] { BehaltenForm->close(); });
    Press();
    Release();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), startMask);
    EXPECT_FALSE(form->undomaked);
    ExpectPathIsCrossingPoint();
    EXPECT_EQ(ScreenPixel(10, 10), insideBefore);
}

// Escape is "not this cut": the same as the undo button, not as the frame.
TEST_F(SeparationThroughMainWindow, EscapeTakesBackTheClosingStepLikeTheUndoButton) {
    WhenShown(*BehaltenForm, [] { QTest::keyClick(BehaltenForm, Qt::Key_Escape); });
    Press();
    Release();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), startMask);
    EXPECT_FALSE(form->undomaked);
    ASSERT_EQ(form->vek->Count(), 4u);
    const auto* last = static_cast<const TVekPunkt*>(form->vek->At(3));
    EXPECT_EQ(last->x, 5);
    EXPECT_EQ(last->y, 15);
    EXPECT_EQ(form->sx, 5.0);
    EXPECT_EQ(form->sy, 15.0);
}

// The answer hook (scripts, tests) stands in for the user; a freehand drag is ended.
TEST_F(SeparationThroughMainWindow, AnswerHookAndFreehandFlag) {
    bool shownWithCandidates = false;
    TBehaltenForm::SetAnswerHook([&](TBehaltenForm& f) {
        shownWithCandidates = f.candidates && f.candidates->Ready();
        return 6;
    });
    form->infreihand = true;
    form->Schneiden();
    EXPECT_TRUE(shownWithCandidates);
    EXPECT_FALSE(form->infreihand);
    EXPECT_TRUE(form->stepOpenedDialog);
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), WithSquare(startMask, 0, '#'));
}

// Regression: a freehand click whose step closed a loop left the gesture running (the press set
// the freehand flag after the step had ended it), so every later move without a button cut on
// toward the pointer and could bring up the dialog again.
TEST_F(SeparationThroughMainWindow, FreehandClickThatClosesALoopEndsTheGesture) {
    int shown = 0;
    TBehaltenForm::SetAnswerHook([&](TBehaltenForm&) {
        ++shown;
        return keepanswer::kKeepLeft;
    });
    form->FreihandBtn->click();
    // From (5, 15) toward picture pixel (5, 2): straight up, across the first step at (5, 5).
    std::int32_t X = 0, Y = 0;
    form->ImageToScreen(5.5, 2.5, X, Y);
    QTest::mousePress(form->PaintBox1, Qt::LeftButton, {}, QPoint(X, Y));
    ASSERT_EQ(shown, 1);
    ExpectPathIsCrossingPoint();
    const Grid kept = testgrid::GridFromMask(form->maskdi);
    EXPECT_EQ(kept, WithSquare(startMask, '#', 0)) << testgrid::Show(kept);

    // The dialog took the release: moves without a button change nothing.
    for (const QPoint p : {QPoint(X + 40, Y + 30), QPoint(X + 80, Y + 90), QPoint(X - 20, Y + 60)})
        QTest::mouseMove(form->PaintBox1, p);
    EXPECT_EQ(shown, 1);
    ExpectPathIsCrossingPoint();
    EXPECT_EQ(testgrid::GridFromMask(form->maskdi), kept);
}

// Regression: keeping a part must not write the 24-bit preview copy back into a picture of
// another depth. Here palette entries 1 and 2 are the same colour, so any colour matching on
// the way back would turn the picture's index 2 into 1.
TEST_F(SeparationThroughMainWindow, KeepingLeavesAPalettePictureAsItIs) {
    dib picture{};
    newdib(picture, 30, 25, 8, nullptr, 256);
    picture.pmi->bmiColors[1] = picture.pmi->bmiColors[2];
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 30; ++x) setpixel(picture, x, y, 2);
    form->diShared = doc::OwnPicture(picture);
    form->di = picture;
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
