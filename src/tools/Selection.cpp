// The rectangle and ellipse selection's commit on release. The work is in SelectionCommit
// (Qt-free, through the drawing layer).
#include "app/MainUnit.h"
#include "tools/SelectionCommit.h"

void TMainForm::ApplySelection(SelectionShape shape) {
    tools::CommitSelection(maskdi, DIBWidth(di), DIBHeight(di),
                           shape == SelectionShape::Rectangle ? tools::SelectionShape::Rectangle
                                                              : tools::SelectionShape::Ellipse,
                           startx, starty, endx, endy);
}
