// The whole-image snapshot beside a plain copy of the same bytes into memory that is already
// there (the baseline, measured in the same run), for a 6000 x 4000 photo and its mask:
//
//   BM_PlainCopy                  memcpy of picture and mask into held memory: the baseline
//   BM_FirstSnapshot              the first snapshot after a load: fresh blocks, copy, and the
//                                 old snapshot's blocks freed (as the next load's first press does)
//   BM_FirstSnapshotCalloc        the same with calloc'ed memory of small pages, for comparison
//   BM_SnapshotHeld               a snapshot over a held one of the same layout
//   BM_SnapshotAfterUndo          undo, then the next snapshot (the blocks the undo gave back)
//
// The counter "x_copy" is each one's processor time over the baseline's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/DibCopy.h"

namespace {

constexpr int kPicW = 6000, kPicH = 4000;

struct Document {
    dib picture{}, mask{};
    Document() {
        newdib(picture, kPicW, kPicH, 24, nullptr, 0);
        newdib(mask, kPicW, kPicH, 1, nullptr, 0);
        for (int y = 0; y < kPicH; ++y) {
            std::uint8_t* row = DIBRow(picture, y);
            for (int x = 0; x < 3 * kPicW; ++x) row[x] = std::uint8_t(x * 7 + y);
            std::uint8_t* m = DIBRow(mask, y);
            for (int x = 0; x < mask.bytew; ++x) m[x] = std::uint8_t(x ^ y);
        }
    }
    ~Document() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
    std::size_t PictureBytes() const { return std::size_t(picture.bytew) * kPicH; }
    std::size_t MaskBytes() const { return std::size_t(mask.bytew) * kPicH; }
};

Document& Doc() {
    static Document d;
    return d;
}

double g_copySeconds = 0;

// Processor time per iteration, and the ratio to the baseline as a counter.
template <class Step> void Timed(benchmark::State& state, Step step) {
    const std::clock_t t0 = std::clock();
    for (auto _ : state) {
        step();
        benchmark::ClobberMemory();
    }
    const double per = double(std::clock() - t0) / CLOCKS_PER_SEC / double(state.iterations());
    state.counters["x_copy"] = g_copySeconds > 0 ? per / g_copySeconds : 0;
}

void BM_PlainCopy(benchmark::State& state) {
    Document& doc = Doc();
    std::vector<std::uint8_t> p(doc.PictureBytes()), m(doc.MaskBytes());
    std::memcpy(p.data(), doc.picture.poi, p.size()); // held: every page already there
    std::memcpy(m.data(), doc.mask.poi, m.size());
    const std::clock_t t0 = std::clock();
    for (auto _ : state) {
        std::memcpy(p.data(), doc.picture.poi, p.size());
        std::memcpy(m.data(), doc.mask.poi, m.size());
        benchmark::DoNotOptimize(p.data());
        benchmark::ClobberMemory();
    }
    g_copySeconds = double(std::clock() - t0) / CLOCKS_PER_SEC / double(state.iterations());
    state.counters["x_copy"] = 1.0;
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_FirstSnapshot(benchmark::State& state) {
    Document& doc = Doc();
    Timed(state, [&] {
        dib undodi{}, undomaskdi{};
        doc::TryRefreshCopy(undodi, doc.picture);
        doc::TryRefreshCopy(undomaskdi, doc.mask);
        benchmark::DoNotOptimize(undodi.poi);
        FreeDIB(undodi);
        FreeDIB(undomaskdi);
    });
}
BENCHMARK(BM_FirstSnapshot)->Unit(benchmark::kMillisecond);

void BM_FirstSnapshotCalloc(benchmark::State& state) {
    Document& doc = Doc();
    Timed(state, [&] {
        void* p = std::calloc(doc.PictureBytes(), 1);
        void* m = std::calloc(doc.MaskBytes(), 1);
        if (p) std::memcpy(p, doc.picture.poi, doc.PictureBytes());
        if (m) std::memcpy(m, doc.mask.poi, doc.MaskBytes());
        benchmark::DoNotOptimize(p);
        std::free(p);
        std::free(m);
    });
}
BENCHMARK(BM_FirstSnapshotCalloc)->Unit(benchmark::kMillisecond);

void BM_SnapshotHeld(benchmark::State& state) {
    Document& doc = Doc();
    dib undodi{}, undomaskdi{};
    doc::TryRefreshCopy(undodi, doc.picture);
    doc::TryRefreshCopy(undomaskdi, doc.mask);
    Timed(state, [&] {
        doc::TryRefreshCopy(undodi, doc.picture);
        doc::TryRefreshCopy(undomaskdi, doc.mask);
        benchmark::DoNotOptimize(undodi.poi);
    });
    FreeDIB(undodi);
    FreeDIB(undomaskdi);
}
BENCHMARK(BM_SnapshotHeld)->Unit(benchmark::kMillisecond);

// The undo hands the snapshot's blocks to the document and keeps the document's old ones; the
// next snapshot copies into those.
void BM_SnapshotAfterUndo(benchmark::State& state) {
    Document& doc = Doc();
    doc::SpareDib spare, maskSpare;
    dib old = doc::CopyDIB(doc.picture), oldMask = doc::CopyDIB(doc.mask);
    Timed(state, [&] {
        spare.Keep(old);
        maskSpare.Keep(oldMask);
        doc::TryRefreshCopy(old, doc.picture, &spare);
        doc::TryRefreshCopy(oldMask, doc.mask, &maskSpare);
        benchmark::DoNotOptimize(old.poi);
    });
    FreeDIB(old);
    FreeDIB(oldMask);
}
BENCHMARK(BM_SnapshotAfterUndo)->Unit(benchmark::kMillisecond);

} // namespace
