// Rectangle and ellipse selection commits on the mask: outside the figure becomes transparent,
// inside keeps its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "core/Pixmora3.h"
#include "platform/gdi/gdi.h"
#include "support/grid.h"
#include "tools/SelectionCommit.h"

namespace {
using testgrid::Grid;
using tools::SelectionShape;

struct Mask {
    dib d{};
    explicit Mask(const Grid& g) : d(testgrid::MaskFromGrid(g)) {}
    ~Mask() { FreeDIB(d); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    Grid grid() const { return testgrid::GridFromMask(d); }
    bool commit(SelectionShape s, int x1, int y1, int x2, int y2) {
        return tools::CommitSelection(d, DIBWidth(d), DIBHeight(d), s, x1, y1, x2, y2);
    }
};

struct Case {
    const char* name;
    SelectionShape shape;
    int x1, y1, x2, y2;
    Grid before, after;
};

const Grid kOpaque8x6 = testgrid::Filled(8, 6, '.');

TEST(Selection, Results) {
    const Case cases[] = {
        {"rectangle keeps l <= x < r, t <= y < b",
         SelectionShape::Rectangle,
         2,
         1,
         6,
         4,
         kOpaque8x6,
         {"########", "##....##", "##....##", "##....##", "########", "########"}},
        {"rectangle dragged up and left",
         SelectionShape::Rectangle,
         6,
         4,
         2,
         1,
         kOpaque8x6,
         {"########", "##....##", "##....##", "##....##", "########", "########"}},
        {"rectangle dragged down and left",
         SelectionShape::Rectangle,
         6,
         1,
         2,
         4,
         kOpaque8x6,
         {"########", "##....##", "##....##", "##....##", "########", "########"}},
        {"beyond the top-left edges",
         SelectionShape::Rectangle,
         -3,
         -2,
         4,
         3,
         kOpaque8x6,
         {"....####", "....####", "....####", "########", "########", "########"}},
        {"beyond every edge keeps everything", SelectionShape::Rectangle, -5, -5, 20, 20,
         kOpaque8x6, kOpaque8x6},
        {"wholly outside makes everything transparent", SelectionShape::Rectangle, 10, 10, 20, 20,
         kOpaque8x6, testgrid::Filled(8, 6, '#')},
        {"one column wide",
         SelectionShape::Rectangle,
         3,
         1,
         4,
         5,
         kOpaque8x6,
         {"########", "###.####", "###.####", "###.####", "###.####", "########"}},
        {"brushed transparency inside stays, outside all goes",
         SelectionShape::Rectangle,
         1,
         1,
         7,
         5,
         {"#.#.....", ".#....#.", "...##...", "........", ".....#..", "......##"},
         {"########", "##....##", "#..##..#", "#......#", "#....#.#", "########"}},
        {"ellipse: pixel centres inside, corners transparent",
         SelectionShape::Ellipse,
         0,
         0,
         8,
         6,
         testgrid::Filled(10, 8, '.'),
         {"##....####", "#......###", "........##", "........##", "#......###", "##....####",
          "##########", "##########"}},
        {"ellipse dragged from the other corner",
         SelectionShape::Ellipse,
         8,
         6,
         0,
         0,
         testgrid::Filled(10, 8, '.'),
         {"##....####", "#......###", "........##", "........##", "#......###", "##....####",
          "##########", "##########"}},
    };
    for (const Case& c : cases) {
        Mask m(c.before);
        m.commit(c.shape, c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(m.grid(), c.after) << c.name << "\n" << testgrid::Show(m.grid());
    }
}

// A click without a drag, or a drag along one row or column, encloses nothing: the mask stays.
TEST(Selection, ZeroAreaLeavesMaskUnchanged) {
    const Grid start = {"#.......", "..#.....", "........", "....#...", "........", "......##"};
    const int corners[][4] = {{3, 3, 3, 3}, {1, 2, 6, 2}, {4, 0, 4, 5}, {-3, 9, 40, 9}};
    for (auto shape : {SelectionShape::Rectangle, SelectionShape::Ellipse})
        for (const auto& k : corners) {
            Mask m(start);
            EXPECT_FALSE(m.commit(shape, k[0], k[1], k[2], k[3]));
            EXPECT_EQ(m.grid(), start) << k[0] << "," << k[1] << " " << k[2] << "," << k[3];
        }
}

TEST(Selection, SuccessiveSelectionsIntersect) {
    Mask m(testgrid::Filled(10, 7, '.'));
    m.commit(SelectionShape::Rectangle, 1, 1, 6, 5);
    m.commit(SelectionShape::Rectangle, 4, 3, 9, 7);
    EXPECT_EQ(m.grid(), (Grid{"##########", "##########", "##########", "####..####", "####..####",
                              "##########", "##########"}));
}

TEST(Selection, MaskOfAnotherSizeIsLeftAlone) {
    Mask m(kOpaque8x6);
    EXPECT_FALSE(tools::CommitSelection(m.d, 9, 6, SelectionShape::Rectangle, 1, 1, 3, 3));
    EXPECT_EQ(m.grid(), kOpaque8x6);
}

// Every rectangle on masks of awkward widths (byte and row-padding boundaries) against the rule
// l <= x < r, t <= y < b; ellipses against "centre inside", where pixels whose centre lies
// exactly on the outline may go either way.
TEST(Selection, EqualsPixelRuleOnAwkwardSizes) {
    std::mt19937 rng(7);
    const int sizes[][2] = {{1, 1}, {7, 3}, {31, 5}, {32, 9}, {33, 4}, {65, 17}};
    for (auto [w, h] : sizes)
        for (int trial = 0; trial < 40; ++trial) {
            Grid start(std::size_t(h), std::string(std::size_t(w), '.'));
            std::bernoulli_distribution coin(0.3);
            for (auto& row : start)
                for (char& ch : row) ch = coin(rng) ? '#' : '.';
            std::uniform_int_distribution<int> px(-4, w + 4), py(-4, h + 4);
            const int x1 = px(rng), y1 = py(rng), x2 = px(rng), y2 = py(rng);
            if (x1 == x2 || y1 == y2) continue;
            const int l = std::min(x1, x2), r = std::max(x1, x2);
            const int t = std::min(y1, y2), b = std::max(y1, y2);
            for (auto shape : {SelectionShape::Rectangle, SelectionShape::Ellipse}) {
                Mask m(start);
                ASSERT_TRUE(m.commit(shape, x1, y1, x2, y2));
                const Grid got = m.grid();
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const char was = start[std::size_t(y)][std::size_t(x)];
                        const char is = got[std::size_t(y)][std::size_t(x)];
                        if (shape == SelectionShape::Rectangle) {
                            const bool in = l <= x && x < r && t <= y && y < b;
                            ASSERT_EQ(is, in ? was : '#')
                                << w << "x" << h << " rect " << x1 << "," << y1 << " " << x2 << ","
                                << y2 << " at " << x << "," << y;
                            continue;
                        }
                        // (2x + 1 - l - r)^2 (b - t)^2 + (2y + 1 - t - b)^2 (r - l)^2 vs
                        // (r - l)^2 (b - t)^2: the centre test scaled to whole numbers.
                        const std::int64_t ex = 2 * x + 1 - l - r, ey = 2 * y + 1 - t - b;
                        const std::int64_t aw = r - l, ah = b - t;
                        const std::int64_t lhs = ex * ex * ah * ah + ey * ey * aw * aw;
                        const std::int64_t rhs = aw * aw * ah * ah;
                        if (lhs == rhs) {
                            ASSERT_TRUE(is == was || is == '#');
                            continue;
                        }
                        ASSERT_EQ(is, lhs < rhs ? was : '#')
                            << w << "x" << h << " ellipse " << x1 << "," << y1 << " " << x2 << ","
                            << y2 << " at " << x << "," << y;
                    }
            }
        }
}

// The selection as the whole figure's region gives it, built for every row the figure spans:
// inside keeps the mask's value, outside becomes transparent.
Grid UnclippedSelection(const Grid& start, SelectionShape shape, int x1, int y1, int x2, int y2) {
    gdi::TBitmap scratch(1);
    EXPECT_TRUE(scratch.SetSize(1, 1));
    gdi::HDC dc = scratch.Canvas();
    gdi::BeginPath(dc);
    if (shape == SelectionShape::Rectangle)
        gdi::Rectangle(dc, x1, y1, x2, y2);
    else
        gdi::Ellipse(dc, x1, y1, x2, y2);
    gdi::CloseFigure(dc);
    gdi::EndPath(dc);
    gdi::RegionOwner region(gdi::PathToRegion(dc));
    Grid out = start;
    for (std::size_t y = 0; y < out.size(); ++y)
        for (std::size_t x = 0; x < out[y].size(); ++x)
            if (!gdi::PtInRegion(region.get(), int(x), int(y))) out[y][x] = '#';
    return out;
}

// Figures dragged far past the picture are cut to it before their region is built; the result
// is the one the whole figure gives.
TEST(Selection, FarFiguresEqualTheWholeFiguresResult) {
    std::mt19937 rng(11);
    const int w = 37, h = 23;
    Grid start(h, std::string(w, '.'));
    std::bernoulli_distribution coin(0.3);
    for (auto& row : start)
        for (char& ch : row) ch = coin(rng) ? '#' : '.';

    struct Spread {
        int x, y;
    };
    // The whole figure's region costs a step per row it spans: the random figures keep their
    // height moderate and reach +-2e6 sideways; the fixed cases below go +-2e6 both ways.
    const Spread spreads[] = {{60, 60}, {2000, 2000}, {2000000, 3000}};
    auto run = [&](SelectionShape shape, const Spread& s, int trials) {
        std::uniform_int_distribution<int> px(-s.x, s.x), py(-s.y, s.y);
        for (int trial = 0; trial < trials; ++trial) {
            // One corner near the picture half the time, so the outline crosses it often.
            std::uniform_int_distribution<int> nx(-3, w + 3), ny(-3, h + 3);
            const bool near = trial % 2 == 0;
            const int x1 = near ? nx(rng) : px(rng), y1 = near ? ny(rng) : py(rng);
            const int x2 = px(rng), y2 = py(rng);
            if (x1 == x2 || y1 == y2) continue;
            Mask m(start);
            ASSERT_TRUE(m.commit(shape, x1, y1, x2, y2));
            ASSERT_EQ(m.grid(), UnclippedSelection(start, shape, x1, y1, x2, y2))
                << (shape == SelectionShape::Rectangle ? "rect " : "ellipse ") << x1 << "," << y1
                << " " << x2 << "," << y2;
        }
    };
    for (const Spread& s : spreads)
        for (auto shape : {SelectionShape::Rectangle, SelectionShape::Ellipse}) run(shape, s, 60);

    // Corners +-2e6 around the picture (an ellipse of 4e6 rows would take the reference seconds
    // and hundreds of megabytes: its rows stop at +-2e5).
    const int k = 2000000;
    const int corners[][4] = {{-k, -k, k, k}, {k, -k, 5, 7}, {-k, 11, 20, k}};
    for (auto shape : {SelectionShape::Rectangle, SelectionShape::Ellipse})
        for (const auto& c : corners) {
            const int y1 = shape == SelectionShape::Ellipse ? c[1] / 10 : c[1];
            const int y2 = shape == SelectionShape::Ellipse ? c[3] / 10 : c[3];
            Mask m(start);
            ASSERT_TRUE(m.commit(shape, c[0], y1, c[2], y2));
            EXPECT_EQ(m.grid(), UnclippedSelection(start, shape, c[0], y1, c[2], y2))
                << c[0] << "," << y1 << " " << c[2] << "," << y2;
        }
    // Wholly outside, far away: everything transparent.
    Mask m(start);
    ASSERT_TRUE(m.commit(SelectionShape::Ellipse, k, k, k - 5, k + 9));
    EXPECT_EQ(m.grid(), testgrid::Filled(w, h, '#'));
}

} // namespace
