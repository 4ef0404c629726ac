// behaltenFUnit ("behalten": keep): the keep-part dialog, TBehaltenForm.
//
// TBehaltenForm: the modal dialog that shows both candidate results of a closed cut side by side
// and asks which part to keep. One instance for the whole run, made hidden with the main window,
// which owns it. Modal results: see cut/KeepAnswer.h.
#pragma once
#include <QDialog>
#include <functional>

#include "cut/KeepAnswer.h"
#include "platform/wintypes.h"

namespace cut {
class LoopCandidates;
}

class QPushButton;
class QScrollArea;
class QSplitter;
class QWidget;

class TBehaltenForm : public QDialog {
    Q_OBJECT
public:
    explicit TBehaltenForm(QWidget* parent = nullptr);
    ~TBehaltenForm() override;

    // The one instance of the run: made hidden as a child of owner (the main window) the first
    // time, and deleted with it.
    static TBehaltenForm& Instance(QWidget* owner);

    // Not owned: set by the separation test for the time the dialog is shown. The left preview
    // shows the left candidate, the right one the right candidate; nothing without them.
    const cut::LoopCandidates* candidates = nullptr;
    // Shown where a candidate is transparent: the work area's background colour.
    COLORREF background = RGB(255, 255, 255);
    // Transparency shown as the work area's checkerboard of the background's shades (the main
    // window keeps this in step with its setting).
    bool checkerboard = false;

    // Runs the dialog modally and returns its modal result (a keepanswer constant).
    int ShowModal();

    QWidget* Panel1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QPushButton* BitBtn3 = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    QSplitter* Splitter1 = nullptr;
    QScrollArea* ScrollBox2 = nullptr;
    QWidget* PaintBox1 = nullptr;
    QWidget* PaintBox2 = nullptr;

    void PaintBox1Paint();
    void PaintBox2Paint();

    // Test and script hook: when set, ShowModal() returns its answer instead of running the
    // dialog (the previews are still painted once, so the road is the same).
    static void SetAnswerHook(std::function<int(TBehaltenForm&)> hook);

protected:
    // The frame's close button ends the dialog with kClosed.
    void reject() override;
    // Escape takes the closing step back, as the undo button does.
    void keyPressEvent(QKeyEvent* e) override;
};

// The one instance of the run (nullptr before the main window has made it, and after).
extern TBehaltenForm* BehaltenForm;
