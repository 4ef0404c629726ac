// The fused work-area composite against the three raster operations it stands for, at many
// zooms and offsets, on both colour depths, with and without a clip region.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/gdi/composite.h"
#include "platform/gdi/gdi.h"

using namespace gdi;

namespace {

struct Source {
    dib d{};
    Source(int w, int h, int bpp, std::mt19937& rng, const RGBQUAD* table = nullptr) {
        BITMAPINFO* colours = nullptr;
        std::vector<std::uint8_t> block;
        if (table) {
            block.resize(sizeof(BITMAPINFOHEADER) + 2 * sizeof(RGBQUAD));
            colours = reinterpret_cast<BITMAPINFO*>(block.data());
            std::memcpy(colours->bmiColors, table, 2 * sizeof(RGBQUAD));
        }
        newdib(d, w, h, bpp, colours, table ? 2 : 0);
        auto* p = static_cast<std::uint8_t*>(d.poi);
        for (std::int64_t i = 0; i < std::int64_t(d.bytew) * h; ++i) p[i] = std::uint8_t(rng());
        if (bpp == 8) // a colourful table, so that the palette lookup shows
            for (int i = 0; i < 256; ++i)
                d.pmi->bmiColors[i] = {std::uint8_t(i * 7), std::uint8_t(255 - i),
                                       std::uint8_t(i * 13), 0};
    }
    ~Source() { deldib(d); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
};

struct Target {
    BitmapOwner bmp;
    DCOwner dc;
    Target(int w, int h, int bpp, std::uint32_t seed)
        : bmp(CreateBitmap(w, h, bpp)), dc(CreateCompatibleDC(nullptr)) {
        SelectObject(dc.get(), bmp.get());
        std::mt19937 rng(seed);
        std::uint8_t* b = Bits(bmp.get());
        for (std::int64_t i = 0; i < std::int64_t(Stride(bmp.get())) * h; ++i)
            b[i] = std::uint8_t(rng());
        if (bpp == 32) // the screen layout keeps alpha 0xff
            for (std::int64_t i = 3; i < std::int64_t(Stride(bmp.get())) * h; i += 4) b[i] = 0xff;
    }
    ~Target() { SelectObject(dc.get(), nullptr); }
    std::vector<std::uint8_t> Bytes() const {
        const std::uint8_t* b = Bits(bmp.get());
        return {b, b + std::ptrdiff_t(Stride(bmp.get())) * BitmapHeight(bmp.get())};
    }
};

void Reference(HDC dc, int x, int y, int w, int h, const dib& pic, const dib& mask) {
    StretchDIBits(dc, x, y, w, h, 0, 0, DIBWidth(pic), DIBHeight(pic), pic.poi, pic.pmi,
                  DIB_RGB_COLORS, SRCINVERT);
    StretchDIBits(dc, x, y, w, h, 0, 0, DIBWidth(mask), DIBHeight(mask), mask.poi, mask.pmi,
                  DIB_RGB_COLORS, SRCAND);
    StretchDIBits(dc, x, y, w, h, 0, 0, DIBWidth(pic), DIBHeight(pic), pic.poi, pic.pmi,
                  DIB_RGB_COLORS, SRCINVERT);
}

// Composites once fused and once as the three raster operations onto identical random
// destinations of W x H pixels and compares every byte; returns the row function used. With a
// backdrop, the fused composite onto it against filling the destination with it first.
std::string Compare(const dib& pic, const dib& mask, int dstBpp, HRGN clip, int W, int H,
                    std::array<int, 2> at, std::array<int, 2> size, std::uint32_t seed,
                    const char* what, const Backdrop* backdrop = nullptr) {
    Target fast(W, H, dstBpp, seed), ref(W, H, dstBpp, seed);
    if (clip) {
        SelectClipRgn(fast.dc.get(), clip);
        SelectClipRgn(ref.dc.get(), clip);
    }
    if (backdrop)
        CompositeMaskedDIBOnBackdrop(fast.dc.get(), at[0], at[1], size[0], size[1], pic.poi,
                                     pic.pmi, mask.poi, mask.pmi, *backdrop);
    else
        CompositeMaskedDIB(fast.dc.get(), at[0], at[1], size[0], size[1], pic.poi, pic.pmi,
                           mask.poi, mask.pmi);
    const std::string row = LastCompositeRow();
    if (backdrop) {
        const RECT r{at[0], at[1],
                     int(std::min<std::int64_t>(std::int64_t(at[0]) + size[0], INT32_MAX)),
                     int(std::min<std::int64_t>(std::int64_t(at[1]) + size[1], INT32_MAX))};
        if (backdrop->checker)
            FillChecker(ref.dc.get(), r, backdrop->background, backdrop->cell, backdrop->originX,
                        backdrop->originY);
        else
            FillRect(ref.dc.get(), r, backdrop->background);
    }
    Reference(ref.dc.get(), at[0], at[1], size[0], size[1], pic, mask);
    EXPECT_EQ(fast.Bytes(), ref.Bytes())
        << what << ": " << dstBpp << " bits, " << DIBWidth(pic) << " wide picture, size " << size[0]
        << "x" << size[1] << " at " << at[0] << "," << at[1] << (clip ? " clipped" : "")
        << (backdrop ? (backdrop->checker ? " onto a checkerboard" : " onto a colour") : "")
        << ", row function " << row;
    return row;
}

// Compares the fused composite with the reference on identical random destinations.
void Check(const dib& pic, const dib& mask, int dstBpp, HRGN clip, const char* what) {
    const int W = 41, H = 29;
    const std::array<int, 2> sizes[] = {
        {1, 1},   {5, 3},   {13, 9},   {12, 8}, {14, 10}, {26, 18},     {27, 19},
        {40, 29}, {91, 64}, {130, 90}, {7, 40}, {60, 4},  {3900, 2700}, {1000000, 700000}};
    const std::array<int, 2> offsets[] = {{0, 0},     {3, 2},          {-7, -5}, {30, 20},
                                          {-50, -11}, {-10000, -9000}, {39, 28}};
    std::vector<std::array<int, 2>> all(std::begin(sizes), std::end(sizes));
    const int pw = DIBWidth(pic), ph = DIBHeight(pic);
    // 1:1 across, which has its own loop, at several heights.
    for (const auto& s : {std::array<int, 2>{pw, ph}, {pw, ph - 1}, {pw, ph / 2}, {pw, 3 * ph}})
        all.push_back(s);
    std::uint32_t seed = 1;
    for (const auto& s : all)
        for (const auto& o : offsets) {
            Compare(pic, mask, dstBpp, clip, W, H, o, s, seed++, what);
            if (::testing::Test::HasFailure()) return;
        }
}

// A 1-bit mask whose bytes come in runs of all clear, all set and mixed bits, so that groups
// of columns are wholly opaque, wholly transparent or mixed at every reduction.
void FillRuns(dib& mask, std::mt19937& rng) {
    auto* m = static_cast<std::uint8_t*>(mask.poi);
    const std::int64_t n = std::int64_t(mask.bytew) * DIBHeight(mask);
    for (std::int64_t i = 0; i < n;) {
        const int kind = int(rng() % 3);
        const std::int64_t run = 1 + rng() % 12;
        for (std::int64_t k = 0; k < run && i < n; ++k, ++i)
            m[i] = kind == 0 ? 0x00 : kind == 1 ? 0xff : std::uint8_t(rng());
    }
}

// A clip region with holes: the rectangle XOR the ellipse inscribed in box.
RegionOwner RectXorEllipse(const RECT& rect, const RECT& box) {
    RegionOwner clip(CreateRectRgn(rect.left, rect.top, rect.right, rect.bottom));
    TBitmap t(1);
    t.SetSize(1, 1);
    BeginPath(t.Canvas());
    Ellipse(t.Canvas(), box.left, box.top, box.right, box.bottom);
    EndPath(t.Canvas());
    RegionOwner e(PathToRegion(t.Canvas()));
    CombineRgn(clip.get(), clip.get(), e.get(), RGN_XOR);
    return clip;
}

} // namespace

TEST(CompositeMaskedDIB, EqualsThreeRasterOperations) {
    std::mt19937 rng(42);
    const RGBQUAD usual[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    const RGBQUAD odd[2] = {{0x12, 0x34, 0x56, 0}, {0xf0, 0x0f, 0xaa, 0}};
    Source mask(13, 9, 1, rng, usual), oddMask(13, 9, 1, rng, odd), smallMask(5, 4, 1, rng, usual);
    // Wide enough for whole mask bytes: runs of opaque, transparent and mixed bytes.
    Source wide(70, 12, 24, rng), wideMask(70, 12, 1, rng, usual);
    {
        auto* m = static_cast<std::uint8_t*>(wideMask.d.poi);
        const std::uint8_t kinds[] = {0x00, 0xff, 0xfe, 0x7f, 0x00, 0xff};
        for (int i = 0; i < wideMask.d.bytew * 12; ++i) m[i] = kinds[rng() % 6];
    }
    Source pic24(13, 9, 24, rng), pic32(13, 9, 32, rng), pic8(13, 9, 8, rng), pic4(13, 9, 4, rng),
        pic1(13, 9, 1, rng, odd);
    // A clip region with holes.
    RegionOwner clip = RectXorEllipse({2, 3, 35, 25}, {10, 0, 41, 20});
    struct Case {
        const char* name;
        const dib* pic;
        const dib* mask;
    };
    const Case cases[] = {
        {"24-bit picture", &pic24.d, &mask.d},
        {"32-bit picture", &pic32.d, &mask.d},
        {"8-bit picture", &pic8.d, &mask.d},
        {"4-bit picture", &pic4.d, &mask.d},
        {"1-bit picture", &pic1.d, &mask.d},
        {"mask with another colour table", &pic24.d, &oddMask.d},
        {"mask of another size", &pic24.d, &smallMask.d},
        {"whole mask bytes", &wide.d, &wideMask.d},
    };
    for (const Case& c : cases)
        for (int bpp : {32, 24, 1}) {
            Check(*c.pic, *c.mask, bpp, nullptr, c.name);
            Check(*c.pic, *c.mask, bpp, clip.get(), c.name);
        }
}

// The ordinary mask shows the picture where a bit is 0 and leaves the background where it is 1.
TEST(CompositeMaskedDIB, OpaqueShowsPictureTransparentKeepsBackground) {
    std::mt19937 rng(7);
    Source pic(16, 2, 24, rng);
    dib mask{};
    newdib(mask, 16, 2, 1, nullptr, 0);
    auto* m = static_cast<std::uint8_t*>(mask.poi);
    m[0] = 0xf0; // stored row 0 = picture row 1: left half transparent
    m[1] = 0x0f;
    TBitmap t(32);
    t.SetSize(16, 2);
    FillRect(t.Canvas(), {0, 0, 16, 2}, RGB(1, 2, 3));
    CompositeMaskedDIB(t.Canvas(), 0, 0, 16, 2, pic.d.poi, pic.d.pmi, mask.poi, mask.pmi);
    const auto* row1 =
        reinterpret_cast<const std::uint32_t*>(Bits(t.Handle()) + Stride(t.Handle()));
    for (int x = 0; x < 16; ++x) {
        const bool transparent = x < 4 || (x >= 12);
        const std::uint32_t want =
            transparent ? 0xff010203u : (0xff000000u | getpixel(pic.d, x, 1));
        EXPECT_EQ(row1[x], want) << x;
    }
    deldib(mask);
}

// Every row function of the direct (not magnified) rows, with SIMD and without, on awkward
// picture and destination widths around the sixteen-column groups and the last pixel of a row.
TEST(CompositeMaskedDIB, EveryRowFunctionEqualsThreeRasterOperations) {
    std::mt19937 rng(2024);
    const RGBQUAD usual[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    const RGBQUAD odd[2] = {{0x12, 0x34, 0x56, 0}, {0xf0, 0x0f, 0xaa, 0}};
    std::set<std::string> reached;
    const int widths[] = {1, 7, 31, 32, 33, 300};
    for (int pw : widths)
        for (int bpp : {24, 32, 8}) {
            const int ph = 24;
            Source pic(pw, ph, bpp, rng), mask(pw, ph, 1, rng, usual), oddMask(pw, ph, 1, rng, odd);
            FillRuns(mask.d, rng);
            FillRuns(oddMask.d, rng);
            std::vector<int> dws = {1, 7, 31, 32, 33, pw, pw - 1, pw / 2, pw / 3};
            std::uint32_t seed = 1;
            for (bool simd : {true, false}) {
                UseCompositeSimd(simd);
                for (const dib* m : {&mask.d, &oddMask.d})
                    for (int dw : dws) {
                        if (dw < 1 || dw > pw) continue;
                        for (int dh : {1, 7, ph})
                            for (const std::array<int, 2> at : {std::array<int, 2>{0, 0}, {-5, 3}})
                                reached.insert(Compare(pic.d, *m, 32, nullptr, 320, 30, at,
                                                       {dw, dh}, seed++, "row functions"));
                    }
            }
            UseCompositeSimd(true);
            ASSERT_FALSE(::testing::Test::HasFailure());
        }
    // Magnified rows have tests of their own; every table entry is reached.
    for (const char* name : CompositeRowNames()) {
        if (std::string(name) == "repeated rows" || std::string(name) == "magnified rows") continue;
#if defined(__x86_64__)
        const bool ssse3 = __builtin_cpu_supports("ssse3");
#else
        const bool ssse3 = false;
#endif
        if (std::string(name).find("SSSE3") != std::string::npos && !ssse3) continue;
        EXPECT_TRUE(reached.count(name)) << "never reached: " << name;
    }
}

// Magnified rows (each source row shown in several destination rows): built once per source row
// and copied into the rows that repeat it, which must give the same pixels as the three raster
// operations whatever the destination held, under clip regions with holes, at integer and
// non-integer magnifications, on awkward widths and on every picture depth.
TEST(CompositeMaskedDIB, MagnifiedRowsEqualThreeRasterOperations) {
    std::mt19937 rng(99);
    const RGBQUAD usual[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // Clip regions: none, a band of rectangles (several runs on one row), and a rectangle XOR an
    // ellipse (runs that change from row to row).
    RegionOwner bands(CreateRectRgn(3, 0, 40, 200));
    {
        RegionOwner hole(CreateRectRgn(9, 5, 23, 60));
        CombineRgn(bands.get(), bands.get(), hole.get(), RGN_XOR);
        RegionOwner right(CreateRectRgn(60, 10, 130, 90));
        CombineRgn(bands.get(), bands.get(), right.get(), RGN_OR);
    }
    RegionOwner holed = RectXorEllipse({2, 3, 150, 110}, {10, 0, 120, 80});
    const HRGN clips[] = {nullptr, bands.get(), holed.get()};
    // Mask patterns: runs of whole bytes of each kind, random bits, all opaque, all transparent.
    enum Pattern { Runs, Random, Opaque, Transparent };
    const double mags[] = {1.5, 2, 2.5, 3, 4, 8};
    std::set<std::string> reached;
    std::uint32_t seed = 1;
    for (int pw : {1, 7, 31, 32, 33})
        for (int bpp : {24, 32, 8})
            for (Pattern pattern : {Runs, Random, Opaque, Transparent}) {
                const int ph = 9;
                Source pic(pw, ph, bpp, rng), mask(pw, ph, 1, rng, usual);
                auto* m = static_cast<std::uint8_t*>(mask.d.poi);
                const std::int64_t bytes = std::int64_t(mask.d.bytew) * ph;
                if (pattern == Runs) FillRuns(mask.d, rng);
                if (pattern == Opaque || pattern == Transparent)
                    std::memset(m, pattern == Opaque ? 0x00 : 0xff, std::size_t(bytes));
                for (double mag : mags)
                    for (const HRGN clip : clips)
                        for (const std::array<int, 2> at : {std::array<int, 2>{0, 0}, {-5, 3}}) {
                            const std::array<int, 2> size{int(pw * mag), int(ph * mag)};
                            reached.insert(Compare(pic.d, mask.d, 32, clip, 160, 120, at, size,
                                                   seed++, "magnified rows"));
                        }
                ASSERT_FALSE(::testing::Test::HasFailure())
                    << pw << " wide, " << bpp << " bits, pattern " << pattern;
            }
    EXPECT_TRUE(reached.count("magnified rows"));
}

// A mask of another size than the picture, magnified: the picture's and the mask's rows change
// at different destination rows, and their columns at different destination columns.
TEST(CompositeMaskedDIB, MagnifiedRowsWithAMaskOfAnotherSize) {
    std::mt19937 rng(5);
    const RGBQUAD usual[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    Source pic(13, 9, 24, rng), mask(5, 4, 1, rng, usual), wideMask(29, 11, 1, rng, usual);
    std::uint32_t seed = 1;
    for (const dib* m : {&mask.d, &wideMask.d})
        for (const std::array<int, 2> size :
             {std::array<int, 2>{39, 27}, {44, 33}, {130, 90}, {1000000, 700000}})
            EXPECT_EQ(Compare(pic.d, *m, 32, nullptr, 160, 120, {-3, -2}, size, seed++,
                              "mask of another size"),
                      "magnified rows");
}

// Onto a backdrop (a colour, or checkerboards of several squares and origins) the composite
// writes the picture's area once; it must equal filling that area with the backdrop and then the
// three raster operations, for every path: direct, magnified, expanded and the sequence.
TEST(CompositeMaskedDIB, OnBackdropEqualsFillThenThreeRasterOperations) {
    std::mt19937 rng(11);
    const RGBQUAD usual[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    const RGBQUAD odd[2] = {{0x12, 0x34, 0x56, 0}, {0xf0, 0x0f, 0xaa, 0}};
    Source mask(13, 9, 1, rng, usual), oddMask(13, 9, 1, rng, odd), smallMask(5, 4, 1, rng, usual);
    FillRuns(mask.d, rng);
    Source pic24(13, 9, 24, rng), pic32(13, 9, 32, rng), pic8(13, 9, 8, rng), pic4(13, 9, 4, rng);
    RegionOwner clip = RectXorEllipse({2, 3, 35, 25}, {10, 0, 41, 20});
    struct Case {
        const char* name;
        const dib* pic;
        const dib* mask;
    };
    const Case cases[] = {
        {"24-bit picture", &pic24.d, &mask.d},
        {"32-bit picture", &pic32.d, &mask.d},
        {"8-bit picture", &pic8.d, &mask.d},
        {"4-bit picture", &pic4.d, &mask.d},
        {"mask with another colour table", &pic24.d, &oddMask.d},
        {"mask of another size", &pic24.d, &smallMask.d},
    };
    Backdrop white, grey, checker8, checker3, noSquares;
    grey.background = RGB(0x40, 0x80, 0xc0); // not one byte value
    checker8.checker = checker3.checker = noSquares.checker = true;
    checker8.background = RGB(200, 180, 160);
    checker8.originX = 3;
    checker8.originY = -2;
    checker3.background = RGB(20, 40, 60); // dark: the second shade is lighter
    checker3.cell = 3;
    checker3.originX = -7;
    checker3.originY = 5;
    noSquares.cell = 0; // FillChecker draws nothing
    const std::array<int, 2> sizes[] = {{13, 9},   {7, 5},   {26, 18},         {33, 23},
                                        {104, 72}, {14, 10}, {1000000, 700000}};
    const std::array<int, 2> offsets[] = {{0, 0}, {-7, -5}, {30, 20}};
    std::set<std::string> reached;
    std::uint32_t seed = 1;
    for (const Backdrop* b : {&white, &grey, &checker8, &checker3, &noSquares})
        for (const Case& c : cases)
            for (int bpp : {32, 24})
                for (const HRGN cl : {HRGN(nullptr), clip.get()}) {
                    for (const auto& size : sizes)
                        for (const auto& at : offsets)
                            reached.insert(Compare(*c.pic, *c.mask, bpp, cl, 41, 29, at, size,
                                                   seed++, c.name, b));
                    ASSERT_FALSE(::testing::Test::HasFailure());
                }
    for (const char* row : {"magnified rows", "repeated rows"})
        EXPECT_TRUE(reached.count(row)) << row;
    EXPECT_TRUE(std::any_of(reached.begin(), reached.end(), [](const std::string& r) {
        return r.find("opaque only") != std::string::npos;
    }));
}
