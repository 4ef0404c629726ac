#include "platform/sink.h"

#include <cstdio>

namespace platform {
namespace {
class DefaultSink final : public PlatformSink {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned) override {
        std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ",
                     text.c_str());
        return IDOK;
    }
    bool ControlKeyDown() override { return false; }
    int ScreenBitsPerPixel() override { return 32; }
};
DefaultSink g_default;
PlatformSink* g_sink = &g_default;
} // namespace

PlatformSink& Sink() {
    return *g_sink;
}

PlatformSink* SetSink(PlatformSink* sink) {
    PlatformSink* old = g_sink == &g_default ? nullptr : g_sink;
    g_sink = sink ? sink : &g_default;
    return old;
}

} // namespace platform
