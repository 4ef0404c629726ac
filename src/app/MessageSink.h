// The platform sink of the running program: message boxes as QMessageBox, the Control key and
// the screen depth from Qt.
#pragma once
#include "platform/sink.h"

class QtPlatformSink : public platform::PlatformSink {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
    bool ControlKeyDown() override;
    int ScreenBitsPerPixel() override;
};
