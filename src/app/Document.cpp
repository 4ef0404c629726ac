// PLACEHOLDER until loading and the whole-image undo land.
#include "app/MainUnit.h"

void TMainForm::LadeBild(const QString&) {}
void TMainForm::FitNewPicture() {}
dib TMainForm::MakeDIBCopy(const dib&) { return dib{}; }
void TMainForm::MakeUndoCopy() {}
void TMainForm::RckgngigalleWerkzeuge1Click() {}
void TMainForm::Orignialbildwiederherstellen1Click() {}
