// Arithmetic of the pointer tools: the square constraint and the aim of a cut at a point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tools/PointerMath.h"

namespace {

// Both tests walk a table of hand-worked inputs and label each failure with the row's name, so one
// wrong row does not hide the rest.
TEST(SquareConstraint, EndCorner) {
    struct Case {
        const char* name;
        int startx, starty, endx, endy, expectedY;
    };
    // The height takes the width's size, and endy only picks the side: from (10, 10) to x 50 the
    // width is 40, giving 50 below the start and -30 above or level with it.
    const Case cases[] = {
        {"downward", 10, 10, 50, 20, 50},
        {"upward", 10, 10, 50, 5, -30},
        {"same row goes upward", 10, 10, 50, 10, -30},
        {"pointer left of the start", 50, 10, 10, 20, 50},
        {"no width collapses the height", 10, 10, 10, 40, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tools::SquareEndY(c.startx, c.starty, c.endx, c.endy), c.expectedY) << c.name;
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // The width here is 4294967295, which does not fit in 32 bits, so the sum has to be formed
    // wider and then clamped.
    EXPECT_EQ(tools::SquareEndY(kMin, 5, kMax, 6), kMax) << "saturates instead of wrapping";
    EXPECT_EQ(tools::SquareEndY(kMin, -5, kMax, -6), kMin);
}

TEST(AimCut, DirectionAndLength) {
    struct Case {
        const char* name;
        double sx, sy;
        int x, y;
        long double direction, length;
    };
    // Degrees run clockwise from up, as atan2(dy, dx) + 90 without wrapping: up left gives -135 +
    // 90 = -45, left gives 180 + 90 = 270.
    const Case cases[] = {
        {"straight up", 100, 100, 100, 50, 0.0L, 50.0L},
        {"right", 100, 100, 130, 100, 90.0L, 30.0L},
        {"down", 100, 100, 100, 130, 180.0L, 30.0L},
        {"3-4-5 down right", 100, 100, 130, 140, 143.130102354155978703L, 50.0L},
        {"left is 270, not -90", 100, 100, 70, 100, 270.0L, 30.0L},
        {"up left stays below 0", 100, 100, 90, 90, -45.0L, std::sqrt(200.0L)},
        {"on the point: atan2(0, 0) is 0, so 90", 100, 100, 100, 100, 90.0L, 0.0L},
        {"fractional cut point", 0.5, -0.25, 3, 2, 131.987212495816660054L,
         std::sqrt(6.25L + 5.0625L)},
    };
    for (const Case& c : cases) {
        const tools::CutAim a = tools::AimCut(c.sx, c.sy, c.x, c.y);
        EXPECT_NEAR(double(a.direction), double(c.direction), 1e-12) << c.name;
        EXPECT_NEAR(double(a.length), double(c.length), 1e-12) << c.name;
    }
}

} // namespace
