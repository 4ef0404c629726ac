/*
 * Routes each call to the calling thread's own sink if it has one, otherwise to the shared sink,
 * which is never null because it falls back to a built-in one.
 */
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
thread_local PlatformSink* t_sink = nullptr;
} // namespace

PlatformSink& Sink() {
    return t_sink ? *t_sink : *g_sink;
}

PlatformSink* SetThreadSink(PlatformSink* sink) {
    PlatformSink* old = t_sink;
    t_sink = sink;
    return old;
}

// The built-in sink is reported as nullptr, so handing the result back to SetSink restores it.
PlatformSink* SetSink(PlatformSink* sink) {
    PlatformSink* old = g_sink == &g_default ? nullptr : g_sink;
    g_sink = sink ? sink : &g_default;
    return old;
}

} // namespace platform
