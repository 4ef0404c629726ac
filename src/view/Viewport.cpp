// The main window's side of the viewport: reads the zoom field and the scroll bars afresh at
// every call and hands them to the arithmetic of Viewport.h.
#include "view/Viewport.h"

#include <QScrollBar>

#include "app/MainUnit.h"
#include "app/RxSpinEdit.h"

void TMainForm::ScreenToImage(std::int32_t X, std::int32_t Y, std::int32_t& x, std::int32_t& y) {
    x = viewport::ScreenToImageCoord(X, ScrollBar1->value(), zoomed->Value());
    y = viewport::ScreenToImageCoord(Y, ScrollBar2->value(), zoomed->Value());
}

void TMainForm::ImageToScreen(double x, double y, std::int32_t& X, std::int32_t& Y) {
    X = viewport::ImageToScreenCoord(x, ScrollBar1->value(), zoomed->Value());
    Y = viewport::ImageToScreenCoord(y, ScrollBar2->value(), zoomed->Value());
}

void TMainForm::zoomedChange() {
    PaintBox1Paint(this);
}
void TMainForm::richtungEdChange() {
    PaintBox1Paint(this);
}
void TMainForm::SchnittEdChange() {
    PaintBox1Paint(this);
}
void TMainForm::ScrollBar1Change() {
    PaintBox1Paint(this);
}
void TMainForm::ScrollBar2Change() {
    PaintBox1Paint(this);
}

void TMainForm::BeginViewDrag(std::int32_t X, std::int32_t Y) {
    dragxx = X;
    dragyy = Y;
    ooffx = ScrollBar1->value();
    ooffy = ScrollBar2->value();
}

void TMainForm::DragViewTo(std::int32_t X, std::int32_t Y) {
    // Each scroll bar holds the value to its limits and repaints only when its position changes.
    ScrollBar1->setValue(viewport::HandDragPosition(ooffx, dragxx, X));
    ScrollBar2->setValue(viewport::HandDragPosition(ooffy, dragyy, Y));
}

void TMainForm::HandMouseDown(std::int32_t X, std::int32_t Y) {
    inhand = true;
    BeginViewDrag(X, Y);
}

void TMainForm::HandMouseMove(std::int32_t X, std::int32_t Y) {
    if (inhand) DragViewTo(X, Y);
}

void TMainForm::HandMouseUp() {
    inhand = false;
}

void TMainForm::FormMouseWheelDown() {
    viewport::TurnDirection(
        -1, [this] { return richtungEd->Value(); }, [this](double v) { richtungEd->SetValue(v); });
}

void TMainForm::FormMouseWheelUp() {
    viewport::TurnDirection(
        +1, [this] { return richtungEd->Value(); }, [this](double v) { richtungEd->SetValue(v); });
}
