// PLACEHOLDER until the keep-part dialog lands.
#include "cut/behaltenFUnit.h"

TBehaltenForm* BehaltenForm = nullptr;

TBehaltenForm::TBehaltenForm(QWidget* parent) : QDialog(parent) {}
TBehaltenForm::~TBehaltenForm() = default;
int TBehaltenForm::ShowModal() { return 2; }
void TBehaltenForm::PaintBox1Paint() {}
void TBehaltenForm::PaintBox2Paint() {}
void TBehaltenForm::SetAnswerHook(std::function<int(TBehaltenForm&)>) {}
