/*
 * Turns the platform layer's flag-style message box calls into modal Qt boxes and answers its
 * keyboard and screen queries. MessageBox splits its flags into an icon part and a button part,
 * runs the box, and maps the button pressed back to a platform ID. No state is kept between calls,
 * but a running Qt application is needed.
 */
#include "app/MessageSink.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

int QtPlatformSink::MessageBox(const std::string& text, const std::string& caption,
                               unsigned flags) {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(caption.empty() ? QCoreApplication::applicationName()
                                       : QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    // Bits 4 to 7 select one icon as a number, not as separate flags, so they are compared as a
    // whole; an unknown value shows no icon.
    switch (flags & 0xF0u) {
    case platform::MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case platform::MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case platform::MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case platform::MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    switch (flags & 0x0Fu) {
    case platform::MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        // Closing the box or pressing Escape then counts as Cancel, and the caller gets IDCANCEL.
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case platform::MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    case platform::MB_YESNOCANCEL:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Cancel:
        return platform::IDCANCEL;
    case QMessageBox::Yes:
        return platform::IDYES;
    case QMessageBox::No:
        return platform::IDNO;
    default:
        return platform::IDOK;
    }
}

bool QtPlatformSink::ControlKeyDown() {
    // The key's state now, not that of the event being handled.
    return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
}

int QtPlatformSink::ScreenBitsPerPixel() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the answer is 32 bits.
    return screen ? screen->depth() : 32;
}
