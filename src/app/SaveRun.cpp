/*
 * Runs queued saves one after another on a worker thread and shows their progress in the window's
 * title. Add() queues a job, StartNext() moves it to running_ and starts the thread, and the
 * thread posts Finished() back to the window's thread, which joins it, starts the next job and
 * then calls done. Until the join the window's side reads only what the worker leaves alone in the
 * job, its kind and state. Beyond that the threads share three atomics: done_ and total_ carry
 * progress out, cancel_ carries a cancel in, seen at the next progress report.
 */
#include "app/SaveRun.h"

#include <QAction>
#include <QEventLoop>
#include <QMenu>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>
#include <system_error>
#include <utility>

#include "app/MainUnit.h"
#include "platform/sink.h"
#include "platform/thread_priority.h"

namespace saving {
namespace {

// How far the saving thread steps back behind the window's: on a busy machine painting and the
// tools keep their pace, and the save takes what they leave.
constexpr int kSavingPrioritySteps = 5;
// The worker only stores its counts; the timer looks at them ten times a second, so frequent
// reports don't flood the window with updates.
constexpr int kPollMs = 100;

// The saving thread's messages (a save into a folder finishes an interrupted one there and says
// so): kept with the job and shown on the window's thread when it has ended.
class KeepingSink final : public platform::PlatformSink {
public:
    explicit KeepingSink(std::vector<std::string>* texts) : texts_(texts) {}
    int MessageBox(const std::string& text, const std::string&, unsigned) override {
        texts_->push_back(text);
        return platform::IDOK;
    }
    bool ControlKeyDown() override { return false; }
    int ScreenBitsPerPixel() override { return 32; }

private:
    std::vector<std::string>* texts_;
};

// The former sink is put back because this also runs on the window's thread when no other can be
// had, and message boxes must show there again.
void RunJob(Job& job, const pngio::SaveProgress& progress) {
    KeepingSink keep(&job.laterMessages);
    platform::PlatformSink* before = platform::SetThreadSink(&keep);
    job.result = job.work(*job.picture, job.mask, progress, &job.error);
    platform::SetThreadSink(before);
}

} // namespace

// Copying is deleted, so the mask is freed once.
Job::~Job() {
    FreeDIB(mask);
}

BackgroundSaver::BackgroundSaver(QObject* parent) : QObject(parent) {
    poll_ = new QTimer(this);
    poll_->setInterval(kPollMs);
    connect(poll_, &QTimer::timeout, this, [this] { Poll(); });
}

// The running job stops at its next progress report. Its done isn't called: the queued Finished()
// goes with this object.
BackgroundSaver::~BackgroundSaver() {
    waiting_.clear();
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

void BackgroundSaver::Add(std::unique_ptr<Job> job) {
    waiting_.push_back(std::move(job));
    if (!running_) StartNext();
    emit changed();
}

Kind BackgroundSaver::RunningKind() const {
    return running_ ? running_->kind : Kind::Save;
}

int BackgroundSaver::Percent() const {
    if (!running_) return 0;
    // 64 bits, as done * 100 outgrows 32 from about 21.5 million on. The counts are read
    // separately and may not match for a moment, hence the clamp. 450 of 1000 gives 45.
    const std::int64_t total = total_.load(), done = done_.load();
    if (total <= 0) return 0;
    return int(std::clamp<std::int64_t>(done * 100 / total, 0, 100));
}

bool BackgroundSaver::Covers(Kind kind, std::uint64_t state) const {
    if (running_ && running_->kind == kind && running_->state == state) return true;
    for (const auto& job : waiting_)
        if (job->kind == kind && job->state == state) return true;
    return false;
}

void BackgroundSaver::CancelAll() {
    std::deque<std::unique_ptr<Job>> dropped;
    // Emptied before the callbacks run, so a job added by a done stays queued. The running job
    // keeps its place until Finished(), which calls its done.
    dropped.swap(waiting_);
    if (running_) cancel_.store(true);
    for (auto& job : dropped) {
        job->result = pngio::SaveResult::Cancelled;
        if (job->done) job->done(*job);
    }
    emit changed();
}

void BackgroundSaver::StartNext() {
    if (running_ || waiting_.empty()) return;
    running_ = std::move(waiting_.front());
    waiting_.pop_front();
    // Reset before the thread starts, or a cancel meant for the last job would stop this one.
    done_.store(0);
    total_.store(0);
    cancel_.store(false);
    shownPercent_ = 0;
    Job* job = running_.get();
    // The hook is copied, so setting progressHook later doesn't disturb a running thread.
    const pngio::SaveProgress progress = [this, hook = progressHook](std::int32_t done,
                                                                     std::int32_t total) {
        done_.store(done);
        total_.store(total);
        if (hook) hook(done, total);
        return !cancel_.load();
    };
    try {
        thread_ = std::thread([this, job, progress] {
            platform::LowerThreadPriority(kSavingPrioritySteps);
            RunJob(*job, progress);
            QMetaObject::invokeMethod(
                this, [this] { Finished(); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the save runs here, as one that the window waits for.
        RunJob(*job, progress);
        // Queued here too, so done isn't called from within StartNext().
        QMetaObject::invokeMethod(
            this, [this] { Finished(); }, Qt::QueuedConnection);
    }
    poll_->start();
}

void BackgroundSaver::Finished() {
    // Joining comes first: then the result may be read, and thread_ can take the next thread
    // (assigning to a joinable one ends the program). running_ must be empty as well, or
    // StartNext() returns at once.
    if (thread_.joinable()) thread_.join();
    std::unique_ptr<Job> job = std::move(running_);
    if (!job) return;
    // The next save goes on while the user reads about this one.
    StartNext();
    if (!running_) poll_->stop();
    emit changed();
    for (const std::string& text : job->laterMessages)
        platform::MessageBox(text, "", platform::MB_OK | platform::MB_ICONINFORMATION);
    if (job->done) job->done(*job);
}

void BackgroundSaver::Poll() {
    const int percent = Percent();
    if (percent == shownPercent_) return;
    shownPercent_ = percent;
    emit changed();
}

void BackgroundSaver::Wait() {
    if (!Busy()) return;
    // Finished() emits changed before it calls done, but quit() takes effect only when that
    // handler has returned, so done is over by then.
    QEventLoop loop;
    connect(this, &BackgroundSaver::changed, &loop, [&] {
        if (!Busy()) loop.quit();
    });
    loop.exec();
}

bool BackgroundSaver::WaitWithDialog(QWidget* parent, const QString& text) {
    if (!Busy()) return true;
    QProgressDialog dialog(text, QStringLiteral("Speichern abbrechen"), 0, 100, parent);
    dialog.setObjectName(QStringLiteral("SavingWait"));
    dialog.setWindowTitle(QStringLiteral("Speichern"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    // With these left on, reaching 100 % would reset or hide the dialog while further saves still
    // wait.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setValue(Percent());
    bool cancelled = false;
    QEventLoop loop;
    connect(this, &BackgroundSaver::changed, &loop, [&] {
        if (!Busy()) {
            loop.quit();
            return;
        }
        dialog.setValue(Percent());
    });
    connect(&dialog, &QProgressDialog::canceled, &loop, [&] {
        cancelled = true;
        CancelAll();
    });
    dialog.show();
    // setValue() on a modal dialog processes events, so the last save may have ended already; the
    // loop would then wait for a signal that doesn't come.
    if (Busy()) loop.exec();
    return !cancelled;
}

} // namespace saving

// ---- the window's side ----

bool TMainForm::SavingCoversState() const {
    return saver->Covers(saving::Kind::Save, ChangeState());
}

void TMainForm::Speichernabbrechen1Click() {
    saver->CancelAll();
}

void TMainForm::WaitForSaving() {
    saver->Wait();
}

void TMainForm::SavingChanged() {
    const bool busy = saver->Busy();
    if (Speichernabbrechen1) {
        Speichernabbrechen1->setEnabled(busy);
        // An open menu keeps its entries: one that went away under the pointer would leave the
        // menu's old bottom rows painted. It goes when the menu is next opened.
        if (busy || !Datei1->isVisible()) Speichernabbrechen1->setVisible(busy);
    }
    if (!busy) {
        if (!titleBeforeSaving_.isEmpty()) setWindowTitle(titleBeforeSaving_);
        titleBeforeSaving_.clear();
        return;
    }
    // Taken only at the first change while busy; later the window's title already carries the
    // progress.
    if (titleBeforeSaving_.isEmpty()) titleBeforeSaving_ = windowTitle();
    // arg() fills the progress text before it is joined, so a "%1" in the title itself stays as it
    // is.
    QString title = titleBeforeSaving_ + (saver->RunningKind() == saving::Kind::Export
                                              ? QStringLiteral(" – wird exportiert %1 %")
                                              : QStringLiteral(" – wird gespeichert %1 %"))
                                             .arg(saver->Percent());
    const int waiting = saver->Waiting();
    if (waiting == 1)
        title += QStringLiteral(", 1 weitere wartet");
    else if (waiting > 1)
        title += QStringLiteral(", %1 weitere warten").arg(waiting);
    setWindowTitle(title);
}
