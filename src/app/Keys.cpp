// TMainForm: the keyboard and the work area's pointer routing around the tools. Shortcuts of the
// menu entries and the window, the number keys for the tools, Space held for the hand whatever
// tool is selected, and zooming by steps around a point of the work area (Ctrl+wheel).
#include <QAction>
#include <QKeyEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>

#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "app/RxSpinEdit.h"
#include "app/ToolTable.h"
#include "view/Viewport.h"

namespace {

// What the zoom field's arrows add or take away.
constexpr double kZoomStep = 10;

unsigned ButtonBit(TMouseButton b) {
    return 1u << unsigned(b);
}

// Keys a spin field needs for itself while it has the focus: no shortcut takes them then.
bool SpinFieldKey(const QKeyEvent& e) {
    if (e.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const int k = e.key();
    return (k >= Qt::Key_0 && k <= Qt::Key_9) || k == Qt::Key_Backspace || k == Qt::Key_Return ||
           k == Qt::Key_Enter;
}

bool InSpinField(QObject* obj) {
    for (QObject* o = obj; o; o = o->parent())
        if (qobject_cast<TRxSpinEdit*>(o)) return true;
    return false;
}

} // namespace

void TMainForm::BuildShortcuts() {
    Bildffnen1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    PNGBildmitTransparenzffnen1->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    Bildspeichernunter1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    Beenden1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    RckgngigeinenSchrittbeimSchneiden1->setShortcut(QKeySequence(Qt::Key_Backspace));

    // Window keys without a menu entry.
    auto windowKey = [this](const QString& name, QList<QKeySequence> keys, auto handler) {
        auto* a = new QAction(this);
        a->setObjectName(name);
        a->setShortcuts(keys);
        addAction(a);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    // Ctrl+= is Ctrl++ without Shift on keyboards where + sits above =.
    windowKey(QStringLiteral("ZoomInKey"),
              {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)},
              [this] { ZoomStep(+1, PaintBox1->rect().center()); });
    windowKey(QStringLiteral("ZoomOutKey"), {QKeySequence(Qt::CTRL | Qt::Key_Minus)},
              [this] { ZoomStep(-1, PaintBox1->rect().center()); });
    windowKey(QStringLiteral("FitViewKey"), {QKeySequence(Qt::CTRL | Qt::Key_0)}, [this] {
        if (FitView()) PaintBox1Paint(this);
    });
    windowKey(QStringLiteral("CutKey"), {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)},
              [this] { CutBtn->click(); });

    // The tools' keys (the number keys in the tool bar's order) as window keys, so that a spin
    // field keeps its digits and a key selects at once, as a click does.
    for (const ToolRow& t : ToolRows()) {
        if (!*t.shortcut) continue;
        QToolButton* b = this->*(t.button);
        windowKey(QLatin1String(t.objectName) + QLatin1String("Key"),
                  {QKeySequence(QString::fromLatin1(t.shortcut))}, [b] { b->click(); });
    }
}

bool TMainForm::FilterKey(QObject* obj, QEvent* ev) {
    if (ev->type() == QEvent::ShortcutOverride) {
        // Accepted: the key goes to the field as a key press instead of to a shortcut.
        if (SpinFieldKey(*static_cast<QKeyEvent*>(ev)) && InSpinField(obj)) {
            ev->accept();
            return true;
        }
        return false;
    }
    if (ev->type() != QEvent::KeyPress && ev->type() != QEvent::KeyRelease) return false;
    auto* ke = static_cast<QKeyEvent*>(ev);
    if (ke->key() != Qt::Key_Space) return false;
    // Space belongs to the hand here, also where a button has the focus (it would click it).
    if (!ke->isAutoRepeat()) SpaceKey(ev->type() == QEvent::KeyPress);
    return true;
}

void TMainForm::SpaceKey(bool down) {
    if (spaceHeld == down) return;
    spaceHeld = down;
    spaceAnchored_ = false;
    UpdateWorkAreaCursor();
}

// A press while Space is held starts moving the view and is not seen by the tool; the gesture
// of the tool (a cut path, a selection half dragged, the repetition of the cut step) stays as
// it is. Its own button's release still reaches the tool.
void TMainForm::WorkAreaMouseDown(TMouseButton Button, std::int32_t X, std::int32_t Y) {
    heldButtons_ |= ButtonBit(Button);
    if (spaceHeld) {
        panButtons_ |= ButtonBit(Button);
        BeginViewDrag(X, Y);
        spaceAnchored_ = true;
    } else {
        PaintBox1MouseDown(Button, X, Y);
    }
    UpdateWorkAreaCursor();
}

void TMainForm::WorkAreaMouseMove(std::int32_t X, std::int32_t Y) {
    if (spaceHeld && heldButtons_) {
        // A button held from before Space went down: the view moves from here on.
        if (!spaceAnchored_) {
            BeginViewDrag(X, Y);
            spaceAnchored_ = true;
            UpdateWorkAreaCursor();
        } else {
            DragViewTo(X, Y);
        }
        return;
    }
    if (panButtons_) return; // Space let go before the button that moved the view
    if (spaceHeld) return;   // no button: nothing to move, and the tool waits
    PaintBox1MouseMove(X, Y);
}

void TMainForm::WorkAreaMouseUp(TMouseButton Button, std::int32_t X, std::int32_t Y) {
    heldButtons_ &= ~ButtonBit(Button);
    if (!heldButtons_) spaceAnchored_ = false;
    if (panButtons_ & ButtonBit(Button)) {
        panButtons_ &= ~ButtonBit(Button);
    } else {
        PaintBox1MouseUp(Button, X, Y);
    }
    UpdateWorkAreaCursor();
}

void TMainForm::ZoomStep(int steps, QPoint anchor) {
    const double from = zoomed->Value();
    const std::int32_t scrollX = ScrollBar1->value(), scrollY = ScrollBar2->value();
    {
        // One repaint for the new zoom and scroll together.
        const QScopedValueRollback hold(holdPaint, true);
        zoomed->SetValue(from + steps * kZoomStep);
        const double to = zoomed->Value();
        if (to == from) return;
        ScrollBar1->setValue(viewport::ZoomAnchoredScroll(scrollX, anchor.x(), from, to));
        ScrollBar2->setValue(viewport::ZoomAnchoredScroll(scrollY, anchor.y(), from, to));
    }
    PaintBox1Paint(this);
}

bool TMainForm::WheelZoom(QWidget* over, QWheelEvent* we) {
    if (!(we->modifiers() & Qt::ControlModifier)) {
        zoomWheelRemainder_ = 0;
        return false;
    }
    // Around the point under the pointer where it is over the work area, else its centre.
    QPoint anchor = PaintBox1->mapFromGlobal(over->mapToGlobal(we->position().toPoint()));
    if (!PaintBox1->rect().contains(anchor)) anchor = PaintBox1->rect().center();
    zoomWheelRemainder_ += we->angleDelta().y();
    int steps = 0;
    for (; zoomWheelRemainder_ >= 120; zoomWheelRemainder_ -= 120) ++steps;
    for (; zoomWheelRemainder_ <= -120; zoomWheelRemainder_ += 120) --steps;
    if (steps) ZoomStep(steps, anchor);
    return true;
}
