/*
 * Draws the tool icons and tool cursors as vector shapes, so that they can be made for any screen
 * scale. The icon drawings share a field of 24 x 24 units; the pixmap carries the device pixel
 * ratio and the painter scales by it. RenderIcon sets up pixmap and painter and lets Draw pick the
 * shape, and MakeIcon gathers the results for several ratios. The program icon is the exception:
 * it comes from PNG resources, which are registered before their first use. Helpers leave their
 * pen and brush set on the painter, so a drawing sets its own again after calling one.
 */
#include "app/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

// The icon resources live in a static library, so they are registered by hand (at global scope,
// where the macro declares its function).
static bool RegisterIconResources() {
    Q_INIT_RESOURCE(icons);
    // The value exists only so that the call can initialise a static, which makes it run once.
    return true;
}

namespace {

// Colours shared by the icons and the tool cursors; a change here shows in both.
const QColor kInk(0x26, 0x2a, 0x30);
const QColor kCut(0xd0, 0x2a, 0x2a);
const QColor kBlue(0x1f, 0x5f, 0xc8);
const QColor kGreen(0x2e, 0x8b, 0x3e);
const QColor kPaper(0xff, 0xff, 0xff);
const QColor kFolder(0xf2, 0xb8, 0x3c);
const QColor kFolderDark(0xc8, 0x8a, 0x1a);
const QColor kSkin(0xfc, 0xe3, 0xc4);

// Round caps reach half the pen width beyond the end points. Where a line has to stop exactly at
// its end, the drawings build a QPen with flat caps instead.
QPen Pen(const QColor& c, qreal w, Qt::PenStyle style = Qt::SolidLine) {
    QPen p(c, w, style, Qt::RoundCap, Qt::RoundJoin);
    return p;
}

// Fills a triangle whose point is at tip; from gives only the direction, and size is the length.
// With tip (1.5, 9), from (8, 9) and size 7.5 the unit vector is (-1, 0), the base centre (9, 9)
// and the corners lie 7.5 * 0.55 = 4.125 above and below it.
void Arrowhead(QPainter& p, QPointF tip, QPointF from, qreal size, const QColor& c) {
    const QPointF d = tip - from;
    const qreal len = std::hypot(d.x(), d.y());
    // Equal points have no direction, and the division below would be by zero.
    if (len <= 0) return;
    const QPointF u = d / len;
    const QPointF n(-u.y(), u.x());
    const QPointF base = tip - u * size;
    QPolygonF head;
    head << tip << base + n * (size * 0.55) << base - n * (size * 0.55);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(head);
}

// The ring is 1 wide and centred on the radius, so the dot covers 2 * r + 1 in all.
void Dot(QPainter& p, QPointF c, qreal r, const QColor& fill, const QColor& ring = kInk) {
    p.setPen(Pen(ring, 1.0));
    p.setBrush(fill);
    p.drawEllipse(c, r, r);
}

// A small checkerboard: the picture's transparent part.
void Checker(QPainter& p, const QRectF& r, qreal cell) {
    p.save();
    // Cuts the cells that stick out: 22 units with cells of 3 take 8 cells, the last one only 1
    // unit wide. Intersecting keeps a clip the caller has set, such as the round patch in
    // DrawBrush; save and restore bring that clip back.
    p.setClipRect(r, Qt::IntersectClip);
    p.fillRect(r, QColor(0xff, 0xff, 0xff));
    for (int iy = 0; iy * cell < r.height(); ++iy)
        for (int ix = 0; ix * cell < r.width(); ++ix)
            if ((ix + iy) % 2 == 0)
                p.fillRect(QRectF(r.left() + ix * cell, r.top() + iy * cell, cell, cell),
                           QColor(0xb4, 0xba, 0xc2));
    p.restore();
}

void Scissors(QPainter& p) {
    // Two blades crossing at the pivot, two ring handles below.
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(QColor(0xd8, 0xdc, 0xe2));
    QPolygonF blade1;
    blade1 << QPointF(8.5, 14.5) << QPointF(17.5, 2.0) << QPointF(18.6, 3.2) << QPointF(11.2, 15.8);
    QPolygonF blade2;
    // The first blade mirrored at x = 12 (8.5 becomes 24 - 8.5 = 15.5), as are the two rings, so a
    // change to one side has to be made on the other too.
    blade2 << QPointF(15.5, 14.5) << QPointF(6.5, 2.0) << QPointF(5.4, 3.2) << QPointF(12.8, 15.8);
    p.drawPolygon(blade2);
    p.drawPolygon(blade1);
    p.setPen(Pen(kCut, 2.2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(7.2, 18.6), 3.2, 3.2);
    p.drawEllipse(QPointF(16.8, 18.6), 3.2, 3.2);
    // The pivot comes last, so that it lies on top of both blades.
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(kInk);
    p.drawEllipse(QPointF(12.0, 12.6), 1.1, 1.1);
}

void DrawCutStep(QPainter& p) {
    // A path built from straight steps, the newest one an arrow.
    const QPointF a(3.5, 20.5), b(8.5, 13.5), c(13.5, 15.5), d(20.5, 5.0);
    p.setPen(Pen(kCut, 2.0));
    p.drawLine(a, b);
    p.drawLine(b, c);
    p.setPen(Pen(kBlue, 2.0));
    // The line ends 4 units before the tip. With its round cap it reaches 1 unit further, still
    // under the 6.5 long head; drawn up to d it would blunt the point.
    const QPointF u = (d - c) / std::hypot(d.x() - c.x(), d.y() - c.y());
    p.drawLine(c, d - u * 4.0);
    Arrowhead(p, d, c, 6.5, kBlue);
    // Drawn after the lines, so that the dots cover their joints. The arrow's end gets none.
    Dot(p, a, 1.8, kPaper, kCut);
    Dot(p, b, 1.8, kPaper, kCut);
    Dot(p, c, 1.8, kPaper, kCut);
}

void DrawStartPoint(QPainter& p) {
    // Crosshair target with the pointer arrow on it.
    p.setPen(Pen(kCut, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(7.0, 7.0), 4.0, 4.0);
    p.drawLine(QPointF(7.0, 0.8), QPointF(7.0, 3.0));
    p.drawLine(QPointF(7.0, 11.0), QPointF(7.0, 13.2));
    p.drawLine(QPointF(0.8, 7.0), QPointF(3.0, 7.0));
    p.drawLine(QPointF(11.0, 7.0), QPointF(13.2, 7.0));
    QPolygonF arrow;
    // The arrow's point lies half a unit from the target's centre at (7, 7). It is drawn after the
    // target and so covers part of the ring.
    arrow << QPointF(7.5, 7.5) << QPointF(7.5, 21.5) << QPointF(11.0, 18.0) << QPointF(13.6, 23.0)
          << QPointF(16.0, 21.8) << QPointF(13.5, 17.0) << QPointF(18.5, 17.0);
    p.setPen(Pen(kInk, 1.1));
    p.setBrush(kPaper);
    p.drawPolygon(arrow);
}

void DrawHand(QPainter& p) {
    QPainterPath hand;
    // Fingers, palm and thumb overlap. With the winding rule overlaps count as inside, where the
    // odd-even rule would punch holes into them.
    hand.setFillRule(Qt::WindingFill);
    // Fingers, left to right, then the palm and the thumb.
    const qreal fx[4] = {6.0, 9.5, 13.0, 16.5};
    const qreal ftop[4] = {6.0, 3.0, 3.5, 6.5};
    for (int i = 0; i < 4; ++i) hand.addRoundedRect(QRectF(fx[i], ftop[i], 3.2, 12.0), 1.6, 1.6);
    hand.addRoundedRect(QRectF(6.0, 11.0, 13.7, 10.5), 4.0, 4.0);
    QPainterPath thumb;
    thumb.moveTo(7.0, 19.0);
    thumb.lineTo(2.6, 13.4);
    thumb.quadTo(2.0, 11.2, 4.2, 11.4);
    thumb.lineTo(8.2, 15.0);
    thumb.closeSubpath();
    hand.addPath(thumb);
    // Merges the parts into a single outline; stroking the path as it was would draw the edges of
    // each part across the palm.
    const QPainterPath outline = hand.simplified();
    p.setPen(Pen(kInk, 1.2));
    p.setBrush(kSkin);
    p.drawPath(outline);
    // Gaps between the fingers.
    p.setPen(Pen(kInk, 0.9));
    // Fingers are 3.2 wide and 3.5 apart, so the gap is 0.3 and its middle lies 0.15 before the
    // next finger: 9.5 - 0.15 = 9.35. The lines carry the gaps on into the palm, which starts at y
    // = 11.
    for (int i = 1; i < 4; ++i)
        p.drawLine(QPointF(fx[i] - 0.15, 12.0), QPointF(fx[i] - 0.15, 14.5));
}

void DrawLine(QPainter& p) {
    const QPointF a(4.0, 19.5), b(19.5, 4.5);
    p.setPen(Pen(kCut, 2.0));
    p.drawLine(a, b);
    Dot(p, a, 2.2, kPaper, kCut);
    // Aiming cross at the end point.
    p.setPen(Pen(kInk, 1.2));
    // The four arms leave 1.8 units free around b, so the end of the cut line stays visible. They
    // reach 4 units out, to x = 23.5 and y = 0.5, almost the edge of the field.
    p.drawLine(QPointF(b.x() - 4.0, b.y()), QPointF(b.x() - 1.8, b.y()));
    p.drawLine(QPointF(b.x() + 1.8, b.y()), QPointF(b.x() + 4.0, b.y()));
    p.drawLine(QPointF(b.x(), b.y() - 4.0), QPointF(b.x(), b.y() - 1.8));
    p.drawLine(QPointF(b.x(), b.y() + 1.8), QPointF(b.x(), b.y() + 4.0));
}

void DrawFreehand(QPainter& p) {
    QPainterPath curve;
    curve.moveTo(3.5, 19.0);
    curve.cubicTo(3.0, 10.0, 10.5, 19.5, 11.5, 12.0);
    // The control points on both sides of (11.5, 12) lie almost on one line through it, so the two
    // curves join without a visible kink.
    curve.cubicTo(12.5, 5.0, 19.5, 11.0, 20.5, 4.0);
    p.setPen(Pen(kCut, 2.0));
    // drawPath fills with the current brush, which would close the open curve into an area.
    p.setBrush(Qt::NoBrush);
    p.drawPath(curve);
    Dot(p, QPointF(3.5, 19.5), 2.0, kPaper, kCut);
    // Pencil tip at the end.
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(kFolder);
    QPolygonF pencil;
    pencil << QPointF(20.5, 4.0) << QPointF(19.6, 8.6) << QPointF(22.9, 6.0);
    p.drawPolygon(pencil);
}

// A horseshoe magnet, poles down, and a cut line hugging the edge of a shape below it.
void Horseshoe(QPainter& p, QPointF centre, qreal r, qreal width) {
    QPainterPath arc;
    arc.moveTo(centre.x() - r, centre.y() + r * 0.9);
    arc.lineTo(centre.x() - r, centre.y());
    // From the left (180 degrees) clockwise over the top to the right, as negative sweeps run
    // clockwise in Qt. The lines before and after it are the legs, 0.9 * r long.
    arc.arcTo(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 180.0, -180.0);
    arc.lineTo(centre.x() + r, centre.y() + r * 0.9);
    p.setBrush(Qt::NoBrush);
    // The same path is stroked twice, dark and 2 units wider, then red, which leaves a rim of 1
    // unit on both sides. Flat caps end the legs exactly where the poles begin.
    p.setPen(QPen(kInk, width + 2.0, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(arc);
    p.setPen(QPen(kCut, width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.drawPath(arc);
    // The poles, white with a dark rim.
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(kPaper);
    const qreal h = width * 0.9;
    // Together with its 1 wide pen each pole is as wide as the dark stroke above it. For r = 5 and
    // width = 3 around x = 12 the left one runs from 4.5 to 9.5, like the stroke around x = 7.
    p.drawRect(QRectF(centre.x() - r - width / 2 - 0.5, centre.y() + r * 0.9, width + 1.0, h));
    p.drawRect(QRectF(centre.x() + r - width / 2 - 0.5, centre.y() + r * 0.9, width + 1.0, h));
}

void DrawMagnet(QPainter& p) {
    // A shape's edge and the cut following it.
    QPainterPath shape;
    shape.moveTo(1.0, 23.0);
    shape.lineTo(1.0, 17.0);
    shape.cubicTo(6.0, 14.0, 10.0, 21.0, 15.0, 17.5);
    shape.cubicTo(18.0, 15.5, 20.0, 16.0, 23.0, 15.0);
    shape.lineTo(23.0, 23.0);
    shape.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x8f, 0xc1, 0xf0));
    p.drawPath(shape);
    QPainterPath edge;
    // Repeats the two curves at the top of the shape, so both have to be changed together.
    // Stroking the shape itself would put the dashes on its sides and bottom as well.
    edge.moveTo(1.0, 17.0);
    edge.cubicTo(6.0, 14.0, 10.0, 21.0, 15.0, 17.5);
    edge.cubicTo(18.0, 15.5, 20.0, 16.0, 23.0, 15.0);
    p.setPen(QPen(kCut, 1.6, Qt::DashLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(edge);
    Horseshoe(p, QPointF(12.0, 6.5), 5.0, 3.0);
}

void DrawBrush(QPainter& p) {
    // Transparent patch where the brush has been.
    const QRectF patch(1.0, 11.0, 15.0, 12.0);
    QPainterPath blob;
    blob.addEllipse(patch);
    p.save();
    p.setClipPath(blob);
    Checker(p, patch, 3.0);
    // The clip ends before the outline is drawn, or it would cut off the outer half of the ring.
    p.restore();
    p.setPen(Pen(QColor(0x6a, 0x70, 0x78), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(patch);
    // The brush: handle, ferrule, bristles, pointing down-left.
    p.save();
    // From here on the brush is drawn upright around its own origin. The turn of 45 degrees sends
    // its downward axis to the lower left, so the bristle tip (0, 6.5) lands at about (7.4, 16.6),
    // inside the patch.
    p.translate(12.0, 12.0);
    p.rotate(45.0);
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(QColor(0xa0, 0x5a, 0x2c));
    p.drawRoundedRect(QRectF(-1.8, -12.5, 3.6, 9.5), 1.6, 1.6);
    p.setBrush(QColor(0xb8, 0xbe, 0xc6));
    p.drawRect(QRectF(-2.3, -3.5, 4.6, 3.5));
    QPainterPath bristles;
    bristles.moveTo(-2.3, 0.0);
    bristles.lineTo(2.3, 0.0);
    bristles.quadTo(2.3, 4.0, 0.0, 6.5);
    bristles.quadTo(-2.3, 4.0, -2.3, 0.0);
    p.setBrush(kInk);
    p.drawPath(bristles);
    p.restore();
}

void DrawRectangle(QPainter& p) {
    Checker(p, QRectF(1.0, 1.0, 22.0, 22.0), 3.0);
    p.fillRect(QRectF(5.5, 6.5, 13.0, 11.0), QColor(0x8f, 0xc1, 0xf0));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kInk, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawRect(QRectF(5.5, 6.5, 13.0, 11.0));
    p.setPen(QPen(kPaper, 1.0, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin));
    QPen dash(kPaper, 1.0, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // White dashes over the dark frame give a line of alternating dark and light pieces. Lengths
    // count in pen widths, here 2 on and 2 off; flat caps keep the gaps open, since other caps
    // would lengthen the dashes.
    dash.setDashPattern({2.0, 2.0});
    p.setPen(dash);
    p.drawRect(QRectF(5.5, 6.5, 13.0, 11.0));
}

void DrawEllipse(QPainter& p) {
    Checker(p, QRectF(1.0, 1.0, 22.0, 22.0), 3.0);
    const QRectF box(3.5, 5.5, 17.0, 13.0);
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(QColor(0x8f, 0xc1, 0xf0));
    p.drawEllipse(box);
    QPen dash(kPaper, 1.0, Qt::CustomDashLine, Qt::FlatCap);
    dash.setDashPattern({2.0, 2.0});
    p.setPen(dash);
    // Filling again would cover the inner half of the dark ring drawn before.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box);
}

void DrawOpen(QPainter& p) {
    // Painted from back to front: folder back, sheet, folder front. The front starts at y = 11.5
    // and hides the lower part of the sheet, which ends at 15.5.
    p.setPen(Pen(kFolderDark, 1.0));
    p.setBrush(kFolderDark);
    QPainterPath back;
    back.moveTo(2.5, 20.5);
    back.lineTo(2.5, 5.5);
    back.lineTo(8.5, 5.5);
    back.lineTo(10.5, 7.5);
    back.lineTo(19.5, 7.5);
    back.lineTo(19.5, 20.5);
    back.closeSubpath();
    p.drawPath(back);
    // A sheet sticking out.
    p.setPen(Pen(kInk, 0.8));
    p.setBrush(kPaper);
    p.drawRect(QRectF(5.5, 3.5, 11.0, 12.0));
    QPolygonF front;
    front << QPointF(2.5, 20.5) << QPointF(6.0, 11.5) << QPointF(22.5, 11.5) << QPointF(19.0, 20.5);
    p.setPen(Pen(kFolderDark, 1.0));
    p.setBrush(kFolder);
    p.drawPolygon(front);
}

void DrawSave(QPainter& p) {
    QPainterPath disk;
    disk.moveTo(3.5, 3.5);
    disk.lineTo(17.5, 3.5);
    disk.lineTo(20.5, 6.5);
    disk.lineTo(20.5, 20.5);
    disk.lineTo(3.5, 20.5);
    disk.closeSubpath();
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(kBlue);
    p.drawPath(disk);
    // Shutter and label.
    p.setBrush(QColor(0xd8, 0xdc, 0xe2));
    p.drawRect(QRectF(7.5, 3.5, 9.0, 6.0));
    p.setBrush(kInk);
    // Without a pen the slot stays exactly 2 x 4; an outline would widen it by a unit.
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(13.0, 4.5, 2.0, 4.0));
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(kPaper);
    p.drawRect(QRectF(6.5, 12.5, 11.0, 8.0));
    p.setPen(Pen(QColor(0x9a, 0xa0, 0xa8), 1.0));
    p.drawLine(QPointF(8.5, 15.5), QPointF(15.5, 15.5));
    p.drawLine(QPointF(8.5, 17.5), QPointF(15.5, 17.5));
}

void DrawUndo(QPainter& p) {
    QPainterPath arc;
    arc.moveTo(7.0, 9.0);
    arc.lineTo(14.0, 9.0);
    arc.cubicTo(23.0, 9.0, 23.0, 20.5, 14.0, 20.5);
    arc.lineTo(9.0, 20.5);
    p.setPen(Pen(kBlue, 2.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    // The head's base lies at x = 9, so it covers the start of the shaft at 7 along with its round
    // cap.
    Arrowhead(p, QPointF(1.5, 9.0), QPointF(8.0, 9.0), 7.5, kBlue);
}

// A small framed landscape with a green tick over its corner.
void DrawKeep(QPainter& p) {
    p.setPen(Pen(kInk, 1.0));
    p.setBrush(QColor(0xaa, 0xd2, 0xfa));
    p.drawRect(QRectF(1.5, 4.5, 18.0, 15.0));
    QPainterPath hill;
    hill.moveTo(2.0, 19.0);
    hill.lineTo(8.0, 11.0);
    hill.lineTo(12.0, 15.5);
    hill.lineTo(15.0, 12.5);
    hill.lineTo(19.0, 19.0);
    hill.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawPath(hill);
    QPainterPath tick;
    tick.moveTo(11.0, 17.0);
    tick.lineTo(15.5, 22.0);
    tick.lineTo(23.0, 9.5);
    p.setBrush(Qt::NoBrush);
    // A wider paper-coloured tick goes underneath, which leaves a rim of (4.6 - 2.6) / 2 = 1 unit
    // and keeps the green tick apart from the green hill.
    p.setPen(Pen(kPaper, 4.6));
    p.drawPath(tick);
    p.setPen(Pen(QColor(0x00, 0x96, 0x00), 2.6));
    p.drawPath(tick);
}

// The program icon as installed in the icon theme (data/icons), every size drawn for it.
QIcon AppIcon() {
    // A local static, so the registration runs on the first call and before the resource paths
    // below are used.
    static const bool registered = RegisterIconResources();
    (void)registered;
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/trennwerk/trennwerk-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Draws in units of the 24 x 24 field, whatever the size of the pixmap. A new id needs its own
// case, as one without a case draws nothing.
void Draw(IconId id, QPainter& p) {
    switch (id) {
    case IconId::CutStep:
        DrawCutStep(p);
        break;
    case IconId::StartPoint:
        DrawStartPoint(p);
        break;
    case IconId::Hand:
        DrawHand(p);
        break;
    case IconId::Line:
        DrawLine(p);
        break;
    case IconId::Freehand:
        DrawFreehand(p);
        break;
    case IconId::Magnet:
        DrawMagnet(p);
        break;
    case IconId::Brush:
        DrawBrush(p);
        break;
    case IconId::Rectangle:
        DrawRectangle(p);
        break;
    case IconId::Ellipse:
        DrawEllipse(p);
        break;
    case IconId::Open:
        DrawOpen(p);
        break;
    case IconId::Save:
        DrawSave(p);
        break;
    case IconId::Cut:
        Scissors(p);
        break;
    case IconId::Undo:
        DrawUndo(p);
        break;
    case IconId::Keep:
        DrawKeep(p);
        break;
    case IconId::App:
        // Reached by RenderIcon only, as MakeIcon returns the program icon directly. The pixmap is
        // asked for with the device's ratio, so that a larger file is used on a dense screen; the
        // empty source rectangle means the whole pixmap.
        p.drawPixmap(QRectF(0, 0, 24, 24),
                     AppIcon().pixmap(QSize(24, 24), p.device()->devicePixelRatioF()), QRectF());
        break;
    }
}

} // namespace

QPixmap RenderIcon(IconId id, qreal devicePixelRatio) {
    // The side in device pixels, rounded to whole ones: a ratio of 1.25 gives 30 and 1.5 gives 36.
    const int side = static_cast<int>(std::lround(24 * devicePixelRatio));
    QPixmap pm(side, side);
    // Set before the painter is opened, which takes its scale from the pixmap at that moment.
    pm.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined contents, so it is cleared before anything is drawn.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Draw(id, p);
    return pm;
}

namespace {

// A line drawn dark with a light rim, so it shows on any picture.
void RimmedLine(QPainter& p, QPointF a, QPointF b) {
    p.setPen(QPen(kPaper, 3.0, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
    // Flat caps make both lines end at the same place, so the rim runs along the two long sides
    // and an arm does not grow into the gap of the cross.
    p.setPen(QPen(kInk, 1.0, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
}

// Four arms around (c, c) from `gap` to `reach` pixels.
void Cross(QPainter& p, qreal c, qreal gap, qreal reach) {
    // With c = 10.5, gap 2 and reach 9 this arm runs from 1.5 to 8.5 and the opposite one from
    // 12.5 to 19.5. The rims reach 1.5 to each side, less than the gap of 2, so no arm paints over
    // another.
    RimmedLine(p, QPointF(c - reach, c), QPointF(c - gap, c));
    RimmedLine(p, QPointF(c + gap, c), QPointF(c + reach, c));
    RimmedLine(p, QPointF(c, c - reach), QPointF(c, c - gap));
    RimmedLine(p, QPointF(c, c + gap), QPointF(c, c + reach));
}

} // namespace

QCursor MakeToolCursor(ToolCursorId id, qreal devicePixelRatio) {
    constexpr int kSide = 32;
    constexpr int kHot = 10;
    const int side = static_cast<int>(std::lround(kSide * devicePixelRatio));
    QPixmap pm(side, side);
    pm.setDevicePixelRatio(devicePixelRatio); // the painter draws in pixels of the cursor
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    const qreal c = kHot + 0.5; // pixel centres
    switch (id) {
    case ToolCursorId::Rectangle:
    case ToolCursorId::Ellipse: {
        Cross(p, c, 2.0, 9.0);
        // The figure's sign below right of the cross, in the tool icons' colours.
        const QRectF box(14.5, 16.5, 13.0, 10.0);
        // The straight edges of the rectangle lie on whole pixels and stay sharp without
        // smoothing; the curve of the ellipse needs it.
        p.setRenderHint(QPainter::Antialiasing, id == ToolCursorId::Ellipse);
        p.setPen(QPen(kInk, 1.0));
        p.setBrush(QColor(0x8f, 0xc1, 0xf0));
        if (id == ToolCursorId::Rectangle)
            p.drawRect(box);
        else
            p.drawEllipse(box);
        break;
    }
    case ToolCursorId::Brush:
        Cross(p, c, 2.0, kBrushCursorReach);
        break;
    case ToolCursorId::Magnet:
        Cross(p, c, 2.0, 9.0);
        p.setRenderHint(QPainter::Antialiasing);
        // Placed to clear the cross: the magnet's dark rim starts at x = 21.5 - 4 - 2.25 = 15.25
        // and y = 12.75, while the right arm with its rim ends at y = 12.
        Horseshoe(p, QPointF(21.5, 19.0), 4.0, 2.5);
        break;
    }
    // Painting is finished before the cursor takes the pixmap.
    p.end();
    return QCursor(pm, kHot, kHot); // the hot spot in the cursor's pixels, not the device's
}

QIcon MakeIcon(IconId id) {
    if (id == IconId::App) return AppIcon();
    QIcon icon;
    // One pixmap per common screen scale, with sides of 24, 30, 36, 48 and 72 pixels, so at these
    // scales Qt finds one drawn for it instead of stretching another.
    for (qreal dpr : {1.0, 1.25, 1.5, 2.0, 3.0}) icon.addPixmap(RenderIcon(id, dpr));
    return icon;
}
