// PLACEHOLDER until the separation test lands.
#include "app/MainUnit.h"

bool TMainForm::PruefeAbschneiden() { return false; }
