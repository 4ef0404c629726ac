// The main window as a user meets it: start state, layout, fields, colours and their storage,
// menus, tool bar, hand drag, wheel, cut steps and timers.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "platform/gdi/gdi.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

// Builds the main window for real and drives it through the same widgets, menu entries, handlers
// and synthetic events that a user would reach, then compares fields, stored settings, painted
// pixels and the cut path with fixed numbers. The fixture empties the stored settings and creates
// a fresh window for its tests, so one test's state doesn't leak into the next. The window reads
// those settings only when it is shown, so a test can still write them after the window exists, as
// long as it does so before ShowAndSettle. Tests that look at layout or pixels have to show the
// window first, while those on plain state and handlers mostly work on a hidden one.
std::unique_ptr<QSettings> Stored() {
    // The base name of the test program stands as the organisation, so the settings sit under the
    // running executable's own name. The round-trip tests hold only while this format, scope, name
    // and group match what the window itself uses.
    auto s = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope,
        QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    s->beginGroup(QStringLiteral("TMainForm"));
    return s;
}

// An empty key removes everything inside the current group, here TMainForm, and leaves the groups
// beside it alone. The sync writes the removal out before a window is built.
void ClearStored() {
    auto s = Stored();
    s->remove(QString());
    s->sync();
}

// Owns one window per test together with the sink that collects its messages. Helpers read the
// form pointer anew at each call, so they keep working after a test has destroyed the window and
// built another.
class MainWindowTest : public ::testing::Test {
protected:
    // Clearing has to come before construction and showing, or colours and placement left by an
    // earlier test would turn up in this one.
    void SetUp() override {
        ClearStored();
        form = std::make_unique<TMainForm>();
    }
    // The colour hook is set on the class, not on one dialog, so it would outlive the test. Hooks
    // here capture local variables by reference, and calling one after its test has returned would
    // touch dead stack memory.
    void TearDown() override {
        TColorDialog::SetHook(nullptr);
        form.reset();
    }
    // Showing only queues part of the work. Running the event loop once lets pending resize and
    // paint events arrive, so that geometry and the off-screen bitmap can be checked right
    // afterwards.
    void ShowAndSettle() {
        form->show();
        QCoreApplication::processEvents();
    }
    // The order matters: it is the order of the tool bar from top to bottom, which
    // CaptionsAndHints checks by comparing the y positions of neighbours in this list.
    std::vector<QToolButton*> Tools() const {
        return {form->SchneidenBtn, form->ZeigerBtn,   form->HandBtn,
                form->LinieBtn,     form->FreihandBtn, form->MagnetBtn,
                form->PinselBtn,    form->RectBtn,     form->CircleBtn};
    }
    // Sends a wheel event straight to the centre of w and returns when it has been handled, so the
    // result can be read on the next line. The angle is in Qt's eighths of a degree: 120 is one
    // notch up, -120 one notch down, 60 half a notch.
    void Wheel(QWidget* w, int angle) {
        const QPointF pos(w->width() / 2.0, w->height() / 2.0);
        QWheelEvent ev(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, angle), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &ev);
    }
    // Declared before the window, so it is in place while the window is built and is destroyed
    // after it.
    RecordingSink sink;
    // Held by pointer so that a test can destroy the window and create a second one, as a restart
    // of the program would.
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainWindowTest, StartState) {
    TMainForm& f = *form;
    // The global pointer has to name the window just built, not one from an earlier test.
    EXPECT_EQ(MainForm, &f);
    EXPECT_EQ(f.windowTitle(), QStringLiteral("Morvane Trennwerk 1.0"));
    EXPECT_EQ(f.zoomed->Value(), 100);
    EXPECT_EQ(f.SchnittEd->Value(), 10);
    EXPECT_EQ(f.richtungEd->Value(), 0);
    EXPECT_EQ(f.PinselDickeEd->Value(), 10);
    EXPECT_EQ(f.ScrollBar1->value(), 0);
    EXPECT_EQ(f.ScrollBar2->value(), 0);
    // Both bars share one range, symmetric around 0. These limits are what the hand drag runs into
    // in HandDrag.
    for (QScrollBar* bar : {f.ScrollBar1, f.ScrollBar2}) {
        EXPECT_EQ(bar->minimum(), -10000);
        EXPECT_EQ(bar->maximum(), 10000);
        EXPECT_EQ(bar->singleStep(), 10);
        EXPECT_EQ(bar->pageStep(), 50);
    }
    EXPECT_TRUE(f.SchneidenBtn->isChecked());
    for (QToolButton* b : Tools())
        if (b != f.SchneidenBtn) {
            EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
        }
    ASSERT_TRUE(f.vek);
    EXPECT_EQ(f.vek->Count(), 0u);
    EXPECT_EQ(f.sx, 0.0);
    EXPECT_EQ(f.sy, 0.0);
    // The flags are joined into one condition: a single one that starts as true fails the line.
    EXPECT_FALSE(f.inrect || f.incircle || f.infreihand || f.leftbutton || f.inpinsel || f.inhand ||
                 f.notimer || f.openfirst || f.paintforexport || f.undomaked);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_FALSE(f.Timer2->isActive());
    EXPECT_EQ(f.Timer1->interval(), 500);
    EXPECT_EQ(f.Timer2->interval(), 100);
    // Coarse timers may fire 5 % early: the first repeated step would come at 582 ms, not 600.
    EXPECT_EQ(f.Timer1->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(f.Timer2->timerType(), Qt::PreciseTimer);
    EXPECT_FALSE(f.OpenDialog1.Filter.isEmpty());
    EXPECT_EQ(f.OpenDialog2.DefaultExt, QStringLiteral(".png"));
    EXPECT_EQ(f.OpenDialog2.Filter, QStringLiteral("PNG-Bild (*.png)|*.png"));
    // RGB puts red in the low byte, so RGB(255, 0, 0) is the number 255 and RGB(0, 0, 255) is
    // 16711680. The stored strings in the tests further down use the same numbers.
    EXPECT_EQ(f.ColorDialog1.Color, RGB(255, 0, 0));
    EXPECT_EQ(f.ColorDialog2.Color, RGB(255, 0, 0));
    EXPECT_EQ(f.ColorDialog3.Color, RGB(0, 0, 255));
    EXPECT_EQ(f.ColorDialog4.Color, RGB(0, 128, 0));
    EXPECT_EQ(f.ColorDialog5.Color, RGB(255, 255, 255));

    // A white 24-bit picture whose mask makes every pixel transparent.
    ASSERT_TRUE(f.di.poi && f.maskdi.poi);
    // The size has to be checked before the buffers are scanned, because the scans take 320 rows
    // for granted.
    EXPECT_EQ(DIBWidth(f.di), 320);
    EXPECT_EQ(DIBHeight(f.di), 320);
    EXPECT_EQ(DIBBitCount(f.di), 24);
    EXPECT_EQ(DIBWidth(f.maskdi), 320);
    EXPECT_EQ(DIBHeight(f.maskdi), 320);
    EXPECT_EQ(DIBBitCount(f.maskdi), 1);
    const auto* px = static_cast<const std::uint8_t*>(f.di.poi);
    const auto* mk = static_cast<const std::uint8_t*>(f.maskdi.poi);
    // Whole rows can be compared because there are no padding bytes to trip over: 320 pixels of 3
    // bytes make 960 and 320 mask bits make 40, both already multiples of 4.
    EXPECT_TRUE(std::all_of(px, px + 320 * f.di.bytew, [](std::uint8_t b) { return b == 255; }));
    // In a 1-bit mask a byte of 255 is eight set pixels, and a set pixel means transparent.
    EXPECT_TRUE(
        std::all_of(mk, mk + 320 * f.maskdi.bytew, [](std::uint8_t b) { return b == 255; }));
    ASSERT_TRUE(f.bit);
    // PaintedAt reads the bitmap as an array of 32-bit values and depends on this depth.
    EXPECT_EQ(f.bit->BitsPerPixel(), 32);
}

TEST_F(MainWindowTest, ControlsCarryTheirNames) {
    TMainForm& f = *form;
    const std::pair<const char*, QObject*> named[] = {
        {"Panel1", f.Panel1},
        {"OpenPicBtn", f.OpenPicBtn},
        {"SavePicBtn", f.SavePicBtn},
        {"Label1", f.Label1},
        {"zoomed", f.zoomed},
        {"Label3", f.Label3},
        {"SchnittEd", f.SchnittEd},
        {"Label2", f.Label2},
        {"richtungEd", f.richtungEd},
        {"Label4", f.Label4},
        {"PinselDickeEd", f.PinselDickeEd},
        {"CutBtn", f.CutBtn},
        {"UndoBtn", f.UndoBtn},
        {"ToolBar2", f.ToolBar2},
        {"SchneidenBtn", f.SchneidenBtn},
        {"ZeigerBtn", f.ZeigerBtn},
        {"HandBtn", f.HandBtn},
        {"LinieBtn", f.LinieBtn},
        {"FreihandBtn", f.FreihandBtn},
        {"MagnetBtn", f.MagnetBtn},
        {"PinselBtn", f.PinselBtn},
        {"RectBtn", f.RectBtn},
        {"CircleBtn", f.CircleBtn},
        {"ScrollBox1", f.ScrollBox1},
        {"PaintBox1", f.PaintBox1},
        {"ScrollBar2", f.ScrollBar2},
        {"ScrollBar1", f.ScrollBar1},
        {"Timer1", f.Timer1},
        {"Timer2", f.Timer2},
        {"Datei1", f.Datei1},
        {"Bearbeien1", f.Bearbeien1},
        {"Einstellungen1", f.Einstellungen1},
        {"Bildffnen1", f.Bildffnen1},
        {"Beenden1", f.Beenden1},
        {"Hintergrundfarbe1", f.Hintergrundfarbe1},
    };
    for (const auto& [name, obj] : named) {
        // A null member has to stop the test here: findChild also returns null for an unknown
        // name, and the two nulls would then compare as equal.
        ASSERT_NE(obj, nullptr) << name;
        // The search goes through all descendants and returns the first match, so a second object
        // carrying the same name can fail this as well.
        EXPECT_EQ(f.findChild<QObject*>(QLatin1String(name)), obj) << name;
    }
}

TEST_F(MainWindowTest, LayoutAtTheStartSize) {
    ShowAndSettle();
    TMainForm& f = *form;
    // The menu bar lies outside the central widget and isn't counted in these numbers. The pieces
    // add up to the whole: in height 73 + 422 + 17 = 512, in width 33 + 684 + 17 = 734.
    EXPECT_EQ(f.centralWidget()->size(), QSize(734, 512));
    // The paint box is 4 pixels smaller than the scroll box around it in both directions: 684 - 4
    // = 680 and 422 - 4 = 418.
    EXPECT_EQ(f.PaintBox1->size(), QSize(680, 418));
    EXPECT_EQ(f.Panel1->geometry(), QRect(0, 0, 734, 73));
    EXPECT_EQ(f.ToolBar2->geometry(), QRect(0, 73, 33, 422));
    EXPECT_EQ(f.ScrollBar2->geometry(), QRect(717, 73, 17, 422));
    EXPECT_EQ(f.ScrollBar1->geometry(), QRect(0, 495, 734, 17));
    EXPECT_EQ(f.ScrollBox1->geometry(), QRect(33, 73, 684, 422));
    EXPECT_EQ(f.OpenPicBtn->geometry(), QRect(8, 8, 129, 33));
    EXPECT_EQ(f.SavePicBtn->geometry(), QRect(8, 40, 129, 33));
    EXPECT_EQ(f.CutBtn->geometry(), QRect(488, 8, 121, 49));
    EXPECT_EQ(f.UndoBtn->geometry(), QRect(608, 8, 113, 49));
    EXPECT_EQ(f.zoomed->geometry(), QRect(229, 8, 84, 21));
    EXPECT_EQ(f.SchnittEd->geometry(), QRect(229, 32, 84, 21));
    EXPECT_EQ(f.richtungEd->geometry(), QRect(397, 8, 84, 21));
    EXPECT_EQ(f.PinselDickeEd->geometry(), QRect(397, 32, 84, 21));
    for (QToolButton* b : Tools()) EXPECT_EQ(b->size(), QSize(31, 31));
    EXPECT_EQ(f.SchneidenBtn->iconSize(), QSize(24, 24));

    // Label3 belongs to the window, not to the panel, and is still seen.
    EXPECT_EQ(f.Label3->parentWidget(), f.centralWidget());
    EXPECT_EQ(f.Label3->pos(), QPoint(151, 32));
    EXPECT_TRUE(f.Label3->isVisible());
    // Every label's text fits before its field.
    const std::pair<QLabel*, QWidget*> labels[] = {{f.Label1, f.zoomed},
                                                   {f.Label3, f.SchnittEd},
                                                   {f.Label2, f.richtungEd},
                                                   {f.Label4, f.PinselDickeEd}};
    // Panel1 starts at (0, 0) of the central widget, so an x inside the panel and an x inside the
    // central widget mean the same place and can be compared directly.
    for (const auto& [label, field] : labels) {
        // The first check catches a label narrower than its text, the second a text that would run
        // under the field to its right. Both depend on the font in use.
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
        EXPECT_LE(label->x() + label->fontMetrics().horizontalAdvance(label->text()), field->x())
            << label->text().toStdString();
    }
    // The work area shows the off-screen bitmap at its own size.
    ASSERT_TRUE(f.bit);
    // The bitmap has the size of PaintBox1, so a bitmap pixel and a paint box pixel have the same
    // coordinates.
    EXPECT_EQ(f.bit->Width(), 680);
    EXPECT_EQ(f.bit->Height(), 418);
}

TEST_F(MainWindowTest, CaptionsAndHints) {
    TMainForm& f = *form;
    EXPECT_EQ(f.OpenPicBtn->text(), QStringLiteral("Bild öffnen..."));
    EXPECT_EQ(f.SavePicBtn->text(), QStringLiteral("Speichern unter..."));
    EXPECT_EQ(f.CutBtn->text(), QStringLiteral("Schneiden"));
    EXPECT_EQ(f.UndoBtn->text(), QStringLiteral("Rückgängig"));
    EXPECT_EQ(f.Label1->text(), QStringLiteral("Zoom:"));
    EXPECT_EQ(f.Label2->text(), QStringLiteral("Richtung in °:"));
    EXPECT_EQ(f.Label3->text(), QStringLiteral("Schnittlänge:"));
    EXPECT_EQ(f.Label4->text(), QStringLiteral("Pinselbreite:"));
    // The position in this list is part of the expectation: the first entry belongs to key 1 and
    // the ninth, CircleBtn, to key 9.
    const std::pair<QToolButton*, const char*> hints[] = {
        {f.SchneidenBtn, "Schneiden in vorgegebener Richtung und Länge"},
        {f.ZeigerBtn, "Anfangspunkt setzen"},
        {f.HandBtn, "Ansicht verschieben"},
        {f.LinieBtn, "Schneiden entlang einer Linie"},
        {f.FreihandBtn,
         "Freihand Auswahl; rechte Maustaste Anfangspunkt durch ersten Klick setzen"},
        {f.MagnetBtn, "Magnetischer Schnitt - der Schnitt folgt den Kanten des Bildes; rechte "
                      "Maustaste Anfangspunkt setzen"},
        {f.PinselBtn, "Transparenz Pinsel; rechte Maustaste: Rückgängig machen"},
        {f.RectBtn, "Rechteckige Auswahl freistellen - STRG gedrückt halten für quadratische "
                    "Auswahl"},
        {f.CircleBtn, "Ellipsenförmige Auswahl freistellen - STRG gedrückt halten für "
                      "kreisförmige Auswahl"},
    };
    int key = 1; // the number key that selects the tool, shown after the hint
    for (const auto& [button, hint] : hints) {
        // The hints hold umlauts, so their bytes are read as UTF-8. The second arg call fills the
        // lowest marker still left, which works because no hint contains a percent marker of its
        // own.
        EXPECT_EQ(button->toolTip(),
                  QStringLiteral("%1 (%2)").arg(QString::fromUtf8(hint)).arg(key++));
        EXPECT_FALSE(button->icon().isNull());
    }
    // The tool bar, top to bottom.
    int lastY = -1;
    for (QToolButton* b : Tools()) {
        EXPECT_GT(b->y(), lastY) << b->objectName().toStdString();
        lastY = b->y();
    }
}

struct SpinCase {
    const char* name;
    // A pointer to member lets the table name a field without a window at hand; the loop binds it
    // to the current one.
    TRxSpinEdit* TMainForm::*field;
    double written;
    double expected;
};

TEST_F(MainWindowTest, SpinFieldWrites) {
    // Taken together the rows pin down the ranges: zoom 10 to 30000, cut length 2 to 10000, brush
    // width at least 1, direction unlimited. Whole-number fields round ties to the even neighbour,
    // so 86.5 gives 86 but 87.5 gives 88, and 2.5 gives 2.
    const SpinCase cases[] = {
        {"zoom keeps a whole number", &TMainForm::zoomed, 30000.4, 30000},
        {"zoom above the maximum", &TMainForm::zoomed, 40000, 30000},
        {"zoom tie rounds to even (down)", &TMainForm::zoomed, 86.5, 86},
        {"zoom tie rounds to even (up)", &TMainForm::zoomed, 87.5, 88},
        {"zoom below the minimum", &TMainForm::zoomed, 5, 10},
        {"cut length below the minimum", &TMainForm::SchnittEd, 1.2, 2},
        {"cut length above the maximum", &TMainForm::SchnittEd, 10000.5, 10000},
        {"cut length rounds", &TMainForm::SchnittEd, 49.6, 50},
        {"brush width below the minimum", &TMainForm::PinselDickeEd, 0, 1},
        {"brush width tie", &TMainForm::PinselDickeEd, 2.5, 2},
        {"direction keeps two decimals", &TMainForm::richtungEd, 143.130102, 143.13},
        {"direction has no upper limit", &TMainForm::richtungEd, 725.5, 725.5},
        {"direction has no lower limit", &TMainForm::richtungEd, -90.25, -90.25},
        {"direction beyond a billion", &TMainForm::richtungEd, 1e12, 1e12},
        {"direction far below zero", &TMainForm::richtungEd, -1e15, -1e15},
        {"direction huge keeps two decimals", &TMainForm::richtungEd, 123456789012.3449,
         123456789012.34},
        {"direction beyond every fraction", &TMainForm::richtungEd, 1e300, 1e300},
        {"direction at the largest double", &TMainForm::richtungEd,
         std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
        {"direction written as infinity holds the largest", &TMainForm::richtungEd,
         -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::max()},
    };
    for (const SpinCase& c : cases) {
        // The rows share one window, so a write starts from the value that the row before it left
        // behind.
        TRxSpinEdit* field = (*form).*(c.field);
        field->SetValue(c.written);
        // Compares within a few units in the last place, since a value such as 143.13 has no exact
        // binary form.
        EXPECT_DOUBLE_EQ(field->Value(), c.expected) << c.name;
    }
}

TEST_F(MainWindowTest, SpinFieldFiresOncePerRealChange) {
    int changes = 0;
    // Assigning replaces the handler set before, so here a change is only counted.
    form->zoomed->OnChange = [&] { ++changes; };
    form->zoomed->SetValue(200);
    EXPECT_EQ(changes, 1);
    form->zoomed->SetValue(200.4); // rounds to the value it has
    EXPECT_EQ(changes, 1);
    form->zoomed->SetValue(40000);
    // The first write goes from 200 to the limit of 30000 and counts; the second ends at 30000
    // again and doesn't.
    form->zoomed->SetValue(50000); // both held at 30000
    EXPECT_EQ(changes, 2);
    form->zoomed->Editor()->stepBy(1); // at the maximum: no change
    EXPECT_EQ(changes, 2);
    form->zoomed->Editor()->stepBy(-1);
    // One step down is 10, so 30000 becomes 29990.
    EXPECT_EQ(form->zoomed->Value(), 29990);
    EXPECT_EQ(changes, 3);

    int turns = 0;
    form->richtungEd->OnChange = [&] { ++turns; };
    // Kept to two decimals this is 10.00, a change from 0. The next write, 10.001, is 10.00 too
    // and must stay silent.
    form->richtungEd->SetValue(10.004);
    form->richtungEd->SetValue(10.001);
    EXPECT_EQ(turns, 1);
}

TEST_F(MainWindowTest, TextThatIsNoNumberReadsAsTheMinimum) {
    // Setting the text of the inner line edit goes around SetValue and its limits, which puts the
    // field in the state it has in the middle of typing.
    auto* zoomEdit = form->zoomed->Editor()->findChild<QLineEdit*>();
    ASSERT_NE(zoomEdit, nullptr);
    zoomEdit->setText(QString());
    EXPECT_EQ(form->zoomed->Value(), 10);
    auto* dirEdit = form->richtungEd->Editor()->findChild<QLineEdit*>();
    ASSERT_NE(dirEdit, nullptr);
    dirEdit->setText(QString());
    // Direction has no minimum, so an empty text falls back to 0.
    EXPECT_EQ(form->richtungEd->Value(), 0);
    // A zoom being typed may briefly be 0; the mapping then divides by 10.
    zoomEdit->setText(QStringLiteral("0"));
    std::int32_t x = 0, y = 0;
    // With both scroll bars at 0 a zoom of 10 percent gives 3 * 100 / 10 = 30 and 4 * 100 / 10 =
    // 40. Using the typed 0 would divide by zero.
    form->ScreenToImage(3, 4, x, y);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(y, 40);
}

// The colour of the off-screen bitmap's pixel (x, y) as 0xRRGGBB.
unsigned PaintedAt(const TMainForm& f, int x, int y) {
    // The caller has to have had the window painted already; this reads what is in the bitmap and
    // draws nothing.
    gdi::HBITMAP b = f.bit->Handle();
    // Has to be an EXPECT, because the ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(x < gdi::BitmapWidth(b) && y < gdi::BitmapHeight(b));
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::uint8_t*>(gdi::Bits(b)) + std::ptrdiff_t(y) * gdi::Stride(b));
    // The mask drops the unused top byte. Blue is the lowest byte here, so the order is the
    // reverse of RGB(): RGB(0, 0, 255) reads as 0x0000FF.
    return row[x] & 0xFFFFFFu;
}

// Typing into the zoom field passes through values below its minimum ("1", "0", nothing): the
// work area is painted and mapped at one zoom, at least 10, and repainted whenever that changes.
TEST_F(MainWindowTest, ZoomBeingTypedPaintsAndMapsAtOneZoom) {
    ShowAndSettle();
    TMainForm& f = *form;
    // The start background is white like the picture. Against blue the picture's right edge
    // becomes visible.
    f.ColorDialog5.Color = RGB(0, 0, 255);
    f.Orignialbildwiederherstellen1Click(); // the white 320 x 320 picture, opaque; repaints
    int repaints = 0;
    // Counts the change and then calls zoomedChange itself, since this assignment takes the place
    // of the handler and the repaint would otherwise not happen.
    f.zoomed->OnChange = [&] {
        ++repaints;
        f.zoomedChange();
    };
    // At zoom z the picture's right edge on screen lies at 320 * z / 100.
    auto paintedEdge = [&] {
        // Walks along row 20 until the white ends. That row is inside the picture even at zoom 10,
        // where it is only 32 pixels high, and the limit of 640 keeps the walk within the 680
        // pixels of the bitmap.
        int x = 0;
        while (x < 640 && PaintedAt(f, x, 20) == 0xFFFFFFu) ++x;
        return x;
    };
    auto mappedX = [&](int X) {
        std::int32_t x = 0, y = 0;
        // Turns a screen x into a picture x: at zoom 10, 31 becomes 31 * 100 / 10 = 310, the last
        // screen column of the picture.
        f.ScreenToImage(X, 0, x, y);
        return x;
    };
    // The starting point at zoom 100. If this fails, the edges measured below mean nothing.
    ASSERT_EQ(paintedEdge(), 320);

    QAbstractSpinBox* box = f.zoomed->Editor();
    box->setFocus();
    // With the text selected, the first key replaces it rather than adding to 100.
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("1"));
    EXPECT_EQ(f.zoomed->Value(), 10);
    // The step from 100 to 10 is one change, and 320 * 10 / 100 puts the edge at 32.
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(paintedEdge(), 32);
    EXPECT_EQ(mappedX(31), 310);

    QTest::keyClicks(box, QStringLiteral("0")); // "10": the same zoom, no repaint
    EXPECT_EQ(repaints, 1);
    QTest::keyClicks(box, QStringLiteral("0")); // "100"
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(paintedEdge(), 320);
    EXPECT_EQ(mappedX(31), 31);

    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace); // an empty field reads as 10
    EXPECT_EQ(f.zoomed->Value(), 10);
    EXPECT_EQ(repaints, 3);
    EXPECT_EQ(paintedEdge(), 32);
    EXPECT_EQ(mappedX(31), 310);
    QTest::keyClicks(box, QStringLiteral("0")); // "0"
    // The text went from empty to 0, but both read as 10, so there is nothing to repaint.
    EXPECT_EQ(repaints, 3);
    EXPECT_EQ(paintedEdge(), 32);
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("50")); // "5" reads as 10 as well
    EXPECT_EQ(f.zoomed->Value(), 50);
    // Only the second key counts: 5 still reads as 10, then 50 is a real change and moves the edge
    // to 320 * 50 / 100 = 160.
    EXPECT_EQ(repaints, 4);
    EXPECT_EQ(paintedEdge(), 160);
}

// The direction field takes whatever finite value is typed, and the wheel's wrap is exact there.
TEST_F(MainWindowTest, DirectionTypedFarOutWrapsExactly) {
    ShowAndSettle();
    TMainForm& f = *form;
    QAbstractSpinBox* box = f.richtungEd->Editor();
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("1000000000000"));
    // An exact comparison is right here, because a double holds 1000000000000 without rounding.
    EXPECT_EQ(f.richtungEd->Value(), 1e12);
    Wheel(f.PaintBox1, 120);
    // 1000000000000 leaves 280 when divided by 360, and one notch up makes it 281.
    EXPECT_EQ(f.richtungEd->Value(), 281);

    const struct {
        double typed;
        int angle;
        double expected;
    } cases[] = {{1e9, 120, 281}, {1e12, 120, 281}, {-1e12, -120, 79}, {1e12 + 0.5, 120, 281.5}};
    for (const auto& c : cases) {
        f.richtungEd->SetValue(c.typed);
        Wheel(f.PaintBox1, c.angle);
        EXPECT_EQ(f.richtungEd->Value(), c.expected) << c.typed;
    }
}

// ---- colours and their storage ----

TEST_F(MainWindowTest, ColoursSurviveARestart) {
    form->ColorDialog1.Color = RGB(1, 2, 3);
    form->ColorDialog3.Color = RGB(0, 0, 255);
    form->ColorDialog5.Color = RGB(10, 20, 30);
    // Writes the settings directly, without closing the window; the closing path has its own test
    // in ClosingStoresTheSettings.
    form->WriteFormStorage();
    {
        auto s = Stored();
        // Decimal strings, red in the low byte.
        EXPECT_EQ(s->value(QStringLiteral("ColorDialog3_Color")).toString(),
                  QStringLiteral("16711680"));
        EXPECT_EQ(s->value(QStringLiteral("ColorDialog1_Color")).toString(),
                  QStringLiteral("197121"));
        EXPECT_TRUE(s->contains(QStringLiteral("FormVersion")));
        EXPECT_TRUE(s->contains(QStringLiteral("Width")));
    }
    // The old window must be gone before the new one is built. Assigning the new one directly
    // would construct it while the old one still exists.
    form.reset();
    form = std::make_unique<TMainForm>();
    EXPECT_EQ(form->ColorDialog5.Color, RGB(255, 255, 255)); // read only when shown
    ShowAndSettle();
    EXPECT_EQ(form->ColorDialog1.Color, RGB(1, 2, 3));
    // This colour was never changed, so it comes back with its start value.
    EXPECT_EQ(form->ColorDialog2.Color, RGB(255, 0, 0));
    EXPECT_EQ(form->ColorDialog3.Color, RGB(0, 0, 255));
    EXPECT_EQ(form->ColorDialog5.Color, RGB(10, 20, 30));
    // And the work area shows the stored background at once.
    ASSERT_GT(form->bit->Width(), 0);
    const auto* row = reinterpret_cast<const std::uint32_t*>(gdi::Bits(form->bit->Handle()));
    // The last pixel of the first row is far to the right of the 320 pixel wide picture and shows
    // plain background. As 0xRRGGBB the colour 10, 20, 30 is 0x0a141e.
    EXPECT_EQ(row[form->bit->Width() - 1] & 0xffffffu, 0x0a141eu);
}

TEST_F(MainWindowTest, CorruptStoredValuesAreIgnored) {
    {
        // The window already exists at this point, but it hasn't been shown, so these values are
        // still read in ShowAndSettle.
        auto s = Stored();
        s->setValue(QStringLiteral("ColorDialog1_Color"), QStringLiteral("abc"));
        s->setValue(QStringLiteral("ColorDialog2_Color"), QStringLiteral("-1"));
        // One more than 16777215, the largest value that fits in three colour bytes.
        s->setValue(QStringLiteral("ColorDialog3_Color"), QStringLiteral("16777216"));
        s->setValue(QStringLiteral("ColorDialog4_Color"), QStringLiteral("12.5"));
        // A valid value between the bad ones: 255 is pure red, and it has to apply although its
        // four neighbours are rejected.
        s->setValue(QStringLiteral("ColorDialog5_Color"), QStringLiteral("255"));
        // A placement far off every screen.
        s->setValue(QStringLiteral("Left"), -50000);
        s->setValue(QStringLiteral("Top"), 40000);
        s->setValue(QStringLiteral("Width"), 800);
        s->setValue(QStringLiteral("Height"), 600);
        s->sync();
    }
    // Taken before showing, as the place where the window would open without any stored values.
    const QRect before = form->geometry();
    ShowAndSettle();
    EXPECT_EQ(form->ColorDialog1.Color, RGB(255, 0, 0));
    EXPECT_EQ(form->ColorDialog2.Color, RGB(255, 0, 0));
    EXPECT_EQ(form->ColorDialog3.Color, RGB(0, 0, 255));
    EXPECT_EQ(form->ColorDialog4.Color, RGB(0, 128, 0));
    EXPECT_EQ(form->ColorDialog5.Color, RGB(255, 0, 0)); // the one valid value applies
    // Not moved off the screen: the window opens where it would without stored values.
    EXPECT_EQ(form->geometry().size(), before.size());
    // The position may move by a few pixels when the window appears, while the size above has to
    // match exactly.
    EXPECT_LT((form->geometry().topLeft() - before.topLeft()).manhattanLength(), 10);
    EXPECT_EQ(form->PaintBox1->size(), QSize(680, 418));
}

TEST_F(MainWindowTest, StoredPlacementOnScreenApplies) {
    {
        auto s = Stored();
        s->setValue(QStringLiteral("Left"), 20);
        s->setValue(QStringLiteral("Top"), 30);
        s->setValue(QStringLiteral("Width"), 760);
        s->setValue(QStringLiteral("Height"), 560);
        s->sync();
    }
    ShowAndSettle();
    // Both size and position are taken over unchanged, here for a window somewhat larger than the
    // start size.
    EXPECT_EQ(form->geometry(), QRect(20, 30, 760, 560));
}

// A stored size larger than the screen would make a window that takes the better part of a
// minute and gigabytes to appear (and is written back on close): it is held to the screen.
TEST_F(MainWindowTest, StoredSizeBeyondTheScreenIsClamped) {
    {
        auto s = Stored();
        s->setValue(QStringLiteral("Left"), 0);
        s->setValue(QStringLiteral("Top"), 0);
        s->setValue(QStringLiteral("Width"), 32767);
        s->setValue(QStringLiteral("Height"), 32767);
        s->sync();
    }
    ShowAndSettle();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // On a screen this wide nothing would need to be held back, and the checks below would pass
    // without proving anything.
    ASSERT_LT(avail.width(), 32767);
    EXPECT_LE(form->geometry().width(), avail.width());
    EXPECT_LE(form->geometry().height(), avail.height());
    // Clamping must not overshoot either: the window keeps at least its start width of 734, or the
    // full screen width where that is less.
    EXPECT_GE(form->geometry().width(), std::min(avail.width(), 734));
    // Closing writes the placement back, so the oversized numbers in the settings have to be
    // replaced by the clamped ones.
    form->Beenden1->trigger();
    auto s = Stored();
    EXPECT_LE(s->value(QStringLiteral("Width")).toInt(), avail.width());
    EXPECT_LE(s->value(QStringLiteral("Height")).toInt(), avail.height());
}

TEST_F(MainWindowTest, ClosingStoresTheSettings) {
    ShowAndSettle();
    form->ColorDialog4.Color = RGB(1, 1, 1);
    form->Beenden1->trigger();
    auto s = Stored();
    // RGB(1, 1, 1) is 1 + 256 + 65536 = 65793.
    EXPECT_EQ(s->value(QStringLiteral("ColorDialog4_Color")).toString(), QStringLiteral("65793"));
}

TEST_F(MainWindowTest, ColourEntryCancelKeepsTheColourAndRepaints) {
    ShowAndSettle();
    int asked = 0;
    // The hook answers in place of the dialog, so no modal window blocks the test. Returning false
    // stands for Cancel.
    TColorDialog::SetHook([&](TColorDialog&) {
        ++asked;
        return false;
    });
    // Shrinking the bitmap on purpose makes the repaint visible: only painting again can bring the
    // width back to 680, even though the colour didn't change.
    form->bit->SetSize(1, 1); // the repaint brings it back to the work area's size
    form->Hintergrundfarbe1->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(form->ColorDialog5.Color, RGB(255, 255, 255));
    EXPECT_EQ(form->bit->Width(), 680);

    // Picks green and returns true, which stands for OK.
    TColorDialog::SetHook([&](TColorDialog& d) {
        d.Color = RGB(0, 255, 0);
        return true;
    });
    QAction* const entries[] = {form->LinienfarbeKreis1, form->LinienfarbeschongeschnitteneLinie1,
                                form->LinienfarbenchsterSchnitt1, form->LinienfarbeSchnittrichtung1,
                                form->Hintergrundfarbe1};
    for (QAction* a : entries) a->trigger();
    // Five entries and five dialogs: one that no entry had opened would still have its old colour.
    for (TColorDialog* d : {&form->ColorDialog1, &form->ColorDialog2, &form->ColorDialog3,
                            &form->ColorDialog4, &form->ColorDialog5})
        EXPECT_EQ(d->Color, RGB(0, 255, 0));
}

// ---- menus ----

// Menu texts as shown: the mnemonic markers are not part of the text.
QString Shown(const QAction* a) {
    return QString(a->text()).remove(QLatin1Char('&'));
}

TEST_F(MainWindowTest, MenusInOrderWithTheirShortcuts) {
    const QList<QAction*> menus = form->menuBar()->actions();
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(Shown(menus[0]), QStringLiteral("Datei"));
    EXPECT_EQ(Shown(menus[1]), QStringLiteral("Bearbeiten"));
    EXPECT_EQ(Shown(menus[2]), QStringLiteral("Einstellungen"));
    // Flattens a menu into one string per entry, with a dash for a separator and the shortcuts
    // appended after tabs. Comparing the whole list therefore checks texts, order, separators and
    // shortcuts in one go.
    auto texts = [](QMenu* m) {
        QStringList out;
        for (QAction* a : m->actions()) {
            QString text = a->isSeparator() ? QStringLiteral("-") : Shown(a);
            // An entry can have several shortcuts, and they are added in their own order: redo
            // shows Ctrl+Shift+Z before Ctrl+Y.
            for (const QKeySequence& k : a->shortcuts()) text += QLatin1Char('\t') + k.toString();
            out << text;
        }
        return out;
    };
    EXPECT_EQ(
        texts(form->Datei1),
        QStringList({"Bild öffnen...\tCtrl+O", "PNG Bild mit Transparenz öffnen...\tCtrl+Shift+O",
                     "Bild speichern unter...\tCtrl+S", "Exportieren...\tCtrl+E",
                     "Speichern abbrechen", "-", "Beenden\tCtrl+Q"}));
    EXPECT_EQ(texts(form->Bearbeien1),
              QStringList({"Rückgängig (alle Werkzeuge)...\tCtrl+Z",
                           "Wiederholen (alle Werkzeuge)...\tCtrl+Shift+Z\tCtrl+Y",
                           "Rückgängig (einen Schritt beim Schneiden)...\tBackspace",
                           "Orignialbild wiederherstellen"}));
    EXPECT_EQ(texts(form->Einstellungen1),
              QStringList({"Linienfarbe Kreis...", "Linienfarbe schon geschnittene Linie...",
                           "Linienfarbe nächster Schnitt...", "Linienfarbe Schnittrichtung...",
                           "Hintergrundfarbe...", "Transparenz als Schachbrett anzeigen"}));
}

// Undo and redo follow the history: when the menu opens, and at once for their shortcuts.
TEST_F(MainWindowTest, UndoAndRedoFollowTheHistory) {
    form->show();
    QApplication::setActiveWindow(form.get());
    // Qt delivers menu shortcuts only to an active window, so without this wait the key presses
    // below could go nowhere.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const auto enabled = [&] {
        // Sends the signal by hand, which refreshes the entries as opening the menu would, but
        // without a popup that waits for input.
        emit form->Bearbeien1->aboutToShow();
        return std::make_pair(form->RckgngigalleWerkzeuge1->isEnabled(),
                              form->WiederholenalleWerkzeuge1->isEnabled());
    };
    // Reads the single mask pixel at (0, 0): 1 is transparent as at the start, 0 is opaque.
    const auto firstRow = [&] { return getpixel(form->maskdi, 0, 0); };
    EXPECT_EQ(enabled(), std::make_pair(false, false));
    // These two entries don't depend on the history and stay available even while it is empty.
    EXPECT_TRUE(form->RckgngigeinenSchrittbeimSchneiden1->isEnabled());
    EXPECT_TRUE(form->Orignialbildwiederherstellen1->isEnabled());

    form->Orignialbildwiederherstellen1Click(); // a change: all opaque
    EXPECT_EQ(firstRow(), 0u);
    EXPECT_EQ(enabled(), std::make_pair(true, false));
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(firstRow(), 1u);
    EXPECT_EQ(enabled(), std::make_pair(false, true));
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(firstRow(), 0u);
    EXPECT_EQ(enabled(), std::make_pair(true, false));
    QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
    // Pressed right after the undo, with no menu opened in between. Redo was disabled when last
    // checked, so this works only if the shortcuts are updated along with the history itself.
    QTest::keyClick(form.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(firstRow(), 0u);
    EXPECT_TRUE(form->undomaked);
}

// ---- tool bar ----

TEST_F(MainWindowTest, ToolButtonsAreExclusiveAndKeepTheirRuleOnTheBrushFlag) {
    struct ToolCase {
        QToolButton* TMainForm::*button;
        // True for the six tools whose click ends a brush stroke in progress; the brush, rectangle
        // and ellipse buttons leave the flag as it is.
        bool clearsBrushStroke;
    };
    const ToolCase cases[] = {
        {&TMainForm::SchneidenBtn, true}, {&TMainForm::ZeigerBtn, true},
        {&TMainForm::HandBtn, true},      {&TMainForm::LinieBtn, true},
        {&TMainForm::FreihandBtn, true},  {&TMainForm::MagnetBtn, true},
        {&TMainForm::PinselBtn, false},   {&TMainForm::RectBtn, false},
        {&TMainForm::CircleBtn, false},
    };
    for (const ToolCase& c : cases) {
        QToolButton* b = (*form).*(c.button);
        for (int twice = 0; twice < 2; ++twice) { // a click on the button down leaves it down
            // Set again before each click, because the click before may have cleared it.
            form->inpinsel = true;
            b->click();
            EXPECT_TRUE(b->isChecked()) << b->objectName().toStdString();
            for (QToolButton* other : Tools())
                if (other != b) {
                    EXPECT_FALSE(other->isChecked());
                }
            EXPECT_EQ(form->inpinsel, !c.clearsBrushStroke) << b->objectName().toStdString();
        }
    }
    // Choosing tools alone must not add a cut point or change the zoom.
    EXPECT_EQ(form->vek->Count(), 0u);
    EXPECT_EQ(form->zoomed->Value(), 100);
}

// ---- hand drag ----

TEST_F(MainWindowTest, HandDrag) {
    struct DragCase {
        const char* name;
        int startX, startY;
        // Mouse positions, not distances. The press is at (100, 100) in all rows.
        std::pair<int, int> moves[2];
        int endX, endY;
    };
    // The view follows the mouse, so the bars move against it: a drag to (130, 90) gives 100 - 130
    // = -30 and 100 - 90 = 10. Repeating the same position adds nothing. In the third row 9990 +
    // 50 would be 10040 and is held at 10000.
    const DragCase cases[] = {
        {"right and up", 0, 0, {{130, 90}, {130, 90}}, -30, 10},
        {"back to the press point", 0, 0, {{130, 90}, {100, 100}}, 0, 0},
        {"held at 10000", 9990, 0, {{50, 100}, {40, 100}}, 10000, 0},
        {"held at -10000", -9995, -9995, {{200, 200}, {300, 300}}, -10000, -10000},
    };
    for (const DragCase& c : cases) {
        // The bars are set before the press, because the drag starts from the values they have
        // then.
        form->ScrollBar1->setValue(c.startX);
        form->ScrollBar2->setValue(c.startY);
        form->HandMouseDown(100, 100);
        EXPECT_TRUE(form->inhand);
        for (const auto& [x, y] : c.moves) form->HandMouseMove(x, y);
        form->HandMouseUp();
        EXPECT_FALSE(form->inhand);
        EXPECT_EQ(form->ScrollBar1->value(), c.endX) << c.name;
        EXPECT_EQ(form->ScrollBar2->value(), c.endY) << c.name;
    }
}

TEST_F(MainWindowTest, HandDragRepaintsOncePerRealChange) {
    // QScrollBar emits valueChanged only for a new value, so the number of signals equals the
    // number of real changes.
    QSignalSpy h(form->ScrollBar1, &QScrollBar::valueChanged);
    QSignalSpy v(form->ScrollBar2, &QScrollBar::valueChanged);
    form->HandMouseDown(100, 100);
    form->HandMouseMove(130, 90); // both change
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(v.count(), 1);
    form->HandMouseMove(130, 90); // nothing changes
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(v.count(), 1);
    form->HandMouseUp();
    form->HandMouseMove(0, 0); // the drag has ended
    // Had the drag still been active, the move to (0, 0) would have taken the bar away from -30.
    EXPECT_EQ(form->ScrollBar1->value(), -30);
}

// ---- wheel ----

TEST_F(MainWindowTest, WheelTurnsTheDirectionAnywhereOverTheWindow) {
    ShowAndSettle();
    struct WheelCase {
        const char* name;
        double start;
        int angle;
        double expected;
    };
    // 360 itself is kept and only the step beyond it wraps: 359 goes to 360, then 361 becomes 1. A
    // typed 725 is first brought down to 5 and then goes to 6. An angle of 240 counts as two
    // notches.
    const WheelCase cases[] = {
        {"up at 359", 359, 120, 360},         {"up at 360 wraps", 360, 120, 1},
        {"down at 0 wraps", 0, -120, 359},    {"typed 725, one notch up", 725, 120, 6},
        {"two notches at once", 10, 240, 12},
    };
    // Includes widgets that normally use the wheel themselves, such as the zoom field and the
    // scroll bars. The direction has to turn over these too.
    QWidget* const targets[] = {form->PaintBox1,  form->zoomed->Editor(), form->ScrollBar1,
                                form->ScrollBar2, form->Panel1,           form->SchneidenBtn};
    for (QWidget* target : targets) {
        for (const WheelCase& c : cases) {
            form->richtungEd->SetValue(c.start);
            Wheel(target, c.angle);
            EXPECT_DOUBLE_EQ(form->richtungEd->Value(), c.expected)
                << c.name << " over " << target->objectName().toStdString();
        }
    }
    // Nothing else moved with the wheel.
    EXPECT_EQ(form->zoomed->Value(), 100);
    EXPECT_EQ(form->ScrollBar1->value(), 0);
    EXPECT_EQ(form->ScrollBar2->value(), 0);
}

TEST_F(MainWindowTest, WheelOverTheDirectionFieldTurnsOnceAndHalfNotchesAddUp) {
    ShowAndSettle();
    int changes = 0;
    form->richtungEd->OnChange = [&] { ++changes; };
    // With the focus the field is most ready to act on the wheel itself, which makes it the
    // strictest case for turning only once.
    form->richtungEd->Editor()->setFocus();
    Wheel(form->richtungEd->Editor(), 120);
    EXPECT_EQ(form->richtungEd->Value(), 1); // not 10 from the field's own step as well
    EXPECT_EQ(changes, 1);
    // Half a notch changes nothing yet but is remembered; the second half completes the notch and
    // turns the direction by 1.
    Wheel(form->PaintBox1, 60);
    EXPECT_EQ(form->richtungEd->Value(), 1);
    Wheel(form->PaintBox1, 60);
    EXPECT_EQ(form->richtungEd->Value(), 2);
}

// ---- cut path ----

TEST_F(MainWindowTest, CutStepsFromTheButton) {
    TMainForm& f = *form;
    f.richtungEd->SetValue(0);
    f.SchnittEd->SetValue(10);
    f.CutBtn->click();
    // One click adds one point, the end of the step. Direction 0 points up the screen, so a length
    // of 10 from the origin ends at (0, -10).
    ASSERT_EQ(f.vek->Count(), 1u);
    EXPECT_EQ(f.avek->x, 0);
    EXPECT_EQ(f.avek->y, -10);
    EXPECT_EQ(f.avek->nr, 0);
    EXPECT_EQ(f.sx, 0.0);
    EXPECT_EQ(f.sy, -10.0);
    EXPECT_FALSE(f.notimer);
    EXPECT_FALSE(f.Timer1->isActive()); // the button never starts the repetition
    EXPECT_FALSE(f.Timer2->isActive());

    struct StepCase {
        const char* name;
        double sx, sy, direction;
        std::vector<std::pair<int, int>> points;
    };
    // Points are the exact position cut off to whole numbers. At 45 degrees a step is 7.07, so two
    // steps reach 14.14 and give 14. At 30 degrees the sine in plain double comes out just under
    // 0.5, and 10 times that would be cut to 4 instead of 5. From -0.5 truncation gives 0, where
    // rounding down would give -1.
    const StepCase cases[] = {
        {"45 degrees twice carries the fraction", 0, 0, 45, {{7, -7}, {14, -14}}},
        {"30 degrees in extended precision", 0, 0, 30, {{5, -8}}},
        {"negative x truncates toward zero", -0.5, 0, 0, {{0, -10}}},
    };
    for (const StepCase& c : cases) {
        // Each row starts with an empty path and its own starting position, so nothing carries
        // over from the row before.
        f.vek->Clear();
        f.sx = c.sx;
        f.sy = c.sy;
        f.richtungEd->SetValue(c.direction);
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            f.CutBtnClick();
            // The count has to be right before the point is fetched by its index.
            ASSERT_EQ(f.vek->Count(), i + 1) << c.name;
            const auto* p = static_cast<const TVekPunkt*>(f.vek->At(std::uint32_t(i)));
            EXPECT_EQ(p->x, c.points[i].first) << c.name;
            EXPECT_EQ(p->y, c.points[i].second) << c.name;
        }
    }
}

TEST_F(MainWindowTest, UndoStep) {
    TMainForm& f = *form;
    f.UndoBtnClick(); // empty path: nothing
    EXPECT_EQ(f.vek->Count(), 0u);

    // Places a starting point by hand, as if one had been set, so that the path holds a single
    // point.
    auto* first = static_cast<TVekPunkt*>(f.vek->Add());
    first->x = 160;
    first->y = 370;
    f.sx = 160;
    f.sy = 370;
    f.UndoBtn->click(); // one point: kept
    EXPECT_EQ(f.vek->Count(), 1u);

    f.richtungEd->SetValue(45);
    f.CutBtnClick();
    EXPECT_EQ(f.vek->Count(), 2u);
    // Checks the premise of the test: 160 + 7.07 is no whole number. Without a fraction here, the
    // exact 160.0 expected below would say little about the undo.
    EXPECT_NE(f.sx, std::trunc(f.sx)); // the step left a fraction
    f.RckgngigeinenSchrittbeimSchneiden1->trigger();
    ASSERT_EQ(f.vek->Count(), 1u);
    // The current point has to move back to the one that remains, not stay on the removed one.
    EXPECT_EQ(f.avek, f.vek->At(0));
    EXPECT_EQ(f.sx, 160.0);
    EXPECT_EQ(f.sy, 370.0);
}

TEST_F(MainWindowTest, RepetitionTimers) {
    TMainForm& f = *form;
    // Direction 90 points right, so each step of the default length 10 adds 10 to x.
    f.richtungEd->SetValue(90);
    f.Timer1->start(); // as a press with the cut step tool does
    // Handlers are called directly, so the test doesn't wait for real time. The first timer stops
    // itself and starts the second one.
    f.Timer1Timer();
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_TRUE(f.Timer2->isActive());
    f.Timer2Timer();
    f.Timer2Timer();
    // Two ticks of the second timer give two points, so the handover by the first timer makes no
    // cut of its own.
    ASSERT_EQ(f.vek->Count(), 2u);
    EXPECT_EQ(f.avek->x, 20);
    EXPECT_EQ(f.avek->y, 0);
    EXPECT_TRUE(f.Timer2->isActive());
    // Stopped by hand, because the handler leaves it running for as long as the button would be
    // held.
    f.Timer2->stop();
}

// ---- start ----

TEST(MainWindowStart, OnlyTheFirstArgumentIsLoadedAndOnlyOnce) {
    // Runs without the fixture, since the window needs start arguments here, and so has to clear
    // the settings itself.
    ClearStored();
    RecordingSink sink;
    TMainForm f(
        {QStringLiteral("/nonexistent/first.jpg"), QStringLiteral("/nonexistent/second.jpg")});
    // Building the window doesn't touch the file yet; loading waits for the first show.
    EXPECT_TRUE(sink.messages.empty());
    f.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.openfirst);
    ASSERT_EQ(sink.messages.size(), 1u); // the first cannot be loaded, the second is not tried
    // Hiding and showing again repeats the show event. With openfirst set, the argument must not
    // be tried a second time, so the message count stays at 1.
    f.hide();
    f.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.messages.size(), 1u);
    // The start picture stays.
    EXPECT_EQ(DIBWidth(f.di), 320);
}

} // namespace
