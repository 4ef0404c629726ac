// PLACEHOLDER until the rectangle and ellipse selection lands.
#include "app/MainUnit.h"

void TMainForm::ApplySelection(SelectionShape) {}
