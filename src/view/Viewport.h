// The mapping between work-area pixels and picture pixels, the hand drag and the wheel's turning
// of the cut direction, as plain arithmetic without Qt. TMainForm's members read the controls
// and call these.
//
// Conventions kept here on purpose: sums and products by 100 are 32-bit integer arithmetic
// (wrapping, as the target's integers do), the division by the zoom is done in long double, and
// results are truncated toward zero with saturation (never undefined behaviour).
#pragma once
#include <cmath>
#include <cstdint>

#include "core/Numeric.h"

namespace viewport {

// The smallest zoom the mapping divides by: while the user types into the zoom field it may
// briefly hold less (even 0).
constexpr double kMinMappingZoom = 10.0;

// The zoom as the mapping uses it: at least kMinMappingZoom.
inline long double MappingZoom(double zoom) {
    if (!(zoom >= kMinMappingZoom)) return kMinMappingZoom; // also catches NaN
    return zoom;
}

// One coordinate, work area to picture: (v + offset) * 100 / zoom, truncated toward zero.
inline std::int32_t ScreenToImageCoord(std::int32_t v, std::int32_t offset, double zoom) {
    const std::int32_t scaled = numeric::WrapMul(numeric::WrapAdd(v, offset), 100);
    return numeric::TruncToInt32(static_cast<long double>(scaled) / MappingZoom(zoom));
}

// One coordinate, picture to work area: v * zoom / 100 - offset, the whole truncated toward zero.
inline std::int32_t ImageToScreenCoord(double v, std::int32_t offset, double zoom) {
    const long double s = static_cast<long double>(v) * static_cast<long double>(zoom) / 100.0L;
    return numeric::TruncToInt32(s - static_cast<long double>(offset));
}

// Hand drag: the scroll position asked for when the pointer is at p, the drag having begun at
// pressPoint with the scroll position offsetAtPress. The scroll bar then holds it to its limits.
constexpr std::int32_t HandDragPosition(std::int32_t offsetAtPress, std::int32_t pressPoint,
                                        std::int32_t p) {
    return numeric::WrapSub(numeric::WrapAdd(offsetAtPress, pressPoint), p);
}

// Zooming from `from` to `to` (percent) around work-area pixel p: the scroll position that keeps
// the picture point under p's centre where it is, to the nearest pixel.
inline std::int32_t ZoomAnchoredScroll(std::int32_t scroll, std::int32_t p, double from,
                                       double to) {
    const long double centre = static_cast<long double>(p) + 0.5L;
    return numeric::RoundToInt32((centre + scroll) * MappingZoom(to) / MappingZoom(from) - centre);
}

// Above this many whole turns to take off, the wheel writes the wrapped value at once instead of
// one write per turn: a typed direction of 1e9 would otherwise mean millions of repaints.
constexpr int kMaxWrapWrites = 8;

// One wheel notch on the direction field: notch +1 (away from the user) or -1 (toward).
// read() gives the field's value, write(v) writes one (the field rounds it and fires its change
// handler). Writes value + notch, then subtracts 360 while the value is above 360, then adds 360
// while it is below 0, each step reading the field back: the direction ends within 0...360.
template <class Read, class Write> void TurnDirection(int notch, Read read, Write write) {
    write(read() + notch);
    double v = read();
    if (v > 360.0 && !((v - 360.0) / 360.0 <= kMaxWrapWrites)) write(numeric::WrapDegrees(v));
    for (v = read(); v > 360.0; v = read()) write(v - 360.0);
    v = read();
    if (v < 0.0 && !(-v / 360.0 <= kMaxWrapWrites)) write(numeric::WrapDegrees(v));
    for (v = read(); v < 0.0; v = read()) write(v + 360.0);
}

} // namespace viewport
