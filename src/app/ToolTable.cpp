/*
 * Holds the constant table behind the tool bar's buttons and answers three queries: the whole
 * table, the row of one button, and a tool's tip text. The rows have static storage, so the span
 * and the references handed out stay valid while the program runs. Row order carries meaning: the
 * span delivers it as it stands, and the shortcuts count it from 1 to 9.
 */
#include "app/ToolTable.h"

#include <QKeySequence>
#include <QString>
#include <cstdlib>

#include "app/MainUnit.h"

namespace {

// clang-format off
constexpr ToolRow kToolRows[] = {
    // button, object name, script name, icon,
    //  hint, cursor, ends a brush stroke, shortcut (the number keys in the tool bar's order)
    {&TMainForm::SchneidenBtn, "SchneidenBtn", "cut", IconId::CutStep,
     "Schneiden in vorgegebener Richtung und Länge", ToolCursor::Cross, true, "1"},
    {&TMainForm::ZeigerBtn, "ZeigerBtn", "start", IconId::StartPoint,
     "Anfangspunkt setzen", ToolCursor::Cross, true, "2"},
    {&TMainForm::HandBtn, "HandBtn", "hand", IconId::Hand,
     "Ansicht verschieben", ToolCursor::Hand, true, "3"},
    {&TMainForm::LinieBtn, "LinieBtn", "line", IconId::Line,
     "Schneiden entlang einer Linie", ToolCursor::Cross, true, "4"},
    {&TMainForm::FreihandBtn, "FreihandBtn", "freehand", IconId::Freehand,
     "Freihand Auswahl; rechte Maustaste Anfangspunkt durch ersten Klick setzen",
     ToolCursor::Cross, true, "5"},
    {&TMainForm::MagnetBtn, "MagnetBtn", "magnetic", IconId::Magnet,
     "Magnetischer Schnitt - der Schnitt folgt den Kanten des Bildes; rechte Maustaste "
     "Anfangspunkt setzen",
     ToolCursor::Magnet, true, "6"},
    {&TMainForm::PinselBtn, "PinselBtn", "brush", IconId::Brush,
     "Transparenz Pinsel; rechte Maustaste: Rückgängig machen", ToolCursor::Brush, false, "7"},
    {&TMainForm::RectBtn, "RectBtn", "rect", IconId::Rectangle,
     "Rechteckige Auswahl freistellen - STRG gedrückt halten für quadratische Auswahl",
     ToolCursor::Rectangle, false, "8"},
    {&TMainForm::CircleBtn, "CircleBtn", "ellipse", IconId::Ellipse,
     "Ellipsenförmige Auswahl freistellen - STRG gedrückt halten für kreisförmige Auswahl",
     ToolCursor::Ellipse, false, "9"},
};
// clang-format on

} // namespace

std::span<const ToolRow> ToolRows() {
    return kToolRows;
}

// A linear search that compares member pointers, so no form object is needed; a button without a
// row ends the program.
const ToolRow& ToolRowOf(QToolButton* TMainForm::*button) {
    for (const ToolRow& t : kToolRows)
        if (t.button == button) return t;
    std::abort(); // every tool button has its row
}

QString ToolHint(const ToolRow& tool) {
    const QString hint = QString::fromUtf8(tool.hint);
    // An empty shortcut gives the bare hint without brackets; the pointer itself must not be null,
    // as it is dereferenced here.
    if (!*tool.shortcut) return hint;
    const QKeySequence key(QString::fromLatin1(tool.shortcut));
    // One arg call fills both places, so a "%2" inside the hint would not be replaced. The row of
    // ZeigerBtn gives "Anfangspunkt setzen (2)".
    return QStringLiteral("%1 (%2)").arg(hint, key.toString(QKeySequence::NativeText));
}
