#include "platform/memory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__)
#include <unistd.h>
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

// Adopted blocks and those of the large-block source, with how to release them. Looked up only
// while there are any, so ordinary blocks never take the lock.
struct Foreign {
    std::size_t bytes;
    BlockRelease release;
};
std::mutex g_foreignLock;
std::unordered_map<HGLOBAL, Foreign> g_foreign;
std::atomic<long> g_foreignCount{0};
std::atomic<const LargeBlockSource*> g_source{nullptr};

bool RequestFails(std::size_t bytes) {
    ++g_calls;
    bool fail = bytes > kMaxGlobalBlock || bytes >= g_failFrom.load();
    int c = g_failCountdown.load();
    if (c > 0) {
        g_failCountdown.store(c - 1);
        if (c == 1) fail = true;
    }
    return fail;
}

HGLOBAL Register(void* p, std::size_t bytes, BlockRelease release) {
    const std::lock_guard<std::mutex> lock(g_foreignLock);
    g_foreign.emplace(GlobalHandle(p), Foreign{bytes, release});
    ++g_foreignCount;
    ++g_live;
    g_lastError = 0;
    return GlobalHandle(p);
}
} // namespace

HGLOBAL GlobalAllocZero(std::size_t bytes) {
    const bool fail = RequestFails(bytes);
    const LargeBlockSource* source = g_source.load();
    if (!fail && source && bytes >= source->minBytes) {
        void* q = source->alloc(bytes);
        if (q) return Register(q, bytes, source->release);
        g_lastError = kErrorNotEnoughMemory;
        return 0;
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
    if (g_foreignCount.load() > 0) {
        std::unique_lock<std::mutex> lock(g_foreignLock);
        const auto it = g_foreign.find(h);
        if (it != g_foreign.end()) {
            const Foreign f = it->second;
            g_foreign.erase(it);
            --g_foreignCount;
            lock.unlock();
            f.release(GlobalPtr(h), f.bytes);
            --g_live;
            return;
        }
    }
#if defined(__linux__)
    if (!UnmapLarge(h))
#endif
        std::free(GlobalPtr(h));
    --g_live;
}

HGLOBAL GlobalAdopt(void* p, std::size_t bytes, BlockRelease release) {
    if (!p || !release || RequestFails(bytes)) {
        g_lastError = kErrorNotEnoughMemory;
        return 0;
    }
    return Register(p, bytes, release);
}

void SetLargeBlockSource(const LargeBlockSource* source) {
    g_source.store(source);
}

std::size_t PhysicalMemoryBytes() {
#if defined(__unix__) && defined(_SC_PHYS_PAGES)
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return std::size_t(pages) * std::size_t(page);
#endif
    return 0;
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
