// PaintBox1Paint: gathers the state of the main window and draws the work area with the Qt-free
// painter, then shows `bit` at once.
#include <QAction>
#include <QScrollBar>
#include <QToolButton>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "cut/CutStep.h"
#include "view/WorkAreaPainter.h"

#include <vector>

void TMainForm::RenderWorkArea() {
    if (!bit) return;
    view::WorkAreaScene s;
    s.picture = &di;
    s.mask = &maskdi;
    s.zoom = zoomed ? zoomed->Value() : 100.0;
    s.scrollX = ScrollBar1 ? ScrollBar1->value() : 0;
    s.scrollY = ScrollBar2 ? ScrollBar2->value() : 0;
    s.forExport = paintforexport;
    s.areaWidth = PaintBox1 ? PaintBox1->width() : 0;
    s.areaHeight = PaintBox1 ? PaintBox1->height() : 0;
    s.deviceScale = PaintBox1 ? PaintBox1->devicePixelRatioF() : 1.0;
    // On another screen the drawn cursors follow its device pixel ratio.
    if (s.deviceScale != cursorRatio_) UpdateWorkAreaCursor();
    s.path = vek.get();
    if (!pathLayer) pathLayer = std::make_shared<view::PathLayer>();
    s.pathLayer = pathLayer.get();
    s.sx = sx;
    s.sy = sy;
    s.direction = richtungEd ? richtungEd->Value() : 0.0;
    s.cutLength = SchnittEd ? SchnittEd->Value() : 0.0;
    s.brushTool = PinselBtn && PinselBtn->isChecked();
    s.brushWidth = PinselDickeEd ? PinselDickeEd->Value() : 1.0;
    s.pointerX = freihandx;
    s.pointerY = freihandy;
    s.inCircle = incircle;
    s.inRect = inrect;
    s.startX = startx;
    s.startY = starty;
    s.endX = endx;
    s.endY = endy;
    s.circleColor = ColorDialog1.Color;
    s.pathColor = ColorDialog2.Color;
    s.nextCutColor = ColorDialog3.Color;
    // A live path from a cut point that has moved since (a step taken back) is not shown.
    std::vector<std::int32_t> live;
    if (!livePath.empty() && livePath.front().x == cutstep::PathCoord(sx) &&
        livePath.front().y == cutstep::PathCoord(sy)) {
        live.reserve(2 * livePath.size());
        for (const cut::PathPoint p : livePath) {
            live.push_back(p.x);
            live.push_back(p.y);
        }
    }
    s.livePath = live.data();
    s.livePathPoints = live.size() / 2;
    s.directionColor = ColorDialog4.Color;
    s.background = ColorDialog5.Color;
    s.checkerboard =
        TransparenzalsSchachbrettanzeigen1 && TransparenzalsSchachbrettanzeigen1->isChecked();
    view::PaintWorkArea(*bit, s);
}

void TMainForm::PaintBox1Paint(QObject*) {
    if (holdPaint) return;
    RenderWorkArea();
    if (!PaintBox1) return;
    PaintBox1->SetBitmap(bit ? bit->Handle() : nullptr);
    PaintBox1->repaint(); // synchronous: the work area shows `bit` now, not at the next event
}
