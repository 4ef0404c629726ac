// The separation test's algorithms: rasteriser, crossing search (checked against the plain
// search over pixel lists), the loop, the candidates (checked against the full-size bitmaps they
// replace), the preview's fitted size and drawing.
// Qt first on purpose: its empty `emit` macro once silenced the line tracer's callback in every
// file that included a Qt header before it.
#include <QObject>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cut/KeepCandidates.h"
#include "support/grid.h"
#include "support/keep_reference.h"
#include "support/line_cases.h"
#include "imaging/pixmora3.h"

using cut::Crossing;
using cut::PathPoint;
using cut::SegmentPixel;
using testgrid::Grid;

namespace {

using Path = std::vector<PathPoint>;

// The plain search the fast one must match: both pixel lists, then the first-match loops.
Crossing ReferenceCrossing(const Path& p) {
    Crossing r;
    const std::size_t n = p.size();
    // A crossing needs an old segment that is neither the newest one nor its direct predecessor,
    // which shares a vertex with it. Three points give only those two segments, so the default
    // "not found" result goes back.
    if (n <= 3) return r;
    std::vector<SegmentPixel> olds, news;
    // Segments 0 to n - 4 count as old. Of 5 points, segment 3 is the newest, segment 2 is skipped
    // as its predecessor, and 0 and 1 are listed. Ascending i keeps the list ordered by segment
    // number, which decides ties below.
    for (std::size_t i = 0; i + 3 < n; ++i)
        cut::RasteriseSegment(p[i].x, p[i].y, p[i + 1].x, p[i + 1].y, std::int32_t(i), olds);
    // The number 0 given to these pixels is not read; only their order in the list matters.
    cut::RasteriseSegment(p[n - 2].x, p[n - 2].y, p[n - 1].x, p[n - 1].y, 0, news);
    // The newest segment has to be the outer loop: the first match is then the nearest one along
    // it, and among old segments sharing that pixel the lowest number comes first. Swapped loops
    // would return the lowest segment number even where a nearer crossing exists.
    for (std::size_t j = 0; j < news.size(); ++j)
        for (const SegmentPixel& a : olds)
            if (a.x == news[j].x && a.y == news[j].y) {
                r.found = true;
                r.c = {a.x, a.y};
                r.k = a.nr;
                // The position along the newest segment is part of the result, so the fast search
                // must agree on it as well as on the pixel and segment.
                r.index = std::int64_t(j);
                return r;
            }
    return r;
}

// Folds all fields into one text, so a single EXPECT_EQ compares them together and prints them on
// failure. Two results without a crossing are equal whatever their other fields hold.
std::string Str(const Crossing& c) {
    if (!c.found) return "none";
    return "C=(" + std::to_string(c.c.x) + "," + std::to_string(c.c.y) +
           ") k=" + std::to_string(c.k) + " at " + std::to_string(c.index);
}

TEST(SegmentRasteriser, TracedLinesCarryTheSegmentNumber) {
    for (const linecases::LineCase& c : linecases::kLines) {
        std::vector<SegmentPixel> list{{99, 99, 99}}; // appends behind what is there
        cut::RasteriseSegment(c.x1, c.y1, c.x2, c.y2, 17, list);
        // The sentinel stays in front of the expected pixels, so a rasteriser that cleared or
        // overwrote the list would fail here too.
        std::vector<SegmentPixel> expected{{99, 99, 99}};
        for (auto [x, y] : c.pixels) expected.push_back({x, y, 17});
        EXPECT_EQ(list, expected) << c.name;
    }
}

struct CrossingCase {
    const char* name;
    Path path;
    bool found;
    // This pixel and k are compared only when found is true; cases without a crossing just fill
    // them with {} and 0.
    PathPoint c;
    std::int32_t k;
};

TEST(CrossingSearch, NamedPaths) {
    // name, path, found, crossing pixel, lowest segment number
    // clang-format off
    const CrossingCase cases[] = {
        {"three points are never tested, even doubling back",
         {{0, 0}, {10, 0}, {0, 0}}, false, {}, 0},
        {"four points: newest against the first segment",
         {{0, 5}, {10, 5}, {10, 0}, {0, 10}}, true, {5, 5}, 0},
        {"square closes at its start",
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, true, {0, 0}, 0},
        {"diagonals crossing between pixels share none",
         {{0, 0}, {9, 9}, {0, 9}, {9, 0}}, false, {}, 0},
        {"turning back short of the predecessor's start",
         {{0, 0}, {10, 0}, {10, 10}, {10, 1}}, false, {}, 0},
        {"turning back onto the predecessor's start",
         {{0, 0}, {10, 0}, {10, 10}, {10, 0}}, true, {10, 0}, 0},
        {"turning back beyond it",
         {{0, 0}, {10, 0}, {10, 10}, {10, -4}}, true, {10, 0}, 0},
        {"touching an older point",
         {{0, 0}, {6, 0}, {6, 6}, {3, 6}, {3, 3}, {9, -3}}, true, {6, 0}, 0},
        {"running along an older segment starts on it",
         {{0, 0}, {20, 0}, {20, 5}, {15, 5}, {15, 0}, {5, 0}}, true, {15, 0}, 0},
        // Segment 0 is met 10 pixels along, segment 2 after 3: the nearer one wins.
        {"nearest meeting along the newest segment",
         {{0, 10}, {20, 10}, {20, 3}, {0, 3}, {0, 0}, {8, 0}, {8, 15}}, true, {8, 3}, 2},
        // (10, 0) lies on segments 0 and 1; the lower number decides.
        {"shared pixel takes the lowest segment number",
         {{0, 0}, {10, 0}, {10, 5}, {15, 5}, {15, 0}, {5, 0}}, true, {10, 0}, 0},
        // Same pixel on segments 1 and 3 only.
        {"lowest number among later segments",
         {{-5, -5}, {0, 0}, {0, 6}, {3, 3}, {0, 3}, {5, 8}, {5, 3}, {-2, 3}}, true, {3, 3}, 2},
        {"far outside any picture",
         {{-100000, -100000}, {-99990, -100000}, {-99990, -99990}, {-99995, -99990},
          {-99995, -100005}}, true, {-99995, -100000}, 0},
    };
    // clang-format on
    for (const CrossingCase& c : cases) {
        const Crossing got = cut::FindCrossing(c.path);
        // Checking the reference as well as the hand-written values below guards the reference
        // itself: if both searches shared a mistake, they would agree here but miss the values in
        // the table.
        EXPECT_EQ(Str(got), Str(ReferenceCrossing(c.path))) << c.name << " (reference)";
        EXPECT_EQ(got.found, c.found) << c.name << ": " << Str(got);
        // A wrong found flag has been reported just above; without a crossing on both sides the
        // remaining fields have nothing to be compared with.
        if (!c.found || !got.found) continue;
        // Path points are packed: compare copies, never references to their fields.
        const std::int32_t gotX = got.c.x, gotY = got.c.y, wantX = c.c.x, wantY = c.c.y;
        EXPECT_EQ(gotX, wantX) << c.name << ": " << Str(got);
        EXPECT_EQ(gotY, wantY) << c.name << ": " << Str(got);
        EXPECT_EQ(got.k, c.k) << c.name << ": " << Str(got);
    }
}

// Random walks in a small area cross often and at awkward places (zero-length steps, shared
// vertices, collinear runs); near the int32 limits the tracing must not overflow.
TEST(CrossingSearch, MatchesThePlainLoopsOnRandomPaths) {
    // The fixed seed makes a failing trial come up again on the next run, so the area and trial
    // number in the message are enough to find it.
    std::mt19937 rng(20261216);
    struct Area {
        const char* name;
        // Coordinates stay in origin to origin + extent, both included. For the upper-limit area
        // that is 2147483587 to 2147483647, so its paths can touch the largest int32 value.
        std::int32_t origin, extent, maxStep;
    };
    const Area areas[] = {
        {"dense", 0, 12, 6},
        {"medium", -40, 80, 25},
        {"sparse long steps", -300, 600, 150},
        {"near the upper int32 limit", 2147483647 - 60, 60, 30},
        {"near the lower int32 limit", -2147483647 - 1, 60, 30},
    };
    int foundCount = 0, laterSegment = 0, total = 0;
    for (const Area& a : areas) {
        // Four points is the shortest path for which either search has an old segment to test.
        std::uniform_int_distribution<std::int32_t> len(4, 60), step(-a.maxStep, a.maxStep);
        std::uniform_int_distribution<std::int32_t> pos(0, a.extent);
        for (int t = 0; t < 600; ++t) {
            Path p;
            p.push_back({a.origin + pos(rng), a.origin + pos(rng)});
            const int n = len(rng);
            for (int i = 1; i < n; ++i) {
                // The sum is formed in 64 bits because it can leave the int32 range before
                // clamping: 2147483640 + 30 does not fit.
                const std::int64_t x = std::int64_t(p.back().x) + step(rng);
                const std::int64_t y = std::int64_t(p.back().y) + step(rng);
                // Clamping pulls steps that leave the area back to its border. This also yields
                // runs along the border and repeated points, such as a step outwards in both axes
                // from a corner.
                auto clampTo = [&](std::int64_t v) {
                    return std::int32_t(
                        std::clamp<std::int64_t>(v, a.origin, std::int64_t(a.origin) + a.extent));
                };
                p.push_back({clampTo(x), clampTo(y)});
            }
            const Crossing fast = cut::FindCrossing(p);
            const Crossing ref = ReferenceCrossing(p);
            ASSERT_EQ(Str(fast), Str(ref)) << a.name << " trial " << t;
            // The flag adds 0 or 1. The second counter takes only crossings whose lowest segment
            // is not 0, which a search that looked at the first segment alone would miss.
            foundCount += fast.found;
            laterSegment += fast.found && fast.k > 0;
            ++total;
        }
    }
    // Both outcomes must be well represented, or the comparison proves little.
    EXPECT_GT(foundCount, total / 5);
    // With 5 areas of 600 trials, total is 3000: more than 600 paths must cross, fewer than 2850,
    // and more than 150 must cross first on a later segment.
    EXPECT_LT(foundCount, total * 19 / 20);
    EXPECT_GT(laterSegment, total / 20);
}

TEST(CrossingSearch, LoopOfTheSquareAndOfALaterCrossing) {
    const Path square{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    // The crossing is (0, 0) on segment 0, so the loop is C, the points 1 to 3, and C again: here
    // the same five points as the path.
    const Path loop = cut::LoopOf(square, cut::FindCrossing(square));
    const Path expectLoop{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    ASSERT_EQ(loop.size(), expectLoop.size());
    for (std::size_t i = 0; i < loop.size(); ++i) {
        EXPECT_EQ(loop[i].x, expectLoop[i].x) << i;
        EXPECT_EQ(loop[i].y, expectLoop[i].y) << i;
    }
    // Points before segment k are cut away; both ends become C.
    const Path tail{{-50, -50}, {-40, 2}, {0, 2}, {10, 2}, {10, 10}, {5, 10}, {5, -5}};
    // The newest segment runs from (5, 10) to (5, -5) and meets segment 2, from (0, 2) to (10, 2),
    // at (5, 2). Points 0 to 2 and the last point drop out, leaving C, (10, 2), (10, 10), (5, 10),
    // C.
    const Crossing c = cut::FindCrossing(tail);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.k, 2);
    const Path l2 = cut::LoopOf(tail, c);
    // The size is asserted rather than expected because the lines below index up to element 4.
    ASSERT_EQ(l2.size(), 5u);
    EXPECT_EQ(l2[0].x, 5);
    EXPECT_EQ(l2[0].y, 2);
    EXPECT_EQ(l2[1].x, 10);
    EXPECT_EQ(l2[2].y, 10);
    EXPECT_EQ(l2[3].x, 5);
    EXPECT_EQ(l2[4].x, 5);
    EXPECT_EQ(l2[4].y, 2);
}

// ---- candidates ----

struct Fixture {
    // Both bitmaps belong to the fixture and are freed by its destructor; tests may write to them
    // but must not free them.
    dib picture{};
    dib mask{};
    Fixture(const Grid& maskRows) {
        mask = testgrid::MaskFromGrid(maskRows);
        const int w = DIBWidth(mask), h = DIBHeight(mask);
        // The picture takes its size from the mask, so the two match. Its colours vary from pixel
        // to pixel but play no part in the grids that Kept returns.
        newdib(picture, w, h, 24, nullptr, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                setpixel(picture, x, y, std::uint32_t(0x102030 * (x + 1) + y));
    }
    ~Fixture() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
    // The mask after keeping one side, on a copy.
    Grid Kept(const Path& loop, cut::Side side) {
        // Going through a grid builds a separate mask, so the fixture's own stays as given and
        // both sides can be kept one after the other from the same start.
        const Grid before = testgrid::GridFromMask(mask);
        dib copy = testgrid::MaskFromGrid(before);
        cut::LoopCandidates c;
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
        // Grid; a failure here is recorded and the function runs on.
        EXPECT_TRUE(c.Prepare(picture, mask, loop));
        EXPECT_TRUE(c.Keep(side, copy));
        const Grid g = testgrid::GridFromMask(copy);
        FreeDIB(copy);
        return g;
    }
};

TEST(CandidateMasks, SquareRegionHoldsExactlyItsUpperLeftPixels) {
    gdi::TBitmap canvas(1);
    ASSERT_TRUE(canvas.SetSize(16, 16));
    const Path loop{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    gdi::RegionOwner r = cut::LoopRegion(canvas.Canvas(), loop);
    ASSERT_TRUE(r);
    // The scan starts two pixels before the square and ends at 13, so it also covers the outside
    // on all four sides. Column 10 and row 10 lie on the outline and must be outside.
    for (int y = -2; y < 14; ++y)
        for (int x = -2; x < 14; ++x)
            EXPECT_EQ(gdi::PtInRegion(r.get(), x, y), x >= 0 && x <= 9 && y >= 0 && y <= 9)
                << x << "," << y;
}

TEST(CandidateMasks, LeftAndRightPartitionThePicture) {
    // A mask with some opaque and some transparent pixels, and a loop through its middle.
    const Grid maskRows{
        "..........", "...####...", "..........", "#........#",
        "..........", "....##....", "..........", "..........",
    };
    Fixture f(maskRows);
    const Path loop{{2, 1}, {8, 1}, {8, 6}, {2, 6}, {2, 1}};
    // Left clears the pixels inside the loop and keeps the rest, Right does the reverse. Row 3,
    // "#........#", becomes "#.######.#" on the left and "##......##" on the right.
    const Grid left = f.Kept(loop, cut::Side::Left), right = f.Kept(loop, cut::Side::Right);
    // Inside = pixel centres inside the rectangle (2..7, 1..5).
    const Grid expectLeft{
        "..........", "..######..", "..######..", "#.######.#",
        "..######..", "..######..", "..........", "..........",
    };
    const Grid expectRight{
        "##########", "##.####.##", "##......##", "##......##",
        "##......##", "##..##..##", "##########", "##########",
    };
    EXPECT_EQ(left, expectLeft) << testgrid::Show(left);
    EXPECT_EQ(right, expectRight) << testgrid::Show(right);
    // Every opaque pixel stays opaque in exactly one candidate.
    for (std::size_t y = 0; y < maskRows.size(); ++y)
        for (std::size_t x = 0; x < maskRows[y].size(); ++x)
            if (maskRows[y][x] == '.') {
                // Pixels that were transparent before are left out, since they stay transparent in
                // both candidates and would give a sum of 0.
                EXPECT_EQ((left[y][x] == '.') + (right[y][x] == '.'), 1) << x << "," << y;
            }
}

TEST(CandidateMasks, LoopOutsideOrAroundThePicture) {
    const Grid maskRows{"#.#.", "....", ".##."};
    struct Case {
        const char* name;
        Path loop;
        bool leftIsMask; // else the right one is, and the other is all transparent
    };
    const Case cases[] = {
        {"entirely outside", {{20, 20}, {30, 20}, {30, 30}, {20, 20}}, true},
        {"entirely outside, negative side", {{-30, -3}, {-10, -3}, {-10, 8}, {-30, -3}}, true},
        {"around the whole picture", {{-5, -5}, {50, -5}, {50, 50}, {-5, 50}, {-5, -5}}, false},
    };
    for (const Case& cs : cases) {
        Fixture f(maskRows);
        // Must have the size of maskRows, 4 by 3, as the grids are compared whole.
        const Grid allClear = testgrid::Filled(4, 3, '#');
        EXPECT_EQ(f.Kept(cs.loop, cut::Side::Left), cs.leftIsMask ? maskRows : allClear) << cs.name;
        EXPECT_EQ(f.Kept(cs.loop, cut::Side::Right), cs.leftIsMask ? allClear : maskRows)
            << cs.name;
    }
}

TEST(CandidateMasks, NoneForAPictureLargerThanABitmapMayBe) {
    // Only a header is set up, with no pixel memory behind it, so Prepare has to refuse by the
    // size alone before it reads a pixel.
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = 70000;
    header.bmiHeader.biHeight = 2;
    header.bmiHeader.biBitCount = 24;
    dib huge{};
    // The header lives on the stack, which is why this dib is not passed to FreeDIB.
    huge.pmi = &header;
    cut::LoopCandidates c;
    EXPECT_FALSE(c.Prepare(huge, huge, {{0, 0}, {5, 0}, {5, 5}, {0, 0}}));
    EXPECT_FALSE(c.Ready());
}

TEST(CandidateMasks, KeepRefusesAMaskOfAnotherSize) {
    Fixture f({".......", "#######", "...#..."});
    cut::LoopCandidates c;
    // The loop reaches past the picture on three sides and covers columns 0 to 2 in all three
    // rows.
    ASSERT_TRUE(c.Prepare(f.picture, f.mask, {{-1, -1}, {3, -1}, {3, 5}, {-1, 5}, {-1, -1}}));
    dib other = testgrid::MaskFromGrid({"...", "..."});
    EXPECT_FALSE(c.Keep(cut::Side::Left, other));
    // A refused Keep must leave the target as it was, not partly written.
    EXPECT_EQ(testgrid::GridFromMask(other), (Grid{"...", "..."}));
    FreeDIB(other);
    // Keeping straight into the mask the candidates were made from.
    ASSERT_TRUE(c.Keep(cut::Side::Left, f.mask));
    // Columns 0 to 2 turn transparent and the rest keeps its value, so "...#..." becomes
    // "####...".
    EXPECT_EQ(testgrid::GridFromMask(f.mask), (Grid{"###....", "#######", "####..."}));
}

// ---- the full-size construction as the reference, on random pictures, loops and boxes ----

// A random picture of the given depth; palettes random too.
dib RandomPicture(std::mt19937& rng, int w, int h, int bpp) {
    std::vector<std::uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    // Depths 1, 4 and 8 have 2, 16 and 256 colours; deeper pictures have no table, and newdib gets
    // a null pointer for them.
    const int colours = bpp <= 8 ? 1 << bpp : 0;
    // Filling starts behind the header, which stays zero; only the palette entries are random.
    for (std::size_t i = sizeof(BITMAPINFOHEADER); i < info.size(); ++i)
        info[i] = std::uint8_t(rng());
    dib d{};
    newdib(d, w, h, bpp, colours ? bmi : nullptr, colours);
    auto* bits = static_cast<std::uint8_t*>(d.poi);
    // Whole rows are filled, padding included, with the byte count formed in 64 bits. The caller
    // frees the result.
    for (std::int64_t i = 0; i < std::int64_t(d.bytew) * h; ++i) bits[i] = std::uint8_t(rng());
    return d;
}

// A random mask: blocks of opaque and transparent pixels with noise, and random padding bits.
dib RandomMask(std::mt19937& rng, int w, int h) {
    dib d{};
    newdib(d, w, h, 1, nullptr, 0);
    auto* bits = static_cast<std::uint8_t*>(d.poi);
    const int block = 1 + int(rng() % 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The inequality acts as an exclusive or: one block in three along a row is set, and
            // about one pixel in 13 is flipped. With blocks of 4, pixel (5, 3) lies in block (1,
            // 0), sum 1, and is clear unless flipped.
            const bool t = ((x / block + y / block) % 3 == 0) != (rng() % 13 == 0);
            setpixel(d, x, y, t ? 1 : 0);
        }
    const int usedBits = w % 8;
    for (int y = 0; y < h; ++y) { // padding holds garbage, which keeping must not touch
        std::uint8_t* row = bits + std::int64_t(y) * d.bytew;
        for (int b = (w + 7) / 8; b < d.bytew; ++b) row[b] = std::uint8_t(rng());
        // The leftmost pixel sits in the highest bit, so padding is the low end of the last used
        // byte. For w = 37, five bits are used and 0xff >> 5 = 7 limits the change to the other
        // three.
        if (usedBits) row[w / 8] ^= std::uint8_t(rng() & (0xffu >> usedBits));
    }
    return d;
}

Path RandomLoop(std::mt19937& rng, int w, int h) {
    // Points reach a third of the size plus 3 beyond the picture: for w = 37 from -15 to 52. Loops
    // thus lie inside, across or outside the picture.
    std::uniform_int_distribution<int> px(-w / 3 - 3, w + w / 3 + 3), py(-h / 3 - 3, h + h / 3 + 3);
    Path loop;
    const int n = 3 + int(rng() % 10);
    for (int i = 0; i < n; ++i) loop.push_back({px(rng), py(rng)});
    // Repeating the first point closes the loop, the form LoopOf also returns.
    loop.push_back(loop.front());
    return loop;
}

// A 32-bit box filled with bg, as the dialog's preview pane is.
std::unique_ptr<gdi::TBitmap> Box(int w, int h, COLORREF bg) {
    auto b = std::make_unique<gdi::TBitmap>(32);
    EXPECT_TRUE(b->SetSize(w, h));
    gdi::FillRect(b->Canvas(), {0, 0, w, h}, bg);
    return b;
}

bool SameBits(const gdi::TBitmap& a, const gdi::TBitmap& b) {
    // The sizes are compared first so that memcmp does not run past the smaller bitmap. One stride
    // serves for both, which holds for bitmaps of equal depth such as those from Box.
    return a.Width() == b.Width() && a.Height() == b.Height() &&
           std::memcmp(gdi::Bits(a.Handle()), gdi::Bits(b.Handle()),
                       std::size_t(gdi::Stride(a.Handle())) * std::size_t(a.Height())) == 0;
}

dib CloneMask(const dib& m) {
    dib c{};
    newdib(c, DIBWidth(m), DIBHeight(m), 1, m.pmi, 2);
    // Copying raw rows carries the random padding bits along; a copy made through a grid would
    // lose them, and the comparison of whole rows would no longer be meaningful.
    std::memcpy(c.poi, m.poi, std::size_t(m.bytew) * std::size_t(DIBHeight(m)));
    return c;
}

TEST(CandidatesAgainstFullSizeBitmaps, PreviewsAndKeptMasksAreIdentical) {
    std::mt19937 rng(1612);
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {37, 23}, {64, 9}, {5, 70}, {230, 1}, {1, 150}, {97, 61}};
    const Size boxes[] = {{277, 336}, {275, 336}, {377, 282}, {175, 131}, {3, 2}, {1, 300}};
    const int depths[] = {1, 4, 8, 16, 24, 32};
    int trials = 0, insideSeen = 0;
    for (const Size& sz : sizes)
        for (int bpp : depths)
            for (int t = 0; t < 4; ++t) {
                // Seven sizes, six depths and four rounds make 168 trials, each with its own
                // picture, mask and loop.
                dib pic = RandomPicture(rng, sz.w, sz.h, bpp);
                dib mask = RandomMask(rng, sz.w, sz.h);
                const Path loop = RandomLoop(rng, sz.w, sz.h);
                const std::string what = std::to_string(sz.w) + "x" + std::to_string(sz.h) +
                                         " at " + std::to_string(bpp) + " bits, trial " +
                                         std::to_string(t);
                keepref::Candidates ref;
                ASSERT_TRUE(keepref::BuildCandidates(pic, mask, loop, ref)) << what;
                cut::LoopCandidates fast;
                ASSERT_TRUE(fast.Prepare(pic, mask, loop)) << what;

                const COLORREF bg = RGB(rng() % 256, rng() % 256, rng() % 256);
                for (const Size& box : boxes) {
                    // Both boxes start with the same background, so pixels that neither drawing
                    // touches compare equal and stray drawing outside the preview shows up.
                    auto a = Box(box.w, box.h, bg), b = Box(box.w, box.h, bg);
                    keepref::DrawPreview(a->Canvas(), box.w, box.h, ref.leftPicture.get(),
                                         ref.leftMask.get());
                    fast.DrawPreview(b->Canvas(), box.w, box.h, cut::Side::Left);
                    EXPECT_TRUE(SameBits(*a, *b)) << what << ", left in " << box.w << "x" << box.h;
                    auto c = Box(box.w, box.h, bg), d = Box(box.w, box.h, bg);
                    keepref::DrawPreview(c->Canvas(), box.w, box.h, ref.rightPicture.get(),
                                         ref.rightMask.get());
                    fast.DrawPreview(d->Canvas(), box.w, box.h, cut::Side::Right);
                    EXPECT_TRUE(SameBits(*c, *d)) << what << ", right in " << box.w << "x" << box.h;
                }

                for (cut::Side side : {cut::Side::Left, cut::Side::Right}) {
                    // Two clones of the same mask, so any difference afterwards comes from the way
                    // the side was kept.
                    dib viaRef = CloneMask(mask), viaFast = CloneMask(mask);
                    // A colour table other than black and white: reading back resets it.
                    viaRef.pmi->bmiColors[0] = viaFast.pmi->bmiColors[0] = RGBQUAD{1, 2, 3, 4};
                    const bool r = keepref::ReadMaskBack(
                        side == cut::Side::Left ? *ref.leftMask : *ref.rightMask, viaRef);
                    const bool k = fast.Keep(side, viaFast);
                    EXPECT_EQ(k, r) << what;
                    // The count covers whole rows, so a Keep that alters padding differently from
                    // the reference fails as well.
                    const std::size_t bytes = std::size_t(mask.bytew) * std::size_t(sz.h);
                    EXPECT_EQ(std::memcmp(viaRef.poi, viaFast.poi, bytes), 0) << what;
                    EXPECT_EQ(std::memcmp(viaRef.pmi->bmiColors, viaFast.pmi->bmiColors,
                                          2 * sizeof(RGBQUAD)),
                              0)
                        << what;
                    // Right keeps the inside, so a result that is not all '#' means the loop
                    // enclosed at least one opaque pixel.
                    if (side == cut::Side::Right &&
                        testgrid::GridFromMask(viaFast) != testgrid::Filled(sz.w, sz.h, '#'))
                        ++insideSeen;
                    FreeDIB(viaRef);
                    FreeDIB(viaFast);
                }
                FreeDIB(pic);
                FreeDIB(mask);
                ++trials;
            }
    // Loops that keep something inside must be common, or the comparison proves little.
    EXPECT_GT(insideSeen, trials / 4);
}

// ---- the preview ----

TEST(Preview, FittedSizes) {
    struct Case {
        // Box size, picture size, then the expected fitted size.
        std::int32_t boxW, boxH, picW, picH, w, h;
    };
    const Case cases[] = {
        {277, 336, 400, 300, 277, 207},
        {275, 336, 400, 300, 275, 206},
        {277, 336, 300, 600, 168, 336},
        {277, 336, 320, 320, 277, 277},
        {277, 336, 1000, 1, 277, 0},
        {277, 336, 1, 1, 277, 277},
        {277, 336, 1, 1000, 0, 336},
        {277, 336, 0, 5, 0, 0},
        // 32 bits would overflow in w * picH here.
        {60000, 60000, 3, 65535, 2, 60000},
    };
    for (const Case& c : cases) {
        // The result fills one side of the box and the other is rounded down: 400x300 in 277x336
        // gives 277 * 300 / 400 = 207. For 300x600 full width would need a height of 554, so
        // height 336 decides and the width is 168. A side may come out as 0.
        const cut::FittedSize f = cut::FitPreview(c.boxW, c.boxH, c.picW, c.picH);
        EXPECT_EQ(f.w, c.w) << c.picW << "x" << c.picH << " in " << c.boxW << "x" << c.boxH;
        EXPECT_EQ(f.h, c.h) << c.picW << "x" << c.picH << " in " << c.boxW << "x" << c.boxH;
    }
}

// Pixel (x, y) of a 32-bit bitmap as 0xRRGGBB.
std::uint32_t Px32(const gdi::TBitmap& b, int x, int y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(gdi::Bits(b.Handle()) + y * gdi::Stride(b.Handle()));
    // The top byte of a 32-bit pixel holds no colour and is masked off before comparing.
    return row[x] & 0xffffff;
}

TEST(Preview, ShowsPictureWhereOpaqueAndBackgroundElsewhere) {
    // A 2 x 1 picture, left pixel opaque, right transparent, enlarged into a 6 x 8 box: 6 x 3.
    dib pic{};
    newdib(pic, 2, 1, 24, nullptr, 0);
    setpixel(pic, 0, 0, 0xc80a14);
    setpixel(pic, 1, 0, 0x010203);
    dib mask = testgrid::MaskFromGrid({".#"});
    // A loop beside the picture: the left candidate is the mask, the right one all transparent.
    cut::LoopCandidates c;
    ASSERT_TRUE(c.Prepare(pic, mask, {{10, 10}, {20, 10}, {20, 20}, {10, 10}}));
    // A COLORREF keeps red in its lowest byte, while Px32 returns red in the highest of three, so
    // this colour is expected below as 0xd4d0c8.
    const COLORREF bg = RGB(0xd4, 0xd0, 0xc8);
    auto box = Box(6, 8, bg);
    c.DrawPreview(box->Canvas(), 6, 8, cut::Side::Left);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 6; ++x) {
            // The width grows from 2 to 6, so each picture pixel covers 3 by 3: columns 0 to 2
            // show the opaque one, columns 3 to 5 belong to the transparent one, and rows 3 to 7
            // lie below the preview.
            const std::uint32_t expect = (y < 3 && x < 3) ? 0xc80a14u : 0xd4d0c8u;
            EXPECT_EQ(Px32(*box, x, y), expect) << x << "," << y;
        }
    auto right = Box(6, 8, bg);
    // With nothing opaque in this candidate, the whole box must still show the background.
    c.DrawPreview(right->Canvas(), 6, 8, cut::Side::Right);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(Px32(*right, x, y), 0xd4d0c8u) << x << "," << y;
    FreeDIB(pic);
    FreeDIB(mask);
}

} // namespace
