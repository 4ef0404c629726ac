// PLACEHOLDER until the work-area painting lands: draws nothing into `bit`.
#include "app/MainUnit.h"
#include "app/PaintBox.h"

void TMainForm::RenderWorkArea() {}

void TMainForm::PaintBox1Paint(QObject*) {
    RenderWorkArea();
    if (PaintBox1) PaintBox1->repaint();
}
