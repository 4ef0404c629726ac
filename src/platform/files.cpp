/*
 * Turns a name into a descriptor and size, or into fd -1 with either error or reason set; the type
 * is checked on the open descriptor, so renaming the path meanwhile cannot change the answer.
 */
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

OpenedFile OpenRegularFile(const char* name) {
    OpenedFile r;
    if (!name || !*name) {
        r.error = ENOENT;
        return r;
    }
    int flags = O_RDONLY | O_NONBLOCK;
#if defined(O_CLOEXEC)
    flags |= O_CLOEXEC;
#endif
#if defined(O_NOCTTY)
    // A terminal is refused only after the open, which could already have made it the controlling
    // terminal.
    flags |= O_NOCTTY;
#endif
    int fd = -1;
    do {
        fd = ::open(name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        r.error = errno;
        ::close(fd);
        return r;
    }
    // Here error stays 0; only reason tells the caller why.
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            r.reason = "Der Name bezeichnet einen Ordner, keine Datei.";
        else if (S_ISFIFO(st.st_mode))
            r.reason = "Der Name bezeichnet eine benannte Pipe (FIFO), keine gewöhnliche Datei.";
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            r.reason = "Der Name bezeichnet ein Gerät, keine gewöhnliche Datei.";
        else
            r.reason = "Der Name bezeichnet keine gewöhnliche Datei.";
        ::close(fd);
        return r;
    }
    r.fd = fd;
    r.size = static_cast<long long>(st.st_size);
    return r;
}

FdGuard::~FdGuard() {
    // 0 is a valid descriptor; after release() fd_ is -1 and nothing is closed.
    if (fd_ >= 0) ::close(fd_);
}

} // namespace platform
