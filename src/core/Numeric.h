// The program's numeric conversions, in one place and without Qt:
// - 32-bit integer arithmetic wraps as the target's integers do (never undefined behaviour);
// - real to integer conversions truncate toward zero or round to nearest, ties to even, and
//   saturate at the 32-bit limits instead of overflowing; NaN gives 0;
// - directions in degrees are brought into 0...360 as repeated turns of 360 would bring them.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace numeric {

constexpr std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
constexpr std::int32_t WrapMul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

constexpr std::int32_t SaturateToInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Truncation toward zero into 32 bits.
inline std::int32_t TruncToInt32(long double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0L) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0L) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v); // truncates toward zero
}

// Nearest whole number, ties to even, into 32 bits. nearbyint rounds in the current mode, which
// the program never changes from nearest-even.
inline std::int32_t RoundToInt32(long double v) {
    return TruncToInt32(std::nearbyint(v));
}

// v brought into 0...360 as "subtract 360 while above 360, then add 360 while below 0" would,
// but exactly and at once whatever the size: fmod is exact. 360 stays 360, 720 gives 360,
// -360 gives 0. Non-finite values are returned unchanged.
inline double WrapDegrees(double v) {
    if (!std::isfinite(v)) return v;
    if (v > 360.0) {
        const double r = std::fmod(v, 360.0);
        return r == 0.0 ? 360.0 : r;
    }
    if (v < 0.0) {
        const double r = std::fmod(v, 360.0);
        return r < 0.0 ? r + 360.0 : 0.0;
    }
    return v;
}

} // namespace numeric
