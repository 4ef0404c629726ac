// The decoder helper's side: sandbox itself, decode into shared memory, answer, end.
//
// Order matters: the limits and the seccomp filter are in force before the first byte of the
// file is decoded; everything before that is this file's own code. The limits are lowered in
// both soft and hard values, so nothing in the helper can raise them again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"

namespace pixmora {
namespace {
using namespace isolation;

PictureSizeHook g_sizeHook = nullptr;
RowsDoneHook g_rowsHook = nullptr;
BlockDoneHook g_blockHook = nullptr;
double g_nanosPerPixel = isolation::kCpuNanosPerPixel; // of the format being decoded

// ---- Limits ----

int g_statmFd = -1; // /proc/self/statm, opened before the filter forbids opening files
int g_fileFd = -1;  // the file to decode, from the request
long long g_pageBytes = 4096;
TestSwitches g_test;

long long AddressSpaceInUse() {
    char buf[128] = {};
    if (g_statmFd < 0 || ::pread(g_statmFd, buf, sizeof buf - 1, 0) <= 0) return 0;
    return std::atoll(buf) * g_pageBytes;
}

void LowerLimit(int resource, long long soft, long long hard) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return;
    rlimit r{};
    r.rlim_cur = rlim_t(soft);
    r.rlim_max = rlim_t(hard);
    if (now.rlim_max != RLIM_INFINITY) r.rlim_max = std::min(r.rlim_max, now.rlim_max);
    r.rlim_cur = std::min(r.rlim_cur, r.rlim_max);
    ::setrlimit(resource, &r);
}

void SetCpuLimit(long long seconds) {
    // Soft: SIGXCPU ends the helper (its default action); the hard limit a second later kills
    // one that catches it. The soft limit may rise up to the hard limit in force.
    LowerLimit(RLIMIT_CPU, seconds, seconds + 1);
}

long long CpuSecondsUsed() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1;
}

void SetAddressLimit(long long bytes) {
    if (SanitizerBuild()) return;
    LowerLimit(RLIMIT_AS, bytes, bytes);
    // memfd sizes count as file sizes.
    LowerLimit(RLIMIT_FSIZE, bytes, bytes);
}

// The budget of the work before the picture's size is known. Only the soft limit: the size,
// once known, may need more, and the hard limit cannot be raised again.
void SetCpuBeforeSize(long long fileBytes) {
    LowerLimit(RLIMIT_CPU,
               CpuSecondsUsed() + kCpuBeforeSizeSeconds + fileBytes / kFileBytesPerCpuSecond,
               kCpuCeilingSeconds);
}

// Once the header has declared the size: limits for a picture of that size.
void TightenForPicture(std::int64_t width, std::int64_t height, int bpp) {
    const long long pixels = width * height;
    const long long pictureBytes = pixels * std::max(bpp, 8) / 8;
    if (g_test.memMiB <= 0)
        SetAddressLimit(AddressSpaceInUse() + 3 * pictureBytes + kAddressMargin);
    if (g_test.cpuSeconds <= 0)
        SetCpuLimit(CpuSecondsUsed() + kCpuBaseSeconds +
                    (long long)std::ceil(double(pixels) * g_nanosPerPixel * 1e-9));
    // Test switch: a decoder that loops once the size is known meets the picture's budget, not
    // the start limit.
    if (g_test.fault == "spin-after-size")
        for (std::atomic<unsigned long> turns{0};;) turns.fetch_add(1, std::memory_order_relaxed);
}

void SetStartLimits() {
    LowerLimit(RLIMIT_CORE, 0, 0);
    LowerLimit(RLIMIT_NOFILE, 64, 64);
    LowerLimit(RLIMIT_CPU, kCpuStartSeconds, kCpuCeilingSeconds);
    SetAddressLimit(AddressSpaceInUse() + kAddressCeiling);
}

// ---- The seccomp filter ----

class Filter {
public:
    void Allow(long nr) {
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    void Fail(long nr, int err) {
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | std::uint32_t(err)));
    }
    // Allowed when the low 32 bits of argument arg, masked, equal value (mask 0: when they equal
    // value); otherwise it fails with EPERM. The accumulator holds the call's number again
    // after a mismatch of nr, since the check's instructions are jumped over.
    void AllowIf(long nr, int arg, std::uint32_t mask, std::uint32_t value) {
        const bool masked = mask != 0;
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(nr), 0,
                     std::uint8_t(masked ? 5 : 4)));
        Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, std::uint32_t(ArgLow(arg))));
        if (masked) Add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    void Add(sock_filter f) { code_.push_back(f); }
    std::vector<sock_filter>& Code() { return code_; }

private:
    static std::size_t ArgLow(int arg) {
        // Little-endian: the low half comes first.
        return offsetof(seccomp_data, args) + std::size_t(arg) * sizeof(std::uint64_t);
    }
    std::vector<sock_filter> code_;
};

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

// Everything a decoder needs: reading the handed-over file, memory, threads, time, and sending
// the answer. Opening anything, sockets, new processes and the rest fail with an error.
bool InstallSeccomp() {
#if defined(__x86_64__) || defined(__aarch64__)
    Filter f;
    f.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f.Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    f.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 calls share the architecture tag: refused by their number's flag.
    f.Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    f.Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
    for (long nr : {
             long(SYS_read), long(SYS_pread64), long(SYS_readv), long(SYS_write), long(SYS_writev),
                 long(SYS_lseek), long(SYS_fstat), long(SYS_close), long(SYS_mmap),
                 long(SYS_munmap), long(SYS_mremap), long(SYS_mprotect), long(SYS_madvise),
                 long(SYS_brk), long(SYS_futex), long(SYS_set_robust_list), long(SYS_sched_yield),
                 long(SYS_sched_getaffinity), long(SYS_getpid), long(SYS_gettid),
                 long(SYS_clock_gettime), long(SYS_clock_getres), long(SYS_gettimeofday),
                 long(SYS_nanosleep), long(SYS_clock_nanosleep), long(SYS_getrandom),
                 long(SYS_rt_sigprocmask), long(SYS_rt_sigreturn), long(SYS_rt_sigaction),
                 long(SYS_sigaltstack), long(SYS_exit), long(SYS_exit_group),
                 long(SYS_memfd_create), long(SYS_ftruncate), long(SYS_fcntl), long(SYS_sendmsg),
                 long(SYS_recvmsg), long(SYS_getrusage), long(SYS_getrlimit), long(SYS_sysinfo),
                 long(SYS_membarrier),
#if defined(SYS_rseq)
                 long(SYS_rseq),
#endif
#if defined(SYS_poll)
                 long(SYS_poll),
#endif
#if defined(SYS_ppoll)
                 long(SYS_ppoll),
#endif
         })
        f.Allow(nr);
    // Threads only, no processes; clone3 hides its flags from the filter, so the C library is
    // told it does not exist and uses clone.
    f.AllowIf(SYS_clone, 0, CLONE_THREAD, CLONE_THREAD);
#if defined(SYS_clone3)
    f.Fail(SYS_clone3, ENOSYS);
#endif
    // Only the helper's own limits, and signals only to itself.
    f.AllowIf(SYS_prlimit64, 0, 0, 0);
    f.AllowIf(SYS_tgkill, 0, 0, std::uint32_t(::getpid()));
    f.AllowIf(SYS_kill, 0, 0, std::uint32_t(::getpid()));
    // fstat by descriptor (the C library's fstat is fstatat with an empty name).
    f.AllowIf(SYS_newfstatat, 3, AT_EMPTY_PATH, AT_EMPTY_PATH);
#if defined(SYS_statx)
    f.AllowIf(SYS_statx, 2, AT_EMPTY_PATH, AT_EMPTY_PATH);
#endif
#if defined(SYS_open)
    f.Fail(SYS_open, EACCES);
#endif
    f.Fail(SYS_openat, EACCES);
    f.Fail(SYS_socket, EACCES);
    f.Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));

    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(f.Code().size());
    prog.filter = f.Code().data();
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
    return true; // no filter for this processor: the limits still hold
#endif
}

// ---- Shared memory for large blocks ----

struct Block {
    void* p;
    std::size_t bytes;
    int fd; // -1: anonymous memory (no memfd was left)
};
std::mutex g_blocksLock;
std::vector<Block> g_blocks;

void* AllocShared(std::size_t bytes) {
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "pixmora3", 1u /* MFD_CLOEXEC */));
    void* p = MAP_FAILED;
    if (fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0)
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) // no descriptor left: anonymous memory, copied into a memfd if it is answered
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const std::lock_guard<std::mutex> lock(g_blocksLock);
    g_blocks.push_back({p, bytes, fd});
    return p;
}

void ReleaseShared(void* p, std::size_t bytes) {
    ::munmap(p, bytes);
    const std::lock_guard<std::mutex> lock(g_blocksLock);
    for (auto it = g_blocks.begin(); it != g_blocks.end(); ++it)
        if (it->p == p) {
            if (it->fd >= 0) ::close(it->fd);
            g_blocks.erase(it);
            break;
        }
}

const platform::LargeBlockSource kSharedSource{256 * 1024, &AllocShared, &ReleaseShared};

// The memfd and offset that hold the bytes [p, p + n); a new memfd with a copy when they lie in
// ordinary memory. False when even that fails.
bool SharedPlace(const void* p, std::size_t n, int* fd, std::uint64_t* offset) {
    const auto* q = static_cast<const std::uint8_t*>(p);
    {
        const std::lock_guard<std::mutex> lock(g_blocksLock);
        for (const Block& b : g_blocks) {
            const auto* s = static_cast<const std::uint8_t*>(b.p);
            if (b.fd >= 0 && q >= s && q < s + b.bytes && std::size_t(s + b.bytes - q) >= n) {
                *fd = b.fd;
                *offset = std::uint64_t(q - s);
                return true;
            }
        }
    }
    const int m = static_cast<int>(::syscall(SYS_memfd_create, "pixmora3", 1u));
    if (m < 0 || ::ftruncate(m, off_t(n)) != 0) return false;
    void* to = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
    if (to == MAP_FAILED) return false;
    std::memcpy(to, p, n);
    ::munmap(to, n);
    *fd = m;
    *offset = 0;
    return true;
}

// ---- Faults on purpose (tests) ----

[[noreturn]] void Crash() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    ::abort();
}

void BeforeDecoding(const std::string& fault) {
    if (fault == "crash") Crash();
    if (fault == "stall")
        for (;;) ::pause();
    if (fault == "stop") ::kill(::getpid(), SIGSTOP);
    if (fault == "spin")
        for (std::atomic<unsigned long> turns{0};;) turns.fetch_add(1, std::memory_order_relaxed);
    if (fault == "hog") {
        // Takes memory until the limit stops it; touching it makes the pages real.
        for (;;) {
            void* p = ::mmap(nullptr, 64 * kMiB, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) ::_exit(3);
            std::memset(p, 1, 64 * kMiB);
        }
    }
    if (fault == "open-file") {
        // The filter must refuse this; a helper that could open it answers nothing.
        if (::open("/etc/hostname", O_RDONLY) >= 0) ::_exit(4);
    }
}

// Spoils a good answer in the way the test asks for.
void SpoilAnswer(const std::string& fault, Answer& a, int* fds, int* nfds) {
    BITMAPINFOHEADER h{};
    std::memcpy(&h, a.dibs[0].header, sizeof h);
    if (fault == "answer-magic") a.magic ^= 1;
    if (fault == "answer-count") a.count += 1;
    if (fault == "answer-offset") a.dibs[0].pixelOffset += 1u << 30;
    if (fault == "answer-height") h.biHeight = -h.biHeight;
    if (fault == "answer-huge") h.biWidth = h.biHeight = 40000;
    if (fault == "answer-bits") h.biBitCount = 7;
    if (fault == "answer-header") a.dibs[0].headerBytes = 1u << 20;
    if (fault == "answer-nofd") *nfds = 0;
    if (fault == "answer-file") fds[0] = g_fileFd; // a regular file, but not shared memory
    if (fault == "answer-address") a.dibs[0].address += std::uint64_t(1) << 44;
    std::memcpy(a.dibs[0].header, &h, sizeof h);
}

// Spoils a band (of rows or a block) in the way the test asks for.
void SpoilBand(const std::string& fault, const dib& d, Answer& a) {
    if (fault == "band-rows") a.rows += DIBHeight(d);
    if (fault == "band-cols" && a.firstCol > 0) a.firstCol += 1; // leaves a gap
    if (fault == "band-address") {
        a.dibs[0].address += std::uint64_t(1) << 44;
        if (a.stripAddress) a.stripAddress += std::uint64_t(1) << 44;
    }
    if (fault == "band-size" && (a.firstRow > 0 || a.firstCol > 0)) {
        BITMAPINFOHEADER h{};
        std::memcpy(&h, a.dibs[0].header, sizeof h);
        h.biHeight -= 1;
        std::memcpy(a.dibs[0].header, &h, sizeof h);
    }
}

bool Send(const Answer& a, const int* fds, int nfds) {
    return SendMessage(kSocketFd, &a, sizeof a, fds, nfds);
}

// d's header (and colour table) into a; false for a dib no answer can describe.
bool DescribeDib(const dib& d, AnswerDib& a, std::size_t* pixelBytes) {
    if (!d.poi || !d.pmi) return false;
    const BITMAPINFOHEADER& h = d.pmi->bmiHeader;
    const std::size_t entries = h.biBitCount <= 8 ? (std::size_t(1) << h.biBitCount) : 0;
    const std::size_t headerBytes = h.biSize + entries * sizeof(RGBQUAD);
    if (h.biSize != sizeof(BITMAPINFOHEADER) || headerBytes > kMaxHeaderBytes ||
        !DIBImageBytes(h.biWidth, h.biHeight, h.biBitCount, pixelBytes))
        return false;
    std::memcpy(a.header, d.pmi, headerBytes);
    a.headerBytes = std::uint32_t(headerBytes);
    return true;
}

// ---- Bands handed on while the decoder works ----

struct Range {
    std::uintptr_t start;
    std::size_t bytes;
};
struct Bands {
    dib d{};                         // a copy of the record being decoded (its memory is not ours)
    std::int32_t first = 0, end = 0; // rows noted, not yet handed on
    std::vector<Range> sent;         // handed on, oldest first
    std::size_t confirmed = 0;       // of sent, copied by the program and given back
    bool stopped = false;
};
Bands g_bands;

// Gives back the whole pages of r: the program has its copy of those rows.
void GiveBack(const Range& r) {
    const auto page = std::uintptr_t(g_pageBytes);
    const std::uintptr_t from = (r.start + page - 1) & ~(page - 1);
    const std::uintptr_t to = (r.start + r.bytes) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Takes the program's confirmations; waits up to waitMs for the first one.
void TakeConfirmations(int waitMs) {
    while (!g_bands.stopped && g_bands.confirmed < g_bands.sent.size()) {
        pollfd p{kSocketFd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return;
        waitMs = 0;
        char c = 0;
        int none = 0;
        if (!ReceiveMessage(kSocketFd, &c, 1, MSG_DONTWAIT, nullptr, 0, &none) ||
            c != kBandCopied) {
            g_bands.stopped = true; // the program takes the rows with the answer
            return;
        }
        GiveBack(g_bands.sent[g_bands.confirmed++]);
    }
}

void SendBand() {
    const dib& d = g_bands.d;
    static Answer a{};
    a = Answer{};
    a.magic = kBandMagic;
    a.count = 1;
    a.firstRow = g_bands.first;
    a.rows = g_bands.end - g_bands.first;
    std::size_t pixelBytes = 0;
    if (!DescribeDib(d, a.dibs[0], &pixelBytes)) {
        g_bands.stopped = true;
        return;
    }
    a.dibs[0].address = reinterpret_cast<std::uintptr_t>(d.poi);
    SpoilBand(g_test.fault, d, a);
    const Range r{reinterpret_cast<std::uintptr_t>(DIBRow(d, g_bands.end - 1)),
                  std::size_t(g_bands.end - g_bands.first) * std::size_t(d.bytew)};
    g_bands.first = g_bands.end;
    if (!Send(a, nullptr, 0)) {
        g_bands.stopped = true;
        return;
    }
    g_bands.sent.push_back(r);
}

void OnRowsDone(const dib& d, std::int32_t firstRow, std::int32_t rows) {
    if (g_bands.stopped || rows <= 0 || !d.poi || d.bytew <= 0) return;
    if (g_bands.d.poi != d.poi) {
        if (g_bands.d.poi) { // another dib: only one is handed on
            g_bands.stopped = true;
            return;
        }
        g_bands.first = g_bands.end = firstRow;
    }
    g_bands.d = d;
    if (g_bands.end > g_bands.first && firstRow + rows == g_bands.first) {
        // Just above the rows gathered: a decoder that finishes the picture from the bottom up
        // (a bottom-up BMP, a picture turned by 180 degrees) gathers its bands downwards.
        g_bands.first = firstRow;
    } else {
        if (firstRow != g_bands.end) { // not where the last rows ended: a band of its own
            if (g_bands.end > g_bands.first) SendBand();
            g_bands.first = firstRow;
        }
        g_bands.end = firstRow + rows;
    }
    if (std::size_t(g_bands.end - g_bands.first) * std::size_t(d.bytew) >= kBandBytes) SendBand();
    // A few bands may wait for their copy; beyond that the decoder waits a little for one.
    TakeConfirmations(g_bands.sent.size() - g_bands.confirmed > 3 ? 1000 : 0);
}

// A block gathered by the decoder: sent, and the decoder's buffer given back to it only once the
// program has copied it, so the decoder may reuse it when this returns true.
bool OnBlockDone(const dib& d, std::int32_t firstRow, std::int32_t rows, std::int32_t firstCol,
                 std::int32_t cols, const std::uint8_t* pixels, std::size_t stride) {
    if (g_bands.stopped || rows <= 0 || cols <= 0 || !d.poi || d.bytew <= 0) return false;
    if (g_bands.d.poi != d.poi) {
        if (g_bands.d.poi) { // another dib: only one is handed on
            g_bands.stopped = true;
            return false;
        }
        g_bands.first = g_bands.end = 0;
    }
    g_bands.d = d;
    if (g_bands.end > g_bands.first) SendBand(); // rows noted before go first
    if (g_bands.stopped) return false;
    static Answer a{};
    a = Answer{};
    a.magic = kBandMagic;
    a.count = 1;
    a.firstRow = firstRow;
    a.rows = rows;
    a.firstCol = firstCol;
    a.cols = cols;
    a.stripAddress = reinterpret_cast<std::uintptr_t>(pixels);
    a.stripStride = stride;
    std::size_t pixelBytes = 0;
    if (!DescribeDib(d, a.dibs[0], &pixelBytes)) {
        g_bands.stopped = true;
        return false;
    }
    a.dibs[0].address = reinterpret_cast<std::uintptr_t>(d.poi);
    SpoilBand(g_test.fault, d, a);
    if (!Send(a, nullptr, 0)) {
        g_bands.stopped = true;
        return false;
    }
    g_bands.sent.push_back(Range{0, 0}); // the buffer is the decoder's: nothing to give back
    while (!g_bands.stopped && g_bands.confirmed < g_bands.sent.size()) TakeConfirmations(-1);
    return !g_bands.stopped;
}

void SendRefusal(const std::string& reason) {
    static Answer a{}; // large: not on the stack of a helper that may be short of memory
    a.magic = kAnswerMagic;
    a.count = 0;
    std::snprintf(a.error, sizeof a.error, "%s", reason.c_str());
    Send(a, nullptr, 0);
}

// Answers with the dibs: in shared memory, or (copyOut) with their addresses in this process.
bool SendAnswer(const IsolatedJob& job, dib* out, bool copyOut) {
    static Answer a{};
    a = Answer{};
    a.magic = kAnswerMagic;
    a.count = std::uint32_t(job.dibCount);
    int fds[kMaxDibs] = {-1, -1};
    int nfds = copyOut ? 0 : job.dibCount;
    for (int i = 0; i < job.dibCount; ++i) {
        const dib& d = out[i];
        std::size_t pixelBytes = 0;
        if (!DescribeDib(d, a.dibs[i], &pixelBytes)) return false;
        if (copyOut)
            a.dibs[i].address = reinterpret_cast<std::uintptr_t>(d.poi);
        else if (!SharedPlace(d.poi, pixelBytes, &fds[i], &a.dibs[i].pixelOffset))
            return false;
    }
    if (!g_test.fault.empty()) SpoilAnswer(g_test.fault, a, fds, &nfds);
    return Send(a, fds, nfds);
}

// Waits for the request and takes the file it brings. False when the program went away or sent
// something else.
bool ReceiveRequest(Request& r) {
    int nfds = 0;
    const bool whole = ReceiveMessage(kSocketFd, &r, sizeof r, 0, &g_fileFd, 1, &nfds);
    r.switches[sizeof r.switches - 1] = 0;
    struct stat file {};
    return whole && nfds == 1 && r.magic == kRequestMagic && g_fileFd >= 0 &&
           ::fstat(g_fileFd, &file) == 0 && S_ISREG(file.st_mode) && r.fileBytes > 0 &&
           r.fileBytes <= file.st_size;
}

} // namespace

void SetPictureSizeHook(PictureSizeHook hook) {
    g_sizeHook = hook;
}

void SetRowsDoneHook(RowsDoneHook hook) {
    g_rowsHook = hook;
}

void NoteRowsDone(const dib& d, std::int32_t firstRow, std::int32_t rows) {
    if (g_rowsHook) g_rowsHook(d, firstRow, rows);
}

void SetBlockDoneHook(BlockDoneHook hook) {
    g_blockHook = hook;
}

bool NoteBlockDone(const dib& d, std::int32_t firstRow, std::int32_t rows, std::int32_t firstCol,
                   std::int32_t cols, const std::uint8_t* pixels, std::size_t stride) {
    return g_blockHook && g_blockHook(d, firstRow, rows, firstCol, cols, pixels, stride);
}

bool BlocksWanted() {
    return g_blockHook != nullptr;
}

void NoteDecodeCost(double nanosPerPixel) {
    if (nanosPerPixel > 0) g_nanosPerPixel = std::min(nanosPerPixel, kCpuNanosPerPixel);
}

void NotePictureSize(std::int64_t width, std::int64_t height, int bitsPerPixel) {
    if (g_sizeHook) g_sizeHook(width, height, bitsPerPixel);
}

int RunHelper(int argc, char** argv, const IsolatedJob& job) {
    // Only as DecodeIsolated starts it: the job's name, and the socket at 3.
    struct stat sock {};
    if (argc != 2 || std::strcmp(argv[1], job.name) != 0 || ::fstat(kSocketFd, &sock) != 0 ||
        !S_ISSOCK(sock.st_mode))
        return 2;
    // Ends with the program: the kernel kills the helper when the program's thread that started
    // it ends (pictures are opened on the main thread). A program that ended before this call
    // goes unnoticed by it, so the program that made the socket must still be the parent.
    ucred creator{};
    socklen_t credBytes = sizeof creator;
    if (::getsockopt(kSocketFd, SOL_SOCKET, SO_PEERCRED, &creator, &credBytes) != 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != creator.pid)
        return 2;
    // Every descriptor but the standard ones and the socket.
    for (int fd = kSocketFd + 1; fd < 1024; ++fd) ::close(fd);
    g_pageBytes = ::sysconf(_SC_PAGESIZE);
    g_statmFd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);

    SetStartLimits();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
    if (!InstallSeccomp()) return 2;
    // From here on only _exit: the C library's exit handlers are not for a sandboxed process.
    static Request request{};
    if (!ReceiveRequest(request)) ::_exit(0); // the program ended, or a stranger called
    g_test = ParseTestSwitches(request.switches);
    if (g_test.cpuSeconds > 0)
        SetCpuLimit(CpuSecondsUsed() + g_test.cpuSeconds);
    else
        SetCpuBeforeSize(request.fileBytes);
    if (g_test.memMiB > 0) SetAddressLimit(AddressSpaceInUse() + g_test.memMiB * kMiB);
    // Shared memory only when the program cannot copy the pixels out; otherwise large blocks
    // come from ordinary memory in huge pages.
    const bool copyOut = (request.flags & kCopyOut) != 0;
    if (!copyOut) platform::SetLargeBlockSource(&kSharedSource);
    SetPictureSizeHook(&TightenForPicture);
    if (copyOut && job.dibCount == 1) {
        SetRowsDoneHook(&OnRowsDone);
        SetBlockDoneHook(&OnBlockDone);
    }

    BeforeDecoding(g_test.fault);
    dib out[kMaxDibs] = {};
    std::string reason;
    if (!job.run(g_fileFd, request.fileBytes, out, &reason)) {
        SendRefusal(reason);
        ::_exit(1);
    }
    if (!SendAnswer(job, out, copyOut)) ::_exit(1);
    if (copyOut) {
        // The program copies the pixels out of this process now; it says when it is done, or
        // asks for them in shared memory after all.
        char next = 0;
        int none = 0;
        while (ReceiveMessage(kSocketFd, &next, 1, 0, nullptr, 0, &none) &&
               (next == kBandCopied || next == kBandsStop)) {
        }
        // Rows already given back are gone: shared memory only while every row is still here.
        if (next == kSendShared && g_bands.confirmed == 0 && !SendAnswer(job, out, false))
            ::_exit(1);
    }
    // No clean-up: the program has the pixels, and the kernel frees everything else.
    ::_exit(0);
}

} // namespace pixmora
