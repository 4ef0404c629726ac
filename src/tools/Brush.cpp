// PLACEHOLDER until the transparency brush lands.
#include "app/MainUnit.h"

void TMainForm::dopinsel(std::int32_t, std::int32_t, std::int32_t) {}
void TMainForm::BrushLine(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
