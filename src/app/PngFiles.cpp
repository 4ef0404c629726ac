// PLACEHOLDER until PNG opening and saving land.
#include "app/MainUnit.h"

void TMainForm::PNGBildmitTransparenzffnen1Click() {}
void TMainForm::SavePicBtnClick() {}
void TMainForm::Bildspeichernunter1Click() { SavePicBtnClick(); }
