// The stored settings at start: a file that is no regular file or is far too large is not read
// (the start neither blocks nor takes the file's size in memory) and the user learns why once;
// values of types the program never stores are ignored.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "app/MainUnit.h"
#include "support/recording_sink.h"

namespace {

// The name is the program's file name without its last suffix plus ".conf": a binary "tests" gives
// "tests.conf" in the test's own directory. It has to match the file the main window opens, or the
// tests prepare a file nobody reads.
QString SettingsPath(const QTemporaryDir& dir) {
    return dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() +
                        QStringLiteral(".conf"));
}

// A message counts when it holds both "Einstellungen" and `part`; the bool adds 0 or 1, so repeats
// within one message count once.
int WarningsAbout(const RecordingSink& sink, const char* part) {
    int n = 0;
    for (const RecordedMessage& m : sink.messages)
        n += m.text.find("Einstellungen") != std::string::npos &&
             m.text.find(part) != std::string::npos;
    return n;
}

// A start that would block fails the test by the alarm instead of hanging it.
struct Watchdog {
    // SIGALRM's default action ends the process after 60 seconds. A process has a single alarm, so
    // two watchdogs must not overlap: the first destructor would cancel both.
    Watchdog() { ::alarm(60); }
    ~Watchdog() { ::alarm(0); }
};

} // namespace

TEST(StoredSettings, FilesThatAreNoSettingsAreNeitherReadNorWrittenAndSaidOnce) {
    struct Case {
        const char* name;
        const char* reason; // part of the message
        void (*make)(const QString& path);
    };
    const Case cases[] = {
        {"a FIFO", "FIFO",
         [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"a folder", "Ordner", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }},
        {"2 MiB", "zu groß",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // 1193046 is 0x123456, so a valid entry stands at the very start and would show in
             // ColorDialog1 if the file were read despite its size.
             f.write("[TMainForm]\nColorDialog1_Color=1193046\n");
             // Grows the file to 2 << 20 = 2097152 bytes; the entry above stays in place.
             ASSERT_TRUE(f.resize(2 << 20));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // Must come before the window exists, since the path applies only to QSettings objects
        // created afterwards.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        const QString path = SettingsPath(dir);
        c.make(path);
        // stat() doesn't open the file, so it can't block on the FIFO.
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        RecordingSink sink;
        {
            // Declared before the form and so destroyed after it: the time limit covers the form's
            // destructor too.
            Watchdog watchdog;
            TMainForm form;
            form.show();
            EXPECT_NE(form.ColorDialog1.Color, COLORREF(0x123456)) << "nothing was read";
            form.close();
        }
        EXPECT_EQ(WarningsAbout(sink, c.reason), 1);
        EXPECT_EQ(sink.messages.size(), 1u);
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        // st_mode includes the file type, so a FIFO or folder replaced by a regular file is
        // noticed as well.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size) << "left as it was";
    }
}

TEST(StoredSettings, ValuesOfOtherTypesAreIgnoredAndNumbersStillRead) {
    QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    {
        // The inner scope ends before the form is made; the QSettings destructor writes the values
        // out.
        QSettings s(SettingsPath(dir), QSettings::IniFormat);
        s.beginGroup(QStringLiteral("TMainForm"));
        QImage picture(64, 64, QImage::Format_RGB32);
        picture.fill(0x123456);
        s.setValue(QStringLiteral("ColorDialog1_Color"), picture);
        s.setValue(QStringLiteral("ColorDialog2_Color"), QStringList{QStringLiteral("1193046")});
        // The same digits as the text entry below, so only the type decides between ignored and
        // read.
        s.setValue(QStringLiteral("ColorDialog3_Color"), QByteArray("1193046"));
        s.setValue(QStringLiteral("ColorDialog4_Color"), QStringLiteral("1193046"));
        s.setValue(QStringLiteral("ColorDialog5_Color"), 0x123456);
    }
    RecordingSink sink;
    TMainForm form;
    // Taken between construction and show(), so the comparisons detect what show() changes.
    const COLORREF before[] = {form.ColorDialog1.Color, form.ColorDialog2.Color,
                               form.ColorDialog3.Color};
    form.show();
    EXPECT_EQ(form.ColorDialog1.Color, before[0]) << "a picture";
    EXPECT_EQ(form.ColorDialog2.Color, before[1]) << "a list";
    EXPECT_EQ(form.ColorDialog3.Color, before[2]) << "bytes";
    EXPECT_EQ(form.ColorDialog4.Color, COLORREF(0x123456)) << "text";
    EXPECT_EQ(form.ColorDialog5.Color, COLORREF(0x123456)) << "a number";
    EXPECT_TRUE(sink.messages.empty());
}
