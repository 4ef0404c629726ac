// PLACEHOLDER until pointer input lands.
#include "app/MainUnit.h"

void TMainForm::PaintBox1MouseDown(TMouseButton, std::int32_t, std::int32_t) {}
void TMainForm::PaintBox1MouseMove(std::int32_t, std::int32_t) {}
void TMainForm::PaintBox1MouseUp(TMouseButton, std::int32_t, std::int32_t) {}
void TMainForm::CutToPoint(std::int32_t, std::int32_t) {}
