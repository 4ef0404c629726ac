// Decoding in the helper process: a helper that crashes, runs out of its limits, stalls, is
// cancelled or answers with rubbish costs the file and nothing else; files that are no regular
// files are refused without blocking; a good file comes back exactly as the in-process decoder
// gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <optional>
#include <string>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "files/PngWrite.h"
#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/isolation.h"
#include "imaging/isolation_internal.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "support/recording_sink.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("trennwerk-iso-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Sets the helper's test switches for one scope.
struct HelperSwitches {
    explicit HelperSwitches(const std::string& value) {
        ::setenv("PIXMORA3_HELPER_TEST", value.c_str(), 1);
    }
    ~HelperSwitches() { ::unsetenv("PIXMORA3_HELPER_TEST"); }
};

// A w x h PNG with a colour pattern, written with the program's own writer.
fs::path WritePicture(const fs::path& dir, int w, int h) {
    dib pic{}, mask{};
    newdib(pic, w, h, 24, nullptr, 0);
    newdib(mask, w, h, 1, nullptr, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setpixel(pic, x, y, std::uint32_t(x * 7919 + y * 104729));
    const fs::path p = dir / ("pic-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    std::string error;
    EXPECT_EQ(pngio::WritePng(p, pic, mask, &error), pngio::SaveResult::Ok) << error;
    FreeDIB(pic);
    FreeDIB(mask);
    return p;
}

struct Opened {
    dib d{};
    explicit Opened(const fs::path& p) { OpenDib(d, p.c_str(), 0, nullptr); }
    ~Opened() { FreeDIB(d); }
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

TEST(Isolation, GoodFileComesBackAsTheInProcessDecoderGivesIt) {
    TempDir tmp;
    // The three ways the pixels come back: copied out of the helper, in shared memory, and in
    // shared memory after the copy was refused.
    for (const char* way : {"", "copy=0", "copy=refused"})
        for (const auto& [w, h] : {std::pair{1, 1}, {33, 7}, {700, 500}, {2000, 1500}}) {
            SCOPED_TRACE(std::string(way) + " " + std::to_string(w) + "x" + std::to_string(h));
            std::optional<HelperSwitches> on;
            if (*way) on.emplace(way);
            const fs::path p = WritePicture(tmp.path, w, h);
            const long live = platform::LiveGlobalBlocks();
            {
                Opened o(p);
                ASSERT_NE(o.d.poi, nullptr);
                const platform::OpenedFile f = platform::OpenRegularFile(p.c_str());
                const platform::FdGuard guard(f.fd);
                dib ref{};
                ASSERT_TRUE(pixmora::DecodePictureFile(f.fd, f.size, ref));
                EXPECT_EQ(DIBWidth(o.d), DIBWidth(ref));
                EXPECT_EQ(DIBHeight(o.d), DIBHeight(ref));
                EXPECT_EQ(DIBBitCount(o.d), DIBBitCount(ref));
                ASSERT_EQ(o.d.bytew, ref.bytew);
                EXPECT_EQ(std::memcmp(o.d.poi, ref.poi, std::size_t(ref.bytew) * DIBHeight(ref)),
                          0);
                FreeDIB(ref);
            }
            EXPECT_EQ(platform::LiveGlobalBlocks(), live) << "the shared pixel block is released";
        }
}

TEST(Isolation, MisbehavingHelperCostsOnlyTheFile) {
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 64, 48);
    struct Case {
        const char* switches;
        const char* why;
    } const cases[] = {
        {"fault=crash", "the helper dies of a segmentation fault"},
        {"fault=spin,cpu=1", "the helper loops until its CPU time runs out"},
        {"fault=stall,wall=400", "the helper sleeps until the program stops waiting"},
        {"fault=answer-magic", "an answer that is not one"},
        {"fault=answer-count", "more dibs than the job has"},
        {"fault=answer-offset,copy=0", "pixels beyond the end of the shared memory"},
        {"fault=answer-height", "a top-down (negative) height"},
        {"fault=answer-huge", "a size beyond the pixel limit"},
        {"fault=answer-bits", "7 bits per pixel"},
        {"fault=answer-header", "a header longer than any header"},
        {"fault=answer-nofd,copy=0", "no shared memory with the answer"},
        {"fault=answer-file,copy=0", "the picture file itself instead of shared memory"},
        {"fault=answer-address", "pixels at an address the helper does not have"},
        {"fault=answer-nofd,copy=refused", "no shared memory when the copy was refused"},
    };
    const long live = platform::LiveGlobalBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.switches) + ": " + c.why);
        HelperSwitches on(c.switches);
        Opened o(p);
        EXPECT_EQ(o.d.poi, nullptr);
        EXPECT_EQ(o.d.pmi, nullptr);
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
    Opened again(p);
    EXPECT_NE(again.d.poi, nullptr) << "without the switches the same file opens";
}

// A picture of several bands (about 1 MiB each) is handed on while it is decoded; a helper that
// lies about a band costs the file, as one that lies in its answer.
TEST(Isolation, MisbehavingBandsCostOnlyTheFile) {
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 2000, 1500); // 9 MB: several bands
    struct Case {
        const char* switches;
        const char* why;
    } const cases[] = {
        {"fault=band-rows", "a band of rows beyond the picture"},
        {"fault=band-address", "a band at an address the helper does not have"},
        {"fault=band-size", "a band of another picture than the band before"},
        {"fault=answer-address", "an answer at another address than its bands"},
    };
    const long live = platform::LiveGlobalBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.switches) + ": " + c.why);
        HelperSwitches on(c.switches);
        Opened o(p);
        EXPECT_EQ(o.d.poi, nullptr);
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

TEST(Isolation, CpuBudgetFollowsTheDeclaredSize) {
    // A small picture gets a few seconds of CPU time once its header is read, far below the
    // limit that holds before (kCpuStartSeconds): a decoder that loops then ends soon.
    static_assert(pixmora::isolation::kCpuBaseSeconds * 4 < pixmora::isolation::kCpuStartSeconds);
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 16, 16);
    HelperSwitches on("fault=spin-after-size");
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    Opened o(p);
    ::getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_EQ(o.d.poi, nullptr);
    const double cpu = double(after.ru_utime.tv_sec + after.ru_stime.tv_sec) -
                       double(before.ru_utime.tv_sec + before.ru_stime.tv_sec);
    EXPECT_GE(cpu, double(pixmora::isolation::kCpuBaseSeconds) - 1) << "the budget's base";
    EXPECT_LT(cpu, double(pixmora::isolation::kCpuStartSeconds) / 2) << "not the start limit";
}

TEST(Isolation, MemoryLimitStopsTheHelper) {
    if (pixmora::isolation::SanitizerBuild())
        GTEST_SKIP() << "sanitizer build: the helper runs without an address-space limit";
    TempDir tmp;
    {
        HelperSwitches on("fault=hog,mem=256");
        Opened o(WritePicture(tmp.path, 8, 8));
        EXPECT_EQ(o.d.poi, nullptr) << "a helper that takes memory without end";
    }
    {
        // 2000 x 2000 x 3 bytes do not fit into 8 MiB beyond what the helper holds at start.
        const fs::path big = WritePicture(tmp.path, 2000, 2000);
        HelperSwitches on("mem=8");
        Opened o(big);
        EXPECT_EQ(o.d.poi, nullptr) << "a picture larger than the limit";
    }
}

TEST(Isolation, FilterRefusesOpeningFiles) {
    TempDir tmp;
    // The helper tries to open a file first and gives up on success; the picture only comes
    // back when the open was refused.
    HelperSwitches on("fault=open-file");
    Opened o(WritePicture(tmp.path, 5, 5));
    EXPECT_NE(o.d.poi, nullptr);
}

namespace {
class CancellingSink : public RecordingSink {
public:
    bool KeepWaiting(int elapsedMs) override {
        ++calls;
        lastElapsed = elapsedMs;
        return elapsedMs < cancelAfterMs;
    }
    int cancelAfterMs = 0;
    int calls = 0;
    int lastElapsed = 0;
};
} // namespace

TEST(Isolation, CancelEndsAStalledHelper) {
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 16, 16);
    CancellingSink sink;
    sink.cancelAfterMs = 300;
    HelperSwitches on("fault=stall");
    const auto start = std::chrono::steady_clock::now();
    Opened o(p);
    EXPECT_EQ(o.d.poi, nullptr);
    EXPECT_GE(sink.calls, 2) << "the sink is asked repeatedly while the helper runs";
    EXPECT_GE(sink.lastElapsed, 300);
    EXPECT_LT(SecondsSince(start), 20.0) << "cancel does not wait for the helper's limits";
    EXPECT_TRUE(sink.messages.empty());
}

TEST(Isolation, OnlyRegularFilesAreOpened) {
    TempDir tmp;
    const fs::path fifo = tmp.path / "x.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* reason; // part of the German reason
    } const cases[] = {
        {fifo, "Pipe"},
        {tmp.path, "Ordner"},
        {"/dev/zero", "Gerät"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Would block for ever on the FIFO if it were opened for reading the ordinary way.
        const platform::OpenedFile f = platform::OpenRegularFile(c.path.c_str());
        EXPECT_EQ(f.fd, -1);
        EXPECT_NE(f.reason.find(c.reason), std::string::npos) << f.reason;
        Opened o(c.path);
        EXPECT_EQ(o.d.poi, nullptr);
    }
    const platform::OpenedFile missing = platform::OpenRegularFile((tmp.path / "no").c_str());
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(missing.error, ENOENT);
}

// A helper that stops (SIGSTOP) uses no CPU time, so its CPU budget never ends it: the program
// ends it once it has not run for a while, and a cancel ends it at once.
TEST(Isolation, AStoppedHelperHoldsTheProgramNoLongerThanItsIdleLimit) {
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 16, 16);
    struct Case {
        const char* name;
        int cancelAfterMs;      // 0: no cancel
        double atLeast, atMost; // seconds
    };
    const Case cases[] = {
        {"idle limit, the wall limit being far off", 0, 0.8, 15.0},
        {"cancel", 300, 0.3, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancellingSink sink;
        sink.cancelAfterMs = c.cancelAfterMs > 0 ? c.cancelAfterMs : INT_MAX;
        HelperSwitches on("fault=stop,idle=800,wall=20000");
        const auto start = std::chrono::steady_clock::now();
        Opened o(p);
        EXPECT_EQ(o.d.poi, nullptr);
        EXPECT_GE(SecondsSince(start), c.atLeast);
        EXPECT_LT(SecondsSince(start), c.atMost);
        EXPECT_GE(sink.calls, 2) << "the window is asked throughout";
    }
    Opened again(p);
    EXPECT_NE(again.d.poi, nullptr);
}

namespace {

// The children of pid, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (const dirent* e = ::readdir(d)) {
        const pid_t p = pid_t(std::atoi(e->d_name));
        if (p <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            found.push_back(p);
    }
    ::closedir(d);
    return found;
}

// Waits up to seconds for pid (a child of this process) to end; its status, or -1.
int WaitEnd(pid_t pid, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (SecondsSince(start) > seconds) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// While it lives, orphaned descendants come to this process instead of to init.
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

} // namespace

TEST(Isolation, TheHelperEndsWithTheProgram) {
    TempDir tmp;
    const fs::path p = WritePicture(tmp.path, 16, 16);
    Subreaper reaper;
    // A program that opens a picture whose helper would loop for a minute, killed meanwhile.
    HelperSwitches on("fault=spin,cpu=60");
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        Opened o(p);
        ::_exit(0);
    }
    std::vector<pid_t> helpers;
    const auto start = std::chrono::steady_clock::now();
    while (helpers.empty() && SecondsSince(start) < 20) {
        helpers = ChildrenOf(program);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(helpers.empty()) << "the program started no helper";
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into the decoding
    ::kill(program, SIGKILL);
    const int killed = WaitEnd(program, 10);
    ASSERT_TRUE(killed != -1 && WIFSIGNALED(killed)) << killed;
    for (const pid_t h : helpers) {
        const int status = WaitEnd(h, 5);
        if (status == -1) ::kill(h, SIGKILL), WaitEnd(h, 5);
        EXPECT_NE(status, -1) << "the helper outlived its program";
    }
}

// The death signal is asked for by the helper itself; a program that ended before that would go
// unnoticed, so such a helper ends at once instead of waiting on a socket that another process
// still holds.
TEST(Isolation, AHelperWhoseProgramEndedBeforeItStartedEndsAtOnce) {
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&OpenDib), &info), 0);
    const std::string helper = fs::path(info.dli_fname).parent_path() / pixmora::kDecodeHelperName;
    ASSERT_TRUE(fs::exists(helper)) << helper;
    Subreaper reaper;
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The program makes the socket pair and a holder of its end, starts the helper's process
        // and ends before the helper runs.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) ::_exit(1);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(sv[1]);
            for (;;) ::pause();
        }
        const pid_t started = ::fork();
        if (started == 0) {
            while (::getppid() == program || ::getppid() == 0) ::usleep(1000);
            ::dup2(sv[1], pixmora::isolation::kSocketFd);
            char* argv[] = {const_cast<char*>(helper.c_str()),
                            const_cast<char*>(pixmora::PictureJob().name), nullptr};
            ::execv(helper.c_str(), argv);
            ::_exit(127);
        }
        const pid_t both[2] = {holder, started};
        ::_exit(::write(pids[1], both, sizeof both) == sizeof both ? 0 : 1);
    }
    ::close(pids[1]);
    pid_t both[2] = {-1, -1};
    ASSERT_EQ(::read(pids[0], both, sizeof both), ssize_t(sizeof both));
    ::close(pids[0]);
    ASSERT_EQ(WaitEnd(program, 10), 0);
    const int status = WaitEnd(both[1], 10);
    if (status == -1) ::kill(both[1], SIGKILL), WaitEnd(both[1], 5);
    ::kill(both[0], SIGKILL);
    WaitEnd(both[0], 5);
    ASSERT_NE(status, -1) << "the helper waits for a program that has ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}
