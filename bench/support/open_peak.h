// One open in a child process of its own, for the peak-memory figures of the open benchmarks:
// the peak resident memory of the program's side above what it held before, the decoder
// helper's peak, the picture and mask bytes, and the CPU time of the whole process tree.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "support/file_pieces.h" // from the tests

namespace benchopen {

using filepieces::StatusKiB;

inline double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// bare: the baseline, the same file decoded without the helper, measured the same way; empty:
// OpenDib of path, with a one-bit mask of the picture's size beside it. The counters: cpu_s
// (program and helper); with OpenDib program_MiB, helper_MiB, picture_mask_MiB and peak_ratio
// (the two peaks added, an upper bound of the tree's peak, over the picture and mask bytes).
inline void OneOpen(benchmark::State& state, const std::string& path,
                    const std::function<void()>& bare = {}) {
    struct Result {
        double programMiB, helperMiB, pictureMiB, cpuSeconds, beforeMiB;
    };
    auto* r = static_cast<Result*>(
        ::mmap(nullptr, sizeof(Result), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (auto _ : state) {
        *r = Result{0, 0, 0, 0, 0};
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::ofstream("/proc/self/clear_refs") << "5";
            const long long before = StatusKiB("VmRSS:");
            rusage self0{};
            ::getrusage(RUSAGE_SELF, &self0);
            dib d{}, mask{};
            if (!bare) {
                OpenDib(d, path.c_str(), 0, nullptr);
                if (d.poi) newdib(mask, DIBWidth(d), DIBHeight(d), 1, nullptr, 0);
                if (mask.poi)
                    std::memset(mask.poi, 0,
                                std::size_t(mask.bytew) * std::size_t(DIBHeight(mask)));
            } else {
                bare();
            }
            rusage self1{}, children{};
            ::getrusage(RUSAGE_SELF, &self1);
            ::getrusage(RUSAGE_CHILDREN, &children);
            r->programMiB = double(StatusKiB("VmHWM:") - before) / 1024.0;
            r->helperMiB = double(children.ru_maxrss) / 1024.0;
            r->beforeMiB = double(before) / 1024.0;
            r->cpuSeconds = Seconds(self1.ru_utime) + Seconds(self1.ru_stime) -
                            Seconds(self0.ru_utime) - Seconds(self0.ru_stime) +
                            Seconds(children.ru_utime) + Seconds(children.ru_stime);
            if (d.poi && mask.poi)
                r->pictureMiB = double(std::size_t(d.bytew) * std::size_t(DIBHeight(d)) +
                                       std::size_t(mask.bytew) * std::size_t(DIBHeight(mask))) /
                                (1 << 20);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.counters["cpu_s"] = r->cpuSeconds;
    if (!bare) {
        if (r->pictureMiB <= 0) state.SkipWithError("OpenDib failed");
        state.counters["program_MiB"] = r->programMiB;
        state.counters["helper_MiB"] = r->helperMiB;
        // The kernel counts the program's resident memory at the helper's start in the helper's
        // peak (the start shares the program's memory until the exec): helper_MiB is at least
        // this, whatever the helper itself held.
        state.counters["program_before_MiB"] = r->beforeMiB;
        state.counters["picture_mask_MiB"] = r->pictureMiB;
        state.counters["peak_ratio"] =
            r->pictureMiB > 0 ? (r->programMiB + r->helperMiB) / r->pictureMiB : 0;
    }
    ::munmap(r, sizeof(Result));
}

} // namespace benchopen
