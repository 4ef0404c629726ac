// Global memory blocks: fixed and zero-filled; a handle is the block's address.
// A failed allocation returns 0 and never throws. Tests make allocations fail on purpose.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

using HGLOBAL = std::uintptr_t;

// Largest single block handed out (larger requests fail like an exhausted heap would).
constexpr std::size_t kMaxGlobalBlock = std::size_t(1) << 34;

HGLOBAL GlobalAllocZero(std::size_t bytes);
void GlobalFree(HGLOBAL h);
inline void* GlobalPtr(HGLOBAL h) {
    return reinterpret_cast<void*>(h);
}
inline HGLOBAL GlobalHandle(const void* p) {
    return reinterpret_cast<HGLOBAL>(p);
}

// Blocks that come from elsewhere (the decoder helper's shared memory) but are owned and freed
// like any other block. GlobalAdopt makes p, bytes long, a block whose GlobalFree calls
// release(p, bytes); it counts as an allocation (the test failures apply, and on failure the
// caller still owns p). SetLargeBlockSource routes every request of at least minBytes to
// alloc (nullptr from it is a failed allocation; the block is zero-filled) and frees those
// blocks with release; nullptr switches back to the heap.
using BlockRelease = void (*)(void* p, std::size_t bytes);
HGLOBAL GlobalAdopt(void* p, std::size_t bytes, BlockRelease release);
struct LargeBlockSource {
    std::size_t minBytes;
    void* (*alloc)(std::size_t bytes);
    BlockRelease release;
};
void SetLargeBlockSource(const LargeBlockSource* source);

// The machine's physical memory in bytes, 0 where the system does not say.
std::size_t PhysicalMemoryBytes();

// Last error of a failed allocation (8 = not enough memory), 0 after a good one.
std::uint32_t GetLastError();

// Test control. FailAllocationAfter(n): the n-th allocation from now fails (1 = the next one),
// then allocations succeed again; 0 switches it off. FailAllocationsFrom(bytes): every request
// of at least that many bytes fails until reset with SIZE_MAX.
void FailAllocationAfter(int n);
void FailAllocationsFrom(std::size_t bytes);
// Number of blocks currently held; tests use it to see that nothing leaks.
long LiveGlobalBlocks();
// Number of allocation requests so far, failed ones included; tests use it to see that a request
// was never made.
long GlobalAllocCalls();

// Undoes both failure settings when it goes out of scope.
struct ScopedAllocationFailure {
    ScopedAllocationFailure() = default;
    ~ScopedAllocationFailure() {
        FailAllocationAfter(0);
        FailAllocationsFrom(SIZE_MAX);
    }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

} // namespace platform
