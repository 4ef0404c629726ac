/*
 * Takes the place of the platform sink for as long as the object lives, so that whoever waits
 * through the sink asks KeepWaiting whether to go on. That method asks the former sink first,
 * shows the dialog once the wait is long enough and then reads its button. Nested objects must go
 * in reverse order of their making, since each puts back the sink it found.
 */
#include "app/LoadProgress.h"

#include <QApplication>
#include <QProgressDialog>
#include <utility>

namespace doc {
namespace {
bool g_dialogEnabled = true;
}

void LoadProgress::EnableDialog(bool on) {
    g_dialogEnabled = on;
}

LoadProgress::LoadProgress(QWidget* parent, QString text, QString title)
    : parent_(parent), text_(std::move(text)), title_(std::move(title)), outer_(&platform::Sink()) {
    previous_ = platform::SetSink(this);
}

LoadProgress::~LoadProgress() {
    platform::SetSink(previous_);
    delete dialog_;
}

int LoadProgress::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    return outer_->MessageBox(text, caption, flags);
}
bool LoadProgress::ControlKeyDown() {
    return outer_->ControlKeyDown();
}
int LoadProgress::ScreenBitsPerPixel() {
    return outer_->ScreenBitsPerPixel();
}

bool LoadProgress::KeepWaiting(int elapsedMs) {
    if (!outer_->KeepWaiting(elapsedMs)) {
        cancelled_ = true;
        return false;
    }
    if (elapsedMs < kShowAfterMs || !g_dialogEnabled) return true;
    if (!dialog_) {
        // The dialog that saving shows, without steps: a decoder tells nothing of its progress.
        dialog_ = new QProgressDialog(text_, QStringLiteral("Abbrechen"), 0, 0, parent_);
        dialog_->setWindowTitle(title_);
        dialog_->setWindowModality(Qt::WindowModal);
        dialog_->setMinimumDuration(0);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->show();
    }
    // The caller is waiting, so a press on the button only arrives if events are run here.
    QApplication::processEvents();
    cancelled_ = dialog_->wasCanceled();
    return !cancelled_;
}

} // namespace doc
