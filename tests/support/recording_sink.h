// A platform sink for tests: records every message box, answers with a queued answer (IDOK when
// none is queued), and lets the test hold the Control key or set the screen depth.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "platform/sink.h"

struct RecordedMessage {
    std::string text;
    std::string caption;
    unsigned flags;
};

class RecordingSink : public platform::PlatformSink {
public:
    RecordingSink() { previous_ = platform::SetSink(this); }
    ~RecordingSink() override { platform::SetSink(previous_); }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override {
        messages.push_back({text, caption, flags});
        if (answers.empty()) return platform::IDOK;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    bool ControlKeyDown() override { return control; }
    int ScreenBitsPerPixel() override { return screenBits; }

    std::vector<RecordedMessage> messages;
    std::deque<int> answers;
    bool control = false;
    int screenBits = 32;

private:
    platform::PlatformSink* previous_ = nullptr;
};
