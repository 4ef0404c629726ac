// Saving as the user sees it, shared by "Speichern unter..." and "Exportieren...": the file is
// written on a thread of its own while the window stays usable; the window's title shows the
// progress ("… – wird gespeichert 45 %"), "Speichern abbrechen" in the Datei menu cancels, and the
// German messages of a failure appear when the save has ended. A save chosen while another runs
// waits for it (the title says so) and then starts on what it was given.
//
// A save works on data of its own, taken when it is chosen: the picture is shared with the
// document (a picture never changes after loading, and the share keeps it alive whatever the
// window loads meanwhile), the mask is a copy. Nothing the thread reads is the window's.
#pragma once
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Pixmora3.h"
#include "doc/History.h"
#include "files/PngWrite.h"

class QTimer;
class QWidget;
class TMainForm;

// A file name from a dialog as the system's path.
std::filesystem::path ToPath(const QString& name);

namespace saving {

enum class Kind { Save, Export };

// Writes picture and mask with the given progress and an error text to fill. Runs on the saving
// thread: it may use only what it is given and what it holds itself.
using Work = std::function<pngio::SaveResult(
    const dib& picture, const dib& mask, const pngio::SaveProgress& progress, std::string* error)>;

struct Job {
    Job() = default;
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    Kind kind = Kind::Save;
    QString name; // the target as chosen, for the messages
    doc::SharedPicture picture;
    dib mask{}; // the job's own copy, freed with the job
    Work work;
    // The document's state it writes (see BackgroundSaver::Covers).
    std::uint64_t state = 0;
    // Called on the window's thread when the job has ended (also when cancelled), after the
    // messages the writer left; it reads the result and the error below.
    std::function<void(const Job&)> done;

    // Filled by the saving thread.
    pngio::SaveResult result = pngio::SaveResult::Failed;
    std::string error;
    std::vector<std::string> laterMessages; // what the writer wanted to tell meanwhile
};

// A queue of saves, one running at a time on its own thread (at a lower priority than the
// window's). Lives on the window's thread; every member is called there.
class BackgroundSaver : public QObject {
    Q_OBJECT
public:
    explicit BackgroundSaver(QObject* parent = nullptr);
    // Cancels what runs and waits for its thread; saves that were waiting are dropped.
    ~BackgroundSaver() override;

    // Starts job at once, or when the saves before it have ended.
    void Add(std::unique_ptr<Job> job);
    bool Busy() const { return running_ != nullptr || !waiting_.empty(); }
    // The running job's kind and progress (0 to 100); Save and 0 when idle.
    Kind RunningKind() const;
    int Percent() const;
    // Saves chosen while another runs, not yet started.
    int Waiting() const { return int(waiting_.size()); }
    // Whether a save of this kind that has not ended writes the document's state `state`.
    bool Covers(Kind kind, std::uint64_t state) const;
    // Cancels the running save (the target stays as it was) and drops those waiting.
    void CancelAll();

    // Runs the event loop until every save has ended.
    void Wait();
    // The same with a window-modal dialog of the progress whose button cancels every save;
    // false when the user cancelled.
    bool WaitWithDialog(QWidget* parent, const QString& text);

    // For tests: called on the saving thread at each report of the progress, once it is shown
    // (a test holds a save there). Each save takes the one set when it starts.
    std::function<void(std::int32_t done, std::int32_t total)> progressHook;

signals:
    // A save started, moved on or ended.
    void changed();

private:
    void StartNext();
    void Finished();
    void Poll();

    std::deque<std::unique_ptr<Job>> waiting_;
    std::unique_ptr<Job> running_;
    std::thread thread_;
    std::atomic<std::int32_t> done_{0}, total_{0};
    std::atomic<bool> cancel_{false};
    int shownPercent_ = -1;
    QTimer* poll_ = nullptr;
};

} // namespace saving

// Starts writing through work in the background on form's saver, on a copy of the document's
// mask and a share of its picture; done (when given) learns the result on the window's thread.
// A failure is told in German when it has ended. False when memory for the copy was short (the
// memory message has been shown then).
bool RunSaving(TMainForm& form, saving::Kind kind, const QString& name, saving::Work work,
               std::function<void(pngio::SaveResult)> done = {});
