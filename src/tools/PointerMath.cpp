#include "tools/PointerMath.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/Numeric.h"
#include "cut/CutStep.h"

namespace tools {

std::int32_t SquareEndY(std::int32_t startx, std::int32_t starty, std::int32_t endx,
                        std::int32_t endy) {
    const std::int64_t w = std::llabs(std::int64_t(startx) - endx);
    const std::int64_t y = starty < endy ? std::int64_t(starty) + w : std::int64_t(starty) - w;
    return numeric::SaturateToInt32(y);
}

CutAim AimCut(double sx, double sy, std::int32_t x, std::int32_t y) {
    constexpr long double kPi = 3.141592653589793238462643383279502884L;
    const long double dx = static_cast<long double>(x) - sx;
    const long double dy = static_cast<long double>(y) - sy;
    // atan2 measures from +x toward +y (down on screen); +90 turns that into 0 up, clockwise.
    const long double direction = std::atan2(dy, dx) * 180.0L / kPi + 90.0L;
    const long double length = std::sqrt(dx * dx + dy * dy);
    return {direction, length};
}

Landing CutLanding(double sx, double sy, std::int32_t x, std::int32_t y) {
    const CutAim aim = AimCut(sx, sy, x, y);
    // Ties to even, as the fields round what is written into them.
    const auto direction = double(std::nearbyint(aim.direction * 100.0L) / 100.0L);
    const double length = std::clamp(double(std::nearbyint(aim.length)), 2.0, 10000.0);
    const cutstep::Point p = cutstep::Step(sx, sy, direction, length);
    return {p.sx, p.sy};
}

} // namespace tools
