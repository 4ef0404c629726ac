// Keys on the real main window: the shortcuts of the menus and the window, the number keys for
// the tools, spin fields keeping their own keys, Space held for the hand during another tool's
// gesture, Ctrl+wheel zoom around the pointer, and the checkerboard setting.
#include <QAction>
#include <QAbstractSpinBox>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "app/ToolTable.h"
#include "cut/behaltenFUnit.h"
#include "platform/gdi/gdi.h"
#include "support/recording_sink.h"

namespace {

class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        f = std::make_unique<TMainForm>();
        f->askBeforeClosing = false;
        f->resize(900, 700);
        f->show();
        f->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
        std::memset(f->maskdi.poi, 0, std::size_t(f->maskdi.bytew) * DIBHeight(f->maskdi));
    }
    void TearDown() override { f.reset(); }

    std::uint32_t PathLength() const { return f->vek->Count(); }
    QPoint Scroll() const { return {f->ScrollBar1->value(), f->ScrollBar2->value()}; }
    // A key as the keyboard gives it, to whatever has the focus.
    void Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : f.get();
        QTest::keyClick(target, Qt::Key(key), mods);
    }

    RecordingSink sink;
    std::unique_ptr<TMainForm> f;
};

TEST_F(Keys, ShortcutsShownInTheMenusAndTriggered) {
    const std::pair<QAction*, const char*> entries[] = {
        {f->Bildffnen1, "Ctrl+O"},
        {f->PNGBildmitTransparenzffnen1, "Ctrl+Shift+O"},
        {f->Bildspeichernunter1, "Ctrl+S"},
        {f->Beenden1, "Ctrl+Q"},
        {f->RckgngigeinenSchrittbeimSchneiden1, "Backspace"},
    };
    for (const auto& [action, keys] : entries)
        EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText), QLatin1String(keys))
            << action->objectName().toStdString();

    // Ctrl+O and Ctrl+Shift+O reach their dialogs (cancelled here).
    int opened = 0;
    TOpenDialog::SetHook([&](TOpenDialog&) {
        ++opened;
        return false;
    });
    Press(Qt::Key_O, Qt::ControlModifier);
    Press(Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    TOpenDialog::SetHook({});
    EXPECT_EQ(opened, 2);
}

TEST_F(Keys, EnterCutsOneStepAndBackspaceTakesItBack) {
    f->FitNewPicture(); // the path's first point, which is never taken back
    const std::uint32_t n = PathLength();
    Press(Qt::Key_Return);
    ASSERT_EQ(PathLength(), n + 1);
    EXPECT_FALSE(f->Timer1->isActive()); // a step from the key never repeats
    Press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(PathLength(), n + 2);
    Press(Qt::Key_Backspace);
    Press(Qt::Key_Backspace);
    EXPECT_EQ(PathLength(), n);
}

TEST_F(Keys, NumberKeysFollowTheToolBar) {
    QList<QToolButton*> tools;
    for (const ToolRow& t : ToolRows()) tools.append((*f).*(t.button));
    ASSERT_GE(tools.size(), 8);
    EXPECT_EQ(tools.front(), f->SchneidenBtn);
    for (qsizetype i = tools.size() - 1; i >= 0; --i) {
        Press(Qt::Key_1 + int(i));
        EXPECT_TRUE(tools[i]->isChecked()) << i;
        EXPECT_TRUE(tools[i]->toolTip().endsWith(QStringLiteral(" (%1)").arg(i + 1)))
            << tools[i]->toolTip().toStdString();
    }
    if (tools.size() < 9) {
        Press(Qt::Key_9); // no ninth tool: nothing changes
        EXPECT_TRUE(f->SchneidenBtn->isChecked());
    }
}

TEST_F(Keys, SpinFieldKeepsDigitsBackspaceAndEnter) {
    f->LinieBtn->click();
    QWidget* editor = f->SchnittEd->Editor();
    editor->setFocus();
    ASSERT_TRUE(editor->hasFocus());
    QTest::keyClick(editor, Qt::Key_End);
    const std::uint32_t n = PathLength();
    QTest::keyClick(editor, Qt::Key_Backspace); // 10 -> 1
    QTest::keyClick(editor, Qt::Key_5);         // 15
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(f->SchnittEd->Value(), 15);
    EXPECT_TRUE(f->LinieBtn->isChecked()); // "5" typed, no tool chosen
    EXPECT_EQ(PathLength(), n);            // no step cut, none taken back
    // A shortcut with Control still works from the field.
    const double zoom = f->zoomed->Value();
    QTest::keyClick(editor, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(f->zoomed->Value(), zoom - 10);
}

TEST_F(Keys, SpaceMovesTheViewDuringAFreehandCut) {
    f->FreihandBtn->click();
    f->WorkAreaMouseDown(mbLeft, 100, 100);
    f->WorkAreaMouseMove(110, 100);
    const std::uint32_t n = PathLength();
    ASSERT_TRUE(f->infreihand);
    const QPoint scroll = Scroll();

    QTest::keyPress(f.get(), Qt::Key_Space);
    ASSERT_TRUE(f->spaceHeld);
    EXPECT_EQ(f->PaintBox1->cursor().shape(), Qt::OpenHandCursor);
    f->WorkAreaMouseMove(120, 105); // the drag of the view starts here
    f->WorkAreaMouseMove(150, 135);
    EXPECT_EQ(Scroll(), scroll - QPoint(30, 30));
    EXPECT_EQ(f->PaintBox1->cursor().shape(), Qt::ClosedHandCursor);
    EXPECT_EQ(PathLength(), n); // the cut saw none of it
    EXPECT_TRUE(f->infreihand);
    QTest::keyRelease(f.get(), Qt::Key_Space);

    EXPECT_EQ(f->PaintBox1->cursor().shape(), Qt::CrossCursor);
    f->WorkAreaMouseMove(160, 135);
    EXPECT_EQ(PathLength(), n + 1); // cutting on
    f->WorkAreaMouseUp(mbLeft, 160, 135);
    EXPECT_FALSE(f->infreihand);
}

TEST_F(Keys, SpaceDragLeavesTheRepetitionAndSelectionsAlone) {
    // The cut step repeats while its button is held; a drag under Space ends neither that nor
    // the repetition, and starts no selection.
    f->WorkAreaMouseDown(mbLeft, 10, 10);
    ASSERT_TRUE(f->Timer1->isActive());
    QTest::keyPress(f.get(), Qt::Key_Space);
    f->RectBtn->click();
    const QPoint scroll = Scroll();
    f->WorkAreaMouseDown(mbRight, 200, 200);
    f->WorkAreaMouseMove(180, 190);
    f->WorkAreaMouseUp(mbRight, 180, 190);
    EXPECT_EQ(Scroll(), scroll + QPoint(20, 10));
    EXPECT_TRUE(f->Timer1->isActive());
    EXPECT_FALSE(f->inrect);
    QTest::keyRelease(f.get(), Qt::Key_Space);
    // The cut step's own release still ends its repetition.
    f->WorkAreaMouseUp(mbLeft, 10, 10);
    EXPECT_FALSE(f->Timer1->isActive());
    EXPECT_FALSE(f->Timer2->isActive());
}

TEST_F(Keys, ControlWheelZoomsAroundThePointer) {
    const QPoint at(230, 170);
    std::int32_t x0, y0;
    f->ScreenToImage(at.x(), at.y(), x0, y0);
    const double direction = f->richtungEd->Value();
    for (const int notches : {+3, -1, -5}) {
        const double zoom = f->zoomed->Value();
        QWheelEvent e(QPointF(at), f->PaintBox1->mapToGlobal(QPointF(at)), QPoint(),
                      QPoint(0, 120 * notches), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(f->PaintBox1, &e);
        EXPECT_EQ(f->zoomed->Value(), zoom + 10 * notches);
        std::int32_t x, y;
        f->ScreenToImage(at.x(), at.y(), x, y);
        EXPECT_EQ(x, x0) << notches;
        EXPECT_EQ(y, y0) << notches;
    }
    EXPECT_EQ(f->richtungEd->Value(), direction); // the direction turns only without Control
}

TEST_F(Keys, ControlZeroFitsTheViewAndKeepsThePath) {
    f->FitNewPicture();
    const double fitted = f->zoomed->Value();
    const QPoint fittedScroll = Scroll();
    Press(Qt::Key_Plus, Qt::ControlModifier);
    Press(Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_EQ(f->zoomed->Value(), fitted + 20);
    f->CutBtn->click();
    f->CutBtn->click();
    const std::uint32_t n = PathLength();
    Press(Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(f->zoomed->Value(), fitted);
    EXPECT_EQ(Scroll(), fittedScroll);
    EXPECT_EQ(PathLength(), n);
}

TEST_F(Keys, CheckerboardSettingShownStoredAndInThePreviews) {
    QAction* entry = f->TransparenzalsSchachbrettanzeigen1;
    ASSERT_TRUE(entry->isCheckable());
    EXPECT_FALSE(entry->isChecked()); // off by default
    EXPECT_EQ(entry->text().remove(QLatin1Char('&')),
              QStringLiteral("Transparenz als Schachbrett anzeigen"));
    EXPECT_EQ(f->Einstellungen1->actions().last(), entry);

    // The default picture is all transparent, on white: squares of 8 show the second shade.
    auto at = [&](int x, int y) {
        std::uint32_t v;
        std::memcpy(&v, gdi::Bits(f->bit->Handle()) + y * gdi::Stride(f->bit->Handle()) + 4 * x, 4);
        return v & 0xffffffu;
    };
    std::memset(f->maskdi.poi, 0xff, std::size_t(f->maskdi.bytew) * DIBHeight(f->maskdi));
    f->PaintBox1Paint();
    EXPECT_EQ(at(8, 0), 0xffffffu);
    entry->trigger();
    ASSERT_TRUE(entry->isChecked());
    EXPECT_EQ(at(8, 0), 0xccccccu);
    EXPECT_EQ(at(8, 8), 0xffffffu);
    EXPECT_TRUE(TBehaltenForm::Instance(f.get()).checkerboard);

    f->WriteFormStorage();
    f.reset();
    f = std::make_unique<TMainForm>();
    f->ReadFormStorage();
    EXPECT_TRUE(f->TransparenzalsSchachbrettanzeigen1->isChecked());
    EXPECT_TRUE(TBehaltenForm::Instance(f.get()).checkerboard);
    f->TransparenzalsSchachbrettanzeigen1->trigger();
    f->WriteFormStorage();
}

} // namespace
