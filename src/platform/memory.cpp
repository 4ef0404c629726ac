#include "platform/memory.h"

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {
std::atomic<int> g_failCountdown{0};
std::atomic<std::size_t> g_failFrom{SIZE_MAX};
std::atomic<long> g_live{0};
std::atomic<long> g_calls{0};
thread_local std::uint32_t g_lastError = 0;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
} // namespace

HGLOBAL GlobalAllocZero(std::size_t bytes) {
    ++g_calls;
    bool fail = bytes > kMaxGlobalBlock || bytes >= g_failFrom.load();
    int c = g_failCountdown.load();
    if (c > 0) {
        g_failCountdown.store(c - 1);
        if (c == 1) fail = true;
    }
    void* p = fail ? nullptr : std::calloc(bytes ? bytes : 1, 1);
    if (!p) {
        g_lastError = kErrorNotEnoughMemory;
        return 0;
    }
    g_lastError = 0;
    ++g_live;
    return GlobalHandle(p);
}

void GlobalFree(HGLOBAL h) {
    if (!h) return;
    std::free(GlobalPtr(h));
    --g_live;
}

std::uint32_t GetLastError() {
    return g_lastError;
}
void FailAllocationAfter(int n) {
    g_failCountdown.store(n > 0 ? n : 0);
}
void FailAllocationsFrom(std::size_t bytes) {
    g_failFrom.store(bytes);
}
long LiveGlobalBlocks() {
    return g_live.load();
}
long GlobalAllocCalls() {
    return g_calls.load();
}

} // namespace platform
