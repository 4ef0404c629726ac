// The tools of the tool bar, one row each in the tool bar's order: the row builds the button, its
// click handler, the work area's cursor and the tool's name in trennwerk-script. A new tool is a
// new row (and its button member in TMainForm).
#pragma once
#include <span>

#include "app/Icons.h"

class QToolButton;
class TMainForm;

// The work area's cursor while a tool is selected.
enum class ToolCursor {
    Cross,     // a plain crosshair
    Hand,      // open hand, closed while dragging
    Rectangle, // the drawn cursors of ToolCursorId
    Ellipse,
    Brush,
    Magnet,
};

struct ToolRow {
    QToolButton* TMainForm::*button; // the member, also the button's object name
    const char* objectName;
    const char* scriptName; // `tool NAME` in trennwerk-script
    IconId icon;
    const char* hint; // the button's tool tip (UTF-8)
    ToolCursor cursor;
    // Choosing the tool ends a brush stroke under way; the brush and the selections let it go on.
    bool endsBrushStroke;
    const char* shortcut; // a key sequence in QKeySequence's portable text, or empty
};

class QString;

// Every tool, in the tool bar's order (top to bottom).
std::span<const ToolRow> ToolRows();
// The row of a button member.
const ToolRow& ToolRowOf(QToolButton* TMainForm::*button);
// The button's tool tip: the hint, and the shortcut in brackets where the tool has one.
QString ToolHint(const ToolRow& tool);
