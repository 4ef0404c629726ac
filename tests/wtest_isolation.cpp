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
#include "imaging/isolation_internal.h"
#include "platform/memory.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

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

// Both ways of opening a picture go through a helper: "Öffnen" (the imaging library's helper)
// and "PNG Bild mit Transparenz öffnen..." (the PNG helper).
enum class Route { Picture, TransparentPng };
const Route kRoutes[] = {Route::Picture, Route::TransparentPng};

void OpenBy(TMainForm& w, Route route, const QString& file) {
    if (route == Route::Picture) return w.LadeBild(file);
    TOpenDialog::SetHook([file](TOpenDialog& d) {
        d.FileName = file;
        return true;
    });
    w.PNGBildmitTransparenzffnen1Click();
    TOpenDialog::SetHook(nullptr);
}

// The message of a refused open: the imaging library's one text, or the PNG reader's with the
// file's name and the reason.
void ExpectRefusal(Route route, const RecordedMessage& m, const QString& file, const char* why) {
    if (route == Route::Picture) {
        EXPECT_EQ(m.text, kLoadMessage);
        return;
    }
    EXPECT_NE(m.text.find("konnte nicht geöffnet werden"), std::string::npos) << m.text;
    EXPECT_NE(m.text.find(file.toStdString()), std::string::npos) << m.text;
    EXPECT_NE(m.text.find(why), std::string::npos) << m.text;
}

TEST_F(IsolationWindowTest, CancelInTheProgressDialogEndsALongOpen) {
    Remember();
    HelperSwitches stall("fault=stall");
    for (const Route route : kRoutes) {
        SCOPED_TRACE(int(route));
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
        OpenBy(*w, route, picture);
        poll.stop();
        EXPECT_TRUE(sawDialog);
        EXPECT_GE(t.elapsed(), doc::LoadProgress::kShowAfterMs);
        EXPECT_LT(t.elapsed(), 15000) << "cancel does not wait for the helper's limits";
        EXPECT_TRUE(sink.messages.empty()) << "a cancelled open shows no message";
        EXPECT_TRUE(Unchanged());
        EXPECT_EQ(w->findChild<QProgressDialog*>(), nullptr) << "the dialog is gone";
    }
}

TEST_F(IsolationWindowTest, CrashingHelperOrFifoCostsAMessageOnly) {
    Remember();
    const QString fifo = dir.filePath("x.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const Route route : kRoutes) {
        SCOPED_TRACE(int(route));
        sink.messages.clear();
        {
            HelperSwitches crash("fault=crash");
            OpenBy(*w, route, picture);
        }
        OpenBy(*w, route, fifo); // would block for ever if the FIFO were opened for reading
        ASSERT_EQ(sink.messages.size(), 2u);
        ExpectRefusal(route, sink.messages[0], picture, "abstürzte");
        ExpectRefusal(route, sink.messages[1], fifo, "Pipe");
        EXPECT_TRUE(Unchanged());
    }
}

TEST_F(IsolationWindowTest, PngHelperShortOfMemorySaysSo) {
    if (pixmora::isolation::SanitizerBuild())
        GTEST_SKIP() << "sanitizer build: the helper runs without an address-space limit";
    // The helper may use only 4 MiB beyond what it holds: too little for 1500 x 1500 pixels.
    QImage big(1500, 1500, QImage::Format_ARGB32);
    big.fill(0x80336699u);
    const QString file = dir.filePath("gross.png");
    ASSERT_TRUE(big.save(file, "PNG"));
    Remember();
    {
        HelperSwitches mem("mem=4");
        OpenBy(*w, Route::TransparentPng, file);
    }
    ASSERT_EQ(sink.messages.size(), 1u);
    ExpectRefusal(Route::TransparentPng, sink.messages[0], file,
                  "Nicht genug Speicher für ein Bild von 1500 × 1500 Bildpunkten.");
    EXPECT_TRUE(Unchanged());
    // The limit was the helper's alone: the same file opens without it.
    OpenBy(*w, Route::TransparentPng, file);
    EXPECT_TRUE(sink.messages.size() == 1u);
    EXPECT_EQ(DIBWidth(w->di), 1500);
    EXPECT_EQ(getpixel(w->maskdi, 7, 7), 1u) << "alpha 0x80 is transparent";
}
