// The export's edge computation: quality on scenes with a known true alpha cut with the real
// tools, a region computed alone against the whole picture, and the small rules (feather inside
// only, hard rectangles, trimming, clearing).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "edge/EdgeAlpha.h"
#include "edge/EdgePreview.h"
#include "support/edge_scenes.h"
#include "support/grid.h"
#include "imaging/pixmora3.h"

namespace {

using edgescene::Scene;

using Builder = void (*)(Scene&);

// The one-bit mask's result: the picture with alpha 0 or 255.
std::vector<std::uint8_t> Plain(const Scene& s) {
    return edgescene::RenderAll(s, edge::Options{});
}

TEST(EdgeScenes, ToolsCutTheTrueShapes) {
    // Each cut must be the true shape sampled at pixel centres, or the error ratios below
    // compare against a mask of another shape.
    const std::pair<const char*, Builder> scenes[] = {{"disc", edgescene::Disc},
                                                      {"polygon", edgescene::Polygon}};
    for (const auto& [name, build] : scenes) {
        Scene s;
        build(s);
        const auto plain = Plain(s);
        int wrong = 0, opaque = 0;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const bool in = plain[(std::size_t(y) * s.w + x) * 4 + 3] == 255;
                opaque += in;
                // Centre inside: coverage above one half, away from the few exact ties.
                const double a = s.a(x, y);
                if (std::fabs(a - 0.5) > 0.05 && in != (a > 0.5)) ++wrong;
            }
        EXPECT_GT(opaque, s.w * s.h / 4) << name;
        EXPECT_EQ(wrong, 0) << name;
    }
}

TEST(EdgeQuality, AntialiasingHalvesTheAlphaError) {
    const std::pair<const char*, Builder> scenes[] = {{"disc", edgescene::Disc},
                                                      {"polygon", edgescene::Polygon}};
    edge::Options aa;
    aa.antialias = true;
    for (const auto& [name, build] : scenes) {
        Scene s;
        build(s);
        const double plain = edgescene::AlphaError(s, Plain(s));
        const double smooth = edgescene::AlphaError(s, edgescene::RenderAll(s, aa));
        EXPECT_GT(plain, 0.02) << name; // the scene has stair steps to mend
        EXPECT_LE(smooth, 0.5 * plain) << name << ": " << smooth << " against " << plain;
    }
}

TEST(EdgeQuality, RefinementFollowsTheStrands) {
    Scene s;
    edgescene::Hair(s);
    edge::Options o;
    o.antialias = true;
    o.refine = 16;
    const double plain = edgescene::AlphaError(s, Plain(s));
    const double refined = edgescene::AlphaError(s, edgescene::RenderAll(s, o));
    EXPECT_GT(plain, 0.1);
    EXPECT_LE(refined, 0.35 * plain) << refined << " against " << plain;
}

TEST(EdgeQuality, DefringingTakesTheBackgroundOutOfPartlyCoveredPixels) {
    struct Case {
        const char* name;
        Builder build;
        edge::Options options;
    };
    edge::Options aa, refine;
    aa.antialias = true;
    refine.antialias = true;
    refine.refine = 16;
    const Case cases[] = {{"disc, anti-aliased", edgescene::Disc, aa},
                          {"polygon, anti-aliased", edgescene::Polygon, aa},
                          {"strands, refined", edgescene::Hair, refine}};
    for (const Case& c : cases) {
        Scene s;
        c.build(s);
        edge::Options withDefringe = c.options;
        withDefringe.defringe = true;
        const auto before = edgescene::RenderAll(s, c.options);
        const auto after = edgescene::RenderAll(s, withDefringe);
        for (std::size_t i = 3; i < before.size(); i += 4) ASSERT_EQ(before[i], after[i]) << c.name;
        const double fringe = edgescene::FringeError(s, before);
        const double mended = edgescene::FringeError(s, after);
        EXPECT_GT(fringe, 10.0) << c.name;
        EXPECT_LE(mended, 0.5 * fringe) << c.name << ": " << mended << " against " << fringe;
    }
}

// Every option on: the preview computes a region from a window around it alone, the export
// computes tiles; both must give exactly the pixels of the whole picture computed at once.
TEST(EdgeRender, RegionsMatchTheWholePicture) {
    edge::Options all;
    all.antialias = true;
    all.feather = 7;
    all.refine = 5;
    all.defringe = true;
    edge::Options inside = all;
    inside.featherInside = true;
    // Refinement's radius well beyond anti-aliasing's reach, so that anti-aliasing is worked out
    // in less than the window; over a flat picture refinement keeps the anti-aliased alpha.
    edge::Options wide = inside;
    wide.refine = 20;
    wide.feather = 12;
    Scene s, flat;
    edgescene::Polygon(s);
    edgescene::Polygon(flat);
    for (int y = 0; y < flat.h; ++y)
        std::memset(DIBRow(flat.picture, y), 128, std::size_t(flat.w) * 3);
    edgescene::Rows polygonRows(s), flatRows(flat);
    const struct {
        const char* name;
        edge::Options o;
        const Scene& scene;
        edgescene::Rows& rows;
    } options[] = {{"all", all, s, polygonRows},
                   {"feather inside", inside, s, polygonRows},
                   {"large radii, flat picture", wide, flat, flatRows}};
    std::mt19937 random(7);
    for (const auto& [name, o, scene, rows] : options) {
        const auto whole = edgescene::RenderAll(scene, o);
        for (int i = 0; i < 40; ++i) {
            edge::Rect r;
            r.x = int(random() % std::uint32_t(s.w));
            r.y = int(random() % std::uint32_t(s.h));
            r.w = 1 + int(random() % std::uint32_t(s.w - r.x));
            r.h = 1 + int(random() % std::uint32_t(s.h - r.y));
            std::vector<std::uint8_t> part(std::size_t(r.w) * r.h * 4);
            edge::Render(rows.source, o, r, part.data(), std::ptrdiff_t(r.w) * 4);
            for (int y = 0; y < r.h; ++y)
                ASSERT_EQ(0, std::memcmp(part.data() + std::size_t(y) * r.w * 4,
                                         whole.data() + (std::size_t(r.y + y) * s.w + r.x) * 4,
                                         std::size_t(r.w) * 4))
                    << name << ": region " << r.x << "," << r.y << " " << r.w << "x" << r.h
                    << " row " << y;
        }
    }
}

// The preview's tiles: views moved and zoomed over the picture, with tiles kept from the views
// before or dropped for want of room, show exactly the whole picture's pixels.
TEST(EdgeRender, PreviewTilesShowTheWholePicturesPixels) {
    edge::Options all;
    all.antialias = true;
    all.feather = 7;
    all.refine = 5;
    all.defringe = true;
    edge::Options aa;
    aa.antialias = true;
    Scene s;
    edgescene::Polygon(s);
    edgescene::Rows rows(s);
    const auto wholeAll = edgescene::RenderAll(s, all), wholeAa = edgescene::RenderAll(s, aa);
    struct Step {
        const char* name;
        const edge::Options* options;
        const std::vector<std::uint8_t>* whole;
        edge::View view;
        bool keptTiles; // shows only tiles of a view before
    } steps[] = {
        {"100 %", &all, &wholeAll, {1.0, -20, 10, 150, 120}, false},
        {"panned", &all, &wholeAll, {1.0, 60, 70, 150, 120}, false},
        {"back", &all, &wholeAll, {1.0, -20, 10, 150, 120}, true},
        {"300 % off the grid", &all, &wholeAll, {3.0, 33.4, 91.7, 200, 170}, false},
        {"other options, 200 %, past the picture", &aa, &wholeAa, {2.0, -30, -5, 470, 430}, false},
    };
    for (const std::size_t budget : {std::size_t(64) << 20, std::size_t(0)}) {
        edge::PreviewTiles tiles(budget);
        for (const Step& step : steps) {
            const edge::View& v = step.view;
            // The view's buffer holds the last frame: what shows no picture must be cleared.
            std::vector<std::uint8_t> got(std::size_t(v.w) * v.h * 4, 0x5a), want(got.size(), 0);
            for (int j = 0; j < v.h; ++j)
                for (int i = 0; i < v.w; ++i) {
                    const int x = int(std::floor(v.left + i / v.zoom));
                    const int y = int(std::floor(v.top + j / v.zoom));
                    if (x >= 0 && y >= 0 && x < s.w && y < s.h)
                        std::memcpy(&want[(std::size_t(j) * v.w + i) * 4],
                                    &(*step.whole)[(std::size_t(y) * s.w + x) * 4], 4);
                }
            const std::size_t before = tiles.TilesComputed();
            edge::RenderView(rows.source, *step.options, v, got.data(), std::ptrdiff_t(v.w) * 4,
                             &tiles);
            EXPECT_TRUE(got == want) << step.name << ", budget " << budget;
            if (budget > 0 && step.keptTiles) {
                EXPECT_EQ(tiles.TilesComputed(), before) << step.name;
            }
            if (budget > 0 && step.keptTiles) {
                EXPECT_GT(tiles.TilesComputed(), 0u) << "the views went through tiles";
            }
            if (budget == 0) {
                EXPECT_LE(tiles.KeptBytes(), std::size_t(s.w) * s.h * 4) << "only the view's tiles";
            }
        }
    }
}

// A mask drawn as a grid ('#' transparent) over a grey picture.
struct GridScene {
    dib picture{}, mask{};
    pngio::RgbaRows rows;
    edge::Source source;
    explicit GridScene(const testgrid::Grid& g) {
        mask = testgrid::MaskFromGrid(g);
        newdib(picture, DIBWidth(mask), DIBHeight(mask), 24, nullptr, 0);
        for (int y = 0; y < DIBHeight(mask); ++y)
            std::memset(DIBRow(picture, y), 128, std::size_t(DIBWidth(mask)) * 3);
        rows.Prepare(picture, mask);
        source = {&mask, DIBWidth(mask), DIBHeight(mask),
                  [this](std::int32_t y, std::int32_t x0, std::int32_t n, std::uint8_t* out) {
                      rows.Row(y, x0, n, out);
                  }};
    }
    ~GridScene() {
        FreeDIB(picture);
        FreeDIB(mask);
    }
    std::vector<std::uint8_t> Alpha(const edge::Options& o) {
        const int w = source.width, h = source.height;
        std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4), alpha(std::size_t(w) * h);
        edge::Render(source, o, {0, 0, w, h}, rgba.data(), std::ptrdiff_t(w) * 4);
        for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = rgba[4 * i + 3];
        return alpha;
    }
};

testgrid::Grid Box(int w, int h, int x0, int y0, int x1, int y1) {
    testgrid::Grid g = testgrid::Filled(w, h, '#');
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) g[std::size_t(y)][std::size_t(x)] = '.';
    return g;
}

TEST(EdgeRender, StraightEdgesAndCornersStayHard) {
    // A rectangle has no stair steps: anti-aliasing must not round its corners or soften its
    // sides; nor may a notch of one pixel count as a step of the side beside it (the notch
    // itself is softened, but stays more hole than not).
    testgrid::Grid g = Box(40, 30, 6, 5, 33, 24);
    g[5][20] = '#';
    GridScene scene(g);
    edge::Options aa;
    aa.antialias = true;
    const auto got = scene.Alpha(aa), want = scene.Alpha(edge::Options{});
    const std::size_t notch = 5 * 40 + 20;
    EXPECT_LE(got[notch], 128);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i != notch) {
            EXPECT_EQ(got[i], want[i]) << "pixel " << i % 40 << "," << i / 40;
        }
    }
}

TEST(EdgeRender, FeatherOutwardAndInsideOnly) {
    GridScene scene(Box(80, 80, 20, 20, 60, 60));
    const auto plain = scene.Alpha(edge::Options{});
    edge::Options soft;
    soft.feather = 10;
    edge::Options inside = soft;
    inside.featherInside = true;
    const auto outward = scene.Alpha(soft), inward = scene.Alpha(inside);
    auto at = [](const std::vector<std::uint8_t>& a, int x, int y) { return a[y * 80 + x]; };
    // Along the middle row: the plain feather is symmetric about the edge and reaches the
    // background; inside only, nothing outside the mask becomes visible and the edge fades in.
    EXPECT_GT(at(outward, 17, 40), 0);
    EXPECT_LT(at(outward, 22, 40), 255);
    EXPECT_NEAR(at(outward, 19, 40) + at(outward, 20, 40), 255, 2);
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (plain[i] == 0) {
            ASSERT_EQ(inward[i], 0) << "pixel " << i;
        }
    EXPECT_LT(at(inward, 20, 40), 40);
    EXPECT_GT(at(inward, 24, 40), at(inward, 21, 40));
    EXPECT_EQ(at(inward, 40, 40), 255);
    EXPECT_EQ(at(inward, 31, 40), 255); // beyond the radius
    EXPECT_EQ(at(outward, 5, 40), 0);
}

TEST(EdgeTrim, ContentBoxAndClearing) {
    struct Case {
        const char* name;
        testgrid::Grid alpha; // '#' alpha 0, '.' alpha 255
        int margin;
        edge::Rect box;
    };
    const Case cases[] = {
        {"one pixel", {"#####", "##.##", "#####"}, 0, {2, 1, 1, 1}},
        {"margin grows the box", {"#####", "##.##", "#####"}, 1, {1, 0, 3, 3}},
        {"margin stops at the picture", {"#####", "##.##", "#####"}, 9, {0, 0, 5, 3}},
        {"two pixels far apart", {".####", "#####", "####."}, 0, {0, 0, 5, 3}},
        {"all transparent", {"#####", "#####"}, 3, {}},
    };
    for (const Case& c : cases) {
        const int w = int(c.alpha[0].size()), h = int(c.alpha.size());
        std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 77);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                rgba[(std::size_t(y) * w + x) * 4 + 3] = c.alpha[y][x] == '#' ? 0 : 255;
        EXPECT_EQ(edge::ContentBox(rgba.data(), w, h, std::ptrdiff_t(w) * 4, c.margin), c.box)
            << c.name;
        edge::ClearTransparent(rgba.data(), w, h, std::ptrdiff_t(w) * 4);
        for (int i = 0; i < w * h; ++i) {
            const bool clear = rgba[std::size_t(i) * 4 + 3] == 0;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(rgba[std::size_t(i) * 4 + k], clear ? 0 : 77) << c.name;
        }
    }
}

} // namespace
