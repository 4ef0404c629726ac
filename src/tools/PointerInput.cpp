// The work area's mouse handlers: which tool acts on a press, which gesture a move continues, and
// what a release commits. The tools are tested in a fixed order on the press and the gesture
// flags in a fixed order on move and release; one press sets at most one flag, so one release
// returns to idle. The arithmetic (square constraint, aim of a cut) is in PointerMath.
#include <QTimer>
#include <QToolButton>

#include "app/MainUnit.h"
#include "app/RxSpinEdit.h"
#include "platform/sink.h"
#include "tools/PointerMath.h"

namespace {

// Enabling an enabled timer leaves it running as it was (it is not restarted).
void EnableTimer(QTimer* t) {
    if (!t->isActive()) t->start();
}

} // namespace

void TMainForm::PaintBox1MouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y) {
    std::int32_t x = 0, y = 0;
    if (RectBtn->isChecked() || CircleBtn->isChecked()) {
        MakeUndoCopy();
        ScreenToImage(X, Y, startx, starty);
        // The end corner starts at the press point: a click without a drag selects an empty
        // figure, which leaves the mask as it is.
        endx = startx;
        endy = starty;
        if (RectBtn->isChecked())
            inrect = true;
        else
            incircle = true;
    } else if (SchneidenBtn->isChecked()) {
        if (Button == mbLeft) {
            // A step that brought up the keep-part dialog has lost its release to the dialog;
            // starting the repetition then would cut on until the next release.
            stepOpenedDialog = false;
            Schneiden();
            if (!notimer && !stepOpenedDialog) EnableTimer(Timer1);
        } else {
            UndoBtnClick();
        }
    } else if (ZeigerBtn->isChecked()) {
        ScreenToImage(X, Y, x, y);
        SetStartPoint(x, y);
        PaintBox1Paint();
    } else if (HandBtn->isChecked()) {
        HandMouseDown(X, Y);
    } else if (LinieBtn->isChecked()) {
        ScreenToImage(X, Y, x, y);
        CutToPoint(x, y);
    } else if (FreihandBtn->isChecked()) {
        ScreenToImage(X, Y, x, y);
        // A step that brought up the keep-part dialog has ended the gesture: the dialog took the
        // release, so moves without a button must not cut on.
        stepOpenedDialog = false;
        if (Button == mbRight)
            SetStartPoint(x, y); // shows with the next repaint
        else
            CutToPoint(x, y);
        infreihand = !stepOpenedDialog;
    } else if (MagnetBtn->isChecked()) {
        MagnetMouseDown(Button, X, Y);
    } else if (PinselBtn->isChecked()) {
        MakeUndoCopy();
        ScreenToImage(X, Y, x, y);
        leftbutton = Button == mbLeft;
        dopinsel(x, y, leftbutton ? 1 : 0);
        PaintBox1Paint();
        pinselx = x;
        pinsely = y;
        inpinsel = true;
    }
}

void TMainForm::PaintBox1MouseMove(std::int32_t X, std::int32_t Y) {
    std::int32_t x = 0, y = 0;
    if (inrect || incircle) {
        ScreenToImage(X, Y, endx, endy);
        // The key's state now, not the event's modifiers: pressing Control mid-drag squares it.
        if (platform::ControlKeyDown()) endy = tools::SquareEndY(startx, starty, endx, endy);
        PaintBox1Paint();
    } else if (inhand) {
        HandMouseMove(X, Y);
    } else if (inpinsel) {
        freihandx = X;
        freihandy = Y;
        ScreenToImage(X, Y, x, y);
        BrushLine(pinselx, pinsely, x, y, leftbutton ? 1 : 0);
        PaintBox1Paint();
        pinselx = x;
        pinsely = y;
    } else if (infreihand) {
        ScreenToImage(X, Y, x, y);
        CutToPoint(x, y);
    } else if (PinselBtn->isChecked()) {
        // The brush outline follows the pointer.
        freihandx = X;
        freihandy = Y;
        PaintBox1Paint();
    } else if (MagnetBtn->isChecked()) {
        MagnetMouseMove(X, Y);
    }
}

void TMainForm::PaintBox1MouseUp(TMouseButton, std::int32_t, std::int32_t) {
    if (inrect) {
        inrect = false;
        ApplySelection(SelectionShape::Rectangle);
        PaintBox1Paint();
    } else if (incircle) {
        incircle = false;
        ApplySelection(SelectionShape::Ellipse);
        PaintBox1Paint();
    } else if (inhand) {
        HandMouseUp();
    } else if (inpinsel) {
        inpinsel = false;
    } else if (infreihand) {
        infreihand = false;
    }
    // Releasing any button ends the repetition of the cut step.
    Timer1->stop();
    Timer2->stop();
}

void TMainForm::CutToPoint(std::int32_t x, std::int32_t y) {
    const tools::CutAim aim = tools::AimCut(sx, sy, x, y);
    richtungEd->SetValue(double(aim.direction));
    const double length = SchnittEd->Value();
    // The field holds whole pixels from 2 up: the distance is rounded, and on the point itself
    // the step is 2 pixels to the right.
    SchnittEd->SetValue(double(aim.length));
    Schneiden();
    SchnittEd->SetValue(length);
}
