/*
 * Releases a dib's memory, reads its header fields with 0 as the answer when there is no header,
 * and computes row and block sizes that are checked against limits before they are stored.
 */
#include "core/Pixmora3.h"

#include "platform/sink.h"
#include "platform/maskbits.h"

void FreeDIB(dib& d) {
    // One block may hold both header and pixels; comparing the handles keeps it from being freed
    // twice.
    if (d.poih != 0 && d.poih != d.pmih) platform::GlobalFree(d.poih);
    if (d.pmih != 0) platform::GlobalFree(d.pmih);
    d.pmih = 0;
    d.pmi = nullptr;
    d.poih = 0;
    d.poi = nullptr;
}

std::int32_t DIBWidth(const dib& d) {
    return d.pmi ? d.pmi->bmiHeader.biWidth : 0;
}
std::int32_t DIBHeight(const dib& d) {
    return d.pmi ? d.pmi->bmiHeader.biHeight : 0;
}
std::uint16_t DIBBitCount(const dib& d) {
    return d.pmi ? d.pmi->bmiHeader.biBitCount : 0;
}

std::int32_t PowerOfTwo(std::int32_t n) {
    // Doubling in 32-bit arithmetic, as documented; wraps like the original for n >= 31.
    std::uint32_t r = 1;
    // n = 8 gives 256, 31 gives the smallest int32 and 32 or more gives 0; a zero or negative n
    // skips the loop and gives 1.
    for (std::int32_t i = 0; i < n; ++i) r *= 2;
    return std::int32_t(r);
}

std::int32_t DIBColorCount(const dib& d) {
    return PowerOfTwo(DIBBitCount(d));
}

int ScreenBitsPerPixel() {
    return platform::Sink().ScreenBitsPerPixel();
}

bool DIBRowBytes(std::int64_t width, std::int32_t bitsPerPixel, std::int32_t* bytew) {
    if (width < 0 || width > kMaxSide || bitsPerPixel <= 0 || bitsPerPixel > 32) return false;
    const std::int64_t row = maskbits::RowStride(width, bitsPerPixel);
    if (row > INT32_MAX) return false;
    *bytew = std::int32_t(row);
    return true;
}

bool DIBImageBytes(std::int64_t width, std::int64_t height, std::int32_t bitsPerPixel,
                   std::size_t* bytes) {
    std::int32_t row = 0;
    if (height < 0 || height > kMaxSide || !DIBRowBytes(width, bitsPerPixel, &row)) return false;
    // The product needs 64 bits: 65535 pixels at 32 bits make a row of 262140 bytes, and 65535
    // such rows exceed 17 billion bytes.
    const std::int64_t total = std::int64_t(row) * height;
    if (total < 0 || std::uint64_t(total) > SIZE_MAX) return false;
    *bytes = std::size_t(total);
    return true;
}
