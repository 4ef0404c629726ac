// Replacing files when the saving program dies at any moment, and the files such a save leaves.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/SafeReplace.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ReadHead(const fs::path& p, std::size_t n) {
    std::string head(n, '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(head.data(), std::streamsize(n));
    head.resize(std::size_t(in.gcount()));
    return head;
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Sets the time of every file of a save in dir an hour back, as if its program had ended long ago.
void AgeSaveFiles(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (fileio::IsSaveFileName(e.path().filename().string()))
            fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
}

class SafeReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tw-safereplace-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A child process saves newContents over target and is killed delay after it has begun (never
// when delay is negative; at the first change of the target when delay is 1 h).
void SaveAndKill(const fs::path& target, const std::string& newContents,
                 std::chrono::microseconds delay) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        fileio::SafeReplace replace;
        std::string error;
        if (!replace.Begin(target, &error)) ::_exit(3);
        if (::write(ready[1], "x", 1) != 1) ::_exit(4);
        for (std::size_t at = 0; at < newContents.size(); at += 65536)
            std::fwrite(newContents.data() + at, 1,
                        std::min<std::size_t>(65536, newContents.size() - at), replace.File());
        ::_exit(replace.Commit(&error) ? 0 : 5);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the saving child did not begin";
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    if (delay == std::chrono::hours(1)) {
        // The target grows (room reserved for the copy) or its first bytes turn into the new
        // ones: the copy is under way.
        const std::uintmax_t oldSize = fs::file_size(target);
        const auto start = std::chrono::steady_clock::now();
        std::error_code ec;
        while (fs::file_size(target, ec) == oldSize &&
               ReadHead(target, 16) != newContents.substr(0, 16) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) return; // done before seen
        }
        ::kill(child, SIGKILL);
    } else if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (delay.count() < 0) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace

// Wherever the save is killed, the target then holds its old contents or, once the interrupted
// copy has been finished (next start or save), the complete new ones; the other name of a
// hard-linked file stays the same file; nothing is left behind once it is old.
TEST_F(SafeReplaceTest, AKilledSaveLeavesTheOldOrTheNewFileOnBothPaths) {
    // Old shorter than new: a reservation of room must not show as zeros in the target.
    std::string oldContents(3 << 20, 'o');
    // Larger where the kill is to fall into the copy itself, which takes a few milliseconds.
    auto newOf = [](std::size_t bytes) {
        std::string s(bytes, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = char('A' + (i * 7 + i / 4099) % 26);
        return s;
    };
    const std::string smallNew = newOf(8 << 20), largeNew = newOf(48 << 20);
    using us = std::chrono::microseconds;
    const us delays[] = {us(0),
                         us(200),
                         us(1000),
                         us(3000),
                         us(6000),
                         us(12000),
                         us(25000),
                         us(50000),
                         us(100000),
                         us(200000),
                         us(-1) /* completes */,
                         std::chrono::hours(1) /* in the copy */};
    for (const bool hardLinked : {false, true}) {
        for (const us delay : delays) {
            SCOPED_TRACE(std::string(hardLinked ? "hard-linked" : "renamed") + ", killed after " +
                         std::to_string(delay.count()) + " us");
            const fs::path target = dir_ / "pic.png", other = dir_ / "other-name.png";
            WriteAll(target, oldContents);
            if (hardLinked) fs::create_hard_link(target, other);
            struct stat before {};
            ASSERT_EQ(::stat(target.c_str(), &before), 0);

            const std::string& newContents = delay == std::chrono::hours(1) ? largeNew : smallNew;
            SaveAndKill(target, newContents, delay);
            fileio::FinishInterruptedSaves(dir_); // what the next start or save does
            const std::string now = ReadAll(target);
            EXPECT_TRUE(now == oldContents || now == newContents)
                << "neither old nor new: " << now.size() << " bytes";
            if (delay.count() < 0) {
                EXPECT_EQ(now, newContents);
            }
            if (hardLinked) {
                struct stat after {};
                ASSERT_EQ(::stat(other.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_nlink, 2u);
            }
            AgeSaveFiles(dir_);
            fileio::FinishInterruptedSaves(dir_);
            const std::set<std::string> expected =
                hardLinked ? std::set<std::string>{"pic.png", "other-name.png"}
                           : std::set<std::string>{"pic.png"};
            EXPECT_EQ(Names(dir_), expected);
            fs::remove(target);
            fs::remove(other);
        }
    }
}

TEST_F(SafeReplaceTest, OnlyOwnLeftOverFilesOfASaveAreRemovedByTheNextSave) {
    struct Case {
        const char* name;
        bool old;     // older than the running program
        bool removed; // by the next save into the folder
    };
    const Case cases[] = {
        {".pic.png.k3x9q0ab.tmp", true, true},
        {".pic.png.k3x9q0ab.dst", true, true}, // a record without its new file
        {".pic.png.k3x9q0ab.tmp", false, false},
        {".x.aaaaaaaa.tmp", true, true},
        {".pic.png.K3X9Q0AB.tmp", true, false},
        {".pic.png.k3x9q0a.tmp", true, false},
        {"pic.png.k3x9q0ab.tmp", true, false},
        {".pic.png.k3x9q0ab.tmp~", true, false},
        {".pic.png.k3x9q0ab.txt", true, false},
        {"..k3x9q0ab.tmp", true, false}, // no name
        {".pic.png.k3x9-0ab.tmp", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir_ / c.name;
        WriteAll(p, "left over");
        if (c.old) fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
        fileio::SafeReplace replace;
        std::string error;
        ASSERT_TRUE(replace.Begin(dir_ / "saved.png", &error)) << error;
        std::fputs("new", replace.File());
        ASSERT_TRUE(replace.Commit(&error)) << error;
        EXPECT_EQ(fs::exists(p), !c.removed);
        fs::remove(p);
    }

    // One that a running save holds, and a link of the pattern's name, are not touched.
    const fs::path held = dir_ / ".held.png.aaaabbbb.tmp", linked = dir_ / ".l.png.aaaabbbb.tmp";
    WriteAll(held, "x");
    fs::last_write_time(held, fs::last_write_time(held) - std::chrono::hours(2));
    const int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    WriteAll(dir_ / "keep.txt", "k");
    fs::create_symlink("keep.txt", linked);
    AgeSaveFiles(dir_);
    fileio::FinishInterruptedSaves(dir_);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(ReadAll(dir_ / "keep.txt"), "k");
    ::close(fd);
    fileio::FinishInterruptedSaves(dir_);
    EXPECT_FALSE(fs::exists(held));
}

// A copy cut short is finished only into the file it was meant for: once that name holds
// another file, the other file keeps its contents and the complete picture stays.
TEST_F(SafeReplaceTest, AnInterruptedCopyIsNotFinishedIntoAFileReplacedSince) {
    const fs::path target = dir_ / "pic.png";
    WriteAll(target, std::string(1 << 20, 'o'));
    fs::create_hard_link(target, dir_ / "b.png");
    SaveAndKill(target, std::string(4 << 20, 'n'), std::chrono::hours(1));
    bool pending = false;
    for (const std::string& n : Names(dir_))
        pending |= n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0;
    if (!pending) GTEST_SKIP() << "the save finished before it could be killed in the copy";
    fs::remove(target);
    WriteAll(target, "someone else's");
    EXPECT_TRUE(fileio::FinishInterruptedSaves(dir_).empty());
    EXPECT_EQ(ReadAll(target), "someone else's");
    EXPECT_EQ(Names(dir_).size(), 4u); // pic.png, b.png, the new file and its record
}
