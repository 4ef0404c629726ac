/*
 * Collects the points that raster::TraceLine hands to its callback and compares them with a table
 * of known pixel lists, then checks count and ends for 225 short segments in all directions.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/LineTrace.h"
#include "support/line_cases.h"

namespace {
using linecases::Pts;
Pts Trace(int x1, int y1, int x2, int y2) {
    Pts out;
    raster::TraceLine(x1, y1, x2, y2, [&](int x, int y) { out.emplace_back(x, y); });
    return out;
}

TEST(LineTrace, KnownLines) {
    for (const linecases::LineCase& c : linecases::kLines)
        EXPECT_EQ(Trace(c.x1, c.y1, c.x2, c.y2), c.pixels) << c.name;
}

TEST(LineTrace, CountAndEndsForManySegments) {
    for (int dx = -7; dx <= 7; ++dx)
        for (int dy = -7; dy <= 7; ++dy) {
            Pts p = Trace(3, 4, 3 + dx, 4 + dy);
            // For dx 7 and dy -3 this asks for 8 points.
            ASSERT_EQ(p.size(), std::size_t(std::max(std::abs(dx), std::abs(dy)) + 1));
            EXPECT_EQ(p.front(), std::make_pair(3, 4));
            EXPECT_EQ(p.back(), std::make_pair(3 + dx, 4 + dy));
        }
}
} // namespace
