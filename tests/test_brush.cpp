// The transparency brush: dab shapes and counts, strokes, and the span-writing dab and stroke
// checked against a literal pixel-by-pixel implementation of the brush's defining loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "core/LineTrace.h"
#include "support/grid.h"
#include "support/line_cases.h"
#include "tools/BrushDab.h"

namespace {
using testgrid::Grid;

// ---- the reference: the defining loops, written out literally, one setpixel per pixel ----

void RefDab(const dib& mask, int nx, int ny, int col, int d) {
    const int r = (d - 1) / 2;
    for (int i = 0; i <= d - 1; ++i)
        for (int j = 0; j <= d - 1; ++j) {
            const long double dist =
                std::sqrt(static_cast<long double>((i - r) * (i - r) + (j - r) * (j - r)));
            if (!(dist <= r)) continue;
            const int px = nx + i - r, py = ny + j - r;
            if (px >= 0 && px < mask.pmi->bmiHeader.biWidth && py >= 0 &&
                py < mask.pmi->bmiHeader.biHeight)
                setpixel(mask, px, py, std::uint32_t(col));
        }
}

// A dab at every pixel of the traced line (the tracer is checked on its own in test_linetrace).
void RefStroke(const dib& mask, int x1, int y1, int x2, int y2, int col, int d) {
    raster::TraceLine(x1, y1, x2, y2, [&](int x, int y) { RefDab(mask, x, y, col, d); });
}

// ---- fixtures ----

struct Mask {
    dib d{};
    Mask(int w, int h) { newdib(d, w, h, 1, nullptr, 0); }
    explicit Mask(const Grid& g) : d(testgrid::MaskFromGrid(g)) {}
    ~Mask() { FreeDIB(d); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    Grid grid() const { return testgrid::GridFromMask(d); }
    int count() const {
        int n = 0;
        for (const auto& row : grid())
            for (char c : row) n += c == '#';
        return n;
    }
};

Grid RandomGrid(std::mt19937& rng, int w, int h) {
    Grid g(std::size_t(h), std::string(std::size_t(w), '.'));
    std::bernoulli_distribution coin(0.5);
    for (auto& row : g)
        for (char& c : row) c = coin(rng) ? '#' : '.';
    return g;
}

// ---- dab ----

TEST(BrushDab, PixelCountsPerWidth) {
    struct Case {
        int width;
        int pixels;
    };
    const Case cases[] = {{-3, 0}, {0, 0},  {1, 1},  {2, 1},   {3, 5},   {4, 5},
                          {5, 13}, {6, 13}, {7, 29}, {10, 49}, {11, 81}, {100, 7525}};
    for (const Case& c : cases) {
        Mask m(120, 120);
        tools::PaintDab(m.d, 60, 60, 1, c.width);
        EXPECT_EQ(m.count(), c.pixels) << "width " << c.width;
        EXPECT_EQ(tools::DabPixelCount(c.width), c.pixels) << "width " << c.width;
    }
}

TEST(BrushDab, Shapes) {
    struct Case {
        const char* name;
        int width, cx, cy;
        Grid before, after;
    };
    const Case cases[] = {
        {"width 1 sets the clicked pixel only",
         1,
         1,
         1,
         {"...", "...", "..."},
         {"...", ".#.", "..."}},
        {"width 2 is width 1", 2, 1, 1, {"...", "...", "..."}, {"...", ".#.", "..."}},
        {"width 3: centre and four neighbours, diagonals kept",
         3,
         2,
         2,
         {".....", ".#.#.", ".....", ".#.#.", "....."},
         {".....", ".###.", ".###.", ".###.", "....."}},
        {"width 5 clipped at the top-left corner",
         5,
         0,
         0,
         {"....", "....", "....", "...."},
         {"###.", "##..", "#...", "...."}},
    };
    for (const Case& c : cases) {
        Mask m(c.before);
        tools::PaintDab(m.d, c.cx, c.cy, 1, c.width);
        EXPECT_EQ(m.grid(), c.after) << c.name << "\n" << testgrid::Show(m.grid());
    }
}

TEST(BrushDab, CornerQuarterDisc) {
    Mask m(40, 30);
    tools::PaintDab(m.d, 0, 0, 1, 11);
    EXPECT_EQ(m.count(), 26);
    const Grid g = m.grid();
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            EXPECT_EQ(g[std::size_t(y)][std::size_t(x)] == '#', x * x + y * y <= 25)
                << x << "," << y;
}

TEST(BrushDab, ValueZeroMakesOpaqueAndOneLeavesTransparentAlone) {
    Mask m(testgrid::Filled(9, 9, '#'));
    tools::PaintDab(m.d, 4, 4, 0, 3);
    EXPECT_EQ(m.count(), 81 - 5);
    tools::PaintDab(m.d, 4, 4, 1, 3);
    EXPECT_EQ(m.grid(), testgrid::Filled(9, 9, '#'));
}

// Every width the field allows, and a few beyond it, against the defining loop: the span table
// must pick exactly the pixels that the square-root test picks.
TEST(BrushDab, SpanTableEqualsSquareRootTest) {
    for (int width = 1; width <= 260; ++width) {
        const int r = (width - 1) / 2;
        for (int b = -r; b <= r; ++b) {
            int widest = -1;
            for (int a = 0; a <= r + 1; ++a)
                if (std::sqrt(static_cast<long double>(a * a + b * b)) <= r) widest = a;
            ASSERT_EQ(tools::DabHalfWidth(r, b), widest) << "width " << width << " row " << b;
        }
    }
}

// Awkward mask sizes (1, 7, 31, 32, 33 wide: byte and row-padding boundaries), random contents,
// centres inside, on and beyond every edge.
TEST(BrushDab, EqualsReferenceLoop) {
    std::mt19937 rng(1234);
    const int sizes[][2] = {{1, 1}, {7, 5}, {31, 9}, {32, 33}, {33, 40}, {64, 3}, {130, 70}};
    const int widths[] = {1, 2, 3, 4, 5, 8, 10, 11, 17, 31, 32, 33, 64, 100};
    for (auto [w, h] : sizes)
        for (int width : widths)
            for (int trial = 0; trial < 6; ++trial) {
                const Grid start = RandomGrid(rng, w, h);
                std::uniform_int_distribution<int> px(-width, w + width), py(-width, h + width);
                const int cx = px(rng), cy = py(rng), col = trial & 1;
                Mask fast(start), ref(start);
                tools::PaintDab(fast.d, cx, cy, std::uint32_t(col), width);
                RefDab(ref.d, cx, cy, col, width);
                ASSERT_EQ(fast.grid(), ref.grid())
                    << w << "x" << h << " width " << width << " at " << cx << "," << cy;
            }
}

// ---- stroke ----

// Width 1 sets exactly the traced line's pixels.
TEST(BrushStroke, WidthOneSetsTheTracedLine) {
    constexpr int kOffX = 5, kOffY = 4; // every case's pixels fall inside the 16 x 15 mask
    for (const linecases::LineCase& c : linecases::kLines) {
        Grid expected = testgrid::Filled(16, 15, '.');
        for (auto [x, y] : c.pixels) expected[std::size_t(y + kOffY)][std::size_t(x + kOffX)] = '#';
        Mask m(16, 15);
        tools::PaintStroke(m.d, c.x1 + kOffX, c.y1 + kOffY, c.x2 + kOffX, c.y2 + kOffY, 1, 1);
        EXPECT_EQ(m.grid(), expected) << c.name << "\n" << testgrid::Show(m.grid());
    }
}

// Width 1 shows the traced pixels themselves: forward and backward pick different pixels at the
// tie in the middle ((5, 2) forward, (5, 1) backward).
TEST(BrushStroke, WidthOnePixelSets) {
    struct Case {
        const char* name;
        int x1, y1, x2, y2;
        Grid after;
    };
    const Case cases[] = {
        {"forward", 0, 0, 10, 3, {"##.........", "..###......", ".....####..", ".........##"}},
        {"backward", 10, 3, 0, 0, {"##.........", "..####.....", "......###..", ".........##"}},
        {"point", 4, 2, 4, 2, {"...........", "...........", "....#......", "..........."}},
    };
    for (const Case& c : cases) {
        Mask m(11, 4);
        tools::PaintStroke(m.d, c.x1, c.y1, c.x2, c.y2, 1, 1);
        EXPECT_EQ(m.grid(), c.after) << c.name << "\n" << testgrid::Show(m.grid());
    }
}

TEST(BrushStroke, ZeroWritesOpaque) {
    Mask m(testgrid::Filled(12, 5, '#'));
    tools::PaintStroke(m.d, 1, 2, 10, 2, 0, 3);
    EXPECT_EQ(m.grid(), (Grid{"############", "#..........#", "............", "#..........#",
                              "############"}));
}

// The union-of-spans stroke against one reference dab per traced pixel: random strokes of every
// slope, inside, across and outside the mask, both values, over random contents.
TEST(BrushStroke, EqualsReferenceDabs) {
    std::mt19937 rng(99);
    const int sizes[][2] = {{1, 1}, {7, 5}, {31, 9}, {33, 40}, {90, 60}};
    const int widths[] = {0, 1, 2, 3, 5, 10, 11, 32, 33, 100};
    for (auto [w, h] : sizes)
        for (int width : widths)
            for (int trial = 0; trial < 12; ++trial) {
                const int reach = trial < 8 ? width / 2 + 3 : 4 * width + 80;
                std::uniform_int_distribution<int> px(-reach, w + reach), py(-reach, h + reach);
                const int x1 = px(rng), y1 = py(rng);
                const int x2 = trial % 4 == 0 ? x1 : px(rng), y2 = trial % 4 == 0 ? y1 : py(rng);
                const int col = trial & 1;
                const Grid start = RandomGrid(rng, w, h);
                Mask fast(start), ref(start);
                tools::PaintStroke(fast.d, x1, y1, x2, y2, std::uint32_t(col), width);
                RefStroke(ref.d, x1, y1, x2, y2, col, width);
                ASSERT_EQ(fast.grid(), ref.grid())
                    << w << "x" << h << " width " << width << " from " << x1 << "," << y1 << " to "
                    << x2 << "," << y2 << " value " << col;
            }
}

// A stroke far off the picture writes nothing and stays cheap (rows are clipped before the
// per-row work, only the tracing runs over the whole length).
TEST(BrushStroke, FarOutsideWritesNothing) {
    Mask m(20, 20);
    tools::PaintStroke(m.d, -2000000, -500, 2000000, -400, 1, 100);
    tools::PaintStroke(m.d, -70, 5, -51, 9, 1, 100);
    EXPECT_EQ(m.count(), 0);
    tools::PaintStroke(m.d, -69, 5, -49, 9, 1, 100); // radius 49 now reaches column 0
    EXPECT_GT(m.count(), 0);
}

} // namespace
