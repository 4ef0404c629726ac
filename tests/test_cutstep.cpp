/*
 * Checks how a point moves by a direction and a length, and how the result turns into whole
 * coordinates. Step returns a point with its fraction, which goes unrounded into the next Step,
 * while PathCoord converts only for the comparison. Direction 0 points up, so y falls, and degrees
 * run clockwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "cut/CutStep.h"

using cutstep::PathCoord;
using cutstep::Step;

namespace {

// x and y are the expected coordinates after PathCoord, not the raw results of Step.
struct StepCase {
    const char* name;
    double sx, sy, direction, length;
    std::int32_t x, y;
};

TEST(CutStep, StepEndsTruncated) {
    const StepCase cases[] = {
        {"first step up from the origin", 0, 0, 0, 10, 0, -10},
        {"right from the start point of a 320x320 picture", 160, 370, 90, 10, 170, 370},
        {"down from the start point", 160, 370, 180, 10, 160, 380},
        {"left", 160, 370, 270, 10, 150, 370},
        // sin 30 degrees times 10 is 5 exactly in extended precision (4.999... in double).
        {"30 degrees", 0, 0, 30, 10, 5, -8},
        {"negative direction", 0, 0, -90, 10, -10, 0},
        {"full turn plus 90", 0, 0, 450, 10, 10, 0},
    };
    for (const StepCase& c : cases) {
        // At 30 degrees y is -8.66, which becomes -8 because the fraction is cut off.
        const cutstep::Point p = Step(c.sx, c.sy, c.direction, c.length);
        EXPECT_EQ(PathCoord(p.sx), c.x) << c.name;
        EXPECT_EQ(PathCoord(p.sy), c.y) << c.name;
    }
}

TEST(CutStep, ThirtyDegreesNeedsExtendedPrecision) {
    // Plain double arithmetic gives 4.999…, which truncates to 4.
    EXPECT_EQ(cutstep::StepOffset(30, 10).dx, 5.0);
}

TEST(CutStep, FractionCarriesIntoTheNextStep) {
    cutstep::Point p{0, 0};
    // Each step adds 7.07 per axis, so the second ends at 14.14.
    p = Step(p.sx, p.sy, 45, 10);
    EXPECT_EQ(PathCoord(p.sx), 7);
    EXPECT_EQ(PathCoord(p.sy), -7);
    p = Step(p.sx, p.sy, 45, 10);
    EXPECT_EQ(PathCoord(p.sx), 14);
    EXPECT_EQ(PathCoord(p.sy), -14);
}

TEST(CutStep, PathCoordTruncatesTowardZeroAndSaturates) {
    EXPECT_EQ(PathCoord(-0.5), 0);
    EXPECT_EQ(PathCoord(-2.7), -2);
    EXPECT_EQ(PathCoord(2.7), 2);
    // Converting a double outside the int32 range is undefined in C++, so the limits, and 0 for
    // NaN, are part of the contract.
    EXPECT_EQ(PathCoord(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(PathCoord(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(PathCoord(std::nan("")), 0);
}

} // namespace
