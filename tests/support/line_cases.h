// Traced lines with their pixels from the given start to the given end: the one table of cases for
// every test of code that traces lines (the tracer itself, the separation test's segments, the
// brush stroke).
#pragma once
#include <utility>
#include <vector>

namespace linecases {

using Pts = std::vector<std::pair<int, int>>;

struct LineCase {
    const char* name;
    int x1, y1, x2, y2;
    Pts pixels;
};

// clang-format off
inline const LineCase kLines[] = {
    {"shallow forward", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    {"shallow reversed mirrors", 4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
    {"vertical upward", 0, 10, 0, 7, {{0, 10}, {0, 9}, {0, 8}, {0, 7}}},
    {"stroke 10x3", 0, 0, 10, 3,
     {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
    {"stroke 10x3 backwards", 10, 3, 0, 0,
     {{10, 3}, {9, 3}, {8, 2}, {7, 2}, {6, 2}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
    {"steep", 0, 0, 3, 10,
     {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {3, 9}, {3, 10}}},
    {"diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
    {"anti-diagonal", 0, 0, -4, 4, {{0, 0}, {-1, 1}, {-2, 2}, {-3, 3}, {-4, 4}}},
    {"single point", 5, -3, 5, -3, {{5, -3}}},
};
// clang-format on

} // namespace linecases
