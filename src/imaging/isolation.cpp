// The program's side of decoding in a helper process: start it, wait (asking the platform sink
// whether to go on), take the answer, end the helper, check everything, adopt the pixels.
#include "imaging/isolation.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <algorithm>
#include <new>
#include <vector>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "imaging/isolation_internal.h"
#include "platform/files.h"
#include "platform/sink.h"

extern char** environ;

namespace pixmora {
namespace isolation {

TestSwitches ParseTestSwitches(const char* text) {
    TestSwitches t;
    if (!text) return t;
    std::string s(text);
    std::size_t pos = 0;
    while (pos <= s.size()) {
        const std::size_t end = std::min(s.find(',', pos), s.size());
        const std::string item = s.substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
            const long long n = std::atoll(value.c_str());
            if (key == "fault") t.fault = value;
            if (key == "cpu") t.cpuSeconds = n;
            if (key == "mem") t.memMiB = n;
            if (key == "wall") t.wallMs = n;
            if (key == "idle") t.idleMs = n;
            if (key == "copy") t.copy = value;
        }
        pos = end + 1;
    }
    return t;
}

bool SendMessage(int socket, const void* data, std::size_t bytes, const int* fds, int nfds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDibs)] = {};
    iovec iov{const_cast<void*>(data), bytes};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (nfds > 0) {
        if (nfds > kMaxDibs) return false;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * std::size_t(nfds));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * std::size_t(nfds));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * std::size_t(nfds));
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(bytes);
}

bool ReceiveMessage(int socket, void* data, std::size_t bytes, int flags, int* fds, int maxFds,
                    int* nfds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDibs)];
    iovec iov{data, bytes};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = n < 0 ? nullptr : CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < k; ++i) {
            int got = -1;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (*nfds < maxFds)
                fds[(*nfds)++] = got;
            else
                ::close(got);
        }
    }
    return n == ssize_t(bytes) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
}

} // namespace isolation

namespace {
using namespace isolation;

// The folder of the file that holds this code (the library, or the program it is linked into).
std::string OwnFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&DecodeIsolated), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.find('/') == std::string::npos) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        path.assign(buf, std::size_t(n));
    }
    return path.substr(0, path.rfind('/'));
}

bool Executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The helper beside the library, else in libexec/trennwerk next to the library's folder.
std::string FindHelper(const char* name) {
    if (const char* dir = std::getenv("PIXMORA3_HELPER_DIR"); dir && *dir)
        return std::string(dir) + "/" + name;
    const std::string own = OwnFolder();
    if (own.empty()) return {};
    for (const std::string& candidate : {own + "/" + name, own + "/../libexec/trennwerk/" + name})
        if (Executable(candidate)) return candidate;
    return {};
}

void CloseAll(int* fds, int n) {
    for (int i = 0; i < n; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

// Ends and reaps the helper. Exit status 0 only for a helper that ended on its own with 0.
bool Reap(pid_t pid, bool kill, int graceMs) {
    int status = 0;
    if (!kill) {
        // It ends right after answering; a helper that does not is ended.
        for (int waited = 0;; waited += 2) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (r < 0 && errno != EINTR) return false;
            if (waited >= graceMs) break;
            ::usleep(2000);
        }
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

void ReleaseMapping(void* p, std::size_t bytes) {
    ::munmap(p, bytes);
}

int EntriesFor(int bpp) {
    return bpp <= 8 ? (1 << bpp) : 0;
}

// The checked layout of one dib of the answer.
struct Layout {
    int bpp = 0;
    std::int32_t bytew = 0;
    std::size_t pixelBytes = 0;
};

bool CheckHeader(const AnswerDib& a, Layout& l) {
    if (a.headerBytes < sizeof(BITMAPINFOHEADER) || a.headerBytes > kMaxHeaderBytes) return false;
    BITMAPINFOHEADER h{};
    std::memcpy(&h, a.header, sizeof h);
    l.bpp = h.biBitCount;
    if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != BI_RGB)
        return false;
    if (l.bpp != 1 && l.bpp != 4 && l.bpp != 8 && l.bpp != 16 && l.bpp != 24 && l.bpp != 32)
        return false;
    if (a.headerBytes !=
        sizeof(BITMAPINFOHEADER) + std::size_t(EntriesFor(l.bpp)) * sizeof(RGBQUAD))
        return false;
    if (h.biWidth <= 0 || h.biHeight <= 0 || h.biWidth > kMaxSide || h.biHeight > kMaxSide ||
        std::int64_t(h.biWidth) * h.biHeight > kMaxPixels)
        return false;
    return DIBRowBytes(h.biWidth, l.bpp, &l.bytew) &&
           DIBImageBytes(h.biWidth, h.biHeight, l.bpp, &l.pixelBytes);
}

// The dib record around pixels already taken (block hp, bottom row at poi). False (hp freed,
// d empty) when the header's block cannot be had.
bool FinishDib(const AnswerDib& a, const Layout& l, platform::HGLOBAL hp, void* poi, dib& d) {
    const platform::HGLOBAL hh = platform::GlobalAllocZero(a.headerBytes);
    if (!hh) {
        platform::GlobalFree(hp);
        return false;
    }
    auto* bmi = static_cast<BITMAPINFO*>(platform::GlobalPtr(hh));
    std::memcpy(bmi, a.header, a.headerBytes);
    bmi->bmiHeader.biSizeImage = std::uint32_t(l.pixelBytes);
    const int entries = EntriesFor(l.bpp);
    if (entries > 0) {
        d.ispal = 1;
        d.pal.ver = 0x300;
        d.pal.num = std::uint16_t(entries);
        for (int i = 0; i < entries; ++i) {
            const RGBQUAD c = bmi->bmiColors[i];
            d.pal.rgb0[i] = {c.rgbRed, c.rgbGreen, c.rgbBlue, 0};
        }
    }
    d.pmih = hh;
    d.pmi = bmi;
    d.poih = hp;
    d.poi = poi;
    d.bytew = l.bytew;
    d.zoom = 100;
    return true;
}

// One dib of the answer: header checked, pixels mapped from the memfd. False leaves d empty.
bool TakeDib(const AnswerDib& a, int memfd, dib& d) {
    d = dib{};
    Layout l;
    if (!CheckHeader(a, l)) return false;
    // Only a memfd (it has seals) of the size the pixels need: mapping anything shorter would
    // fault on reading the missing rows.
    struct stat st {};
    if (::fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    if (::fcntl(memfd, F_GET_SEALS) < 0) return false;
    const std::size_t blockBytes = std::size_t(st.st_size);
    if (a.pixelOffset > blockBytes || blockBytes - a.pixelOffset < l.pixelBytes) return false;
    void* base = ::mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (base == MAP_FAILED) return false;
    const platform::HGLOBAL hp = platform::GlobalAdopt(base, blockBytes, &ReleaseMapping);
    if (!hp) {
        ::munmap(base, blockBytes);
        return false;
    }
    return FinishDib(a, l, hp, static_cast<std::uint8_t*>(base) + a.pixelOffset, d);
}

enum class Copy { Done, Refused, Denied };

// Reads n bytes at `from` in process pid into `to`. Denied: this system does not let the
// program read the helper's memory at all; Refused: the range is not the helper's.
Copy CopyFrom(pid_t pid, std::uint64_t from, void* to, std::size_t n, bool deny) {
    if (deny) return Copy::Denied;
    auto* out = static_cast<std::uint8_t*>(to);
    while (n > 0) {
        const std::size_t chunk = std::min<std::size_t>(n, std::size_t(1) << 30);
        iovec local{out, chunk};
        iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(from)), chunk};
        const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EPERM || errno == EACCES || errno == ENOSYS)) return Copy::Denied;
        if (got <= 0) return Copy::Refused;
        out += got;
        from += std::uint64_t(got);
        n -= std::size_t(got);
    }
    return Copy::Done;
}

// One dib of a kCopyOut answer: header checked, pixels copied out of the helper into a block of
// the program's own. Done fills d; otherwise d stays empty. A shortage of memory refuses the
// file, as it would with shared memory.
enum class Taken { Done, Refused, Denied };
Taken CopyDib(const AnswerDib& a, pid_t pid, bool deny, dib& d) {
    d = dib{};
    Layout l;
    if (!CheckHeader(a, l) || a.address == 0) return Taken::Refused;
    const platform::HGLOBAL hp = platform::GlobalAllocZero(l.pixelBytes);
    if (!hp) return Taken::Refused;
    void* poi = platform::GlobalPtr(hp);
    const Copy c = CopyFrom(pid, a.address, poi, l.pixelBytes, deny);
    if (c != Copy::Done) {
        platform::GlobalFree(hp);
        return c == Copy::Denied ? Taken::Denied : Taken::Refused;
    }
    return FinishDib(a, l, hp, poi, d) ? Taken::Done : Taken::Refused;
}

// Copies n spans out of process pid: local[i] from remote[i] (equal lengths), a system call per
// kMaxSpans of them.
Copy CopySpans(pid_t pid, const iovec* local, const iovec* remote, std::size_t n, bool deny) {
    if (deny) return Copy::Denied;
    constexpr std::size_t kMaxSpans = 1024; // IOV_MAX
    for (std::size_t i = 0; i < n; i += kMaxSpans) {
        const std::size_t k = std::min(kMaxSpans, n - i);
        std::size_t want = 0;
        for (std::size_t j = 0; j < k; ++j) want += local[i + j].iov_len;
        ssize_t got;
        do {
            got = ::process_vm_readv(pid, local + i, k, remote + i, k, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EPERM || errno == EACCES || errno == ENOSYS)) return Copy::Denied;
        if (got < 0 || std::size_t(got) != want) return Copy::Refused;
    }
    return Copy::Done;
}

// The picture as far as its bands have come: the block they are copied into, and which columns
// of each row it holds already.
struct Streamed {
    AnswerDib first{}; // the first band's header and address, which every later one repeats
    Layout layout;
    platform::HGLOBAL block = 0;
    std::int32_t width = 0;
    // Per picture row (from the top): columns [lo, hi) copied. Bands of columns must extend it,
    // so what is missing is at most two runs.
    std::vector<std::pair<std::int32_t, std::int32_t>> cover;
    bool denied = false; // the copy is not allowed: the rows come with the answer
    bool any = false;    // some band was copied and confirmed
    // A block of short lines (the columns of a turned picture), copied out whole and then spread
    // over the rows: one system call instead of one span per row, which the kernel makes several
    // times dearer for short spans.
    std::vector<std::uint8_t> lines;
    static constexpr std::uint64_t kMaxStripBytes = std::uint64_t(8) << 20;
    static constexpr std::size_t kLongSpan = 4096;

    ~Streamed() {
        if (block) platform::GlobalFree(block);
    }
    std::uint8_t* Block() const { return static_cast<std::uint8_t*>(platform::GlobalPtr(block)); }
    // Where picture row y of the helper's dib, or of the block, starts: rows are stored
    // bottom-up.
    std::size_t RowOffset(std::int32_t y) const {
        return std::size_t(std::int32_t(cover.size()) - 1 - y) * std::size_t(layout.bytew);
    }
    // Copies whole rows [y0, y1) from the helper's dib.
    Copy CopyRows(pid_t pid, std::int32_t y0, std::int32_t y1, bool deny) {
        const std::size_t at = RowOffset(y1 - 1);
        const Copy c = CopyFrom(pid, first.address + at, Block() + at,
                                std::size_t(y1 - y0) * std::size_t(layout.bytew), deny);
        if (c == Copy::Done)
            std::fill(cover.begin() + y0, cover.begin() + y1, std::make_pair(0, width));
        return c;
    }
    // Copies columns [x0, x1) of the given rows: from the helper's dib (strip 0) or from a block
    // whose line i holds row ys[i]'s.
    Copy CopyColumns(pid_t pid, const std::vector<std::int32_t>& ys, std::int32_t x0,
                     std::int32_t x1, std::uint64_t strip, std::uint64_t stride, bool deny) {
        const std::size_t pixel = std::size_t(layout.bpp / 8);
        const std::size_t bytes = std::size_t(x1 - x0) * pixel;
        std::vector<iovec> local, remote;
        try {
            local.resize(ys.size());
            remote.resize(ys.size());
        } catch (const std::bad_alloc&) {
            return Copy::Refused;
        }
        const std::uint64_t whole = ys.empty() ? 0 : (ys.size() - 1) * stride + bytes;
        if (strip && bytes < kLongSpan && whole <= kMaxStripBytes) {
            try {
                lines.resize(std::size_t(whole));
            } catch (const std::bad_alloc&) {
                return Copy::Refused;
            }
            const Copy c = CopyFrom(pid, strip, lines.data(), std::size_t(whole), deny);
            if (c != Copy::Done) return c;
            for (std::size_t i = 0; i < ys.size(); ++i)
                std::memcpy(Block() + RowOffset(ys[i]) + std::size_t(x0) * pixel,
                            lines.data() + i * stride, bytes);
            return Copy::Done;
        }
        for (std::size_t i = 0; i < ys.size(); ++i) {
            const std::size_t at = RowOffset(ys[i]) + std::size_t(x0) * pixel;
            const std::uint64_t from = strip ? strip + i * stride : first.address + at;
            local[i] = {Block() + at, bytes};
            remote[i] = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(from)), bytes};
        }
        return CopySpans(pid, local.data(), remote.data(), ys.size(), deny);
    }
};

bool SameDib(const AnswerDib& a, const AnswerDib& b) {
    return a.address == b.address && std::memcmp(a.header, b.header, 16) == 0; // size to bits
}

// A block: each of its rows' copied columns must grow by exactly its columns.
Taken TakeBlock(const Answer& a, pid_t pid, bool deny, Streamed& s) {
    if (s.layout.bpp % 8 != 0 || a.firstCol < 0 || a.cols > s.width - a.firstCol ||
        a.stripAddress == 0 ||
        a.stripStride < std::uint64_t(a.cols) * std::uint64_t(s.layout.bpp / 8) ||
        a.stripStride > (std::uint64_t(1) << 32))
        return Taken::Refused;
    const std::int32_t x0 = a.firstCol, x1 = a.firstCol + a.cols;
    std::vector<std::int32_t> ys;
    try {
        ys.resize(std::size_t(a.rows));
    } catch (const std::bad_alloc&) {
        return Taken::Refused;
    }
    for (std::int32_t i = 0; i < a.rows; ++i) {
        const auto& c = s.cover[std::size_t(a.firstRow + i)];
        if (c.first != c.second && x0 != c.second && x1 != c.first) return Taken::Refused;
        ys[std::size_t(i)] = a.firstRow + i;
    }
    const Copy c = s.CopyColumns(pid, ys, x0, x1, a.stripAddress, a.stripStride, deny);
    if (c != Copy::Done) return c == Copy::Denied ? Taken::Denied : Taken::Refused;
    for (std::int32_t y : ys) {
        auto& cv = s.cover[std::size_t(y)];
        cv = cv.first == cv.second
                 ? std::make_pair(x0, x1)
                 : std::make_pair(std::min(cv.first, x0), std::max(cv.second, x1));
    }
    return Taken::Done;
}

// One band: checked against the picture and the bands before, copied. Refused for a band that
// lies about its rows, its columns, its picture or its place.
Taken TakeBand(const Answer& a, pid_t pid, bool deny, Streamed& s) {
    if (s.denied) return Taken::Denied;
    if (!s.block) {
        if (!CheckHeader(a.dibs[0], s.layout) || a.dibs[0].address == 0) return Taken::Refused;
        s.first = a.dibs[0];
        s.block = platform::GlobalAllocZero(s.layout.pixelBytes);
        if (!s.block) return Taken::Refused;
        const auto* h = reinterpret_cast<const BITMAPINFOHEADER*>(s.first.header);
        s.width = h->biWidth;
        try {
            s.cover.assign(std::size_t(h->biHeight), {0, 0});
        } catch (const std::bad_alloc&) {
            return Taken::Refused;
        }
    } else if (!SameDib(a.dibs[0], s.first)) {
        return Taken::Refused;
    }
    const std::int64_t height = std::int64_t(s.cover.size());
    if (a.rows <= 0 || a.firstRow < 0 || std::int64_t(a.firstRow) + a.rows > height || a.cols < 0)
        return Taken::Refused;
    Taken t = Taken::Done;
    if (a.cols > 0) {
        t = TakeBlock(a, pid, deny, s);
    } else {
        const Copy c = s.CopyRows(pid, a.firstRow, a.firstRow + a.rows, deny);
        t = c == Copy::Done ? Taken::Done : c == Copy::Denied ? Taken::Denied : Taken::Refused;
    }
    if (t == Taken::Denied) s.denied = true;
    return t;
}

// The answer's dib after bands: the same picture, and what no band brought copied now.
Taken FinishStreamed(const AnswerDib& a, pid_t pid, bool deny, Streamed& s, dib& d) {
    d = dib{};
    Layout l;
    if (!CheckHeader(a, l) || !SameDib(a, s.first)) return Taken::Refused;
    const auto height = std::int32_t(s.cover.size());
    const auto none = [](const std::pair<std::int32_t, std::int32_t>& c) {
        return c.first == c.second;
    };
    for (std::int32_t y = 0; y < height;) {
        const auto c = s.cover[std::size_t(y)];
        if (none(c)) { // a run of rows no band touched: one copy
            std::int32_t end = y;
            while (end < height && none(s.cover[std::size_t(end)])) ++end;
            const Copy r = s.CopyRows(pid, y, end, deny);
            if (r != Copy::Done) return r == Copy::Denied ? Taken::Denied : Taken::Refused;
            y = end;
            continue;
        }
        for (const auto& [x0, x1] : {std::make_pair(0, c.first), std::make_pair(c.second, s.width)})
            if (x1 > x0) {
                const Copy r = s.CopyColumns(pid, {y}, x0, x1, 0, 0, deny);
                if (r != Copy::Done) return r == Copy::Denied ? Taken::Denied : Taken::Refused;
            }
        ++y;
    }
    const platform::HGLOBAL hp = s.block;
    s.block = 0;
    return FinishDib(a, l, hp, platform::GlobalPtr(hp), d) ? Taken::Done : Taken::Refused;
}

// A started helper that waits for its request.
struct Helper {
    pid_t pid = -1;
    int socket = -1;
};

void Discard(Helper& h) {
    if (h.socket >= 0) ::close(h.socket);
    if (h.pid > 0) Reap(h.pid, true, 0);
    h = Helper{};
}

Helper Spawn(const std::string& path, const char* jobName) {
    Helper h;
    if (path.empty()) return h;
    int sv[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return h;
    // A copy above the helper's number, so that moving it to 3 never hits another descriptor.
    const int theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    if (theirs < 0) {
        ::close(sv[0]);
        return h;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, kSocketFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, kSocketFd + 1);
#endif
    // Signals as a fresh program has them, whatever the program has blocked or caught.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string job = jobName;
    char* argv[] = {const_cast<char*>(path.c_str()), job.data(), nullptr};
    const int spawned = ::posix_spawn(&h.pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Only the helper holds its end now, so its end shows as a hang-up.
    ::close(theirs);
    if (spawned != 0) {
        ::close(sv[0]);
        return Helper{};
    }
    h.socket = sv[0];
    return h;
}

// One started helper per job waits for the next open, so that an open does not wait for a
// program start. Each helper serves exactly one file.
std::mutex g_sparesLock;
std::map<std::string, Helper> g_spares;

Helper TakeSpare(const std::string& key) {
    Helper h;
    {
        const std::lock_guard<std::mutex> lock(g_sparesLock);
        const auto it = g_spares.find(key);
        if (it == g_spares.end()) return h;
        h = it->second;
        g_spares.erase(it);
    }
    int status = 0;
    if (::waitpid(h.pid, &status, WNOHANG) != 0) { // ended meanwhile
        h.pid = -1;
        Discard(h);
    }
    return h;
}

void LeaveSpare(const std::string& key, Helper h) {
    if (h.pid < 0) return;
    const std::lock_guard<std::mutex> lock(g_sparesLock);
    Helper& slot = g_spares[key];
    if (slot.pid > 0) Discard(slot);
    slot = h;
}

bool SendRequest(const Helper& h, int fd, long long bytes, bool copyOut) {
    Request r{};
    r.magic = kRequestMagic;
    r.flags = copyOut ? kCopyOut : 0;
    r.fileBytes = bytes;
    if (const char* env = std::getenv("PIXMORA3_HELPER_TEST"))
        std::snprintf(r.switches, sizeof r.switches, "%s", env);
    return SendMessage(h.socket, &r, sizeof r, &fd, 1);
}

// Set once a copy out of a helper was denied: from then on the pixels come in shared memory.
std::atomic<bool> g_copyDenied{false};

enum class Wait { Answered, Ended, Cancelled };

// The CPU time pid has used so far (ns), or -1 where the system does not say.
long long CpuTimeOf(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct WaitLimits {
    std::chrono::steady_clock::time_point start;
    long long wallMs; // from start
    long long idleMs; // while the helper does not run
};

// Waits for one answer on the socket (and the memfds that come with it), asking the platform
// sink whether to go on; Ended when the helper ended, stalled or stopped without a whole answer.
// The helper's time without running is counted in the program's own waiting, so a program that
// was stopped itself (with its helper, by the shell) does not end the helper on waking.
Wait ReceiveAnswer(int socket, pid_t pid, const WaitLimits& limits, Answer& answer, int* fds,
                   int* received) {
    long long lastCpu = CpuTimeOf(pid), idleMs = 0;
    auto lastTurn = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        const auto now = std::chrono::steady_clock::now();
        const long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - limits.start).count();
        if (ready > 0) {
            const bool whole = ReceiveMessage(socket, &answer, sizeof answer, MSG_DONTWAIT, fds,
                                              kMaxDibs, received);
            return whole ? Wait::Answered : Wait::Ended; // an answer, or the end without one
        }
        if (ready < 0 && errno != EINTR) return Wait::Ended;
        if (!platform::KeepWaiting(int(std::min<long long>(elapsed, INT_MAX))))
            return Wait::Cancelled;
        if (elapsed > limits.wallMs) return Wait::Ended;
        const long long cpu = CpuTimeOf(pid);
        const long long turnMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTurn).count();
        lastTurn = now;
        if (cpu < 0 || cpu != lastCpu) {
            lastCpu = cpu;
            idleMs = 0;
        } else if ((idleMs += std::min<long long>(turnMs, 100)) > limits.idleMs) {
            return Wait::Ended;
        }
    }
}

bool SendByte(int socket, char c) {
    return SendMessage(socket, &c, 1, nullptr, 0);
}

} // namespace

IsolatedResult DecodeIsolated(const IsolatedJob& job, int fd, long long bytes, dib* out,
                              std::string* error) {
    for (int i = 0; i < job.dibCount; ++i) out[i] = dib{};
    if (error) error->clear();
    if (job.dibCount < 1 || job.dibCount > kMaxDibs || fd < 0 || bytes <= 0)
        return IsolatedResult::Refused;
    const std::string key = std::string(job.helper) + "/" + job.name;
    std::string path;
    {
        static std::mutex pathsLock;
        static std::map<std::string, std::string> paths;
        const std::lock_guard<std::mutex> lock(pathsLock);
        auto it = paths.find(job.helper);
        if (it == paths.end()) it = paths.emplace(job.helper, FindHelper(job.helper)).first;
        path = it->second;
    }

    const TestSwitches test = ParseTestSwitches(std::getenv("PIXMORA3_HELPER_TEST"));
    const bool copyOut = test.copy != "0" && !g_copyDenied.load();
    Helper h = TakeSpare(key);
    if (h.pid < 0 || !SendRequest(h, fd, bytes, copyOut)) {
        Discard(h); // a spare that died meanwhile: start one now
        h = Spawn(path, job.name);
        if (h.pid < 0 || !SendRequest(h, fd, bytes, copyOut)) {
            Discard(h);
            return IsolatedResult::Refused;
        }
    }

    const long long cpuBudget = test.cpuSeconds > 0 ? test.cpuSeconds : kCpuCeilingSeconds;
    const WaitLimits limits{std::chrono::steady_clock::now(),
                            test.wallMs > 0 ? test.wallMs : cpuBudget * 1000 + kWallMarginMs,
                            test.idleMs > 0 ? test.idleMs : kIdleLimitMs};

    Answer answer{};
    int fds[kMaxDibs] = {-1, -1};
    int received = 0;
    const bool deny = test.copy == "refused";
    Streamed streamed;
    bool badBand = false, stopSent = false;
    Wait wait = ReceiveAnswer(h.socket, h.pid, limits, answer, fds, &received);
    // Bands while the helper decodes: each copied at once and confirmed.
    while (wait == Wait::Answered && answer.magic == kBandMagic) {
        const Taken t = copyOut && job.dibCount == 1 && received == 0
                            ? TakeBand(answer, h.pid, deny, streamed)
                            : Taken::Refused;
        if (t == Taken::Refused) {
            badBand = true;
            break;
        }
        if (t == Taken::Done) {
            streamed.any = true;
            SendByte(h.socket, kBandCopied);
        } else if (!stopSent) {
            SendByte(h.socket, kBandsStop); // denied: the rows come with the answer
            stopSent = true;
        }
        answer = Answer{};
        wait = ReceiveAnswer(h.socket, h.pid, limits, answer, fds, &received);
    }
    if (streamed.denied && streamed.block) {
        platform::GlobalFree(streamed.block);
        streamed.block = 0;
    }
    bool ok = !badBand && wait == Wait::Answered && answer.magic == kAnswerMagic &&
              answer.count == std::uint32_t(job.dibCount);
    if (ok && copyOut) {
        // The helper waits while its pixels are copied; what it does meanwhile can only change
        // pixel values, which nothing trusts anyway.
        Taken taken = received == 0 ? Taken::Done : Taken::Refused;
        if (taken == Taken::Done && streamed.block)
            taken = FinishStreamed(answer.dibs[0], h.pid, deny, streamed, out[0]);
        else
            for (int i = 0; taken == Taken::Done && i < job.dibCount; ++i)
                taken = CopyDib(answer.dibs[i], h.pid, deny, out[i]);
        // Rows the helper gave back after their copy cannot come in shared memory.
        if (taken == Taken::Denied && streamed.any) taken = Taken::Refused;
        ok = taken == Taken::Done;
        if (taken == Taken::Denied) {
            // This system forbids reading the helper's memory: the pixels in shared memory, now
            // and from now on.
            if (test.copy != "refused") g_copyDenied.store(true);
            for (int i = 0; i < job.dibCount; ++i) FreeDIB(out[i]);
            answer = Answer{};
            wait = SendByte(h.socket, kSendShared)
                       ? ReceiveAnswer(h.socket, h.pid, limits, answer, fds, &received)
                       : Wait::Ended;
            ok = wait == Wait::Answered && answer.magic == kAnswerMagic &&
                 answer.count == std::uint32_t(job.dibCount);
        } else if (ok) {
            SendByte(h.socket, kCopied);
        }
    }
    const bool shared = !copyOut || (wait == Wait::Answered && received > 0);
    // A helper still waiting (a copy that failed) ends when its socket closes. Shared memory is
    // used only after the helper has ended: then no one can change it.
    ::close(h.socket);
    const bool exitedWell = Reap(h.pid, wait != Wait::Answered || badBand, 2000);
    // The next open's helper starts now, while the program is busy with this picture.
    LeaveSpare(key, Spawn(path, job.name));
    if (wait == Wait::Cancelled) {
        for (int i = 0; i < job.dibCount; ++i) FreeDIB(out[i]);
        CloseAll(fds, received);
        return IsolatedResult::Cancelled;
    }

    ok = ok && exitedWell;
    if (shared) {
        ok = ok && received == job.dibCount;
        for (int i = 0; ok && i < job.dibCount; ++i) ok = TakeDib(answer.dibs[i], fds[i], out[i]);
    }
    CloseAll(fds, received);
    if (!ok) {
        for (int i = 0; i < job.dibCount; ++i) FreeDIB(out[i]);
        if (error && wait == Wait::Answered && answer.magic == kAnswerMagic && answer.count == 0) {
            answer.error[sizeof answer.error - 1] = 0;
            *error = answer.error;
        }
        return IsolatedResult::Refused;
    }
    return IsolatedResult::Ok;
}

} // namespace pixmora
