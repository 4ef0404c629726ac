// The dib record shared with the imaging library and the program's small routines on it. The
// imaging library's own functions are declared beside it, in imaging/pixmora3.h.
//
// Invariants of a dib that holds pixels (poi != nullptr):
//  - pmi points to a BITMAPINFOHEADER with biHeight > 0 (rows bottom-up), followed by
//    2^biBitCount colour entries for bit counts up to 8;
//  - bytew == ((biWidth * biBitCount + 31) / 32) * 4, and the pixel block holds biHeight * bytew
//    bytes; picture row y (0 = top) starts at poi + (biHeight - 1 - y) * bytew;
//  - poih / pmih are the global memory handles of the pixel block and the header block (they may
//    be equal when one block holds both).
// A dib is a plain value: copying the record shares the memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "platform/wintypes.h"

struct PALETTEENTRY_ {
    std::uint8_t peRed;
    std::uint8_t peGreen;
    std::uint8_t peBlue;
    std::uint8_t peFlags;
};

// A logical palette with room for 256 entries (1028 bytes).
struct LPAL {
    std::uint16_t ver;
    std::uint16_t num;
    PALETTEENTRY_ rgb0[256];
};
static_assert(sizeof(LPAL) == 1028);

struct dib {
    BITMAPINFO* pmi;                       // header and colour table, nullptr for an empty dib
    platform::HGLOBAL poih;                // block of the pixels (may equal pmih)
    platform::HGLOBAL pmih;                // block of header and colour table
    void* poi;                             // first byte of the stored rows; nullptr: no pixels
    std::int32_t bytew;                    // bytes per stored row
    std::uint8_t ispal;                    // the library's palette flag
    LPAL pal;                              // the library's palette
    platform::HGLOBAL NOTUSEDINFIXEDMEMlp; // the library's palette handle
    std::int32_t zoom, scx, scy, mx1, my1, mx2, my2; // the library's
};
static_assert(sizeof(void*) != 4 || sizeof(dib) == 1084,
              "dib must be 1084 bytes on 32-bit targets");
static_assert(offsetof(dib, pal) == 2 * sizeof(void*) + 2 * sizeof(platform::HGLOBAL) + 6);

// Releases d's memory and empties its four pointer and handle fields. Harmless on an empty dib.
void FreeDIB(dib& d);
std::int32_t DIBWidth(const dib& d);
std::int32_t DIBHeight(const dib& d);
std::uint16_t DIBBitCount(const dib& d);
std::int32_t PowerOfTwo(std::int32_t n);
std::int32_t DIBColorCount(const dib& d);
int ScreenBitsPerPixel();

// Row and block sizes with overflow checks, before anything is allocated. False when the width,
// height or bit count is out of range or the size does not fit.
bool DIBRowBytes(std::int64_t width, std::int32_t bitsPerPixel, std::int32_t* bytew);
bool DIBImageBytes(std::int64_t width, std::int64_t height, std::int32_t bitsPerPixel,
                   std::size_t* bytes);
// Start of picture row y (0 = top) of a dib with pixels.
inline std::uint8_t* DIBRow(const dib& d, std::int32_t y) {
    return static_cast<std::uint8_t*>(d.poi) +
           std::ptrdiff_t(DIBHeight(d) - 1 - y) * std::ptrdiff_t(d.bytew);
}

// Largest picture the imaging library makes or reads: 2^28 pixels and 65535 pixels a side.
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;
constexpr std::int32_t kMaxSide = 65535;
