// The transparency brush's members: read the width anew, paint into the mask. The pixel work is
// in BrushDab (Qt-free).
#include "app/MainUnit.h"
#include "app/RxSpinEdit.h"
#include "tools/BrushDab.h"

void TMainForm::dopinsel(std::int32_t nx, std::int32_t ny, std::int32_t col) {
    tools::PaintDab(maskdi, nx, ny, std::uint32_t(col), PinselDickeEd->AsInteger());
}

void TMainForm::BrushLine(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                          std::int32_t col) {
    // The width cannot change during one stroke (no events run in between), so it is read once.
    tools::PaintStroke(maskdi, x1, y1, x2, y2, std::uint32_t(col), PinselDickeEd->AsInteger());
}
