// Arithmetic of the pointer tools, without Qt: the square (circle) constraint of a selection drag
// and the aim of a cut toward a picture point.
#pragma once
#include <cstdint>

namespace tools {

// The end corner's y under the square constraint: the vertical extent becomes the horizontal
// one, |startx - endx|, downward when starty < endy and upward otherwise (also when equal).
// Saturates at the 32-bit limits.
std::int32_t SquareEndY(std::int32_t startx, std::int32_t starty, std::int32_t endx,
                        std::int32_t endy);

// Direction and length of a cut from the current point (sx, sy) to the picture point (x, y), in
// extended precision. direction: degrees, 0 up, 90 right, clockwise, not wrapped (-90 to 270;
// the point itself gives 90). length: the distance.
struct CutAim {
    long double direction;
    long double length;
};
CutAim AimCut(double sx, double sy, std::int32_t x, std::int32_t y);

// Where CutToPoint(x, y) from the cut point (sx, sy) ends: the aim as the direction and length
// fields keep it (hundredths of a degree; whole pixels from 2 to 10000), then one cut step.
struct Landing {
    double sx, sy;
};
Landing CutLanding(double sx, double sy, std::int32_t x, std::int32_t y);

} // namespace tools
