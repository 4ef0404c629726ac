// Saving in the background through the main window: the progress in the title, cancel from the
// menu, a save chosen while another runs, closing while a save runs, which state a save covers,
// messages when a save has ended, and the window changing the document under a running save.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "doc/DibCopy.h"
#include "app/MainUnit.h"
#include "files/PngWrite.h"
#include "app/RxSpinEdit.h"
#include "app/SaveRun.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

namespace fs = std::filesystem;

const QString kTitle = QStringLiteral("Morvane Trennwerk 1.0");

std::vector<char> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const fs::path& p, const std::vector<char>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(b.data(), std::streamsize(b.size()));
}

bool WaitFor(const std::function<bool()>& ok, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!ok()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}

// Holds the saving thread at the first report of progress past the start, until opened, so the
// test can act while a save is under way.
class Gate {
public:
    explicit Gate(TMainForm& form) : form_(form) {
        form_.saver->progressHook = [this](std::int32_t done, std::int32_t total) {
            Reached(done, total);
        };
    }
    ~Gate() {
        Open();
        form_.WaitForSaving();
        form_.saver->progressHook = {};
    }
    // Blocks the test until the thread is held; false after 10 s.
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The percentage of the progress it holds at.
    int Percent() {
        const std::lock_guard<std::mutex> lock(m_);
        return int(std::int64_t(done_) * 100 / total_);
    }

private:
    void Reached(std::int32_t done, std::int32_t total) {
        std::unique_lock<std::mutex> lock(m_);
        if (done == 0 || held_) return; // only the first save is held, once
        held_ = true, done_ = done, total_ = total;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    TMainForm& form_;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, open_ = false;
    std::int32_t done_ = 0, total_ = 1;
};

// Notes the closing's waiting dialog once it shows, presses its button when asked to, then runs
// `then`; polled from the event loop the closing waits in.
class OnWaitDialog {
public:
    OnWaitDialog(TMainForm& form, bool cancel, std::function<void()> then) {
        QObject::connect(&poll_, &QTimer::timeout, [this, &form, cancel, then] {
            auto* d = form.findChild<QProgressDialog*>(QStringLiteral("SavingWait"));
            if (!d || !d->isVisible() || seen) return;
            seen = true;
            label = d->labelText();
            if (cancel) d->findChild<QPushButton*>()->click();
            then();
        });
        poll_.start(20);
    }
    bool seen = false;
    QString label;

private:
    QTimer poll_;
};

class SavingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        NewForm();
    }
    void TearDown() override {
        TSaveDialog::SetHook(nullptr);
        form.reset();
    }
    void NewForm() {
        form = std::make_unique<TMainForm>();
        form->show();
        QCoreApplication::processEvents();
        // A change: the start picture made opaque.
        form->Orignialbildwiederherstellen1Click();
        sink.messages.clear();
    }
    fs::path Path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
    void Save(const fs::path& target) {
        TSaveDialog::SetHook([target](TSaveDialog& d) {
            d.FileName = QString::fromStdString(target.string());
            return true;
        });
        form->SavePicBtnClick();
        TSaveDialog::SetHook(nullptr);
    }
    // The file a save of the document as it is now writes, made at once beside the others.
    std::vector<char> FileOfNow(const char* name) {
        std::string error;
        EXPECT_EQ(pngio::WritePng(Path(name), form->di, form->maskdi, &error),
                  pngio::SaveResult::Ok)
            << error;
        return ReadFile(Path(name));
    }
    int Questions() const {
        int n = 0;
        for (const auto& m : sink.messages) n += m.text == "Änderungen am Bild speichern?";
        return n;
    }

    QTemporaryDir dir;
    RecordingSink sink;
    std::unique_ptr<TMainForm> form;
};

TEST_F(SavingTest, TitleShowsProgressAndTheMenuCancelsKeepingTheOldFile) {
    const fs::path target = Path("ziel.png");
    WriteFile(target, {'a', 'l', 't'});
    EXPECT_FALSE(form->Speichernabbrechen1->isVisible());
    {
        Gate gate(*form);
        Save(target);
        ASSERT_TRUE(gate.WaitHeld());
        const QString shown =
            kTitle + QStringLiteral(" – wird gespeichert %1 %").arg(gate.Percent());
        EXPECT_TRUE(WaitFor([&] { return form->windowTitle() == shown; }))
            << form->windowTitle().toStdString() << " instead of " << shown.toStdString();
        EXPECT_TRUE(form->Speichernabbrechen1->isVisible());
        form->Speichernabbrechen1->trigger();
    }
    EXPECT_EQ(ReadFile(target), (std::vector<char>{'a', 'l', 't'}));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir.path().toStdString()), fs::directory_iterator()),
        1)
        << "no file of the save is left";
    EXPECT_TRUE(sink.messages.empty()) << "a cancel needs no message";
    EXPECT_EQ(form->windowTitle(), kTitle);
    EXPECT_FALSE(form->Speichernabbrechen1->isVisible());
    EXPECT_TRUE(form->HasUnsavedChanges());
}

// A save that ends while the Datei menu is open leaves the entry in place, disabled (an open menu
// that loses an entry kept its old bottom rows painted); the next opening goes without it.
TEST_F(SavingTest, TheCancelEntryLeavesAnOpenMenuOnlyWhenItIsOpenedAgain) {
    {
        Gate gate(*form);
        Save(Path("ziel.png"));
        ASSERT_TRUE(gate.WaitHeld());
        form->Datei1->popup(QPoint(0, 0));
        ASSERT_TRUE(form->Datei1->isVisible());
        EXPECT_TRUE(form->Speichernabbrechen1->isVisible());
        EXPECT_TRUE(form->Speichernabbrechen1->isEnabled());
    }
    form->WaitForSaving();
    EXPECT_TRUE(form->Speichernabbrechen1->isVisible());
    EXPECT_FALSE(form->Speichernabbrechen1->isEnabled());
    form->Datei1->hide();
    form->Datei1->popup(QPoint(0, 0));
    EXPECT_FALSE(form->Speichernabbrechen1->isVisible());
    form->Datei1->hide();
}

// The save writes the state it was chosen in, whatever the window does meanwhile; the state is
// kept only when nothing changed after the save began.
TEST_F(SavingTest, ASaveWritesItsStateWhileTheWindowGoesOn) {
    for (const bool editMeanwhile : {false, true}) {
        SCOPED_TRACE(editMeanwhile);
        NewForm();
        const std::vector<char> expected = FileOfNow("erwartet.png");
        const fs::path target = Path("ziel.png");
        {
            Gate gate(*form);
            Save(target);
            ASSERT_TRUE(gate.WaitHeld());
            if (editMeanwhile) {
                // Undo rewrites the window's mask in place, then a repaint and a zoom.
                form->RckgngigalleWerkzeuge1Click();
                form->zoomed->SetValue(250);
                form->PaintBox1Paint();
            }
        }
        EXPECT_EQ(ReadFile(target), expected);
        EXPECT_EQ(form->HasUnsavedChanges(), editMeanwhile);
        EXPECT_TRUE(sink.messages.empty());
    }
}

TEST_F(SavingTest, ASecondSaveWaitsForTheFirstAndWritesItsOwnState) {
    const std::vector<char> first = FileOfNow("erwartet1.png");
    {
        Gate gate(*form);
        Save(Path("eins.png"));
        ASSERT_TRUE(gate.WaitHeld());
        form->RckgngigalleWerkzeuge1Click(); // the start picture's transparent mask again
        const std::vector<char> second = FileOfNow("erwartet2.png");
        Save(Path("zwei.png"));
        EXPECT_TRUE(WaitFor([&] { return form->windowTitle().endsWith(", 1 weitere wartet"); }))
            << form->windowTitle().toStdString();
        EXPECT_FALSE(fs::exists(Path("zwei.png")));
        gate.Open();
        form->WaitForSaving();
        EXPECT_EQ(ReadFile(Path("eins.png")), first);
        EXPECT_EQ(ReadFile(Path("zwei.png")), second);
        EXPECT_NE(first, second);
    }
    EXPECT_FALSE(form->HasUnsavedChanges()) << "the second save covered the last change";
    EXPECT_EQ(form->windowTitle(), kTitle);
}

// Closing while a save runs: the question about unsaved changes knows whether the running save
// writes the current state; then the window waits for the save in a dialog.
TEST_F(SavingTest, ClosingWhileASaveRuns) {
    const struct {
        const char* name;
        bool editMeanwhile;
        std::deque<int> answers;
        int questions;
        bool closes;
    } cases[] = {
        {"the save writes the current state: no question", false, {}, 0, true},
        {"changed after the save began, Nein", true, {platform::IDNO}, 1, true},
        {"changed after the save began, Abbrechen", true, {platform::IDCANCEL}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewForm();
        const std::vector<char> expected = FileOfNow("erwartet.png");
        Gate gate(*form);
        Save(Path("ziel.png"));
        ASSERT_TRUE(gate.WaitHeld());
        if (c.editMeanwhile) form->RckgngigalleWerkzeuge1Click();
        sink.answers = c.answers;
        OnWaitDialog waiting(*form, false, [&] { gate.Open(); });
        EXPECT_EQ(form->close(), c.closes);
        EXPECT_EQ(Questions(), c.questions);
        EXPECT_EQ(waiting.seen, c.closes) << "the window waits in a dialog only when it closes";
        if (!c.closes) {
            EXPECT_TRUE(form->isVisible());
            gate.Open();
            form->WaitForSaving();
        }
        EXPECT_EQ(ReadFile(Path("ziel.png")), expected);
    }
}

TEST_F(SavingTest, CancelInTheClosingDialogKeepsTheWindowAndTheOldFile) {
    const fs::path target = Path("ziel.png");
    WriteFile(target, {'a', 'l', 't'});
    Gate gate(*form);
    Save(target);
    ASSERT_TRUE(gate.WaitHeld());
    OnWaitDialog waiting(*form, true, [&] { gate.Open(); });
    form->Beenden1->trigger();
    EXPECT_TRUE(waiting.seen);
    EXPECT_EQ(waiting.label, QStringLiteral("Das Bild wird noch gespeichert …"));
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->saver->Busy());
    EXPECT_EQ(ReadFile(target), (std::vector<char>{'a', 'l', 't'}));
    EXPECT_TRUE(form->HasUnsavedChanges());
    EXPECT_EQ(Questions(), 0) << "the save covered the state";
}

// A failure, and whatever the writer had to say, shows on the window's thread once the save has
// ended; a failed save of the state keeps the window on closing.
TEST_F(SavingTest, MessagesComeWhenTheSaveHasEnded) {
    class ThreadSink : public RecordingSink {
    public:
        int MessageBox(const std::string& t, const std::string& c, unsigned f) override {
            onWindowThread = onWindowThread && QThread::currentThread() == qApp->thread();
            return RecordingSink::MessageBox(t, c, f);
        }
        bool onWindowThread = true;
    } threadSink;
    RunSaving(*form, saving::Kind::Save, QStringLiteral("ziel.png"),
              [](const dib&, const dib&, const pngio::SaveProgress&, std::string* error) {
                  platform::MessageBox("Hinweis vom Schreiben", "", platform::MB_OK);
                  *error = "Der Grund.";
                  return pngio::SaveResult::Failed;
              });
    EXPECT_TRUE(threadSink.messages.empty());
    form->WaitForSaving();
    ASSERT_EQ(threadSink.messages.size(), 2u);
    EXPECT_EQ(threadSink.messages[0].text, "Hinweis vom Schreiben");
    EXPECT_NE(threadSink.messages[1].text.find("konnte nicht als „ziel.png“ gespeichert werden.\n"
                                               "Der Grund.\nEine vorhandene Datei"),
              std::string::npos)
        << threadSink.messages[1].text;
    EXPECT_TRUE(threadSink.onWindowThread);

    // Closing with Ja into a folder that is not there: the message, and the window stays.
    threadSink.messages.clear();
    threadSink.answers = {platform::IDYES};
    TSaveDialog::SetHook([this](TSaveDialog& d) {
        d.FileName = QString::fromStdString(Path("fehlt/ziel.png").string());
        return true;
    });
    EXPECT_FALSE(form->close());
    ASSERT_EQ(threadSink.messages.size(), 2u);
    EXPECT_NE(threadSink.messages[1].text.find("konnte nicht als"), std::string::npos);
    EXPECT_TRUE(form->HasUnsavedChanges());
}

// The save holds the picture it writes and a mask of its own: loading another picture and
// dropping the history while it runs leaves it whole.
TEST_F(SavingTest, LoadingAnotherPictureWhileSaving) {
    const std::vector<char> expected = FileOfNow("erwartet.png");
    dib other{}, otherMask{};
    newdib(other, 50, 40, 24, nullptr, 0);
    newdib(otherMask, 50, 40, 1, nullptr, 0);
    std::memset(other.poi, 0x55, std::size_t(DIBHeight(other)) * std::size_t(other.bytew));
    std::string error;
    ASSERT_EQ(pngio::WritePng(Path("anderes.png"), other, otherMask, &error),
              pngio::SaveResult::Ok);
    FreeDIB(other);
    FreeDIB(otherMask);
    {
        Gate gate(*form);
        Save(Path("ziel.png"));
        ASSERT_TRUE(gate.WaitHeld());
        form->LadeBild(QString::fromStdString(Path("anderes.png").string()));
        ASSERT_EQ(DIBWidth(form->di), 50);
        form->history.Clear();
        form->Orignialbildwiederherstellen1Click(); // a change of the new picture
    }
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_EQ(ReadFile(Path("ziel.png")), expected);
    EXPECT_TRUE(form->HasUnsavedChanges()) << "the old picture's save does not cover the new one";
}

} // namespace
