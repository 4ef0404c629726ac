// One cut step in plain arithmetic: from the current point (sx, sy) in direction d (degrees,
// 0 up, clockwise) for length L. Computed in long double and stored as double, so that a step of
// 30 degrees and length 10 from (0, 0) moves exactly 5 to the right.
#pragma once
#include <cstdint>

namespace cutstep {

struct Offset {
    double dx;
    double dy;
};

// dx = sin(d * pi / 180) * L, dy = -cos(d * pi / 180) * L, each in long double, then rounded to
// double.
Offset StepOffset(double directionDegrees, double length);

struct Point {
    double sx;
    double sy;
};

// The new current point: the step's offsets added to (sx, sy).
Point Step(double sx, double sy, double directionDegrees, double length);

// A coordinate of the path: the real value truncated toward zero (-2.7 gives -2), saturated to
// 32 bits, NaN 0.
std::int32_t PathCoord(double v);

} // namespace cutstep
