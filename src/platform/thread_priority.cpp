#include "platform/thread_priority.h"

#if defined(__linux__)
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace platform {

void LowerThreadPriority(int steps) {
#if defined(__linux__)
    // On Linux the nice value belongs to the thread named by its id, not to the whole process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    const int wanted = now + steps > 19 ? 19 : now + steps;
    ::setpriority(PRIO_PROCESS, tid, wanted);
#else
    (void)steps;
#endif
}

} // namespace platform
