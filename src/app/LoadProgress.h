// While a file is decoded by the helper process: after a moment, the progress dialog with a
// cancel button that saving shows too. Installed as the platform sink for the time of one open
// (the imaging library asks it whether to go on, and knows no Qt); message boxes and the rest
// go on to the sink that was there before.
#pragma once
#include <QString>
#include <string>

#include "platform/sink.h"

class QProgressDialog;
class QWidget;

namespace doc {

class LoadProgress final : public platform::PlatformSink {
public:
    static constexpr int kShowAfterMs = 700;

    LoadProgress(QWidget* parent, QString text, QString title);
    ~LoadProgress() override;
    LoadProgress(const LoadProgress&) = delete;
    LoadProgress& operator=(const LoadProgress&) = delete;

    int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
    bool ControlKeyDown() override;
    int ScreenBitsPerPixel() override;
    bool KeepWaiting(int elapsedMs) override;

    // trennwerk-script has no one to press a button: there the dialog stays away, and the
    // helper's CPU budget bounds a long open.
    static void EnableDialog(bool on);

    // True when the user pressed "Abbrechen".
    bool Cancelled() const { return cancelled_; }

private:
    QWidget* parent_;
    QString text_, title_;
    platform::PlatformSink* outer_;    // the sink in force before
    platform::PlatformSink* previous_; // what SetSink returned, to put back
    QProgressDialog* dialog_ = nullptr;
    bool cancelled_ = false;
};

} // namespace doc
