// FormStorage1: the window placement and the five colours, per user, under the program's file
// name, group TMainForm (on Windows the registry key HKCU\Software\<program>\TMainForm).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QAction>
#include <QScreen>
#include <QSettings>
#include <cerrno>
#include <optional>

#include "app/MainUnit.h"
#include "files/SystemFile.h"
#include "cut/behaltenFUnit.h"
#include "platform/files.h"
#include "platform/sink.h"

namespace {

constexpr int kFormVersion = 0;

// Window states as stored.
constexpr int kStateNormal = 0;
constexpr int kStateMinimized = 1;
constexpr int kStateMaximized = 2;

// How much of a stored window must lie on some screen for the placement to be used.
constexpr int kMinVisible = 48;
constexpr int kMaxWindowSide = 32767;

QString ProgramName() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty()) name = QCoreApplication::applicationName();
    if (name.isEmpty()) name = QStringLiteral("trennwerk");
    return name;
}

// The program's settings hold a few numbers; anything much larger is no file of ours.
constexpr long long kMaxSettingsBytes = 1 << 20;

// Where the settings are kept as a file (the folder Qt uses, also after QSettings::setPath), or
// empty where they are not a file. Asked of settings of another name, so that the file itself is
// not read.
QString SettingsFile() {
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    return {};
#else
    const QSettings probe(QSettings::NativeFormat, QSettings::UserScope,
                          QStringLiteral(".") + ProgramName() + QStringLiteral("-location"));
    return QFileInfo(probe.fileName()).dir().filePath(ProgramName() + QStringLiteral(".conf"));
#endif
}

// Why the settings file is not to be read (and so not written either): not a regular file
// (a FIFO would block the start for ever), unreadable or too large. Empty when it may be used
// or does not exist yet.
std::string SettingsRefusal(const QString& file) {
    if (file.isEmpty()) return {};
    const QByteArray name = QFile::encodeName(file);
    const platform::OpenedFile f = platform::OpenRegularFile(name.constData());
    const platform::FdGuard guard(f.fd);
    if (f.fd < 0) return f.error == ENOENT ? std::string() : fileio::OpenRefusal(f);
    if (f.size > kMaxSettingsBytes)
        return "Die Datei ist mit " + std::to_string(f.size) +
               " Bytes zu groß für Einstellungen (höchstens " + std::to_string(kMaxSettingsBytes) +
               " Bytes).";
    return {};
}

struct Store {
    QSettings settings{QSettings::NativeFormat, QSettings::UserScope, ProgramName()};
    Store() { settings.beginGroup(QStringLiteral("TMainForm")); }
};

// A number stored as text or as an integer; values of any other type (a picture, a list, ...)
// are not ours and are ignored.
std::optional<qlonglong> ReadInteger(const QSettings& s, const QString& key) {
    const QVariant v = s.value(key);
    if (!v.isValid()) return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        break;
    default:
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong n = v.toString().trimmed().toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return n;
}

// A colour value: a 24-bit colour with red in the low byte; anything else is not a colour.
std::optional<COLORREF> ReadColor(const QSettings& s, const QString& key) {
    const std::optional<qlonglong> n = ReadInteger(s, key);
    if (!n || *n < 0 || *n > 0xFFFFFF) return std::nullopt;
    return COLORREF(*n);
}

// The screen that shows the largest part of r, or nullptr when none shows enough of it.
const QScreen* ScreenShowing(const QRect& r) {
    const QScreen* best = nullptr;
    qint64 bestArea = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect seen = r.intersected(screen->availableGeometry());
        if (seen.width() < kMinVisible || seen.height() < kMinVisible) continue;
        const qint64 area = qint64(seen.width()) * seen.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    return best;
}

// A side longer than the screen's available area is held to it, and the window then starts
// at that area's edge: a stored 32767 x 32767 would otherwise take the better part of a minute
// and gigabytes to show, and be written back on close.
QRect FitToScreen(QRect r, const QRect& avail) {
    if (r.width() > avail.width()) {
        r.setWidth(avail.width());
        r.moveLeft(avail.left());
    }
    if (r.height() > avail.height()) {
        r.setHeight(avail.height());
        r.moveTop(avail.top());
    }
    return r;
}

} // namespace

QString TMainForm::SettingsName() {
    return ProgramName();
}

void TMainForm::ReadFormStorage() {
    const QString file = SettingsFile();
    if (const std::string why = SettingsRefusal(file); !why.empty()) {
        platform::MessageBox("Die Einstellungen in „" + file.toStdString() +
                                 "“ werden nicht gelesen und beim Beenden nicht gespeichert. " +
                                 why + " Das Programm beginnt mit den Grundeinstellungen.",
                             "", platform::MB_OK | platform::MB_ICONWARNING);
        return;
    }
    Store store;
    const QSettings& s = store.settings;

    const std::optional<qlonglong> left = ReadInteger(s, QStringLiteral("Left"));
    const std::optional<qlonglong> top = ReadInteger(s, QStringLiteral("Top"));
    const std::optional<qlonglong> width = ReadInteger(s, QStringLiteral("Width"));
    const std::optional<qlonglong> height = ReadInteger(s, QStringLiteral("Height"));
    if (left && top && width && height && *width > 0 && *height > 0 && *width <= kMaxWindowSide &&
        *height <= kMaxWindowSide && (*left > -kMaxWindowSide) && (*left < kMaxWindowSide) &&
        (*top > -kMaxWindowSide) && (*top < kMaxWindowSide)) {
        const QRect r(static_cast<int>(*left), static_cast<int>(*top), static_cast<int>(*width),
                      static_cast<int>(*height));
        // A placement off every screen would make an invisible window: the default applies.
        if (const QScreen* screen = ScreenShowing(r)) {
            setGeometry(FitToScreen(r, screen->availableGeometry()));
            const std::optional<qlonglong> state = ReadInteger(s, QStringLiteral("WindowState"));
            if (state && *state == kStateMaximized) setWindowState(Qt::WindowMaximized);
        }
    }

    TColorDialog* const dialogs[] = {&ColorDialog1, &ColorDialog2, &ColorDialog3, &ColorDialog4,
                                     &ColorDialog5};
    for (int i = 0; i < 5; ++i) {
        const QString key = QStringLiteral("ColorDialog%1_Color").arg(i + 1);
        if (const std::optional<COLORREF> c = ReadColor(s, key)) dialogs[i]->Color = *c;
    }

    const std::optional<qlonglong> checker = ReadInteger(s, QStringLiteral("Schachbrett"));
    TransparenzalsSchachbrettanzeigen1->setChecked(checker && *checker == 1);
    TBehaltenForm::Instance(this).checkerboard = TransparenzalsSchachbrettanzeigen1->isChecked();
}

void TMainForm::WriteFormStorage() {
    // A file that was not read is left as it is (told at the start).
    if (!SettingsRefusal(SettingsFile()).empty()) return;
    Store store;
    QSettings& s = store.settings;

    QRect r = normalGeometry();
    if (!r.isValid()) r = geometry();
    int state = kStateNormal;
    if (windowState() & Qt::WindowMinimized)
        state = kStateMinimized;
    else if (windowState() & Qt::WindowMaximized)
        state = kStateMaximized;
    s.setValue(QStringLiteral("Left"), r.x());
    s.setValue(QStringLiteral("Top"), r.y());
    s.setValue(QStringLiteral("Width"), r.width());
    s.setValue(QStringLiteral("Height"), r.height());
    s.setValue(QStringLiteral("WindowState"), state);

    const TColorDialog* const dialogs[] = {&ColorDialog1, &ColorDialog2, &ColorDialog3,
                                           &ColorDialog4, &ColorDialog5};
    for (int i = 0; i < 5; ++i)
        s.setValue(QStringLiteral("ColorDialog%1_Color").arg(i + 1),
                   QString::number(dialogs[i]->Color));
    s.setValue(QStringLiteral("Schachbrett"),
               TransparenzalsSchachbrettanzeigen1->isChecked() ? 1 : 0);
    s.setValue(QStringLiteral("FormVersion"), kFormVersion);
    s.sync();
}
