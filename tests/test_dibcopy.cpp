// Copies of a dib with their own memory, and the snapshot refresh that reuses blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "app/DibCopy.h"
#include "platform/memory.h"
#include "support/grid.h"
#include "support/recording_sink.h"

namespace {

dib Make(int w, int h, int bpp, std::uint8_t seed) {
    dib d{};
    newdib(d, w, h, bpp, nullptr, 0);
    auto* p = static_cast<std::uint8_t*>(d.poi);
    for (std::size_t i = 0; i < std::size_t(h) * std::size_t(d.bytew); ++i)
        p[i] = std::uint8_t(i * 31 + seed);
    if (bpp <= 8)
        for (int i = 0; i < (1 << bpp); ++i)
            d.pmi->bmiColors[i] = {std::uint8_t(i + seed), std::uint8_t(3 * i), std::uint8_t(seed),
                                   0};
    return d;
}

std::size_t HeaderBytes(const dib& d) {
    const int bpp = DIBBitCount(d);
    return sizeof(BITMAPINFOHEADER) + (bpp <= 8 ? std::size_t(1) << bpp : 0) * sizeof(RGBQUAD);
}

// Everything a user of the record can see, apart from where the memory lies. The library's own
// fields are compared only between two copies (the fixtures set their tables by hand).
void ExpectSameContents(const dib& a, const dib& b, const char* what, bool libraryFields = true) {
    ASSERT_NE(a.poi, nullptr) << what;
    ASSERT_NE(b.poi, nullptr) << what;
    ASSERT_EQ(HeaderBytes(a), HeaderBytes(b)) << what;
    EXPECT_EQ(std::memcmp(a.pmi, b.pmi, HeaderBytes(a)), 0) << what;
    EXPECT_EQ(a.bytew, b.bytew) << what;
    ASSERT_EQ(DIBHeight(a), DIBHeight(b)) << what;
    EXPECT_EQ(std::memcmp(a.poi, b.poi, std::size_t(DIBHeight(a)) * a.bytew), 0) << what;
    if (!libraryFields) return;
    EXPECT_EQ(a.ispal, b.ispal) << what;
    EXPECT_EQ(std::memcmp(&a.pal, &b.pal, sizeof a.pal), 0) << what;
    EXPECT_EQ(a.zoom, b.zoom) << what;
}

TEST(DibCopy, CopyHasItsOwnMemoryAndTheSameContents) {
    RecordingSink sink;
    struct Case {
        int w, h, bpp;
    } const cases[] = {{1, 1, 24}, {7, 3, 24}, {33, 5, 1}, {31, 2, 8}, {32, 4, 4}, {5, 5, 32}};
    for (const Case& c : cases) {
        dib src = Make(c.w, c.h, c.bpp, 7);
        dib copy = doc::CopyDIB(src);
        ExpectSameContents(copy, src, "copy", false);
        EXPECT_NE(copy.poi, src.poi);
        EXPECT_NE(copy.pmih, src.pmih);
        // Writing the copy leaves the source alone.
        static_cast<std::uint8_t*>(copy.poi)[0] ^= 0xff;
        EXPECT_NE(static_cast<std::uint8_t*>(copy.poi)[0], static_cast<std::uint8_t*>(src.poi)[0]);
        FreeDIB(copy);
        FreeDIB(src);
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST(DibCopy, EmptySourceGivesAnEmptyRecordWithoutMessage) {
    RecordingSink sink;
    dib copy = doc::CopyDIB(dib{});
    EXPECT_EQ(copy.poi, nullptr);
    EXPECT_EQ(copy.pmi, nullptr);
    EXPECT_TRUE(sink.messages.empty());
}

TEST(DibCopy, ShortMemoryShowsTheMessageOnceAndLeavesNoPixels) {
    RecordingSink sink;
    dib src = Make(9, 9, 24, 1);
    const long before = platform::LiveGlobalBlocks();
    for (int failing : {1, 2}) { // the header block, then the pixel block
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationAfter(failing);
        dib copy = doc::CopyDIB(src);
        EXPECT_EQ(copy.poi, nullptr) << failing;
        EXPECT_EQ(platform::LiveGlobalBlocks(), before) << failing;
        FreeDIB(copy);
    }
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].text, "Fehler: nicht genug Speicher für diese Operation!");
    EXPECT_EQ(sink.messages[0].caption, "");
    EXPECT_EQ(sink.messages[0].flags, platform::MB_OK | platform::MB_ICONERROR);
    FreeDIB(src);
}

TEST(DibCopy, RefreshReusesMatchingBlocksWithTheContentsOfAFreshCopy) {
    RecordingSink sink;
    dib a = Make(40, 30, 24, 1);
    dib snap = doc::CopyDIB(a);
    const void* block = snap.poi;
    dib b = Make(40, 30, 24, 99); // same size and depth, other pixels
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(1); // nothing may be allocated
        doc::RefreshCopy(snap, b);
    }
    EXPECT_EQ(snap.poi, block);
    dib fresh = doc::CopyDIB(b);
    ExpectSameContents(snap, fresh, "refreshed 24-bit");
    FreeDIB(fresh);

    // A 1-bit mask: same table, reused as well.
    dib m1 = testgrid::MaskFromGrid({"#..", ".#."});
    dib m2 = testgrid::MaskFromGrid({"...", "###"});
    dib msnap = doc::CopyDIB(m1);
    const void* mblock = msnap.poi;
    doc::RefreshCopy(msnap, m2);
    EXPECT_EQ(msnap.poi, mblock);
    EXPECT_EQ(testgrid::GridFromMask(msnap), (testgrid::Grid{"...", "###"}));
    FreeDIB(m1);
    FreeDIB(m2);
    FreeDIB(msnap);
    FreeDIB(a);
    FreeDIB(b);
    FreeDIB(snap);
    EXPECT_TRUE(sink.messages.empty());
}

TEST(DibCopy, RefreshMakesANewCopyWhenTheLayoutDiffers) {
    RecordingSink sink;
    struct Case {
        const char* name;
        int w, h, bpp;
        std::uint8_t seed;
    } const cases[] = {
        {"other width", 41, 30, 8, 1},
        {"other height", 40, 31, 8, 1},
        {"other depth", 40, 30, 24, 1},
        {"other colour table", 40, 30, 8, 2},
    };
    for (const Case& c : cases) {
        dib first = Make(40, 30, 8, 1);
        dib snap = doc::CopyDIB(first);
        dib next = Make(c.w, c.h, c.bpp, c.seed);
        const long before = platform::LiveGlobalBlocks();
        doc::RefreshCopy(snap, next);
        EXPECT_EQ(platform::LiveGlobalBlocks(), before) << c.name; // old blocks freed
        dib fresh = doc::CopyDIB(next);
        ExpectSameContents(snap, fresh, c.name);
        for (dib* d : {&first, &snap, &next, &fresh}) FreeDIB(*d);
    }
    EXPECT_TRUE(sink.messages.empty());
}

TEST(DibCopy, RefreshOfAnEmptyCopyOrFromAnEmptySource) {
    RecordingSink sink;
    dib src = Make(3, 3, 24, 5);
    dib snap{};
    doc::RefreshCopy(snap, src);
    ExpectSameContents(snap, src, "from empty", false);
    doc::RefreshCopy(snap, dib{});
    EXPECT_EQ(snap.poi, nullptr);
    EXPECT_EQ(snap.pmi, nullptr);
    FreeDIB(src);
}

// The spare's pixel memory is reused, but the record is a fresh copy's: a picture as loaded
// may carry other header fields than a copy would.
TEST(DibCopy, RefreshTakesTheSparePixelMemoryForAFreshRecord) {
    RecordingSink sink;
    dib pic = Make(40, 30, 8, 3);
    dib given = Make(40, 30, 8, 3); // same layout, other pixels and header fields below
    std::memset(given.poi, 0x5a, std::size_t(given.bytew) * 30);
    given.pmi->bmiHeader.biXPelsPerMeter = 11811;
    given.zoom = 250;
    const void* block = given.poi;
    doc::SpareDib spare;
    spare.Keep(given);
    EXPECT_EQ(given.poi, nullptr);
    const long live = platform::LiveGlobalBlocks();
    dib snap{};
    EXPECT_TRUE(doc::TryRefreshCopy(snap, pic, &spare));
    EXPECT_EQ(snap.poi, block);
    EXPECT_EQ(spare.Held().poi, nullptr);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live); // the spare's header went, a fresh one came
    dib fresh = doc::CopyDIB(pic);
    ExpectSameContents(snap, fresh, "with the spare's memory");
    for (dib* d : {&pic, &snap, &fresh}) FreeDIB(*d);
    EXPECT_TRUE(sink.messages.empty());
}

// A spare that does not fit is given back before fresh memory is asked for, also when that fails.
TEST(DibCopy, RefreshFreesASpareThatDoesNotFit) {
    RecordingSink sink;
    for (bool shortOfMemory : {false, true}) {
        dib pic = Make(20, 10, 24, 4);
        dib other = Make(21, 10, 24, 4);
        doc::SpareDib spare;
        spare.Keep(other);
        const long before = platform::LiveGlobalBlocks();
        dib snap{};
        platform::ScopedAllocationFailure reset;
        if (shortOfMemory) platform::FailAllocationsFrom(1);
        EXPECT_EQ(doc::TryRefreshCopy(snap, pic, &spare), !shortOfMemory);
        EXPECT_EQ(spare.Held().poi, nullptr);
        if (shortOfMemory) {
            EXPECT_EQ(snap.poi, nullptr);
            EXPECT_EQ(platform::LiveGlobalBlocks(), before - 2);
        } else {
            EXPECT_EQ(platform::LiveGlobalBlocks(), before); // two freed, two made
            ExpectSameContents(snap, pic, "fresh", false);
        }
        FreeDIB(snap);
        FreeDIB(pic);
    }
    EXPECT_TRUE(sink.messages.empty()); // the quiet form leaves the message to its caller
}

// Large blocks come from their own mappings: still zero-filled (also where a freed block's memory
// comes back), writable to the last byte, counted, and refused like small ones.
TEST(GlobalMemory, LargeBlocksAreZeroedWritableAndRefusable) {
    const std::size_t MiB = std::size_t(1) << 20;
    const long live = platform::LiveGlobalBlocks();
    for (std::size_t bytes : {2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 123, 64 * MiB}) {
        for (int round = 0; round < 2; ++round) {
            const platform::HGLOBAL h = platform::GlobalAllocZero(bytes);
            ASSERT_NE(h, 0u) << bytes;
            EXPECT_EQ(platform::GetLastError(), 0u);
            auto* p = static_cast<std::uint8_t*>(platform::GlobalPtr(h));
            bool zero = true;
            for (std::size_t i = 0; i < bytes; i += 4093) zero = zero && p[i] == 0;
            EXPECT_TRUE(zero && p[bytes - 1] == 0) << bytes << " round " << round;
            std::memset(p, 0xa5, bytes);
            EXPECT_EQ(platform::LiveGlobalBlocks(), live + 1);
            platform::GlobalFree(h);
        }
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
    {
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationsFrom(3 * MiB);
        EXPECT_EQ(platform::GlobalAllocZero(3 * MiB), 0u);
        EXPECT_EQ(platform::GetLastError(), 8u);
    }
    EXPECT_EQ(platform::GlobalAllocZero(platform::kMaxGlobalBlock + 1), 0u);
    EXPECT_EQ(platform::GetLastError(), 8u);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

} // namespace
