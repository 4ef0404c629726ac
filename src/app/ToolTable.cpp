#include "app/ToolTable.h"

#include <cstdlib>

#include "app/MainUnit.h"

namespace {

// clang-format off
constexpr ToolRow kToolRows[] = {
    // button, object name, script name, icon,
    //  hint, cursor, ends a brush stroke, shortcut
    {&TMainForm::SchneidenBtn, "SchneidenBtn", "cut", IconId::CutStep,
     "Schneiden in vorgegebener Richtung und Länge", ToolCursor::Cross, true, ""},
    {&TMainForm::ZeigerBtn, "ZeigerBtn", "start", IconId::StartPoint,
     "Anfangspunkt setzen", ToolCursor::Cross, true, ""},
    {&TMainForm::HandBtn, "HandBtn", "hand", IconId::Hand,
     "Ansicht verschieben", ToolCursor::Hand, true, ""},
    {&TMainForm::LinieBtn, "LinieBtn", "line", IconId::Line,
     "Schneiden entlang einer Linie", ToolCursor::Cross, true, ""},
    {&TMainForm::FreihandBtn, "FreihandBtn", "freehand", IconId::Freehand,
     "Freihand Auswahl; rechte Maustaste Anfangspunkt durch ersten Klick setzen",
     ToolCursor::Cross, true, ""},
    {&TMainForm::MagnetBtn, "MagnetBtn", "magnetic", IconId::Magnet,
     "Magnetischer Schnitt - der Schnitt folgt den Kanten des Bildes; rechte Maustaste "
     "Anfangspunkt setzen",
     ToolCursor::Magnet, true, ""},
    {&TMainForm::PinselBtn, "PinselBtn", "brush", IconId::Brush,
     "Transparenz Pinsel; rechte Maustaste: Rückgängig machen", ToolCursor::Brush, false, ""},
    {&TMainForm::RectBtn, "RectBtn", "rect", IconId::Rectangle,
     "Rechteckige Auswahl freistellen - STRG gedrückt halten für quadratische Auswahl",
     ToolCursor::Rectangle, false, ""},
    {&TMainForm::CircleBtn, "CircleBtn", "ellipse", IconId::Ellipse,
     "Ellipsenförmige Auswahl freistellen - STRG gedrückt halten für kreisförmige Auswahl",
     ToolCursor::Ellipse, false, ""},
};
// clang-format on

} // namespace

std::span<const ToolRow> ToolRows() {
    return kToolRows;
}

const ToolRow& ToolRowOf(QToolButton* TMainForm::*button) {
    for (const ToolRow& t : kToolRows)
        if (t.button == button) return t;
    std::abort(); // every tool button has its row
}
