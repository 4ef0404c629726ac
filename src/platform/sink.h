// The few calls into the windowing system that the logic makes: message boxes, the Control
// key's state and the screen's colour depth. The app installs a sink that shows a QMessageBox
// and asks Qt; tests install a recorder that keeps the texts and gives the answers.
#pragma once
#include <string>

namespace platform {

// Flags and answers of a message box.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

class PlatformSink {
public:
    virtual ~PlatformSink() = default;
    // text and caption in UTF-8; an empty caption means the system's default caption.
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
    virtual bool ControlKeyDown() = 0;
    virtual int ScreenBitsPerPixel() = 0;
    // Called now and then (about every 50 ms) while a long task waits, such as a picture being
    // decoded by the helper, with the milliseconds since it began; false cancels the task. The
    // app shows a progress dialog with a cancel button from here; by default nothing is shown
    // and the task's own limits bound it.
    virtual bool KeepWaiting(int elapsedMs) {
        (void)elapsedMs;
        return true;
    }
};

// The sink in force; with none installed, message boxes go to standard error and answer IDOK,
// the Control key is up and the screen has 32 bits per pixel.
PlatformSink& Sink();
// Installs a sink (nullptr restores the default) and returns the previous one.
PlatformSink* SetSink(PlatformSink* sink);
// Installs a sink for the calling thread only, in force there before the one above (nullptr
// removes it), and returns the thread's previous one. A worker thread may show no window: it
// keeps its messages for the window's thread this way.
PlatformSink* SetThreadSink(PlatformSink* sink);

inline int MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
    return Sink().MessageBox(text, caption, flags);
}
inline bool KeepWaiting(int elapsedMs) {
    return Sink().KeepWaiting(elapsedMs);
}
inline bool ControlKeyDown() {
    return Sink().ControlKeyDown();
}

} // namespace platform
