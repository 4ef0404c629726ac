#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cut/LineTrace.h"

namespace {
using Pts = std::vector<std::pair<int, int>>;
Pts Trace(int x1, int y1, int x2, int y2) {
    Pts out;
    cut::TraceLine(x1, y1, x2, y2, [&](int x, int y) { out.emplace_back(x, y); });
    return out;
}

struct Case {
    const char* name;
    int x1, y1, x2, y2;
    Pts expected;
};

TEST(LineTrace, KnownLines) {
    const Case cases[] = {
        {"shallow forward", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {"shallow reversed mirrors", 4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"vertical upward", 0, 10, 0, 7, {{0, 10}, {0, 9}, {0, 8}, {0, 7}}},
        {"stroke 10x3",
         0,
         0,
         10,
         3,
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
        {"stroke 10x3 backwards",
         10,
         3,
         0,
         0,
         {{10, 3}, {9, 3}, {8, 2}, {7, 2}, {6, 2}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"steep",
         0,
         0,
         3,
         10,
         {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {3, 9}, {3, 10}}},
        {"diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {"anti-diagonal", 0, 0, -4, 4, {{0, 0}, {-1, 1}, {-2, 2}, {-3, 3}, {-4, 4}}},
        {"single point", 5, -3, 5, -3, {{5, -3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Trace(c.x1, c.y1, c.x2, c.y2), c.expected) << c.name;
}

TEST(LineTrace, CountAndEndsForManySegments) {
    for (int dx = -7; dx <= 7; ++dx)
        for (int dy = -7; dy <= 7; ++dy) {
            Pts p = Trace(3, 4, 3 + dx, 4 + dy);
            ASSERT_EQ(p.size(), std::size_t(std::max(std::abs(dx), std::abs(dy)) + 1));
            EXPECT_EQ(p.front(), std::make_pair(3, 4));
            EXPECT_EQ(p.back(), std::make_pair(3 + dx, 4 + dy));
        }
}
} // namespace
