// newdib, deldib, getpixel, setpixel: making, freeing and addressing dibs.
#include <cstring>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/memory.h"
#include "platform/maskbits.h"

namespace {
// Colours in the table: 2, 16 or 256 for 1, 4 and 8 bits. Deeper dibs hold colours in the pixels
// and get 0, which newdib takes as "no table".
int TableEntries(int bpp) {
    return bpp <= 8 ? (1 << bpp) : 0;
}

void FillDefaultTable(RGBQUAD* t, int bpp) {
    const int n = TableEntries(bpp);
    if (bpp == 1) {
        t[0] = {0, 0, 0, 0};
        t[1] = {255, 255, 255, 0};
        return;
    }
    // A grey ramp: an 8-bit dib without a colour source shows its values as grey levels.
    for (int i = 0; i < n; ++i) {
        // Spreads the values evenly from 0 to 255: with 4 bits n is 16, so the step is 17 and
        // entry 15 is 255.
        const auto v = std::uint8_t(n > 1 ? i * 255 / (n - 1) : 0);
        t[i] = {v, v, v, 0};
    }
}
} // namespace

// Reports failure only through d, which then stays empty; AllocDib tests d.poi for that. Whatever
// d held before is overwritten, not freed, so a dib still in use has to go through deldib first.
void newdib(dib& d, std::int32_t width, std::int32_t height, std::int32_t bpp,
            const BITMAPINFO* colorsrc, std::int32_t ncolors) {
    d = dib{};
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return;
    // The product is formed in 64 bits: 100000 x 100000 would overflow 32 bits and could slip past
    // the limit.
    if (width < 0 || height < 0 || std::int64_t(width) * height > kMaxPixels) return;
    std::int32_t bytew = 0;
    std::size_t pixelBytes = 0;
    if (!DIBRowBytes(width, bpp, &bytew) || !DIBImageBytes(width, height, bpp, &pixelBytes)) return;

    const int entries = TableEntries(bpp);
    const std::size_t headerBytes =
        sizeof(BITMAPINFOHEADER) + std::size_t(entries) * sizeof(RGBQUAD);
    const platform::HGLOBAL hh = platform::GlobalAllocZero(headerBytes);
    if (!hh) return;
    const platform::HGLOBAL hp = platform::GlobalAllocZero(pixelBytes);
    // d does not own the header block yet, so it has to be released here or it would leak.
    if (!hp) {
        platform::GlobalFree(hh);
        return;
    }
    auto* bmi = static_cast<BITMAPINFO*>(platform::GlobalPtr(hh));
    BITMAPINFOHEADER& h = bmi->bmiHeader;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = std::uint16_t(bpp);
    h.biCompression = BI_RGB;
    h.biSizeImage = std::uint32_t(pixelBytes);
    h.biXPelsPerMeter = h.biYPelsPerMeter = 3780; // 96 dpi
    if (entries > 0) {
        RGBQUAD* table = bmi->bmiColors;
        if (colorsrc && ncolors > 0) {
            // Takes no more colours than the table has room for. With fewer, the entries after n
            // stay as allocated; colorsrc must really hold n colours.
            const int n = ncolors < entries ? ncolors : entries;
            std::memcpy(table, colorsrc->bmiColors, std::size_t(n) * sizeof(RGBQUAD));
        } else {
            FillDefaultTable(table, bpp);
        }
        d.ispal = 1;
        d.pal.ver = 0x300;
        d.pal.num = std::uint16_t(entries);
        // d.pal repeats the table with red first, where RGBQUAD stores blue first. SetColorTable
        // writes both as well, so the two stay in step.
        for (int i = 0; i < entries; ++i)
            d.pal.rgb0[i] = {table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
    }
    // The blocks are handed to d only now that nothing can fail any more, so no early return
    // leaves it half filled.
    d.pmih = hh;
    d.pmi = bmi;
    d.poih = hp;
    d.poi = platform::GlobalPtr(hp);
    d.bytew = bytew;
    d.zoom = 100;
}

// Works on a copy: the caller's dib keeps its old handles and pointers, which must not be used or
// freed again.
void deldib(dib d) {
    FreeDIB(d);
}

// Gives the stored value, not a colour: up to 8 bits it is an index into the table. Neither x nor
// y is checked here, so callers keep them inside the picture.
std::uint32_t getpixel(const dib& d, std::int32_t x, std::int32_t y) {
    const std::uint8_t* row = DIBRow(d, y);
    switch (DIBBitCount(d)) {
    case 1:
        return maskbits::GetBit(row, x);
    case 4:
        // The left pixel of a pair is the high half: byte 0xA3 gives 0xA for x = 0 and 3 for x =
        // 1.
        return (x & 1) ? (row[x >> 1] & 0x0fu) : (row[x >> 1] >> 4);
    case 8:
        return row[x];
    case 16:
        return std::uint32_t(row[2 * x]) | (std::uint32_t(row[2 * x + 1]) << 8);
    case 24: {
        // The lowest address becomes the lowest byte: 0x10, 0x20, 0x30 in memory read as 0x302010.
        const std::uint8_t* p = row + 3 * std::ptrdiff_t(x);
        return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
    }
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * std::ptrdiff_t(x), 4);
        return v;
    }
    default:
        return 0;
    }
}

// Counterpart of getpixel, with the same unchecked coordinates. Bits of value beyond the depth are
// dropped. The const covers only the dib structure, not the pixels it points to.
void setpixel(const dib& d, std::int32_t x, std::int32_t y, std::uint32_t value) {
    std::uint8_t* row = DIBRow(d, y);
    switch (DIBBitCount(d)) {
    case 1: {
        // Changes one bit and writes the whole byte back, so threads must not set pixels that
        // share a byte at the same time.
        const std::uint8_t bit = maskbits::BitMask(x);
        if (value & 1u)
            row[x >> 3] |= bit;
        else
            row[x >> 3] &= std::uint8_t(~bit);
        break;
    }
    case 4: {
        std::uint8_t& b = row[x >> 1];
        // Keeps the neighbour's half: writing 5 into 0xA3 gives 0xA5 for odd x and 0x53 for even
        // x.
        b = (x & 1) ? std::uint8_t((b & 0xf0) | (value & 0x0f))
                    : std::uint8_t((b & 0x0f) | ((value & 0x0f) << 4));
        break;
    }
    case 8:
        row[x] = std::uint8_t(value);
        break;
    case 16:
        row[2 * x] = std::uint8_t(value);
        row[2 * x + 1] = std::uint8_t(value >> 8);
        break;
    case 24: {
        std::uint8_t* p = row + 3 * std::ptrdiff_t(x);
        p[0] = std::uint8_t(value);
        p[1] = std::uint8_t(value >> 8);
        p[2] = std::uint8_t(value >> 16);
        break;
    }
    case 32:
        std::memcpy(row + 4 * std::ptrdiff_t(x), &value, 4);
        break;
    default:
        break;
    }
}
