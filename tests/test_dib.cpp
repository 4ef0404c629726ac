// The dib record: row layout for awkward widths at every depth, the small routines on it,
// freeing, and newdib's refusals.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "imaging/formats.h"
#include "platform/memory.h"
#include "support/recording_sink.h"

namespace {

// Frees the record when the scope ends, also when a failed ASSERT leaves the test early. A record
// that newdib left empty is fine, as FreeDIB accepts one. Don't copy a guard: both destructors
// would free the same blocks.
struct DibGuard {
    dib d{};
    ~DibGuard() { FreeDIB(d); }
};

TEST(DibLayout, RowBytesAndBlockForAwkwardWidths) {
    struct Case {
        int bpp, width, bytew;
    };
    // bytew = bits of a row rounded up to whole 32-bit words.
    const Case cases[] = {
        {1, 1, 4},      {1, 7, 4},    {1, 31, 4},  {1, 32, 4},    {1, 33, 8},    {4, 1, 4},
        {4, 7, 4},      {4, 31, 16},  {4, 32, 16}, {4, 33, 20},   {8, 1, 4},     {8, 7, 8},
        {8, 31, 32},    {8, 32, 32},  {8, 33, 36}, {16, 1, 4},    {16, 7, 16},   {16, 31, 64},
        {16, 32, 64},   {16, 33, 68}, {24, 1, 4},  {24, 7, 24},   {24, 31, 96},  {24, 32, 96},
        {24, 33, 100},  {32, 1, 4},   {32, 7, 28}, {32, 31, 124}, {32, 32, 128}, {32, 33, 132},
        {24, 320, 960}, {1, 320, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bpp, width " + std::to_string(c.width));
        // The 320-pixel cases get 320 rows, so their blocks have the sizes checked after the loop:
        // 960 * 320 = 307200 and 40 * 320 = 12800 bytes.
        const int h = c.width == 320 ? 320 : 5;
        DibGuard g;
        newdib(g.d, c.width, h, c.bpp, nullptr, 0);
        // This must be an ASSERT, because the checks below read through the pixel pointer.
        ASSERT_NE(g.d.poi, nullptr);
        // For 24 bpp and width 7 a row has 168 bits, which take 6 words, so 24 bytes.
        EXPECT_EQ(g.d.bytew, c.bytew);
        EXPECT_EQ(DIBWidth(g.d), c.width);
        EXPECT_EQ(DIBHeight(g.d), h);
        EXPECT_EQ(DIBBitCount(g.d), c.bpp);
        // The size in the header covers the pixel rows with their padding, but not the header or
        // the colour table.
        EXPECT_EQ(g.d.pmi->bmiHeader.biSizeImage, std::uint32_t(c.bytew * h));
        // The top row is the last one stored.
        EXPECT_EQ(DIBRow(g.d, 0), static_cast<std::uint8_t*>(g.d.poi) + (h - 1) * c.bytew);
        EXPECT_EQ(DIBRow(g.d, h - 1), g.d.poi);
        // Every byte of the block is there and zero (ASan checks the extent).
        const auto* p = static_cast<const std::uint8_t*>(g.d.poi);
        // Counting first gives one failure per case instead of one per byte.
        int nonzero = 0;
        for (int i = 0; i < c.bytew * h; ++i) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0);
    }
    std::size_t bytes = 0;
    ASSERT_TRUE(DIBImageBytes(320, 320, 24, &bytes));
    EXPECT_EQ(bytes, 307200u);
    ASSERT_TRUE(DIBImageBytes(320, 320, 1, &bytes));
    EXPECT_EQ(bytes, 12800u);
}

TEST(DibLayout, SizesOutOfRangeAreRefusedBeforeAllocating) {
    std::int32_t row = 0;
    std::size_t bytes = 0;
    EXPECT_FALSE(DIBRowBytes(-1, 24, &row));
    EXPECT_FALSE(DIBRowBytes(65536, 24, &row));
    EXPECT_FALSE(DIBRowBytes(10, 0, &row));
    EXPECT_FALSE(DIBRowBytes(10, 33, &row));
    // 65535 is the largest width accepted; at 32 bpp its row takes 262140 bytes and needs no
    // padding.
    EXPECT_TRUE(DIBRowBytes(65535, 32, &row));
    EXPECT_EQ(row, 65535 * 4);
    EXPECT_FALSE(DIBImageBytes(10, 65536, 8, &bytes));
    EXPECT_FALSE(DIBImageBytes(10, -1, 8, &bytes));

    // Comparing the number of calls, not of live blocks, also catches a block that is allocated
    // and then released again.
    const long calls = platform::GlobalAllocCalls();
    // In the first case both sides are far below 65536, but a row takes 16388 bytes and the whole
    // image 268500992, just over 2 to the 28th. Depth 3 is refused although it lies between 1 and
    // 32.
    struct {
        int w, h, bpp;
    } const bad[] = {{16385, 16384, 8}, {65536, 1, 1}, {1, 65536, 1}, {-1, 4, 8},
                     {4, -1, 8},        {4, 4, 3},     {4, 4, 0},     {4, 4, 64}};
    for (const auto& b : bad) {
        dib d{};
        // The value is non-null so that the check below proves newdib wrote the field. It is a
        // stack address, so newdib must not try to free it either.
        d.poi = &d; // the previous content is ignored and cleared
        newdib(d, b.w, b.h, b.bpp, nullptr, 0);
        EXPECT_EQ(d.poi, nullptr) << b.w << "x" << b.h << "x" << b.bpp;
        EXPECT_EQ(d.pmi, nullptr);
    }
    EXPECT_EQ(platform::GlobalAllocCalls(), calls);
}

TEST(DibRecord, ShortMemoryGivesNilPoiAndLeaksNothing) {
    const long live = platform::LiveGlobalBlocks();
    // In the second round one block has already been allocated when the failure comes, and newdib
    // has to give it back; the live count after the loop shows whether it did.
    for (int n : {1, 2}) {
        platform::ScopedAllocationFailure restore;
        platform::FailAllocationAfter(n);
        dib d{};
        newdib(d, 64, 64, 24, nullptr, 0);
        EXPECT_EQ(d.poi, nullptr) << "allocation " << n;
        EXPECT_EQ(d.pmi, nullptr);
        EXPECT_EQ(d.pmih, 0u);
        EXPECT_EQ(d.poih, 0u);
    }
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

TEST(DibRecord, ColourTables) {
    DibGuard mono, grey, copied;
    newdib(mono.d, 8, 1, 1, nullptr, 0);
    const RGBQUAD* t = pixmora::ColorTable(mono.d);
    EXPECT_TRUE(t[0].rgbRed == 0 && t[0].rgbGreen == 0 && t[0].rgbBlue == 0);
    EXPECT_TRUE(t[1].rgbRed == 255 && t[1].rgbGreen == 255 && t[1].rgbBlue == 255);

    newdib(grey.d, 8, 1, 8, nullptr, 0);
    t = pixmora::ColorTable(grey.d);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(t[i].rgbRed == i && t[i].rgbGreen == i && t[i].rgbBlue == i) << i;

    // From a source header: only the first ncolors entries, the rest stay 0.
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD c[256];
    } src{};
    // RGBQUAD starts with blue, so entry i has blue i, green 1 and red 2. With a count of 3, entry
    // 2 is the last one copied; entry 3 would show blue 3 and green 1 if the copy ran too far.
    for (int i = 0; i < 256; ++i) src.c[i] = {std::uint8_t(i), 1, 2, 0};
    newdib(copied.d, 8, 1, 8, reinterpret_cast<const BITMAPINFO*>(&src), 3);
    t = pixmora::ColorTable(copied.d);
    EXPECT_EQ(t[2].rgbBlue, 2);
    EXPECT_EQ(t[2].rgbRed, 2);
    EXPECT_EQ(t[3].rgbBlue, 0);
    EXPECT_EQ(t[3].rgbGreen, 0);
}

TEST(DibRecord, FreeDIBReleasesBothBlocksOrTheSharedOneOnce) {
    const long live = platform::LiveGlobalBlocks();
    dib d{};
    newdib(d, 10, 10, 24, nullptr, 0);
    ASSERT_NE(d.poi, nullptr);
    // One block is for the header with its colour table, the other for the pixels.
    EXPECT_EQ(platform::LiveGlobalBlocks(), live + 2);
    d.zoom = 42;
    FreeDIB(d);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
    EXPECT_TRUE(d.pmi == nullptr && d.poi == nullptr && d.pmih == 0 && d.poih == 0);
    EXPECT_EQ(d.zoom, 42); // no other field changes
    FreeDIB(d);            // freeing an empty record is harmless
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);

    // One block holding header and pixels.
    const platform::HGLOBAL h = platform::GlobalAllocZero(sizeof(BITMAPINFOHEADER) + 16);
    dib one{};
    // The equal handles are what marks the block as shared. The pointers can't show it, as poi
    // lies behind the header and so differs from pmi.
    one.pmih = one.poih = h;
    one.pmi = static_cast<BITMAPINFO*>(platform::GlobalPtr(h));
    one.poi = static_cast<std::uint8_t*>(platform::GlobalPtr(h)) + sizeof(BITMAPINFOHEADER);
    FreeDIB(one);
    EXPECT_EQ(platform::LiveGlobalBlocks(), live);
}

TEST(DibRecord, SmallRoutines) {
    const dib empty{};
    EXPECT_EQ(DIBWidth(empty), 0);
    EXPECT_EQ(DIBHeight(empty), 0);
    EXPECT_EQ(DIBBitCount(empty), 0);
    // With a bit count of 0 the result is 1, not 0, in line with PowerOfTwo(0) below.
    EXPECT_EQ(DIBColorCount(empty), 1);

    EXPECT_EQ(PowerOfTwo(0), 1);
    // Negative exponents are treated like 0.
    EXPECT_EQ(PowerOfTwo(-3), 1);
    EXPECT_EQ(PowerOfTwo(1), 2);
    EXPECT_EQ(PowerOfTwo(8), 256);
    EXPECT_EQ(PowerOfTwo(24), 16777216);

    for (int bpp : {1, 8, 24}) {
        DibGuard g;
        newdib(g.d, 2, 2, bpp, nullptr, 0);
        EXPECT_EQ(DIBColorCount(g.d), bpp == 1 ? 2 : bpp == 8 ? 256 : 16777216);
    }

    RecordingSink sink;
    // ScreenBitsPerPixel answers with the value set in the sink, so the test doesn't depend on a
    // real display.
    sink.screenBits = 8;
    EXPECT_EQ(ScreenBitsPerPixel(), 8);
}

TEST(DibRecord, FieldOrder) {
    // The pointer-sized fields lead, then bytew, ispal and the palette; on a 32-bit target the
    // record is 1084 bytes (a compile-time check in the header).
    EXPECT_LT(offsetof(dib, pmi), offsetof(dib, poih));
    EXPECT_LT(offsetof(dib, poih), offsetof(dib, pmih));
    EXPECT_LT(offsetof(dib, pmih), offsetof(dib, poi));
    EXPECT_LT(offsetof(dib, poi), offsetof(dib, bytew));
    EXPECT_EQ(offsetof(dib, ispal), offsetof(dib, bytew) + 4);
    EXPECT_EQ(offsetof(dib, pal), offsetof(dib, ispal) + 2);
    // The + 1 turns "less than" into "at most": the palette may end exactly where the next field
    // starts, but must not overlap it.
    EXPECT_LT(offsetof(dib, pal) + sizeof(LPAL), offsetof(dib, NOTUSEDINFIXEDMEMlp) + 1);
    EXPECT_EQ(offsetof(dib, my2), offsetof(dib, zoom) + 24);
    EXPECT_EQ(sizeof(LPAL), 1028u);
    // Handles and pointers alternate at the start of the record, so equal sizes keep those four
    // fields free of padding.
    EXPECT_EQ(sizeof(void*), sizeof(platform::HGLOBAL));
}

} // namespace
