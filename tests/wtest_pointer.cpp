// Pointer input on the real main window: the tools' press, move and release, the gesture flags,
// the repetition timers, the cut toward a point, selections and brush strokes, and whole
// gestures through Qt mouse events on the work area.
#include <QAbstractButton>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/behaltenFUnit.h"
#include "support/grid.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

// The tests mostly call the mouse handlers directly and read the window's own fields afterwards.
// The sink is declared before the window, so it exists first and is destroyed last.
class Pointer : public ::testing::Test {
protected:
    void SetUp() override {
        f = std::make_unique<TMainForm>();
        f->resize(900, 700);
        f->show();
        // Zoom 100 and both offsets 0: work-area pixels are picture pixels.
        ASSERT_EQ(f->zoomed->Value(), 100);
        ASSERT_EQ(f->ScrollBar1->value(), 0);
        ASSERT_EQ(f->ScrollBar2->value(), 0);
        // The start picture is all transparent. Made opaque here, each test begins with
        // CountTransparent() == 0.
        FillMask(0);
    }
    void TearDown() override { f.reset(); }

    // Fills whole rows, padding included, which works bytewise because all pixels get the same
    // bit. It writes past the history, so undo knows nothing of it.
    void FillMask(int bit) {
        std::memset(f->maskdi.poi, bit ? 0xff : 0x00,
                    std::size_t(f->maskdi.bytew) * std::size_t(DIBHeight(f->maskdi)));
    }
    // 1 is transparent, 0 opaque, which is why CountTransparent can simply add the values up.
    int MaskAt(int x, int y) const { return int(getpixel(f->maskdi, x, y)); }
    int CountTransparent() const {
        int n = 0;
        for (int y = 0; y < DIBHeight(f->maskdi); ++y)
            for (int x = 0; x < DIBWidth(f->maskdi); ++x) n += MaskAt(x, y);
        return n;
    }
    // The opaque pixels' bounding box as l, t, r, b (exclusive), or all -1 when none.
    std::vector<int> OpaqueBox() const {
        // The start values lose against any real pixel, and r stays -1 when there is none. A
        // single opaque pixel at (10, 15) gives 10, 15, 11, 16.
        int l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
        for (int y = 0; y < DIBHeight(f->maskdi); ++y)
            for (int x = 0; x < DIBWidth(f->maskdi); ++x)
                if (!MaskAt(x, y)) {
                    l = std::min(l, x), t = std::min(t, y);
                    r = std::max(r, x + 1), b = std::max(b, y + 1);
                }
        if (r < 0) return {-1, -1, -1, -1};
        return {l, t, r, b};
    }
    // Needs a path with at least one point. The reference is into the window's own list, so read
    // it again after each cut or undo.
    const TVekPunkt& LastPoint() const {
        return *static_cast<const TVekPunkt*>(f->vek->At(f->vek->Count() - 1));
    }
    // Replaces the path by this one point and leaves the start point tool selected, so a test
    // picks its own tool afterwards.
    void SetStart(int x, int y) {
        f->ZeigerBtn->click();
        f->PaintBox1MouseDown(mbLeft, x, y);
        f->PaintBox1MouseUp(mbLeft, x, y);
    }

    RecordingSink sink;
    std::unique_ptr<TMainForm> f;
};

// ---- rectangle and ellipse ----

TEST_F(Pointer, SquareConstraintWithControlHeld) {
    struct Case {
        const char* name;
        bool control;
        int mx, my, endx, endy;
    };
    // The press is at (10, 10), so the width of 40 gives the side and the pointer's row only the
    // direction: below gives 10 + 40 = 50, above or level gives 10 - 40 = -30, which may lie
    // outside the picture.
    const Case cases[] = {
        {"downward", true, 50, 20, 50, 50},
        {"upward", true, 50, 5, 50, -30},
        {"same row goes upward", true, 50, 10, 50, -30},
        {"without Control the pointer is the corner", false, 50, 20, 50, 20},
    };
    for (const Case& c : cases) {
        f->RectBtn->click();
        // Stands for the state of the Control key, which the window asks for during the move.
        sink.control = c.control;
        f->PaintBox1MouseDown(mbLeft, 10, 10);
        f->PaintBox1MouseMove(c.mx, c.my);
        EXPECT_EQ(f->endx, c.endx) << c.name;
        EXPECT_EQ(f->endy, c.endy) << c.name;
        f->PaintBox1MouseUp(mbLeft, c.mx, c.my);
        EXPECT_FALSE(f->inrect);
    }
}

TEST_F(Pointer, RectangleCommitAndUndo) {
    f->RectBtn->click();
    // The drag runs from the bottom right to the top left, so the corners must be put in order.
    // The stop at (20, 30) must leave no trace.
    f->PaintBox1MouseDown(mbRight, 60, 40); // any button
    EXPECT_TRUE(f->inrect);
    f->PaintBox1MouseMove(20, 30);
    f->PaintBox1MouseMove(10, 15);
    f->PaintBox1MouseUp(mbRight, 10, 15);
    EXPECT_FALSE(f->inrect);
    EXPECT_EQ(OpaqueBox(), (std::vector<int>{10, 15, 60, 40}));
    // Right and bottom are exclusive: 60 - 10 = 50 columns and 40 - 15 = 25 rows stay opaque, 1250
    // pixels of 102400.
    EXPECT_EQ(CountTransparent(), 320 * 320 - 50 * 25);
    f->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(CountTransparent(), 0);
}

TEST_F(Pointer, CircleWithControlIsRound) {
    f->CircleBtn->click();
    sink.control = true;
    f->PaintBox1MouseDown(mbLeft, 100, 100);
    EXPECT_TRUE(f->incircle);
    // The pointer is 40 to the right and only 1 down; Control makes the height 40 too.
    f->PaintBox1MouseMove(140, 101);
    f->PaintBox1MouseUp(mbLeft, 140, 101);
    EXPECT_FALSE(f->incircle);
    EXPECT_EQ(f->endy, 140);
    EXPECT_EQ(OpaqueBox(), (std::vector<int>{100, 100, 140, 140}));
    // The circle has its centre at (120, 120) and radius 20. The middle of the corner pixel is
    // about 27.6 away, so it is cut off.
    EXPECT_EQ(MaskAt(100, 100), 1) << "corners of the box are outside the circle";
    EXPECT_EQ(MaskAt(139, 139), 1);
    EXPECT_EQ(MaskAt(120, 120), 0);
}

// A click without a drag must not clear the picture, even when an earlier selection left its
// end corner elsewhere.
TEST_F(Pointer, ClickWithoutDragLeavesMask) {
    f->RectBtn->click();
    f->PaintBox1MouseDown(mbLeft, 10, 10);
    f->PaintBox1MouseMove(200, 200);
    f->PaintBox1MouseUp(mbLeft, 200, 200);
    // The selection kept 190 x 190 pixels, so this is 102400 - 36100 = 66300. If a click still
    // used the old end corner (200, 200), it would select from (50, 50) to there and raise the
    // count.
    const int after = CountTransparent();
    for (QToolButton* tool : {f->RectBtn, f->CircleBtn}) {
        tool->click();
        f->PaintBox1MouseDown(mbLeft, 50, 50);
        f->PaintBox1MouseUp(mbLeft, 50, 50);
        EXPECT_EQ(CountTransparent(), after);
    }
}

// ---- cut step tool and timers ----

TEST_F(Pointer, CutStepPressRepeatsUntilRelease) {
    SetStart(100, 100);
    f->SchneidenBtn->click();
    f->PaintBox1MouseDown(mbLeft, 5, 5);
    // The step is made by the press itself. No events are processed between these calls, so no
    // timer can add another.
    EXPECT_EQ(f->vek->Count(), 2u);
    EXPECT_TRUE(f->Timer1->isActive());
    f->PaintBox1MouseUp(mbLeft, 5, 5);
    EXPECT_FALSE(f->Timer1->isActive());
    EXPECT_FALSE(f->Timer2->isActive());
    EXPECT_EQ(f->vek->Count(), 2u) << "press and release at once make exactly one step";
}

TEST_F(Pointer, CutStepOtherButtonsTakeBackAStep) {
    SetStart(100, 100);
    f->SchneidenBtn->click();
    f->PaintBox1MouseDown(mbLeft, 5, 5);
    f->PaintBox1MouseUp(mbLeft, 5, 5);
    f->PaintBox1MouseDown(mbLeft, 5, 5);
    f->PaintBox1MouseUp(mbLeft, 5, 5);
    // The start point and two steps, which gives each of the two other buttons one step to take
    // back.
    ASSERT_EQ(f->vek->Count(), 3u);
    for (TMouseButton b : {mbRight, mbMiddle}) {
        const auto before = f->vek->Count();
        f->PaintBox1MouseDown(b, 5, 5);
        EXPECT_EQ(f->vek->Count(), before - 1);
        EXPECT_FALSE(f->Timer1->isActive());
        EXPECT_FALSE(f->Timer2->isActive());
        f->PaintBox1MouseUp(b, 5, 5);
    }
    // With the path down to its start point, the cut position has to follow it back.
    EXPECT_EQ(f->sx, 100);
    EXPECT_EQ(f->sy, 100);
}

TEST_F(Pointer, ReleaseWithoutGestureStopsBothTimers) {
    f->LinieBtn->click();
    f->PaintBox1MouseDown(mbLeft, 30, 30);
    // Started by hand, since this tool has no repetition: the release must stop the timers
    // whatever tool is selected.
    f->Timer1->start();
    f->Timer2->start();
    f->PaintBox1MouseUp(mbLeft, 30, 30);
    EXPECT_FALSE(f->Timer1->isActive());
    EXPECT_FALSE(f->Timer2->isActive());
}

// A press whose step closed a loop brought up the keep-part dialog, which took the release: the
// repetition must not start behind it. The next ordinary press repeats again.
TEST_F(Pointer, CutStepThatOpenedTheDialogStartsNoRepetition) {
    int shown = 0;
    // Answers the dialog without showing it and counts how often it came up.
    TBehaltenForm::SetAnswerHook([&](TBehaltenForm&) {
        ++shown;
        return 1; // keep the left part
    });
    SetStart(100, 100);
    f->SchneidenBtn->click();
    f->SchnittEd->SetValue(20);
    // Directions run clockwise from 0 = up. Steps of 20 lead from (100, 100) right to (120, 100),
    // down to (120, 120) and left to (100, 120), three sides of a square.
    for (double direction : {90.0, 180.0, 270.0}) {
        f->richtungEd->SetValue(direction);
        f->PaintBox1MouseDown(mbLeft, 5, 5);
        EXPECT_TRUE(f->Timer1->isActive());
        f->PaintBox1MouseUp(mbLeft, 5, 5);
    }
    ASSERT_EQ(f->vek->Count(), 4u);
    f->richtungEd->SetValue(0);
    f->SchnittEd->SetValue(30); // from (100, 120) up to (100, 90), across the first step
    f->PaintBox1MouseDown(mbLeft, 5, 5);
    EXPECT_EQ(shown, 1);
    // The closing step meets the first one at (100, 100), and the path starts anew from there.
    EXPECT_EQ(f->vek->Count(), 1u) << "the path is the crossing point";
    EXPECT_FALSE(f->Timer1->isActive());
    EXPECT_FALSE(f->Timer2->isActive());
    // The release went to the dialog; the next press is an ordinary one.
    f->SchnittEd->SetValue(10);
    f->PaintBox1MouseDown(mbLeft, 5, 5);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(f->Timer1->isActive());
    f->PaintBox1MouseUp(mbLeft, 5, 5);
    // The hook is static and refers to the local counter, so it must not outlive the test.
    TBehaltenForm::SetAnswerHook(nullptr);
}

// ---- start point, line and freehand ----

TEST_F(Pointer, StartPointToolMakesOnePointPath) {
    SetStart(100, 100);
    SetStart(37, -12); // outside the picture is allowed
    // The second start point replaces the first instead of being added to the path.
    EXPECT_EQ(f->vek->Count(), 1u);
    EXPECT_EQ(LastPoint().x, 37);
    EXPECT_EQ(LastPoint().y, -12);
    EXPECT_EQ(f->sx, 37);
    EXPECT_EQ(f->sy, -12);
}

TEST_F(Pointer, LineToolCutsToThePoint) {
    struct Case {
        const char* name;
        int px, py;
        double direction, length;
        int x, y;
    };
    // For (130, 140) the way is 30 right and 40 down: length 50, direction 143.1301. Held as
    // 143.13, it gives y = 139.9999, cut off to 139, while x comes out just over 130. With no
    // distance there is no direction, hence the fixed step of 2 to the right.
    const Case cases[] = {
        {"straight up", 100, 50, 0.0, 50, 100, 50},
        {"3-4-5: lands one pixel above", 130, 140, 143.13, 50, 130, 139},
        {"on the cut point: 2 to the right", 100, 100, 90.0, 2, 102, 100},
    };
    for (const Case& c : cases) {
        SetStart(100, 100);
        f->SchnittEd->SetValue(10);
        std::vector<double> lengths;
        auto previous = f->SchnittEd->OnChange;
        // Notes each value the field takes and still passes the change on, so the window reacts as
        // usual.
        f->SchnittEd->OnChange = [&, previous] {
            lengths.push_back(f->SchnittEd->Value());
            if (previous) previous();
        };
        f->LinieBtn->click();
        f->PaintBox1MouseDown(mbRight, c.px, c.py); // any button
        f->PaintBox1MouseUp(mbRight, c.px, c.py);
        // The recorder refers to a vector of this round, so the original handler goes back before
        // that vector is gone.
        f->SchnittEd->OnChange = previous;
        EXPECT_DOUBLE_EQ(f->richtungEd->Value(), c.direction) << c.name;
        // The tool borrows the length field for its cut and then puts the user's 10 back: exactly
        // two changes, in this order.
        EXPECT_EQ(lengths, (std::vector<double>{c.length, 10})) << c.name;
        EXPECT_EQ(f->SchnittEd->Value(), 10) << c.name;
        ASSERT_EQ(f->vek->Count(), 2u) << c.name;
        EXPECT_EQ(LastPoint().x, c.x) << c.name;
        EXPECT_EQ(LastPoint().y, c.y) << c.name;
    }
}

TEST_F(Pointer, FreehandRightPressSetsStartAndHeldMoveCuts) {
    SetStart(100, 100);
    f->FreihandBtn->click();
    f->PaintBox1MouseDown(mbRight, 60, 70);
    EXPECT_TRUE(f->infreihand);
    // Still one point: the right press moved the start from (100, 100) to (60, 70) without cutting
    // between them.
    EXPECT_EQ(f->vek->Count(), 1u);
    EXPECT_EQ(f->sx, 60);
    EXPECT_EQ(f->sy, 70);
    f->PaintBox1MouseMove(60, 40);
    ASSERT_EQ(f->vek->Count(), 2u);
    EXPECT_EQ(LastPoint().x, 60);
    EXPECT_EQ(LastPoint().y, 40);
    f->PaintBox1MouseMove(90, 40);
    ASSERT_EQ(f->vek->Count(), 3u);
    EXPECT_EQ(LastPoint().x, 90);
    f->PaintBox1MouseUp(mbRight, 90, 40);
    EXPECT_FALSE(f->infreihand);
    // A move after the release would cut to (90, 90) if the gesture were still on.
    f->PaintBox1MouseMove(90, 90);
    EXPECT_EQ(f->vek->Count(), 3u) << "no cut after the release";
}

TEST_F(Pointer, MagneticToolCutsAlongTheSnappedLivePath) {
    // A dark left half: one vertical edge between columns 149 and 150.
    for (int y = 0; y < DIBHeight(f->di); ++y)
        for (int x = 0; x < 150; ++x) setpixel(f->di, x, y, 0x202020);
    f->MagnetBtn->click();
    // As with freehand, the right button sets the start. It stays at x = 152 and is not pulled to
    // the edge.
    f->PaintBox1MouseDown(mbRight, 152, 40);
    f->PaintBox1MouseUp(mbRight, 152, 40);
    EXPECT_EQ(f->vek->Count(), 1u);
    EXPECT_EQ(f->sx, 152);
    EXPECT_EQ(f->sy, 40);

    // 6 px right of the edge: the live path ends on the edge.
    f->PaintBox1MouseMove(155, 200);
    ASSERT_FALSE(f->livePath.empty());
    EXPECT_EQ(f->livePath.front().x, 152);
    EXPECT_EQ(f->livePath.front().y, 40);
    EXPECT_TRUE(f->livePath.back().x == 149 || f->livePath.back().x == 150);
    EXPECT_EQ(f->livePath.back().y, 200);

    // The click cuts down the edge, cut by cut, and shows the next live path at once.
    f->PaintBox1MouseDown(mbLeft, 155, 200);
    f->PaintBox1MouseUp(mbLeft, 155, 200);
    const std::size_t n = f->vek->Count();
    ASSERT_GT(n, 3u);
    // Point 0 is the start at x = 152, outside the checked band, and point 1 is left out too. The
    // others may be one pixel off the edge columns 149 and 150.
    for (std::size_t i = 2; i < n; ++i) {
        const auto& p = *static_cast<const TVekPunkt*>(f->vek->At(std::uint32_t(i)));
        EXPECT_TRUE(p.x >= 148 && p.x <= 151) << "point " << i << " at " << p.x;
    }
    EXPECT_TRUE(LastPoint().y >= 199 && LastPoint().y <= 201) << LastPoint().y;
    ASSERT_FALSE(f->livePath.empty());
    // The next live path must begin where the cuts really ended, which can differ from the clicked
    // point by a pixel.
    EXPECT_EQ(f->livePath.front().x, LastPoint().x);
    EXPECT_EQ(f->livePath.front().y, LastPoint().y);

    // The middle button takes back one cut; another tool drops the live path.
    f->PaintBox1MouseDown(mbMiddle, 155, 200);
    f->PaintBox1MouseUp(mbMiddle, 155, 200);
    EXPECT_EQ(f->vek->Count(), n - 1);
    f->LinieBtn->click();
    EXPECT_TRUE(f->livePath.empty());
}

TEST_F(Pointer, FreehandLeftPressCutsFirst) {
    SetStart(100, 100);
    f->FreihandBtn->click();
    // The left button keeps the start point and cuts from it to the pointer at once, so there are
    // two points before any move.
    f->PaintBox1MouseDown(mbLeft, 100, 60);
    EXPECT_TRUE(f->infreihand);
    ASSERT_EQ(f->vek->Count(), 2u);
    EXPECT_EQ(LastPoint().y, 60);
    f->PaintBox1MouseUp(mbLeft, 100, 60);
}

// ---- brush ----

TEST_F(Pointer, BrushButtonsAndUndo) {
    f->PinselBtn->click();
    f->PinselDickeEd->SetValue(3);
    f->PaintBox1MouseDown(mbLeft, 20, 20);
    EXPECT_TRUE(f->inpinsel);
    EXPECT_TRUE(f->leftbutton);
    // A brush of 3 is a plus: the centre and its four neighbours.
    EXPECT_EQ(CountTransparent(), 5);
    f->PaintBox1MouseMove(25, 20);
    EXPECT_EQ(f->pinselx, 25);
    f->PaintBox1MouseUp(mbLeft, 25, 20);
    EXPECT_FALSE(f->inpinsel);
    EXPECT_EQ(CountTransparent(), 3 * 6 + 2); // rows 19..21 over x 20..25, plus both ends
    for (TMouseButton b : {mbRight, mbMiddle}) {
        // On an all-transparent mask the opaque pixels of the stroke can be counted. It is filled
        // before the press, so the snapshot for undo contains it.
        FillMask(1);
        f->PaintBox1MouseDown(b, 20, 20);
        EXPECT_FALSE(f->leftbutton);
        f->PaintBox1MouseMove(20, 30);
        f->PaintBox1MouseUp(b, 20, 30);
        // Going down from y = 20 to 30 covers 11 rows of 3 pixels and one more at each end, 35 in
        // all.
        EXPECT_EQ(CountTransparent(), 320 * 320 - (3 * 11 + 2)) << "writes 0, opaque";
    }
    f->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(CountTransparent(), 320 * 320) << "one snapshot per press: the whole stroke";
}

TEST_F(Pointer, HoverMovesTheBrushOutlineOnlyWithTheBrush) {
    f->PinselBtn->click();
    f->PaintBox1MouseMove(77, 88);
    EXPECT_EQ(f->freihandx, 77);
    EXPECT_EQ(f->freihandy, 88);
    EXPECT_EQ(CountTransparent(), 0);
    f->RectBtn->click();
    f->PaintBox1MouseMove(11, 12);
    // With the rectangle tool the move to (11, 12) must leave the outline's position at its last
    // brush value.
    EXPECT_EQ(f->freihandx, 77);
}

// ---- whole gestures through Qt mouse events ----

// Press, moves with Control held (read from the keyboard, not from the events' modifiers),
// release: a square selection.
TEST_F(Pointer, SquareSelectionThroughQtMouseEvents) {
    f->RectBtn->click();
    sink.control = true;
    QWidget* box = f->PaintBox1;
    // The real events must arrive at the same result as direct calls: 40 to the right gives a side
    // of 40, so the corner is (50, 50) though the pointer is at (50, 20).
    QTest::mousePress(box, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_TRUE(f->inrect);
    QTest::mouseMove(box, QPoint(30, 12));
    QTest::mouseMove(box, QPoint(50, 20));
    EXPECT_EQ(f->endx, 50);
    EXPECT_EQ(f->endy, 50);
    QTest::mouseRelease(box, Qt::LeftButton, Qt::NoModifier, QPoint(50, 20));
    EXPECT_FALSE(f->inrect);
    EXPECT_EQ(OpaqueBox(), (std::vector<int>{10, 10, 50, 50}));
    f->RckgngigalleWerkzeuge1Click();
    EXPECT_EQ(CountTransparent(), 0);
}

// (QTest takes QPoint(0, 0) for "the widget's centre", so the stroke starts at (20, 10).)
TEST_F(Pointer, BrushStrokeThroughQtMouseEvents) {
    f->PinselBtn->click();
    f->PinselDickeEd->SetValue(1);
    QWidget* box = f->PaintBox1;
    QTest::mousePress(box, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    QTest::mouseMove(box, QPoint(30, 13));
    QTest::mouseRelease(box, Qt::LeftButton, Qt::NoModifier, QPoint(30, 13));
    // A brush of 1 sets one pixel per column. The line falls 3 rows over 10 columns, so column dx
    // lies in row 3 * dx / 10, rounded: dx = 4 gives 1.2, row 1, and dx = 5 gives 1.5, row 2.
    const testgrid::Grid expected = {"##.........", "..###......", ".....####..", ".........##"};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 11; ++x)
            EXPECT_EQ(MaskAt(20 + x, 10 + y), expected[std::size_t(y)][std::size_t(x)] == '#')
                << x << "," << y;
    // The grid covers only its own 11 x 4 pixels; the total shows that nothing was set outside it.
    EXPECT_EQ(CountTransparent(), 11);
}

} // namespace
