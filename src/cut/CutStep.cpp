/*
 * Computes where a cut step ends: Step adds StepOffset's offsets to the real-valued point without
 * truncating it, and PathCoord separately derives the whole-number coordinate.
 */
#include "cut/CutStep.h"

#include <cmath>
#include <numbers>

#include "core/Numeric.h"

namespace cutstep {

Offset StepOffset(double directionDegrees, double length) {
    const long double theta =
        static_cast<long double>(directionDegrees) * std::numbers::pi_v<long double> / 180.0L;
    const long double l = length;
    // As y grows downward, the cosine is negated so that 0 degrees points up: length 10 gives dx
    // 0, dy -10.
    return {static_cast<double>(std::sin(theta) * l), static_cast<double>(-std::cos(theta) * l)};
}

Point Step(double sx, double sy, double directionDegrees, double length) {
    const Offset o = StepOffset(directionDegrees, length);
    return {static_cast<double>(static_cast<long double>(sx) + o.dx),
            static_cast<double>(static_cast<long double>(sy) + o.dy)};
}

std::int32_t PathCoord(double v) {
    return numeric::TruncToInt32(v);
}

} // namespace cutstep
