// The cut path: one cut step, taking one back, and the timers that repeat the step while the
// mouse button is held on the work area.
#include <QTimer>

#include "app/MainUnit.h"
#include "app/RxSpinEdit.h"
#include "cut/CutStep.h"

void TMainForm::Schneiden() {
    // Both fields are read afresh: the line and freehand tools write them just before.
    const double direction = richtungEd->Value();
    const double length = SchnittEd->Value();
    const cutstep::Point p = cutstep::Step(sx, sy, direction, length);
    sx = p.sx;
    sy = p.sy;
    // Add makes the new, zeroed point current (avek); a failed allocation has been reported.
    if (auto* pt = static_cast<TVekPunkt*>(vek->Add())) {
        pt->x = cutstep::PathCoord(sx);
        pt->y = cutstep::PathCoord(sy);
    }
    PruefeAbschneiden();
    PaintBox1Paint(this);
}

void TMainForm::SetStartPoint(double x, double y) {
    sx = x;
    sy = y;
    vek->Clear();
    if (auto* p = static_cast<TVekPunkt*>(vek->Add())) {
        p->x = cutstep::PathCoord(sx);
        p->y = cutstep::PathCoord(sy);
    }
}

void TMainForm::UndoBtnClick() {
    // The first point of the path is never taken back.
    if (!vek || vek->Count() < 2) return;
    vek->Delete(std::int32_t(vek->Count()) - 1);
    vek->GetObject(vek->Count() - 1);
    sx = avek->x;
    sy = avek->y;
    PaintBox1Paint(this);
}

void TMainForm::RckgngigeinenSchrittbeimSchneiden1Click() {
    UndoBtnClick();
}

void TMainForm::CutBtnClick() {
    // A step from the button never starts the repetition.
    notimer = true;
    Schneiden();
    notimer = false;
}

void TMainForm::Timer1Timer() {
    Timer1->stop();
    Timer2->start();
}

void TMainForm::Timer2Timer() {
    Schneiden();
}
