#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "view/Viewport.h"

using viewport::HandDragPosition;
using viewport::ImageToScreenCoord;
using viewport::MappingZoom;
using viewport::ScreenToImageCoord;
using viewport::ZoomAnchoredScroll;

namespace {

struct MapCase {
    const char* name;
    std::int32_t v, offset;
    double zoom;
    std::int32_t expected;
};

TEST(Viewport, ScreenToImage) {
    const MapCase cases[] = {
        {"zoom 100 is one to one", 37, 0, 100, 37},
        {"zoom 100 left of the picture", -1, 0, 100, -1},
        {"zoom 200 x", 3, 0, 200, 1},
        {"zoom 200 y", 5, 0, 200, 2},
        {"zoom 50, offset -20, outside the picture", 5, -20, 50, -30},
        // -1/3 truncates toward zero: the thin strip left of the picture maps onto column 0.
        {"zoom 300, offset -2 truncates toward zero", 1, -2, 300, 0},
        {"zoom 300, offset -4", 1, -4, 300, -1},
        {"zoom 150", 2, 0, 150, 1},
        {"offset moves the picture left", 0, 50, 100, 50},
        // The sum and the product by 100 are 32-bit: 3e9 wraps to -1294967296.
        {"32-bit product wraps", 30000000, 0, 100, -12949672},
        // A zoom field briefly holding less than its minimum maps as 10.
        {"zoom 0 reads as 10", 3, 0, 0, 30},
        {"zoom 5 reads as 10", 3, 0, 5, 30},
        {"zoom NaN reads as 10", 3, 0, std::nan(""), 30},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(ScreenToImageCoord(c.v, c.offset, c.zoom), c.expected) << c.name;
}

struct BackCase {
    const char* name;
    double v;
    std::int32_t offset;
    double zoom;
    std::int32_t expected;
};

TEST(Viewport, ImageToScreen) {
    const BackCase cases[] = {
        {"zoom 100 is one to one", 10.0, 0, 100, 10},
        {"zoom 200 with offset 50", 10.0, 50, 200, -30},
        {"zoom 50", 7.0, 0, 50, 3},
        {"fraction truncates toward zero", -0.5, 0, 100, 0},
        // The offset is subtracted before truncating: 0.7 - 1 = -0.3 gives 0, not -1.
        {"offset before truncation", 0.7, 1, 100, 0},
        {"zoom 300 of a fraction", 2.5, -2, 300, 9},
        {"huge value saturates", 1e300, 0, 100, std::numeric_limits<std::int32_t>::max()},
        {"huge negative saturates", -1e300, 0, 100, std::numeric_limits<std::int32_t>::min()},
    };
    for (const BackCase& c : cases)
        EXPECT_EQ(ImageToScreenCoord(c.v, c.offset, c.zoom), c.expected) << c.name;
}

TEST(Viewport, ZoomAboutTopLeftCorner) {
    // Zoom 100 -> 200 with offsets (50, 50): the picture's corner stays at (-50, -50) and the
    // picture pixel 10 moves from -40 to -30.
    EXPECT_EQ(ImageToScreenCoord(0, 50, 100), -50);
    EXPECT_EQ(ImageToScreenCoord(0, 50, 200), -50);
    EXPECT_EQ(ImageToScreenCoord(10, 50, 100), -40);
    EXPECT_EQ(ImageToScreenCoord(10, 50, 200), -30);
}

TEST(Viewport, HandDragFollowsThePointerWithoutDrift) {
    // Drag from (100, 100) begun at offsets (0, 0).
    EXPECT_EQ(HandDragPosition(0, 100, 130), -30);
    EXPECT_EQ(HandDragPosition(0, 100, 90), 10);
    EXPECT_EQ(HandDragPosition(0, 100, 100), 0);
    EXPECT_EQ(HandDragPosition(-40, 5, -20), -15);
}

TEST(Viewport, ZoomAroundAPointKeepsThePictureUnderIt) {
    // The picture point under the centre of pixel p moves by at most half a pixel of the new
    // view, zooming in or out, from any scroll position.
    const struct {
        std::int32_t scroll, p;
        double from, to;
    } cases[] = {{0, 231, 100, 130},     {69, 231, 130, 120},   {-300, 5, 100, 10},
                 {-300, 679, 10, 30000}, {1234, 417, 250, 260}, {-9999, 0, 3000, 2990},
                 {0, 340, 100, 100},     {17, 100, 0, 50}}; // a typed 0 maps as the least zoom
    for (const auto& c : cases) {
        const std::int32_t after = ZoomAnchoredScroll(c.scroll, c.p, c.from, c.to);
        const long double before = (c.p + 0.5L + c.scroll) * 100 / MappingZoom(c.from);
        const long double now = (c.p + 0.5L + after) * 100 / MappingZoom(c.to);
        EXPECT_LE(std::fabs(double(now - before)), 0.5 * 100 / MappingZoom(c.to) + 1e-9)
            << c.scroll << " " << c.p << " " << c.from << " -> " << c.to;
        if (c.from == c.to) {
            EXPECT_EQ(after, c.scroll);
        }
    }
}

// A direction field as the wheel sees it: two decimals, no limits, counts the writes.
struct FakeDirection {
    double value;
    int writes = 0;
    void Write(double v) {
        value = std::nearbyint(v * 100.0) / 100.0;
        ++writes;
    }
};

struct WheelCase {
    const char* name;
    double start;
    int notch;
    double expected;
    int writes;
};

TEST(Viewport, WheelTurnsAndWraps) {
    const WheelCase cases[] = {
        {"up at 359 gives 360", 359, +1, 360, 1},
        {"up at 360 gives 1", 360, +1, 1, 2},
        {"down at 0 gives 359", 0, -1, 359, 2},
        {"typed 725 becomes 6", 725, +1, 6, 3},
        {"359.5 up gives 0.5", 359.5, +1, 0.5, 2},
        {"down at 0.25", 0.25, -1, 359.25, 2},
        {"typed -800 turned down", -800, -1, 279, 4},
        {"up at 719 stays at 360", 719, +1, 360, 2},
        // Far out of range: one jump instead of millions of writes (and repaints).
        {"typed 1e9 turned up", 1e9, +1, 281, 2},
        {"typed -1e9 turned down", -1e9, -1, 79, 2},
        {"exact multiple far out", 360.0 * 100000 - 1, +1, 360, 2},
    };
    for (const WheelCase& c : cases) {
        FakeDirection f{c.start};
        viewport::TurnDirection(
            c.notch, [&] { return f.value; }, [&](double v) { f.Write(v); });
        EXPECT_DOUBLE_EQ(f.value, c.expected) << c.name;
        EXPECT_EQ(f.writes, c.writes) << c.name;
    }
}

} // namespace
