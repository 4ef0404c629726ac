/*
 * Draws synthetic pictures with known outlines and checks that the live path, its snapping, its
 * edge costs and the cuts planned from it follow them. The outline test is one chain: Draw paints
 * a Shape into a Picture, Livewire takes the picture and then a seed, WalkAround snaps a moving
 * pointer and turns live paths into cuts, and the landed points are compared with the Shape again.
 * The other tests drive Livewire, the edge costs and the cut planner directly. SetPicture comes
 * before the seed, and the seed before a path is asked for. The random engines have fixed seeds,
 * so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "cut/CutStep.h"
#include "cut/Livewire.h"
#include "tools/PointerMath.h"

using cut::Livewire;
using cut::PathPoint;

namespace {

struct Vec {
    double x, y;
};

// A closed outline (pixel centres sit on whole coordinates) and the picture drawn from it.
struct Shape {
    std::vector<Vec> outline;

    bool Inside(double x, double y) const { // even-odd
        bool in = false;
        // j starts at the last point, so the first edge tested is the one that closes the outline.
        // With an empty outline the loop does not run and no point is inside.
        for (std::size_t i = 0, j = outline.size() - 1; i < outline.size(); j = i++) {
            const Vec a = outline[i], b = outline[j];
            // An edge counts only when its ends lie on different sides of row y, an end exactly on
            // the row going with the smaller y. A line passing through a corner therefore crosses
            // one of its two edges, not both, and a horizontal edge is skipped before the division
            // by b.y - a.y, which would be zero.
            if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
        }
        return in;
    }
    // Takes the smallest distance to any edge. t is the foot of the perpendicular as a fraction of
    // the edge, clamped so that past either end the corner itself is measured: for the edge 0,0 to
    // 10,0 and the point 13,4, t is 1.3, clamped to 1, and the distance is 5. Neighbouring points
    // must differ, as the squared edge length is the divisor.
    double Distance(double x, double y) const {
        double best = 1e300;
        for (std::size_t i = 0, j = outline.size() - 1; i < outline.size(); j = i++) {
            const Vec a = outline[j], b = outline[i];
            const double vx = b.x - a.x, vy = b.y - a.y;
            const double t =
                std::clamp(((x - a.x) * vx + (y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
            best = std::min(best, std::hypot(x - a.x - t * vx, y - a.y - t * vy));
        }
        return best;
    }
    double Length() const {
        double l = 0;
        for (std::size_t i = 0, j = outline.size() - 1; i < outline.size(); j = i++)
            l += std::hypot(outline[i].x - outline[j].x, outline[i].y - outline[j].y);
        return l;
    }
    // The point at arc length s along the outline and the outline's unit normal there.
    void At(double s, Vec& p, Vec& normal) const {
        // Positions past a full turn start again at the first point. s must not be negative,
        // because fmod keeps the sign and the point would then lie before the first edge.
        s = std::fmod(s, Length());
        for (std::size_t i = 0; i < outline.size(); ++i) {
            const Vec a = outline[i], b = outline[(i + 1) % outline.size()];
            const double l = std::hypot(b.x - a.x, b.y - a.y);
            // The last edge takes whatever is left of s, so a rounding remainder still sets p and
            // normal instead of running out of the loop.
            if (s <= l || i + 1 == outline.size()) {
                p = {a.x + (b.x - a.x) * s / l, a.y + (b.y - a.y) * s / l};
                // The edge direction turned by a quarter: an edge running along +y has the normal
                // +x. The points of Disc run with the angle, so its normals point outward.
                normal = {(b.y - a.y) / l, -(b.x - a.x) / l};
                return;
            }
            s -= l;
        }
    }
};

Shape Polygon(std::vector<Vec> v) {
    return Shape{std::move(v)};
}
// A polygon of 720 points half a degree apart. At radius 70 its edges are about 0.6 px long and
// stay within 0.001 px of the true circle, so Distance can treat it as round.
Shape Disc(double cx, double cy, double r) {
    std::vector<Vec> v;
    for (int i = 0; i < 720; ++i) {
        const double a = i * std::numbers::pi / 360;
        v.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return Shape{v};
}

// Picture grey levels: inside and outside the shape, the noise's sigma and a texture of the
// background (amplitude of a pattern of blobs).
struct Look {
    int inside, outside;
    double noise = 0;
    int texture = 0;
};

// Owns its dib: the constructor allocates it and the destructor frees it, so copying is deleted,
// as two copies would free the same picture. A test may free d and allocate another in its place,
// and the destructor then frees the new one.
struct Picture {
    dib d{};
    Picture(int w, int h) { newdib(d, w, h, 24, nullptr, 0); }
    ~Picture() { FreeDIB(d); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // Writes three bytes a pixel, so it fits 24-bit pictures only. The clamp comes before the
    // narrowing to a byte, which would otherwise turn 260 into 4.
    void Set(int x, int y, int grey) {
        std::uint8_t* p = DIBRow(d, y) + 3 * x;
        p[0] = p[1] = p[2] = std::uint8_t(std::clamp(grey, 0, 255));
    }
};

void Draw(Picture& pic, const Shape& shape, const Look& look, unsigned seed) {
    std::mt19937 rng(seed);
    // The added half keeps the result strictly between 0 and 1, so the logarithm taken of it below
    // is finite even when the engine returns 0.
    auto uniform = [&] { return (double(rng()) + 0.5) / 4294967296.0; };
    const int w = DIBWidth(pic.d), h = DIBHeight(pic.d);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double g = shape.Inside(x, y) ? look.inside : look.outside;
            // The pattern is added to the background only. With outside 90 and texture 25 it runs
            // from 65 to 115, which stays clear of an inside of 200.
            if (look.texture && !shape.Inside(x, y))
                g += look.texture * std::sin(x * 0.45) * std::sin(y * 0.37 + std::sin(x * 0.11));
            if (look.noise > 0) // Box-Muller from the standard engine: the same on every library
                g += look.noise * std::sqrt(-2 * std::log(uniform())) *
                     std::cos(2 * std::numbers::pi * uniform());
            pic.Set(x, y, int(std::lround(g)));
        }
}

struct Walk {
    std::vector<PathPoint> points; // the cut path: start point, then every cut's end
    // The size of points after each click, so an entry is one past the index of that click's last
    // cut end.
    std::vector<std::size_t> clicks;
};

// A user going round the outline once: the pointer wanders smoothly up to 10 px off it to
// either side, moves every 2 px along it and clicks every 40 to 80 px, each click cutting along the
// live path as the tool does; the last click is on the start point.
Walk WalkAround(Livewire& lw, const Shape& shape, unsigned seed) {
    std::mt19937 rng(seed);
    Walk walk;
    Vec p{}, n{};
    shape.At(0, p, n);
    // The cutting position keeps its fractions between cuts, and only the recorded points are
    // brought to whole pixels. The click lambda updates both values by reference, so each cut
    // starts where the one before it landed.
    double sx = std::round(p.x), sy = std::round(p.y);
    walk.points.push_back({std::int32_t(sx), std::int32_t(sy)});
    lw.SetSeed(walk.points.back());

    const double total = shape.Length();
    const double phase1 = rng() % 100, phase2 = rng() % 100;
    double nextClick = 40 + rng() % 41;
    std::vector<PathPoint> live;
    // Plans the cuts for a chain, replays each through CutLanding and seeds the next live path at
    // the last landing, not at the last target. A landing that misses its target slightly
    // therefore leaves no gap between one click's path and the next.
    auto click = [&](std::vector<PathPoint> chain) {
        for (const PathPoint t : cut::PlanCuts(sx, sy, chain)) {
            const tools::Landing l = tools::CutLanding(sx, sy, t.x, t.y);
            sx = l.sx;
            sy = l.sy;
            walk.points.push_back({cutstep::PathCoord(sx), cutstep::PathCoord(sy)});
        }
        walk.clicks.push_back(walk.points.size());
        lw.SetSeed(walk.points.back());
    };
    // The walk ends 20 px before the start, which leaves a stretch for the closing click to cut.
    for (double s = 2; s < total - 20; s += 2) {
        const double offset = 6 * std::sin(s / 17 + phase1) + 4 * std::sin(s / 7 + phase2);
        shape.At(s, p, n);
        const PathPoint mouse{std::int32_t(std::lround(p.x + offset * n.x)),
                              std::int32_t(std::lround(p.y + offset * n.y))};
        live = lw.PathTo(lw.Snap(mouse, Livewire::kSnapScreenPixels));
        for (std::size_t i = 1; i < live.size(); ++i)
            EXPECT_LE(
                std::max(std::abs(live[i].x - live[i - 1].x), std::abs(live[i].y - live[i - 1].y)),
                1)
                << "the live path is 8-connected";
        // s grows in steps of 2, so the click falls on the first step at or past nextClick: a draw
        // of 41 clicks at 42. No gap is longer than 80 px.
        if (s >= nextClick) {
            click(live);
            nextClick = s + 40 + rng() % 41;
        }
    }
    // The closing path goes to the start pixel itself without Snap, which could move its end to a
    // different pixel.
    click(lw.PathTo(walk.points.front()));
    return walk;
}

struct QualityCase {
    const char* name;
    Shape shape;
    Look look;
};

TEST(Livewire, FollowsKnownOutlinesWithAWanderingPointer) {
    const QualityCase cases[] = {
        {"disc", Disc(110, 100, 70), {190, 60}},
        {"polygon with sharp corners",
         Polygon({{30, 40}, {170, 25}, {120, 95}, {185, 175}, {40, 160}, {75, 100}}),
         {50, 170}},
        {"noisy edge, sigma 10", Disc(110, 100, 70), {170, 90, 10}},
        {"low contrast, 12 grey levels", Disc(110, 100, 70), {128, 116}},
        {"textured background",
         Polygon({{40, 40}, {180, 50}, {160, 170}, {60, 150}}),
         {200, 90, 0, 25}},
    };
    for (const QualityCase& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic(220, 200);
        Draw(pic, c.shape, c.look, 7);
        Livewire lw;
        lw.SetPicture(&pic.d, std::size_t(1) << 24);
        const Walk walk = WalkAround(lw, c.shape, 11);

        // Points of the cut path within a pixel of the outline: a pixel counts when its square
        // (centre +- 0.5) comes within 1 px of it.
        std::size_t near = 0;
        for (const PathPoint q : walk.points) near += c.shape.Distance(q.x, q.y) <= 1.5;
        EXPECT_GE(double(near), 0.95 * double(walk.points.size()))
            << near << " of " << walk.points.size();
        // Clicks lie at most 80 px apart, so even the disc, about 440 px round, gets five of them
        // (80, 160, 240, 320 and 400 at the widest) before the walk stops, and the closing click
        // makes six.
        EXPECT_GE(walk.clicks.size(), 6u);

        // The closed loop keeps the shape up to a pixel along its outline.
        Shape loop;
        // Inside joins the last point to the first, so the start need not be added again.
        for (const PathPoint q : walk.points) loop.outline.push_back({double(q.x), double(q.y)});
        int wrong = 0, far = 0;
        for (int y = 0; y < DIBHeight(pic.d); ++y)
            for (int x = 0; x < DIBWidth(pic.d); ++x)
                if (loop.Inside(x + 1e-3, y + 1e-3) != c.shape.Inside(x, y)) {
                    ++wrong;
                    far += c.shape.Distance(x, y) > 1.5;
                }
        EXPECT_EQ(far, 0) << wrong << " pixels differ";
    }
}

// A picture of w x h with a vertical edge at column edge (dark left, light right).
void VerticalEdge(Picture& pic, int edge) {
    for (int y = 0; y < DIBHeight(pic.d); ++y)
        for (int x = 0; x < DIBWidth(pic.d); ++x) pic.Set(x, y, x < edge ? 40 : 200);
}

TEST(Livewire, SnapsToTheStrongestEdgeWithinTheRadius) {
    Picture pic(100, 60);
    VerticalEdge(pic, 50);
    Livewire lw;
    lw.SetPicture(&pic.d, 1 << 20);
    struct Case {
        const char* name;
        PathPoint pointer;
        // From 38 a radius of 8 ends at column 46, where the picture is still flat: by the formula
        // in ReferenceWord the step between columns 49 and 50 gives a gradient in columns 48 to 51
        // only. From 43 and 57 both sides of the step are within reach.
        int radius;
        bool toEdge; // else the pointer itself
    } cases[] = {
        {"edge within reach on the left", {43, 30}, 8, true},
        {"edge within reach on the right", {57, 20}, 8, true},
        {"edge just out of reach", {38, 30}, 8, false},
        {"on the edge", {50, 10}, 8, true},
        {"outside the picture", {-5, 30}, 8, false},
        {"zero radius off the edge", {45, 30}, 0, false},
    };
    for (const Case& c : cases) {
        const PathPoint s = lw.Snap(c.pointer, c.radius);
        if (c.toEdge) {
            // Either side of the step will do, since both cost the same: by ReferenceWord the
            // change from 40 to 200 gives columns 49 and 50 a gradient of 120 and a cost of 10,
            // against 255 on flat ground.
            EXPECT_TRUE(s.x == 49 || s.x == 50) << c.name << ": " << s.x;
            EXPECT_LE(std::abs(s.y - c.pointer.y), 1) << c.name;
        } else {
            // Path points are packed: compare copies, never references to their fields.
            const std::int32_t sx = s.x, sy = s.y, px = c.pointer.x, py = c.pointer.y;
            EXPECT_EQ(sx, px) << c.name;
            EXPECT_EQ(sy, py) << c.name;
        }
    }
}

TEST(Livewire, StraightLineWhereTheSearchCannotReach) {
    Picture pic(1500, 40);
    VerticalEdge(pic, 20);
    Livewire lw;
    lw.SetPicture(&pic.d, 1 << 22);
    EXPECT_TRUE(lw.PathTo({5, 5}).empty()) << "no seed, no path";

    struct Case {
        const char* name;
        PathPoint seed, target;
    } cases[] = {
        {"seed outside the picture", {-10, 5}, {30, 30}},
        {"target outside the picture", {30, 30}, {30, 60}},
        {"target beyond the window", {10, 10}, {10 + Livewire::kReach + 5, 12}},
    };
    for (const Case& c : cases) {
        lw.SetSeed(c.seed);
        const std::vector<PathPoint> path = lw.PathTo(c.target);
        ASSERT_FALSE(path.empty()) << c.name;
        EXPECT_EQ(path.front().x, c.seed.x) << c.name;
        EXPECT_EQ(path.back().x, c.target.x) << c.name;
        EXPECT_EQ(path.back().y, c.target.y) << c.name;
        // A straight line has one point for each step along its longer axis, plus the start: from
        // -10,5 to 30,30 that is 40 steps and 41 points.
        const std::size_t n =
            std::size_t(std::max(std::abs(c.target.x - c.seed.x), std::abs(c.target.y - c.seed.y)));
        EXPECT_EQ(path.size(), n + 1) << c.name << ": the straight line";
    }

    // Inside the window the path bends to the edge: from one end of the edge to the other it
    // runs down the edge, not along the straight line beside it.
    lw.SetSeed({22, 2});
    const std::vector<PathPoint> path = lw.PathTo({22, 37});
    std::size_t onEdge = 0;
    for (const PathPoint p : path) onEdge += p.x == 19 || p.x == 20;
    // Coming from column 22, the path needs columns 22 and 21 before it reaches the edge and again
    // after leaving it, four points in all, so the allowance of 6 leaves two to spare.
    EXPECT_GE(onEdge, path.size() - 6) << "only the ways to the edge and back lie beside it";
    EXPECT_EQ(path.front().y, 2);
    EXPECT_EQ(path.back().y, 37);
}

TEST(Livewire, GrowthInBoundedStepsGivesTheSamePath) {
    Picture pic(300, 200);
    Draw(pic, Disc(150, 100, 70), {190, 60, 10}, 3);
    Livewire whole, stepped;
    whole.SetPicture(&pic.d, 1 << 22);
    stepped.SetPicture(&pic.d, 1 << 22);
    // Both searches are seeded again for every target, which has to restart the growth: 151,171 is
    // next to the first target and must still take more than one step.
    for (const PathPoint target : {PathPoint{150, 170}, PathPoint{80, 100}, PathPoint{151, 171}}) {
        whole.SetSeed({220, 100});
        stepped.SetSeed({220, 100});
        // Grow is repeated until it reports the target settled, so the later PathTo on stepped
        // finds a search done in pieces, while the one on whole does it in a single run.
        int steps = 1;
        while (!stepped.Grow(target, 500)) ++steps;
        EXPECT_GT(steps, 1) << "the budget was reached";
        const std::vector<PathPoint> a = whole.PathTo(target), b = stepped.PathTo(target);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].x, b[i].x);
            EXPECT_EQ(a[i].y, b[i].y);
        }
    }

    // A click's bounded path: short of a far target it ends at the settled pixel nearest it,
    // along that pixel's shortest path; with enough work it is the whole path.
    const PathPoint seed{220, 100}, target{60, 60};
    stepped.SetSeed(seed);
    const std::vector<PathPoint> part = stepped.PathToward(target, 3000);
    ASSERT_GE(part.size(), 2u);
    const PathPoint end = part.back();
    EXPECT_GT(std::hypot(end.x - target.x, end.y - target.y), 2.0) << "the budget was reached";
    // The seed is about 165 px from the target, so the end must lie less than about 145 px from
    // it.
    EXPECT_LT(std::hypot(end.x - target.x, end.y - target.y),
              std::hypot(seed.x - target.x, seed.y - target.y) - 20)
        << "yet it went toward the target";
    whole.SetSeed(seed);
    const std::vector<PathPoint> exact = whole.PathTo(end);
    ASSERT_EQ(exact.size(), part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        EXPECT_EQ(exact[i].x, part[i].x);
        EXPECT_EQ(exact[i].y, part[i].y);
    }
    // No settled pixel lies nearer the target than the end.
    const double reached = std::hypot(end.x - target.x, end.y - target.y);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            if (std::hypot(x - target.x, y - target.y) < reached - 1e-9) {
                ASSERT_FALSE(stepped.Grow({x, y}, 0)) << x << "," << y << " was settled";
            }
    const std::vector<PathPoint> full = stepped.PathToward(target, SIZE_MAX);
    const PathPoint last = full.back();
    EXPECT_EQ(last.x, target.x);
    EXPECT_EQ(last.y, target.y);
}

TEST(Livewire, CostsAreComputedLazilyAndKeptWithinTheBudget) {
    Picture pic(2000, 1200);
    VerticalEdge(pic, 1000);
    Livewire lw;
    const std::size_t budget = std::size_t(3) << 20;
    // The limit is the tile budget plus 7 bytes for each pixel of a full search window, 2 * kReach
    // + 1 on a side. The cached tiles alone are then held to the budget, so a change in the size
    // of the search arrays has to be carried over here.
    lw.SetPicture(&pic.d, budget + std::size_t(2 * Livewire::kReach + 1) *
                                       std::size_t(2 * Livewire::kReach + 1) * 7);
    lw.SetSeed({1000, 100});
    lw.PathTo({1000, 140});
    const std::size_t first = lw.Costs().TilesComputed();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 9u) << "only the tiles the search reached";
    // This pixel lies on the edge between the seed and the first target, so the search that
    // reached row 140 has been here already.
    lw.PathTo({1000, 120});
    EXPECT_EQ(lw.Costs().TilesComputed(), first) << "a settled pixel needs nothing new";

    // A long way through the picture evicts early tiles but never holds more than the budget.
    for (int y = 100; y < 1200; y += 300) {
        lw.SetSeed({1000, y});
        lw.PathTo({1000 + 600, std::min(y + 500, 1199)});
        lw.PathTo({1000 - 600, std::min(y + 500, 1199)});
        EXPECT_LE(lw.Costs().CachedBytes(), budget);
    }
    EXPECT_TRUE(lw.HasPicture(pic.d));

    // A picture smaller than the window: the search arrays hold its pixels and no more.
    Picture small(220, 100);
    VerticalEdge(small, 100);
    Livewire tiny;
    tiny.SetPicture(&small.d, 0);
    tiny.SetSeed({10, 10});
    tiny.PathTo({210, 90});
    // Taking the cached tiles off the total leaves the search arrays, which may use 8 bytes for
    // each of the 22,000 pixels, 176,000 in all. The window is larger than that picture and must
    // be cut to it.
    EXPECT_LE(tiny.MemoryBytes() - tiny.Costs().CachedBytes(), std::size_t(220 * 100 * 8));

    // Another picture starts afresh.
    Picture other(300, 200);
    VerticalEdge(other, 100);
    EXPECT_FALSE(lw.HasPicture(other.d));
    lw.SetPicture(&other.d, budget);
    EXPECT_EQ(lw.Costs().TilesComputed(), 0u);
    EXPECT_FALSE(lw.HasSeed());
}

// The costs as first written, pixel by pixel in double precision: the tiles' row-wise
// computation must give the same words up to a unit of cost or a bin of direction (float
// against double at a rounding boundary).
std::uint16_t ReferenceWord(const dib& d, int x, int y) {
    const int w = DIBWidth(d), h = DIBHeight(d);
    auto grey = [&](int gx, int gy) {
        // Border pixels repeat outward. This is needed because a Laplacian neighbour's smoothing
        // reaches 3 px from x,y, past the border for the outer pixels.
        std::uint32_t c = getpixel(d, std::clamp(gx, 0, w - 1), std::clamp(gy, 0, h - 1));
        // Up to 8 bits the pixel is a palette index, so its colour is looked up and packed the way
        // the deeper formats are read.
        if (DIBBitCount(d) <= 8) {
            const RGBQUAD q = d.pmi->bmiColors[c];
            c = std::uint32_t(q.rgbRed) << 16 | std::uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
        }
        // The weights add up to 256 and the 128 rounds to nearest, so white gives exactly 255.
        return int(((c >> 16 & 255) * 77 + (c >> 8 & 255) * 150 + (c & 255) * 29 + 128) >> 8);
    };
    // Smooths with the weights 1 2 1 in both directions without dividing, so a flat area of grey
    // 40 gives 640, sixteen times its level.
    auto s = [&](int sx, int sy) {
        int sum = 0;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
                sum += (2 - std::abs(i)) * (2 - std::abs(j)) * grey(sx + i, sy + j);
        return sum;
    };
    auto lap = [&](int lx, int ly) {
        return s(lx - 1, ly) + s(lx + 1, ly) + s(lx, ly - 1) + s(lx, ly + 1) - 4 * s(lx, ly);
    };
    int gx = 0, gy = 0;
    for (int k = -1; k <= 1; ++k) {
        gx += (2 - std::abs(k)) * (s(x + 1, y + k) - s(x - 1, y + k));
        gy += (2 - std::abs(k)) * (s(x + k, y + 1) - s(x + k, y - 1));
    }
    // g is 2 for a ramp of one grey level per pixel. fG falls from 1 on flat ground to 0.5 at g =
    // 8 and to 0.0625 at g = 120.
    const double g = std::hypot(gx, gy) / 64.0, fG = 8.0 / (g + 8.0);
    const int l = lap(x, y);
    bool crossing = false;
    // A pixel is on a crossing when the Laplacian changes sign toward a neighbour and is no
    // farther from zero here than there; on a tie both pixels count. The least difference of 64
    // keeps faint ripples from counting.
    for (const int m : {lap(x - 1, y), lap(x + 1, y), lap(x, y - 1), lap(x, y + 1)})
        crossing |= (l >= 0) != (m >= 0) && std::abs(l) <= std::abs(m) && std::abs(l - m) >= 64;
    const long cost = std::lround(255.0 * (0.6 * fG + (crossing ? 0 : 0.4)));
    const double turns = std::atan2(double(gy), double(gx)) / (2 * std::numbers::pi);
    // The turn is divided into 64 bins and the mask wraps negative angles: a gradient pointing to
    // -y gives -16, which becomes 48. Without any gradient the bin is 0.
    const long dir = (gx == 0 && gy == 0) ? 0 : std::lround(turns * 64) & 63;
    // The cost, 0 to 255, fills the low byte and the direction, 0 to 63, sits above it.
    return std::uint16_t(cost | dir << 8);
}

TEST(Livewire, TileCostsMatchThePixelByPixelReference) {
    struct Case {
        const char* name;
        int w, h, bpp;
    } cases[] = {
        {"24-bit, tiles cut by the picture's right and bottom", 131, 70, 24},
        {"32-bit", 70, 65, 32},
        {"8-bit grey ramp", 64, 64, 8},
        {"narrower than the smoothing", 2, 67, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic(1, 1);
        FreeDIB(pic.d);
        newdib(pic.d, c.w, c.h, c.bpp, nullptr, 0);
        ASSERT_TRUE(pic.d.poi);
        // Edges at every angle and strength, with noise.
        std::mt19937 rng(5);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool in = std::hypot(x - 40.3, y - 30.7) < 22 || (x * 3 + y * 7) % 97 < 30;
                const int v = std::clamp((in ? 170 : 60) + int(rng() % 21) - 10, 0, 255);
                // The three channels get different values from v, so a mix-up of channels or of
                // their weights changes the grey level and shows as wrong costs.
                setpixel(pic.d, x, y,
                         c.bpp == 8
                             ? std::uint32_t(v)
                             : std::uint32_t(v) << 16 | std::uint32_t(255 - v) << 8 | (v / 2u));
            }
        cut::EdgeCosts costs;
        costs.SetPicture(&pic.d, 1 << 20);
        int wrong = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const std::uint16_t got = costs.At(x, y), want = ReferenceWord(pic.d, x, y);
                const int dc = std::abs(int(cut::PixelCost(got)) - int(cut::PixelCost(want)));
                // The mask makes the difference circular: bins 0 and 63 are neighbours and give 1,
                // and the opposite order gives 63, so both pass as one bin apart.
                const int dd =
                    (int(cut::GradientDirection(got)) - int(cut::GradientDirection(want))) & 63;
                if (dc > 1 || (dd != 0 && dd != 1 && dd != 63)) {
                    if (++wrong <= 5)
                        ADD_FAILURE()
                            << "at " << x << "," << y << ": word " << got << ", reference " << want;
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Livewire, PlannedCutsFollowTheChain) {
    struct Case {
        const char* name;
        double sx, sy;
        std::vector<PathPoint> chain;
    };
    // Appends the pixels from a to b to the chain v. When v already holds points the loop starts
    // at 1, because a is then the end of the previous stretch and would appear twice. a and b must
    // differ, as n is the divisor. Nested calls build bends from the inside out: the innermost
    // line comes first.
    auto line = [](PathPoint a, PathPoint b, std::vector<PathPoint> v = {}) {
        const int n = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
        for (int i = v.empty() ? 0 : 1; i <= n; ++i)
            v.push_back({a.x + (b.x - a.x) * i / n, a.y + (b.y - a.y) * i / n});
        return v;
    };
    const Case cases[] = {
        {"straight and long", 10, 10, line({10, 10}, {110, 10})},
        {"shallow slope", 10, 10, line({10, 10}, {90, 37})},
        {"right angle", 10, 10, line({30, 10}, {30, 60}, line({10, 10}, {30, 10}))},
        {"a single neighbour", 10, 10, line({10, 10}, {11, 11})},
        {"start off the pixel grid", 10.7, 9.2, line({10, 9}, {50, 70})},
        {"zigzag", 0, 0, line({12, 6}, {18, 0}, line({6, 6}, {12, 6}, line({0, 0}, {6, 6})))},
    };
    for (const Case& c : cases) {
        const std::vector<PathPoint> targets = cut::PlanCuts(c.sx, c.sy, c.chain);
        ASSERT_FALSE(targets.empty()) << c.name;
        double sx = c.sx, sy = c.sy;
        for (const PathPoint t : targets) {
            // Each cut starts from the exact landing of the one before, as in WalkAround, so
            // errors that add up over the chain would show.
            const tools::Landing l = tools::CutLanding(sx, sy, t.x, t.y);
            sx = l.sx;
            sy = l.sy;
            const PathPoint end{cutstep::PathCoord(sx), cutstep::PathCoord(sy)};
            int best = 1 << 30;
            // The end is measured to the nearest chain pixel, not to its own target, and the
            // larger of the two axis distances may be 1, which allows the eight neighbours.
            for (const PathPoint q : c.chain)
                best = std::min(best, std::max(std::abs(q.x - end.x), std::abs(q.y - end.y)));
            EXPECT_LE(best, 1) << c.name << ": cut ends at " << end.x << "," << end.y;
        }
        EXPECT_LE(std::max(std::abs(cutstep::PathCoord(sx) - c.chain.back().x),
                           std::abs(cutstep::PathCoord(sy) - c.chain.back().y)),
                  1)
            << c.name << ": the last cut ends at the chain's end";
        // The straight chain of 101 points may take 51 cuts at most; the single neighbour, with 2
        // points, may take 2.
        EXPECT_LE(targets.size(), c.chain.size() / 2 + 1) << c.name << ": cuts of 2 px or more";
    }
}

} // namespace
