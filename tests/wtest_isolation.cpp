// Opening pictures on the real main window while the decoder helper misbehaves: a long open can
// be cancelled from its progress dialog, a crashing helper or a FIFO costs a message, and the
// document stays as it was in every case.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "app/LoadProgress.h"
#include "app/MainUnit.h"
#include "app/PaintBox.h"
#include "platform/memory.h"
#include "support/recording_sink.h"

namespace {

constexpr const char* kLoadMessage = "Konnte das Bild nicht laden.";

struct HelperSwitches {
    explicit HelperSwitches(const char* value) { ::setenv("PIXMORA3_HELPER_TEST", value, 1); }
    ~HelperSwitches() { ::unsetenv("PIXMORA3_HELPER_TEST"); }
};

class IsolationWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        w = std::make_unique<TMainForm>();
        w->PaintBox1->resize(680, 418);
        w->show();
        QImage img(40, 30, QImage::Format_RGB32);
        img.fill(0xff336699u);
        picture = dir.filePath("b.png");
        ASSERT_TRUE(img.save(picture, "PNG"));
        // Something to keep: a loaded picture with a changed mask and a snapshot.
        w->LadeBild(dir.filePath("b.png"));
        ASSERT_EQ(DIBWidth(w->di), 40);
        w->MakeUndoCopy();
        sink.messages.clear();
    }

    bool Unchanged() const { return w->di.poi == di && w->maskdi.poi == mask && w->undomaked; }
    void Remember() {
        di = w->di.poi;
        mask = w->maskdi.poi;
    }

    QTemporaryDir dir;
    RecordingSink sink;
    std::unique_ptr<TMainForm> w;
    QString picture;
    void* di = nullptr;
    void* mask = nullptr;
};

} // namespace

TEST_F(IsolationWindowTest, CancelInTheProgressDialogEndsALongOpen) {
    Remember();
    HelperSwitches stall("fault=stall");
    bool sawDialog = false;
    // The dialog appears after 0.7 s; press its cancel button then.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* d = w->findChild<QProgressDialog*>(); d && d->isVisible()) {
            sawDialog = true;
            EXPECT_EQ(d->labelText(), QStringLiteral("Das Bild wird geladen …"));
            d->cancel();
        }
    });
    poll.start(50);
    QElapsedTimer t;
    t.start();
    w->LadeBild(picture);
    poll.stop();
    EXPECT_TRUE(sawDialog);
    EXPECT_GE(t.elapsed(), doc::LoadProgress::kShowAfterMs);
    EXPECT_LT(t.elapsed(), 15000) << "cancel does not wait for the helper's limits";
    EXPECT_TRUE(sink.messages.empty()) << "a cancelled open shows no message";
    EXPECT_TRUE(Unchanged());
    EXPECT_EQ(w->findChild<QProgressDialog*>(), nullptr) << "the dialog is gone";
}

TEST_F(IsolationWindowTest, CrashingHelperOrFifoCostsAMessageOnly) {
    Remember();
    const QString fifo = dir.filePath("x.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    {
        HelperSwitches crash("fault=crash");
        w->LadeBild(picture);
    }
    w->LadeBild(fifo); // would block for ever if the FIFO were opened for reading
    ASSERT_EQ(sink.messages.size(), 2u);
    for (const RecordedMessage& m : sink.messages) EXPECT_EQ(m.text, kLoadMessage);
    EXPECT_TRUE(Unchanged());
}
