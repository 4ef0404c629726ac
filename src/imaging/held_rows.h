// Rows a reader holds only until it has put them in place: anonymous memory whose pages are
// given back as the reader moves on, so that the helper holds a few of them at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace pixmora {

class HeldRows {
public:
    HeldRows() = default;
    HeldRows(const HeldRows&) = delete;
    HeldRows& operator=(const HeldRows&) = delete;
    ~HeldRows() { Release(); }

    // bytes of fresh memory; false when there is none.
    bool Take(std::size_t bytes) {
        Release();
        void* p = ::mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        base_ = static_cast<std::uint8_t*>(p);
        bytes_ = bytes ? bytes : 1;
        givenBack_ = 0;
        return true;
    }
    std::uint8_t* data() const { return base_; }
    // The bytes before offset are no longer needed: their pages go back a megabyte at a time
    // (the rest with Release).
    void GiveBackBefore(std::size_t offset) {
        static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t to = offset / page * page;
        if (to < givenBack_ + (std::size_t(1) << 20)) return;
        ::madvise(base_ + givenBack_, to - givenBack_, MADV_DONTNEED);
        givenBack_ = to;
    }
    void Release() {
        if (base_) ::munmap(base_, bytes_);
        base_ = nullptr;
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t bytes_ = 0, givenBack_ = 0;
};

} // namespace pixmora
