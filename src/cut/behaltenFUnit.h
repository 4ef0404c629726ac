// TBehaltenForm: the modal dialog that shows both candidate results of a closed cut side by side
// and asks which part to keep. One instance for the whole run, created hidden at start.
// Modal results: 1 left, 6 right, 4 take back the last cut, 2 closed by the frame or Escape.
#pragma once
#include <QDialog>
#include <functional>

#include "platform/gdi/gdi.h"

class QPushButton;
class QScrollArea;
class QSplitter;
class QWidget;

class TBehaltenForm : public QDialog {
    Q_OBJECT
public:
    explicit TBehaltenForm(QWidget* parent = nullptr);
    ~TBehaltenForm() override;

    // Not owned: set by the separation test before showing the dialog.
    gdi::TBitmap* tbi1 = nullptr; // 1-bit mask of the left candidate
    gdi::TBitmap* tbi2 = nullptr; // 1-bit mask of the right candidate
    gdi::TBitmap* bi1 = nullptr;  // 24-bit picture of the left candidate
    gdi::TBitmap* bi2 = nullptr;  // 24-bit picture of the right candidate

    // Runs the dialog modally and returns its modal result (1, 6, 4 or 2).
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
    // Escape and the frame's close button end the dialog with 2.
    void reject() override;
};

// The one instance of the run.
extern TBehaltenForm* BehaltenForm;
