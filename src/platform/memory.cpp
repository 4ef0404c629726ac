#include "platform/memory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {
namespace {
std::atomic<int> g_failCountdown{0};
std::atomic<std::size_t> g_failFrom{SIZE_MAX};
std::atomic<long> g_live{0};
std::atomic<long> g_calls{0};
thread_local std::uint32_t g_lastError = 0;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;

#if defined(__linux__)
// Large blocks (pictures, masks, snapshots) are mapped on their own, aligned to and rounded up to
// whole huge pages, and the kernel is asked to back them with huge pages: a fresh 75 MB snapshot
// then takes a few dozen page faults instead of some 18000, and costs about what the copy into
// it costs. A fresh anonymous mapping reads as zeros, so nothing needs clearing.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

struct Mapping {
    void* base;
    std::size_t length;
};

std::mutex g_mappingsMutex;
std::unordered_map<std::uintptr_t, Mapping>& Mappings() {
    static auto* m = new std::unordered_map<std::uintptr_t, Mapping>(); // outlives static users
    return *m;
}

void* MapLarge(std::size_t bytes) {
    const std::size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t reserve = length + kHugePage; // room to move the start to a huge page
    void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + reserve, used = aligned + length;
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    void* block = reinterpret_cast<void*>(aligned);
    // Only a hint: without transparent huge pages the block still works, with small pages.
    madvise(block, length, MADV_HUGEPAGE);
    try {
        const std::lock_guard<std::mutex> lock(g_mappingsMutex);
        Mappings().emplace(aligned, Mapping{block, length});
    } catch (...) { // no room for the bookkeeping: the block is refused like any other
        munmap(block, length);
        return nullptr;
    }
    return block;
}

// True when h was mapped by MapLarge; the mapping is then gone.
bool UnmapLarge(HGLOBAL h) {
    Mapping m{};
    {
        const std::lock_guard<std::mutex> lock(g_mappingsMutex);
        auto it = Mappings().find(h);
        if (it == Mappings().end()) return false;
        m = it->second;
        Mappings().erase(it);
    }
    munmap(m.base, m.length);
    return true;
}
#endif

void* AllocateZeroed(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kHugePage) return MapLarge(bytes);
#endif
    return std::calloc(bytes ? bytes : 1, 1);
}

} // namespace

HGLOBAL GlobalAllocZero(std::size_t bytes) {
    ++g_calls;
    bool fail = bytes > kMaxGlobalBlock || bytes >= g_failFrom.load();
    int c = g_failCountdown.load();
    if (c > 0) {
        g_failCountdown.store(c - 1);
        if (c == 1) fail = true;
    }
    void* p = fail ? nullptr : AllocateZeroed(bytes);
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
#if defined(__linux__)
    if (!UnmapLarge(h))
#endif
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
