// The work area's painting, checked as pixels of the off-screen bitmap.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/morvane.h"
#include "platform/gdi/gdi.h"
#include "support/grid.h"
#include "view/WorkAreaPainter.h"
#include "imaging/pixmora3.h"

namespace {

using testgrid::Grid;
using testgrid::Show;

struct Pt {
    std::int32_t x, y, nr;
};

constexpr COLORREF kBg = RGB(250, 240, 230);
constexpr COLORREF kCircle = RGB(200, 0, 200);
constexpr COLORREF kPath = RGB(255, 128, 0);
constexpr COLORREF kNext = RGB(0, 0, 255);
constexpr COLORREF kDir = RGB(0, 128, 0);

// The 32-bit screen bitmap's pixel value of a colour.
std::uint32_t Px(COLORREF c) {
    return 0xff000000u | (std::uint32_t(GetRValue(c)) << 16) | (std::uint32_t(GetGValue(c)) << 8) |
           GetBValue(c);
}

std::uint32_t At(const gdi::TBitmap& b, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, gdi::Bits(b.Handle()) + std::ptrdiff_t(y) * gdi::Stride(b.Handle()) + 4 * x, 4);
    return v;
}

// The region (x0, y0, w, h) as characters: each pixel's colour looked up in legend, '?' if absent.
Grid Snap(const gdi::TBitmap& b, int x0, int y0, int w, int h,
          const std::map<std::uint32_t, char>& legend) {
    Grid g;
    for (int y = y0; y < y0 + h; ++y) {
        std::string row;
        for (int x = x0; x < x0 + w; ++x) {
            auto it = legend.find(At(b, x, y));
            row += it == legend.end() ? '?' : it->second;
        }
        g.push_back(row);
    }
    return g;
}

int Count(const gdi::TBitmap& b, COLORREF c) {
    int n = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) n += At(b, x, y) == Px(c);
    return n;
}

// Owns the dibs of a test.
struct Dibs {
    std::vector<dib> all;
    ~Dibs() {
        for (dib& d : all) FreeDIB(d);
    }
    // A 24-bit picture; colour(x, y) gives 0x00RRGGBB.
    template <class F> const dib* Picture(int w, int h, F colour) {
        dib d{};
        newdib(d, w, h, 24, nullptr, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) setpixel(d, x, y, colour(x, y));
        all.push_back(d);
        return &all.back();
    }
    const dib* Mask(const Grid& g) {
        all.push_back(testgrid::MaskFromGrid(g));
        return &all.back();
    }
    const dib* OpaqueMask(int w, int h) { return Mask(testgrid::Filled(w, h, '.')); }
    Dibs() { all.reserve(16); } // pointers into `all` stay valid
};

// A scene whose overlays lie far outside the work area, so only background and picture show.
view::WorkAreaScene Quiet(int areaW, int areaH) {
    view::WorkAreaScene s;
    s.areaWidth = areaW;
    s.areaHeight = areaH;
    s.sx = -1e6;
    s.sy = -1e6;
    s.cutLength = 10;
    s.background = kBg;
    s.circleColor = kCircle;
    s.pathColor = kPath;
    s.nextCutColor = kNext;
    s.directionColor = kDir;
    return s;
}

TEST(WorkAreaPaint, Zoom100ShowsPicturePixelXYAtXY) {
    Dibs d;
    auto colour = [](int x, int y) {
        return std::uint32_t(0x102030 + x * 0x010000 + y * 0x000100);
    };
    view::WorkAreaScene s = Quiet(9, 7);
    s.picture = d.Picture(5, 4, colour);
    s.mask = d.OpaqueMask(5, 4);
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    ASSERT_EQ(bit.Width(), 9);
    ASSERT_EQ(bit.Height(), 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            const std::uint32_t want = x < 5 && y < 4 ? 0xff000000u | colour(x, y) : Px(kBg);
            EXPECT_EQ(At(bit, x, y), want) << x << "," << y;
        }
}

TEST(WorkAreaPaint, TransparentPixelsShowTheBackgroundExactly) {
    const Grid mask = {
        "#..#...",
        ".##....",
        "......#",
        "###.#.#",
    };
    // Colours chosen so that XOR tricks would show: some share bits with the background.
    auto colour = [](int x, int y) {
        return std::uint32_t((x * 37 + y * 91) * 0x010203) & 0xffffff;
    };
    for (COLORREF bg : {kBg, RGB(0, 0, 0), RGB(255, 255, 255), RGB(1, 2, 3)}) {
        Dibs d;
        view::WorkAreaScene s = Quiet(7, 4);
        s.background = bg;
        s.picture = d.Picture(7, 4, colour);
        s.mask = d.Mask(mask);
        gdi::TBitmap bit(32);
        view::PaintWorkArea(bit, s);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 7; ++x) {
                const std::uint32_t want = mask[y][x] == '#' ? Px(bg) : 0xff000000u | colour(x, y);
                EXPECT_EQ(At(bit, x, y), want) << "bg " << bg << " at " << x << "," << y;
            }
    }
}

TEST(WorkAreaPaint, CheckerboardShowsUnderTransparentPixelsOnly) {
    // Squares of 8 from the picture's top left corner, whatever the scroll; the area beside the
    // picture keeps the plain background; opaque pixels are the picture's.
    const struct {
        COLORREF bg;
        std::int32_t scrollX, scrollY;
    } cases[] = {{kBg, 0, 0},
                 {RGB(0, 0, 0), -5, -3},
                 {RGB(255, 255, 255), 7, 9},
                 {RGB(20, 200, 90), -13, 4}};
    auto colour = [](int x, int y) {
        return std::uint32_t((x * 53 + y * 17) * 0x030201) & 0xffffff;
    };
    for (const auto& c : cases) {
        Dibs d;
        view::WorkAreaScene s = Quiet(40, 36);
        s.background = c.bg;
        s.scrollX = c.scrollX;
        s.scrollY = c.scrollY;
        s.checkerboard = true;
        Grid mask;
        for (int y = 0; y < 30; ++y) {
            std::string row;
            for (int x = 0; x < 33; ++x) row += (x * 7 + y * 3) % 5 == 0 ? '.' : '#';
            mask.push_back(row);
        }
        s.picture = d.Picture(33, 30, colour);
        s.mask = d.Mask(mask);
        gdi::TBitmap bit(32);
        view::PaintWorkArea(bit, s);
        COLORREF shades[2];
        gdi::CheckerShades(c.bg, shades);
        ASSERT_NE(shades[0], shades[1]);
        EXPECT_EQ(shades[0], c.bg);
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 40; ++x) {
                const int px = x + c.scrollX, py = y + c.scrollY; // picture pixel at 100 %
                std::uint32_t want = Px(c.bg);
                if (px >= 0 && py >= 0 && px < 33 && py < 30)
                    want = mask[py][px] == '.' ? 0xff000000u | colour(px, py)
                                               : Px(shades[(px / 8 + py / 8) & 1]);
                ASSERT_EQ(At(bit, x, y), want) << "bg " << c.bg << " at " << x << "," << y;
            }
    }
}

TEST(WorkAreaPaint, CheckerShadesStandOutFromTheBackground) {
    // The second shade is darker on light backgrounds and lighter on dark ones, never equal.
    const struct {
        COLORREF bg, second;
    } cases[] = {{RGB(255, 255, 255), RGB(204, 204, 204)},
                 {RGB(0, 0, 0), RGB(51, 51, 51)},
                 {RGB(255, 0, 0), RGB(255, 51, 51)}, // dark by luma
                 {RGB(128, 128, 128), RGB(103, 103, 103)}};
    for (const auto& c : cases) {
        COLORREF shades[2];
        gdi::CheckerShades(c.bg, shades);
        EXPECT_EQ(shades[0], c.bg);
        EXPECT_EQ(shades[1], c.second) << c.bg;
    }
}

TEST(WorkAreaPaint, CheckerFillAtEveryDepthAndClip) {
    // The row copies of a 32-bit bitmap and the runs of every other case give the same squares:
    // a rectangle reaching past the bitmap, squares of 5 from an origin left of it.
    const gdi::RECT r{-3, 2, 25, 19};
    COLORREF shades[2];
    gdi::CheckerShades(kBg, shades);
    for (const int bpp : {32, 24})
        for (const bool clip : {false, true}) {
            gdi::TBitmap bit(bpp);
            ASSERT_TRUE(bit.SetSize(29, 21));
            gdi::FillRect(bit.Canvas(), {0, 0, 29, 21}, RGB(1, 2, 3));
            if (clip) {
                gdi::HRGN rgn = gdi::CreateRectRgn(4, 0, 17, 12);
                gdi::SelectClipRgn(bit.Canvas(), rgn);
                gdi::DeleteObject(rgn);
            }
            gdi::FillChecker(bit.Canvas(), r, kBg, 5, -7, 4);
            const std::uint8_t* bits = gdi::Bits(bit.Handle());
            for (int y = 0; y < 21; ++y)
                for (int x = 0; x < 29; ++x) {
                    const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom &&
                                        (!clip || (x >= 4 && x < 17 && y < 12));
                    const int sx = (x + 7) / 5, sy = y >= 4 ? (y - 4) / 5 : -1;
                    const COLORREF want = inside ? shades[(sx + sy) & 1] : RGB(1, 2, 3);
                    const std::uint8_t* p =
                        bits + std::ptrdiff_t(y) * gdi::Stride(bit.Handle()) + x * (bpp / 8);
                    EXPECT_EQ(RGB(p[2], p[1], p[0]), want)
                        << bpp << " bits, clip " << clip << ", at " << x << "," << y;
                }
        }
}

TEST(WorkAreaPaint, DrawnSizeRoundsHalfToEven) {
    struct Case {
        int n;
        double zoom;
        int want;
    } const cases[] = {
        {5, 50, 2},  // 2.5 -> 2
        {5, 30, 2},  // 1.5 -> 2
        {7, 50, 4},  // 3.5 -> 4
        {1, 50, 0},  // 0.5 -> 0
        {3, 150, 4}, // 4.5 -> 4
        {320, 87, 278}, {65535, 30000, 19660500},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view::ScaledSide(c.n, c.zoom), c.want) << c.n << "@" << c.zoom;

    // And on screen: a black 5 x 4 picture.
    struct Shown {
        double zoom;
        Grid want;
    } const shown[] = {
        {50, {"##....", "##....", "......"}}, // 2.5 x 2
        {30, {"##....", "......", "......"}}, // 1.5 x 1.2
    };
    for (const Shown& c : shown) {
        Dibs d;
        view::WorkAreaScene s = Quiet(6, 3);
        s.zoom = c.zoom;
        s.picture = d.Picture(5, 4, [](int, int) { return 0u; });
        s.mask = d.OpaqueMask(5, 4);
        gdi::TBitmap bit(32);
        view::PaintWorkArea(bit, s);
        const Grid got = Snap(bit, 0, 0, 6, 3, {{Px(kBg), '.'}, {Px(0), '#'}});
        EXPECT_EQ(got, c.want) << c.zoom << Show(got);
    }
}

TEST(WorkAreaPaint, NegativeScrollMovesThePictureRightAndDown) {
    Dibs d;
    view::WorkAreaScene s = Quiet(8, 6);
    s.picture = d.Picture(3, 2, [](int, int) { return 0u; });
    s.mask = d.Mask({"..#", "..."});
    s.scrollX = -3;
    s.scrollY = -2;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    const Grid want = {
        "........", "........", "...##...", "...###..", "........", "........",
    };
    const Grid got = Snap(bit, 0, 0, 8, 6, {{Px(kBg), '.'}, {Px(0), '#'}});
    EXPECT_EQ(got, want) << Show(got);
}

// The picture as the three separate raster operations would draw it, for any zoom and scroll.
TEST(WorkAreaPaint, PictureMatchesThreeSeparateRasterOperations) {
    for (int w : {1, 7, 31, 32, 33}) {
        for (double zoom : {10.0, 30.0, 87.0, 100.0, 250.0}) {
            for (int scroll : {-9, 0, 13}) {
                Dibs d;
                const int h = 5;
                Grid g;
                for (int y = 0; y < h; ++y) {
                    std::string row;
                    for (int x = 0; x < w; ++x) row += (x * 7 + y * 3) % 5 < 2 ? '#' : '.';
                    g.push_back(row);
                }
                const dib* pic = d.Picture(w, h, [](int x, int y) {
                    return std::uint32_t(x * 0x0a0b0c + y * 0x112233) & 0xffffff;
                });
                view::WorkAreaScene s = Quiet(60, 20);
                s.zoom = zoom;
                s.scrollX = scroll;
                s.scrollY = -scroll / 3;
                s.picture = pic;
                s.mask = d.Mask(g);
                gdi::TBitmap bit(32);
                view::PaintWorkArea(bit, s);

                gdi::TBitmap ref(32);
                ASSERT_TRUE(ref.SetSize(60, 20));
                gdi::FillRect(ref.Canvas(), {0, 0, 60, 20}, kBg);
                gdi::SetStretchBltMode(ref.Canvas(), gdi::COLORONCOLOR);
                const int wz = view::ScaledSide(w, zoom), hz = view::ScaledSide(h, zoom);
                const dib* m = s.mask;
                gdi::StretchDIBits(ref.Canvas(), -s.scrollX, -s.scrollY, wz, hz, 0, 0, w, h,
                                   pic->poi, pic->pmi, gdi::DIB_RGB_COLORS, gdi::SRCINVERT);
                gdi::StretchDIBits(ref.Canvas(), -s.scrollX, -s.scrollY, wz, hz, 0, 0, w, h, m->poi,
                                   m->pmi, gdi::DIB_RGB_COLORS, gdi::SRCAND);
                gdi::StretchDIBits(ref.Canvas(), -s.scrollX, -s.scrollY, wz, hz, 0, 0, w, h,
                                   pic->poi, pic->pmi, gdi::DIB_RGB_COLORS, gdi::SRCINVERT);
                for (int y = 0; y < 20; ++y)
                    for (int x = 0; x < 60; ++x)
                        ASSERT_EQ(At(bit, x, y), At(ref, x, y))
                            << "w " << w << " zoom " << zoom << " scroll " << scroll << " at " << x
                            << "," << y;
            }
        }
    }
}

// Overlays on an empty scene (no picture); each test places the current point itself.
view::WorkAreaScene Overlays(int areaW, int areaH) {
    return Quiet(areaW, areaH);
}

const std::map<std::uint32_t, char> kLegend = {
    {Px(kBg), '.'},  {Px(kCircle), 'o'},        {Px(kPath), 'p'},       {Px(kNext), 'n'},
    {Px(kDir), 'd'}, {Px(RGB(255, 0, 0)), 'R'}, {Px(RGB(0, 0, 0)), '#'}};

TEST(WorkAreaPaint, DirectionAndNextCutLines) {
    // Direction 0, length 10 at zoom 100: the direction line runs 100 pixels straight up from the
    // current point, the next cut covers its first 10. The lines start on the centre pixel, so
    // the red mark set there before them is covered by the next cut.
    view::WorkAreaScene s = Overlays(40, 130);
    s.sx = 20.5;
    s.sy = 120.25;
    s.direction = 0;
    s.cutLength = 10;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    const Grid column = Snap(bit, 20, 0, 1, 130, kLegend);
    std::string got;
    for (const auto& r : column) got += r;
    // Row 20 is the direction line's excluded end; rows 111..120 the next cut.
    const std::string want = std::string(21, '.') + std::string(90, 'd') + std::string(10, 'n');
    EXPECT_EQ(got.substr(0, 121), want);
    EXPECT_EQ(got.substr(121, 5), ".....");
    EXPECT_NE(got.substr(121).find('o'), std::string::npos); // bottom of the circle
    EXPECT_EQ(At(bit, 21, 100), Px(kBg));                    // the line is one pixel wide

    // Direction 90 points right.
    s.direction = 90;
    view::PaintWorkArea(bit, s);
    std::string row = Snap(bit, 0, 120, 40, 1, kLegend)[0];
    // columns 20..29 next cut, 30..39 direction (line goes on past the bitmap's edge).
    EXPECT_EQ(row.substr(20), std::string(10, 'n') + std::string(10, 'd'));
    EXPECT_EQ(row.substr(0, 14), std::string(14, '.'));
}

TEST(WorkAreaPaint, CircleAroundTheCurrentPointWhateverTheZoom) {
    for (double zoom : {10.0, 100.0, 400.0}) {
        view::WorkAreaScene s = Overlays(40, 40);
        s.zoom = zoom;
        s.sx = 20 * 100 / zoom;
        s.sy = 20 * 100 / zoom;
        s.direction = 180; // lines go down, out of the rows checked
        s.cutLength = 0;
        gdi::TBitmap bit(32);
        view::PaintWorkArea(bit, s);
        // The box (14, 14) - (27, 27): the outline touches its four sides, nothing lies outside.
        int inside = 0, outside = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                if (At(bit, x, y) != Px(kCircle)) continue;
                (x >= 14 && x < 27 && y >= 14 && y < 27 ? inside : outside)++;
            }
        EXPECT_GT(inside, 20) << zoom;
        EXPECT_EQ(outside, 0) << zoom;
        EXPECT_EQ(At(bit, 20, 14), Px(kCircle)) << zoom; // top of the ring
        EXPECT_EQ(At(bit, 14, 20), Px(kCircle)) << zoom; // left
        EXPECT_EQ(At(bit, 20, 17), Px(kBg)) << zoom;     // not filled
    }
}

TEST(WorkAreaPaint, RedCentrePixelWhenNoLineStartsThere) {
    // With zoom 0 (a transient field value) both lines have no length and draw nothing, which
    // leaves the pure red mark of the centre visible even over a red-free circle colour.
    view::WorkAreaScene s = Overlays(30, 30);
    s.zoom = 0;
    s.sx = 1000;
    s.sy = 1000;
    s.scrollX = -15;
    s.scrollY = -15;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    EXPECT_EQ(At(bit, 15, 15), Px(RGB(255, 0, 0)));
    EXPECT_EQ(Count(bit, RGB(255, 0, 0)), 1);
}

TEST(WorkAreaPaint, CutPathAndItsWalk) {
    Pt* cur = nullptr;
    TDynaArray path(sizeof(Pt), &cur);
    auto add = [&](int x, int y) {
        auto* p = static_cast<Pt*>(path.Add());
        p->x = x;
        p->y = y;
    };
    view::WorkAreaScene s = Overlays(12, 6);
    s.path = &path;

    // One point: no path line, but circle and lines are still drawn.
    add(3, 2);
    s.sx = 6;
    s.sy = 3;
    s.direction = 90;
    s.cutLength = 2;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    EXPECT_EQ(Count(bit, kPath), 0);
    EXPECT_GT(Count(bit, kCircle), 0);
    EXPECT_GT(Count(bit, kDir), 0);
    EXPECT_GT(Count(bit, kNext), 0);

    // Three points at zoom 200 with scroll (1, 0): point p lies on (2 p.x - 1, 2 p.y). Each
    // line ends just before its end point, which the next line starts on.
    add(5, 2);
    add(5, 1);
    s.zoom = 200;
    s.scrollX = 1;
    s.sx = -100; // overlays out of the way
    s.sy = -100;
    path.GetObject(1);
    view::PaintWorkArea(bit, s);
    const Grid want = {
        "............", "............", "............",
        ".........p..", ".....ppppp..", "............",
    };
    const Grid got = Snap(bit, 0, 0, 12, 6, kLegend);
    EXPECT_EQ(got, want) << Show(got);

    // Painting reads the path without moving its cursor or the caller's pointer.
    EXPECT_EQ(path.Cursor(), 1);
    EXPECT_EQ(cur, path.At(1));
}

TEST(WorkAreaPaint, BrushOutlineWinsOverASelectionAndInverts) {
    view::WorkAreaScene s = Overlays(60, 60);
    s.brushTool = true;
    s.brushWidth = 10; // r 5, at zoom 200 e = 10
    s.zoom = 200;
    s.scrollX = 7; // the outline ignores the scroll offsets
    s.pointerX = 20;
    s.pointerY = 20;
    s.inRect = true;
    s.inCircle = true;
    s.startX = 20;
    s.startY = 20;
    s.endX = 25;
    s.endY = 25;
    s.background = RGB(255, 255, 255);
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    EXPECT_EQ(Count(bit, kPath), 0);
    // Inverted white is black; all of it within the box (10, 10) - (30, 30).
    int in = 0, out = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x)
            if (At(bit, x, y) == Px(RGB(0, 0, 0)))
                (x >= 10 && x < 30 && y >= 10 && y < 30 ? in : out)++;
    EXPECT_GT(in, 30);
    EXPECT_EQ(out, 0);

    // Width 1: r = 0, a box without size; the picture is the one without the brush tool.
    s.brushWidth = 1;
    view::PaintWorkArea(bit, s);
    s.brushTool = false;
    s.inRect = s.inCircle = false;
    gdi::TBitmap plain(32);
    view::PaintWorkArea(plain, s);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) ASSERT_EQ(At(bit, x, y), At(plain, x, y)) << x << "," << y;
}

TEST(WorkAreaPaint, SelectionOutlineTruncatesThenOffsets) {
    // Zoom 150, scroll (3, 3): corner 1 gives trunc(1.5) - 3 = -2 (offset after truncating),
    // where trunc(1.5 - 3) would give -1. Corner 9 gives 13 - 3 = 10.
    for (bool circle : {false, true}) {
        view::WorkAreaScene s = Overlays(16, 16);
        s.zoom = 150;
        s.scrollX = 3;
        s.scrollY = 3;
        s.inCircle = circle;
        s.inRect = !circle;
        s.startX = 1;
        s.startY = 1;
        s.endX = 9;
        s.endY = 9;
        gdi::TBitmap bit(32);
        view::PaintWorkArea(bit, s);

        auto reference = [&](int l, int t, int r, int b) {
            gdi::TBitmap ref(32);
            ref.SetSize(16, 16);
            gdi::FillRect(ref.Canvas(), {0, 0, 16, 16}, kBg);
            gdi::SetPen(ref.Canvas(), kPath);
            gdi::SetBrushStyle(ref.Canvas(), gdi::BrushStyle::Clear);
            if (circle)
                gdi::Ellipse(ref.Canvas(), l, t, r, b);
            else
                gdi::Rectangle(ref.Canvas(), l, t, r, b);
            return Snap(ref, 0, 0, 16, 16, kLegend);
        };
        const Grid got = Snap(bit, 0, 0, 16, 16, kLegend);
        EXPECT_EQ(got, reference(-2, -2, 10, 10))
            << (circle ? "ellipse" : "rectangle") << Show(got);
        if (circle) {
            EXPECT_NE(got, reference(-1, -1, 10, 10)); // the two rules differ here
        }
    }
}

TEST(WorkAreaPaint, RectangleSelectionAtZoom100) {
    view::WorkAreaScene s = Overlays(8, 6);
    s.inRect = true;
    s.startX = 1;
    s.startY = 1;
    s.endX = 6;
    s.endY = 5;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    const Grid want = {
        "........", ".ppppp..", ".p...p..", ".p...p..", ".ppppp..", "........",
    };
    const Grid got = Snap(bit, 0, 0, 8, 6, kLegend);
    EXPECT_EQ(got, want) << Show(got);
}

TEST(WorkAreaPaint, ExportLayoutHasThePictureSizeAndOrigin) {
    Dibs d;
    Pt* cur = nullptr;
    TDynaArray path(sizeof(Pt), &cur);
    for (auto [x, y] : {std::pair{1, 1}, std::pair{4, 1}}) {
        auto* p = static_cast<Pt*>(path.Add());
        p->x = x;
        p->y = y;
    }
    view::WorkAreaScene s = Quiet(100, 80);
    s.forExport = true;
    s.zoom = 200;
    s.scrollX = 5;
    s.scrollY = 7;
    s.picture = d.Picture(6, 4, [](int, int) { return 0u; });
    s.mask = d.Mask({"#.....", "......", "......", "......"});
    s.path = &path;
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    ASSERT_EQ(bit.Width(), 12);
    ASSERT_EQ(bit.Height(), 8);
    const Grid got = Snap(bit, 0, 0, 12, 8, kLegend);
    const Grid want = {
        "..##########", "..##########",
        "##pppppp####", // path (1, 1) - (4, 1) at zoom 200, offsets 0: (2, 2) - (8, 2)
        "############", "############", "############", "############", "############",
    };
    EXPECT_EQ(got, want) << Show(got);

    // The brush outline stays at the pointer's work-area position.
    s.path = nullptr;
    s.brushTool = true;
    s.brushWidth = 4; // r 2, e 4
    s.pointerX = 5;
    s.pointerY = 4;
    s.mask = d.OpaqueMask(6, 4);
    s.picture = d.Picture(6, 4, [](int, int) { return 0xffffffu; });
    view::PaintWorkArea(bit, s);
    int inverted = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) inverted += At(bit, x, y) == Px(RGB(0, 0, 0));
    EXPECT_GT(inverted, 8);
    for (int y = 0; y < 8; ++y) // all within the box (1, 0) - (9, 8), not moved by the layout
        for (int x : {0, 9, 10, 11})
            EXPECT_EQ(At(bit, x, y), Px(RGB(255, 255, 255))) << x << "," << y;
}

TEST(WorkAreaPaint, EveryPaintRepaintsEverything) {
    Dibs d;
    view::WorkAreaScene s = Quiet(10, 10);
    s.picture = d.Picture(10, 10, [](int, int) { return 0u; });
    s.mask = d.OpaqueMask(10, 10);
    gdi::TBitmap bit(32);
    view::PaintWorkArea(bit, s);
    ASSERT_EQ(Count(bit, RGB(0, 0, 0)), 100);
    s.scrollX = 5; // half the area now shows background only
    view::PaintWorkArea(bit, s);
    EXPECT_EQ(Count(bit, RGB(0, 0, 0)), 50);
    EXPECT_EQ(Count(bit, kBg), 50);
}

// ---- the path layer kept between paints ----

bool SameFrame(const gdi::TBitmap& a, const gdi::TBitmap& b) {
    return a.Width() == b.Width() && a.Height() == b.Height() &&
           std::memcmp(gdi::Bits(a.Handle()), gdi::Bits(b.Handle()),
                       std::size_t(gdi::Stride(a.Handle())) * std::size_t(a.Height())) == 0;
}

// A path that grows point by point (as freehand steps grow it), is cut back, replaced and
// re-laid out, painted with the kept layer and afresh: every frame identical, and the paths'
// cursors left where they were.
TEST(WorkAreaPaintPathLayer, FramesMatchTheFullRedrawOnRandomPaths) {
    std::mt19937 rng(1216);
    Dibs d;
    Pt* cursorA = nullptr;
    Pt* cursorB = nullptr;
    TDynaArray pathA(sizeof(Pt), &cursorA), pathB(sizeof(Pt), &cursorB);
    view::PathLayer layer;
    const dib* picture =
        d.Picture(40, 30, [](int x, int y) { return std::uint32_t(x * 0x0a0b0c + y); });
    const dib* mask = d.OpaqueMask(40, 30);
    int frames = 0, framesWithPath = 0;
    for (int depth : {32, 24}) {
        gdi::TBitmap withLayer(depth), fresh(depth);
        for (int trial = 0; trial < 12; ++trial) {
            view::WorkAreaScene s = Quiet(90 + int(rng() % 60), 70 + int(rng() % 50));
            s.picture = picture;
            s.mask = mask;
            s.zoom = std::array<double, 5>{100, 250, 37.5, 10, 1000}[rng() % 5];
            s.scrollX = int(rng() % 40) - 20;
            s.scrollY = int(rng() % 40) - 20;
            s.sx = 5;
            s.sy = 5;
            pathA.Clear();
            pathB.Clear();
            std::int32_t x = int(rng() % 40), y = int(rng() % 30);
            const int n = 20 + int(rng() % 80);
            for (int i = 0; i < n; ++i) {
                // Mostly short steps, now and then a long one far outside the area.
                const int reach = rng() % 10 == 0 ? 400 : 6;
                x += int(rng() % (2 * reach + 1)) - reach;
                y += int(rng() % (2 * reach + 1)) - reach;
                for (TDynaArray* p : {&pathA, &pathB}) *static_cast<Pt*>(p->Add()) = {x, y, 0};
                // The layout changes at times, and the path is cut back now and then.
                if (rng() % 17 == 0) s.scrollX += 3;
                if (rng() % 23 == 0) s.zoom *= 1.5;
                if (rng() % 19 == 0 && pathA.Count() > 2)
                    for (TDynaArray* p : {&pathA, &pathB}) p->Delete(std::int32_t(p->Count()) - 1);
                const std::int32_t cursorNrA = pathA.Cursor(), cursorNrB = pathB.Cursor();
                const Pt *beforeA = cursorA, *beforeB = cursorB;
                s.path = &pathA;
                s.pathLayer = &layer;
                view::PaintWorkArea(withLayer, s);
                s.path = &pathB;
                s.pathLayer = nullptr;
                view::PaintWorkArea(fresh, s);
                ASSERT_TRUE(SameFrame(withLayer, fresh))
                    << depth << " bits, trial " << trial << ", point " << i;
                ASSERT_EQ(pathA.Cursor(), cursorNrA);
                ASSERT_EQ(pathB.Cursor(), cursorNrB);
                ASSERT_EQ(cursorA, beforeA);
                ASSERT_EQ(cursorB, beforeB);
                ++frames;
                if (depth == 32 && Count(fresh, kPath) > 0) ++framesWithPath;
            }
        }
    }
    EXPECT_GT(framesWithPath, frames / 4); // the paths did show
}

} // namespace
