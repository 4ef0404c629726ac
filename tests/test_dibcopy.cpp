// Copies of a dib with their own memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "doc/DibCopy.h"
#include "platform/memory.h"
#include "support/grid.h"
#include "support/recording_sink.h"
#include "imaging/pixmora3.h"

namespace {

// Builds a filled record, which the caller must release with FreeDIB. The result of newdib isn't
// checked before the pixels are written, so call this only while allocations can succeed.
dib Make(int w, int h, int bpp, std::uint8_t seed) {
    dib d{};
    newdib(d, w, h, bpp, nullptr, 0);
    auto* p = static_cast<std::uint8_t*>(d.poi);
    // The fill covers the row padding too. As 31 is odd, 256 bytes in a row all differ; with seed
    // 7 they start 7, 38, 69, so shifted data shows up in a comparison.
    for (std::size_t i = 0; i < std::size_t(h) * std::size_t(d.bytew); ++i)
        p[i] = std::uint8_t(i * 31 + seed);
    // Replaces the table that newdib made. With seed 7, entry 1 gets blue 8, green 3 and red 7.
    if (bpp <= 8)
        for (int i = 0; i < (1 << bpp); ++i)
            d.pmi->bmiColors[i] = {std::uint8_t(i + seed), std::uint8_t(3 * i), std::uint8_t(seed),
                                   0};
    return d;
}

// Header plus colour table: 40 + 256 * 4 = 1064 bytes at 8 bpp, 48 at 1 bpp, and just 40 above 8
// bpp, where no table is counted.
std::size_t HeaderBytes(const dib& d) {
    const int bpp = DIBBitCount(d);
    return sizeof(BITMAPINFOHEADER) + (bpp <= 8 ? std::size_t(1) << bpp : 0) * sizeof(RGBQUAD);
}

// Everything a user of the record can see, apart from where the memory lies. The library's own
// fields are compared only between two copies (the fixtures set their tables by hand).
void ExpectSameContents(const dib& a, const dib& b, const char* what, bool libraryFields = true) {
    // A failed ASSERT leaves this helper but not the test that called it. It is needed here
    // because the comparisons below read both blocks.
    ASSERT_NE(a.poi, nullptr) << what;
    ASSERT_NE(b.poi, nullptr) << what;
    // The lengths must agree first, or memcmp could read past the end of the shorter header.
    ASSERT_EQ(HeaderBytes(a), HeaderBytes(b)) << what;
    EXPECT_EQ(std::memcmp(a.pmi, b.pmi, HeaderBytes(a)), 0) << what;
    EXPECT_EQ(a.bytew, b.bytew) << what;
    ASSERT_EQ(DIBHeight(a), DIBHeight(b)) << what;
    // Whole rows are compared, so the padding bytes must have been copied as well.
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
        // The XOR changes the byte whatever it was, so equal bytes here would mean shared memory.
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
    // An empty source is no error, unlike a failed allocation, which also gives an empty record
    // but shows a message.
    EXPECT_TRUE(sink.messages.empty());
}

TEST(DibCopy, ShortMemoryShowsTheMessageOnceAndLeavesNoPixels) {
    RecordingSink sink;
    dib src = Make(9, 9, 24, 1);
    // Taken after Make, so the two blocks of the source are part of the expected count.
    const long before = platform::LiveGlobalBlocks();
    for (int failing : {1, 2}) { // the header block, then the pixel block
        platform::ScopedAllocationFailure reset;
        platform::FailAllocationAfter(failing);
        dib copy = doc::CopyDIB(src);
        EXPECT_EQ(copy.poi, nullptr) << failing;
        EXPECT_EQ(platform::LiveGlobalBlocks(), before) << failing;
        FreeDIB(copy);
    }
    // One message for each of the two failing rounds.
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].text, "Fehler: nicht genug Speicher für diese Operation!");
    EXPECT_EQ(sink.messages[0].caption, "");
    EXPECT_EQ(sink.messages[0].flags, platform::MB_OK | platform::MB_ICONERROR);
    FreeDIB(src);
}

TEST(GlobalMemory, LargeBlocksAreZeroedWritableAndRefusable) {
    const std::size_t MiB = std::size_t(1) << 20;
    const long live = platform::LiveGlobalBlocks();
    // The first three sizes lie one byte below, at and one byte above 2 MiB.
    for (std::size_t bytes : {2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 123, 64 * MiB}) {
        // The first round leaves the block full of 0xa5 before freeing it, so the second shows
        // whether memory handed out again is cleared.
        for (int round = 0; round < 2; ++round) {
            const platform::HGLOBAL h = platform::GlobalAllocZero(bytes);
            ASSERT_NE(h, 0u) << bytes;
            EXPECT_EQ(platform::GetLastError(), 0u);
            auto* p = static_cast<std::uint8_t*>(platform::GlobalPtr(h));
            bool zero = true;
            // The step is just under 4096, so every stretch of 4096 bytes is sampled without
            // reading all 64 MiB. The last byte is checked separately because the steps may miss
            // it.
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
        // The limit is inclusive: a request of exactly 3 MiB already fails.
        platform::FailAllocationsFrom(3 * MiB);
        EXPECT_EQ(platform::GlobalAllocZero(3 * MiB), 0u);
        EXPECT_EQ(platform::GetLastError(), 8u);
    }
    // The forced failure ended with the scope above, so this refusal comes from the size limit
    // itself.
    EXPECT_EQ(platform::GlobalAllocZero(platform::kMaxGlobalBlock + 1), 0u);
    EXPECT_EQ(platform::GetLastError(), 8u);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

} // namespace
