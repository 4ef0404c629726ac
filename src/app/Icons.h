// The program's pictures: tool icons (24 x 24), the glyphs of the buttons with pictures and the
// window icon, drawn as line art with QPainter at every device pixel ratio in use.
#pragma once
#include <QCursor>
#include <QIcon>
#include <QPixmap>

enum class IconId {
    CutStep,    // cut in the given direction and length
    StartPoint, // set the start point
    Hand,       // move the view
    Line,       // cut along a line
    Freehand,   // freehand cut
    Magnet,     // magnetic cut, following the picture's edges
    Brush,      // transparency brush
    Rectangle,  // rectangle selection
    Ellipse,    // ellipse selection
    Open,       // open a picture
    Save,       // save
    Cut,        // one cut step
    Undo,       // take back one step
    Keep,       // keep this part of the picture
    App,        // the window icon
};

// One picture at 24 x 24 logical pixels and the given device pixel ratio.
QPixmap RenderIcon(IconId id, qreal devicePixelRatio = 1.0);
// The icon with pictures for ratios 1, 1.5, 2 and 3.
QIcon MakeIcon(IconId id);

// Work-area cursors of the tools that have no fitting standard shape.
enum class ToolCursorId {
    Rectangle, // crosshair with a small rectangle
    Ellipse,   // crosshair with a small ellipse
    Brush,     // a small cross with an open centre, well inside the drawn brush outline
    Magnet,    // crosshair with a small horseshoe magnet
};
// 32 x 32 pixels drawn at the given device pixel ratio; hot spot at the cross's centre.
QCursor MakeToolCursor(ToolCursorId id, qreal devicePixelRatio = 1.0);
// How far the brush cursor's picture reaches from its hot spot, in pixels.
constexpr int kBrushCursorReach = 5;
