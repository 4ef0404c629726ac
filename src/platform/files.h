// Opening files for reading: only regular files. The name is opened without blocking and then
// checked with fstat, so a FIFO, a device or a folder is refused at once instead of hanging the
// open or the first read (a FIFO named x.png would otherwise block for ever).
#pragma once
#include <string>

namespace platform {

struct OpenedFile {
    int fd = -1;        // open for reading, close-on-exec; -1 when refused
    long long size = 0; // bytes, from fstat
    int error = 0;      // errno of a failed open or fstat, 0 otherwise
    std::string reason; // German, for a file that opened but is no regular file; else empty
};

// Opens name (bytes as the system takes them) for reading. The caller closes fd.
OpenedFile OpenRegularFile(const char* name);

// Closes fd when it goes out of scope.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard();
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

} // namespace platform
