#include "tools/BrushDab.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/LineTrace.h"
#include "imaging/pixmora3.h"

namespace tools {
namespace {

// Sets (bit 1) or clears (bit 0) pixels x0..x1 (inclusive, 0 <= x0 <= x1) of a 1-bit row, whose
// leftmost pixel is the most significant bit of a byte.
void FillBits(std::uint8_t* row, std::int64_t x0, std::int64_t x1, bool set) {
    const std::int64_t b0 = x0 >> 3, b1 = x1 >> 3;
    const auto head = std::uint8_t(0xffu >> (x0 & 7));
    const auto tail = std::uint8_t(0xffu << (7 - (x1 & 7)));
    auto apply = [set](std::uint8_t& byte, std::uint8_t m) {
        byte = set ? std::uint8_t(byte | m) : std::uint8_t(byte & ~m);
    };
    if (b0 == b1) {
        apply(row[b0], std::uint8_t(head & tail));
        return;
    }
    apply(row[b0], head);
    if (b1 - b0 > 1) std::memset(row + b0 + 1, set ? 0xff : 0x00, std::size_t(b1 - b0 - 1));
    apply(row[b1], tail);
}

// Writes col into pixels x0..x1 of picture row y (0 = top); the span lies inside the mask.
void WriteSpan(const dib& mask, std::int64_t y, std::int64_t x0, std::int64_t x1,
               std::uint32_t col) {
    if (DIBBitCount(mask) == 1) {
        FillBits(DIBRow(mask, std::int32_t(y)), x0, x1, (col & 1u) != 0);
        return;
    }
    for (std::int64_t x = x0; x <= x1; ++x) setpixel(mask, std::int32_t(x), std::int32_t(y), col);
}

bool HasPixels(const dib& mask) {
    return mask.poi != nullptr && DIBWidth(mask) > 0 && DIBHeight(mask) > 0;
}

// Half-widths of the dab rows, tabulated up to a bound that covers every brush the field allows
// and worked out row by row beyond it, so that an absurd width cannot ask for a huge table.
class HalfWidths {
public:
    explicit HalfWidths(std::int32_t r) : r_(r) {
        const std::int32_t n = std::min(r, kTabulated);
        table_.resize(std::size_t(n) + 1);
        for (std::int32_t b = 0; b <= n; ++b) table_[std::size_t(b)] = DabHalfWidth(r, b);
    }
    std::int64_t operator()(std::int64_t b) const {
        if (b < 0) b = -b;
        return b < std::int64_t(table_.size()) ? table_[std::size_t(b)]
                                               : DabHalfWidth(r_, std::int32_t(b));
    }

private:
    static constexpr std::int32_t kTabulated = 1 << 16;
    std::int32_t r_;
    std::vector<std::int32_t> table_;
};

} // namespace

std::int32_t DabRadius(std::int32_t width) {
    return width < 1 ? -1 : (width - 1) / 2;
}

std::int32_t DabHalfWidth(std::int32_t r, std::int32_t b) {
    assert(r >= 0 && b >= -r && b <= r);
    const std::int64_t v = std::int64_t(r) * r - std::int64_t(b) * b;
    // v < 2^62 is exact in long double; the fix-ups make the result the exact integer root.
    auto a = std::int64_t(std::sqrt(static_cast<long double>(v)));
    while (a * a > v) --a;
    while ((a + 1) * (a + 1) <= v) ++a;
    return std::int32_t(a);
}

std::int64_t DabPixelCount(std::int32_t width) {
    const std::int32_t r = DabRadius(width);
    std::int64_t n = 0;
    for (std::int32_t b = -r; b <= r; ++b) n += 2 * std::int64_t(DabHalfWidth(r, b)) + 1;
    return n;
}

void PaintDab(const dib& mask, std::int32_t nx, std::int32_t ny, std::uint32_t col,
              std::int32_t width) {
    const std::int32_t r = DabRadius(width);
    if (r < 0 || !HasPixels(mask)) return;
    const std::int64_t w = DIBWidth(mask), h = DIBHeight(mask);
    const std::int64_t y0 = std::max<std::int64_t>(std::int64_t(ny) - r, 0);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(ny) + r, h - 1);
    for (std::int64_t y = y0; y <= y1; ++y) {
        const std::int64_t a = DabHalfWidth(r, std::int32_t(y - ny));
        const std::int64_t x0 = std::max<std::int64_t>(nx - a, 0);
        const std::int64_t x1 = std::min<std::int64_t>(nx + a, w - 1);
        if (x0 <= x1) WriteSpan(mask, y, x0, x1, col);
    }
}

void PaintStroke(const dib& mask, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                 std::int32_t y2, std::uint32_t col, std::int32_t width) {
    const std::int32_t r = DabRadius(width);
    if (r < 0 || !HasPixels(mask)) return;
    const std::int64_t w = DIBWidth(mask), h = DIBHeight(mask);

    // Rows of line pixels whose dabs can reach the mask.
    const std::int64_t t0 = std::max<std::int64_t>(std::min(y1, y2), -std::int64_t(r));
    const std::int64_t t1 = std::min<std::int64_t>(std::max(y1, y2), h - 1 + r);
    if (t0 > t1) return;
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> lo(std::size_t(t1 - t0 + 1), kNone);
    std::vector<std::int64_t> hi(lo.size(), -kNone);
    raster::TraceLine(x1, y1, x2, y2, [&](std::int32_t x, std::int32_t y) {
        if (y < t0 || y > t1) return;
        const auto i = std::size_t(y - t0);
        lo[i] = std::min<std::int64_t>(lo[i], x);
        hi[i] = std::max<std::int64_t>(hi[i], x);
    });

    // Mask rows the stroke can touch, and the span of the union of the dabs on each.
    const std::int64_t oy0 = std::max<std::int64_t>(t0 - r, 0);
    const std::int64_t oy1 = std::min<std::int64_t>(t1 + r, h - 1);
    if (oy0 > oy1) return;
    std::vector<std::int64_t> left(std::size_t(oy1 - oy0 + 1), kNone);
    std::vector<std::int64_t> right(left.size(), -kNone);
    const HalfWidths half(r);
    for (std::int64_t t = t0; t <= t1; ++t) {
        const std::int64_t l = lo[std::size_t(t - t0)], rr = hi[std::size_t(t - t0)];
        if (l > rr) continue;
        const std::int64_t ya = std::max(oy0, t - r), yb = std::min(oy1, t + r);
        for (std::int64_t y = ya; y <= yb; ++y) {
            const std::int64_t a = half(y - t);
            const auto j = std::size_t(y - oy0);
            left[j] = std::min(left[j], l - a);
            right[j] = std::max(right[j], rr + a);
        }
    }
    for (std::int64_t y = oy0; y <= oy1; ++y) {
        const auto j = std::size_t(y - oy0);
        const std::int64_t x0 = std::max<std::int64_t>(left[j], 0);
        const std::int64_t xe = std::min<std::int64_t>(right[j], w - 1);
        if (x0 <= xe) WriteSpan(mask, y, x0, xe, col);
    }
}

} // namespace tools
