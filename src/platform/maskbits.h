// Row layout of device-independent bitmaps and the bits of one-bit rows: rows are padded to
// whole 32-bit words, and in a one-bit row the leftmost pixel is the most significant bit.
#pragma once
#include <cstdint>

namespace maskbits {

// Bytes per row of `width` pixels at `bitsPerPixel`, padded to whole 32-bit words.
constexpr std::int64_t RowStride(std::int64_t width, std::int64_t bitsPerPixel) {
    return ((width * bitsPerPixel + 31) / 32) * 4;
}

// The bit of pixel x within its byte.
constexpr std::uint8_t BitMask(std::int64_t x) {
    return std::uint8_t(0x80u >> (x & 7));
}

// Pixel x of a one-bit row.
constexpr bool GetBit(const std::uint8_t* row, std::int64_t x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

// Sets pixel x of a one-bit row to 1.
constexpr void SetBit(std::uint8_t* row, std::int64_t x) {
    row[x >> 3] |= BitMask(x);
}

} // namespace maskbits
