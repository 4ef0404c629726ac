/*
 * Checks the integer and angle helpers at the limits of their ranges: wrapping 32-bit arithmetic,
 * conversion of real and 64-bit values that saturates, and the reduction of angles to 0 through
 * 360. Angles are compared with a plain loop where that is quick and with worked remainders
 * farther out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/Numeric.h"

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(Numeric, WrappingArithmeticIsTwosComplement) {
    EXPECT_EQ(numeric::WrapAdd(kMax, 1), kMin);
    EXPECT_EQ(numeric::WrapSub(kMin, 1), kMax);
    // The product 3,000,000,000 less 2^32 is -1294967296.
    EXPECT_EQ(numeric::WrapMul(30000000, 100), -1294967296);
}

struct ConvCase {
    const char* name;
    long double v;
    std::int32_t trunc, round;
};

TEST(Numeric, RealToIntegerTruncatesOrRoundsAndSaturates) {
    const ConvCase cases[] = {
        {"positive fraction", 2.7L, 2, 3},
        {"negative fraction toward zero", -2.7L, -2, -3},
        {"half rounds to even (down)", 2.5L, 2, 2},
        {"half rounds to even (up)", 3.5L, 3, 4},
        {"negative half to even", -0.5L, 0, 0},
        {"just below the top", 2147483646.9L, 2147483646, kMax},
        {"the top", 2147483647.0L, kMax, kMax},
        {"beyond the top", 1e300L, kMax, kMax},
        {"the bottom", -2147483648.0L, kMin, kMin},
        {"beyond the bottom", -1e300L, kMin, kMin},
        {"infinity", std::numeric_limits<long double>::infinity(), kMax, kMax},
        {"NaN", std::numeric_limits<long double>::quiet_NaN(), 0, 0},
    };
    for (const ConvCase& c : cases) {
        EXPECT_EQ(numeric::TruncToInt32(c.v), c.trunc) << c.name;
        EXPECT_EQ(numeric::RoundToInt32(c.v), c.round) << c.name;
    }
    // The sum is formed in 64 bits, since in 32 bits it would overflow before the call.
    EXPECT_EQ(numeric::SaturateToInt32(std::int64_t{kMax} + 1), kMax);
    EXPECT_EQ(numeric::SaturateToInt32(std::int64_t{kMin} - 1), kMin);
    EXPECT_EQ(numeric::SaturateToInt32(-5), -5);
}

// The loop that WrapDegrees stands for, for values where it ends quickly.
double WrapByTurns(double v) {
    while (v > 360.0) v -= 360.0;
    while (v < 0.0) v += 360.0;
    return v;
}

TEST(Numeric, WrapDegreesEndsWhereTurnsOf360End) {
    // All values are multiples of a quarter, so the loop's sums are exact and can be compared for
    // equality.
    for (double v : {0.0, 0.5, 359.5, 360.0, 360.25, 720.0, 725.0, 1079.75, -0.25, -1.0, -360.0,
                     -361.0, -800.0, -719.5})
        EXPECT_EQ(numeric::WrapDegrees(v), WrapByTurns(v)) << v;
    // Far out the loop would take billions of turns; the remainder is exact.
    EXPECT_EQ(numeric::WrapDegrees(1e9 + 1), 281.0);
    EXPECT_EQ(numeric::WrapDegrees(1e12 + 1), 281.0);
    EXPECT_EQ(numeric::WrapDegrees(-1e9 - 1), 79.0);
    // 360 itself is not reduced, so positive multiples end at 360 and negative ones at 0.
    EXPECT_EQ(numeric::WrapDegrees(360.0 * 1e9), 360.0);
    EXPECT_EQ(numeric::WrapDegrees(-360.0 * 1e9), 0.0);
    const double top = std::numeric_limits<double>::max();
    EXPECT_EQ(numeric::WrapDegrees(top), std::fmod(top, 360.0));
}

} // namespace
