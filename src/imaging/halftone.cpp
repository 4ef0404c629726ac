// DIBHalftoneDIB / DIBHalftoneDIBXY: an 8-bit copy on one fixed 256-colour palette, for screens
// of at most 8 bits per pixel.
//
// The palette: entries 0..215 are the 6x6x6 colour cube (index r*36 + g*6 + b, levels 0, 51,
// ..., 255); entries 216..255 are 40 greys that split each step of the cube's grey diagonal into
// nine, so grey pixels dither on a ramp of 46 even levels (the cube's six greys included).
// Ordered dithering with an 8x8 Bayer matrix keyed to the destination pixel; colour pixels are
// dithered per channel on the cube, exact greys on the grey ramp.
#include <array>
#include <cstring>
#include <vector>

#include "imaging/formats.h"
#include "platform/maskbits.h"
#include "imaging/pixmora3.h"

namespace pixmora {
namespace {

constexpr int kCubeLevels = 6;
constexpr int kGreyLevels = 46; // 5 cube steps x 9

// The classic recursive 8x8 Bayer matrix, values 0..63.
constexpr std::array<std::uint8_t, 64> kBayer = {
    0,  32, 8,  40, 2,  34, 10, 42, 48, 16, 56, 24, 50, 18, 58, 26, 12, 44, 4,  36, 14, 46,
    6,  38, 60, 28, 52, 20, 62, 30, 54, 22, 3,  35, 11, 43, 1,  33, 9,  41, 51, 19, 59, 27,
    49, 17, 57, 25, 15, 47, 7,  39, 13, 45, 5,  37, 63, 31, 55, 23, 61, 29, 53, 21};

struct HalftoneTables {
    RGBQUAD palette[256];
    // For Bayer cell t and channel value v: the dithered cube level 0..5.
    std::uint8_t cube[64][256];
    // For Bayer cell t and grey value v: the palette index of the dithered grey.
    std::uint8_t grey[64][256];
};

int GreyValue(int k) {
    return (k * 255 + 22) / 45;
} // round(k * 255 / 45)

HalftoneTables MakeTables() {
    HalftoneTables t{};
    int idx = 0;
    for (int r = 0; r < kCubeLevels; ++r)
        for (int g = 0; g < kCubeLevels; ++g)
            for (int b = 0; b < kCubeLevels; ++b)
                t.palette[idx++] = {std::uint8_t(b * 51), std::uint8_t(g * 51),
                                    std::uint8_t(r * 51), 0};
    int greyIndex[kGreyLevels];
    for (int k = 0; k < kGreyLevels; ++k) {
        if (k % 9 == 0) {
            const int l = k / 9;
            greyIndex[k] = l * 36 + l * 6 + l;
        } else {
            const auto v = std::uint8_t(GreyValue(k));
            t.palette[idx] = {v, v, v, 0};
            greyIndex[k] = idx++;
        }
    }
    // Level choice: v sits between levels base and base + 1 with fraction rem / 255 (cube) or
    // rem / 255 of a grey step; round up when the fraction exceeds the threshold (t + 0.5) / 64.
    for (int th = 0; th < 64; ++th) {
        const int cut = (2 * kBayer[th] + 1) * 255; // compared with rem * 128
        for (int v = 0; v < 256; ++v) {
            const int c = v * (kCubeLevels - 1);
            const int cbase = c / 255, crem = c % 255;
            t.cube[th][v] = std::uint8_t(cbase + (crem * 128 > cut ? 1 : 0));
            const int g = v * (kGreyLevels - 1);
            const int gbase = g / 255, grem = g % 255;
            t.grey[th][v] = std::uint8_t(greyIndex[gbase + (grem * 128 > cut ? 1 : 0)]);
        }
    }
    return t;
}

const HalftoneTables& Tables() {
    static const HalftoneTables tables = MakeTables();
    return tables;
}

// One source row to 8-bit-per-channel BGR for the destination columns; cols[i] is the source
// column of destination pixel i.
void SampleRow(const dib& src, const std::uint8_t* row, const RGBQUAD* table, int ntable,
               const std::int32_t* cols, std::int32_t n, std::uint8_t* bgr) {
    const int bpp = DIBBitCount(src);
    auto fromTable = [&](unsigned i, std::uint8_t* o) {
        if (int(i) < ntable) {
            o[0] = table[i].rgbBlue;
            o[1] = table[i].rgbGreen;
            o[2] = table[i].rgbRed;
        } else {
            o[0] = o[1] = o[2] = 0;
        }
    };
    for (std::int32_t i = 0; i < n; ++i, bgr += 3) {
        const std::int32_t x = cols[i];
        switch (bpp) {
        case 1:
            fromTable(maskbits::GetBit(row, x), bgr);
            break;
        case 4:
            fromTable((x & 1) ? (row[x >> 1] & 0x0fu) : (row[x >> 1] >> 4), bgr);
            break;
        case 8:
            fromTable(row[x], bgr);
            break;
        case 16: { // 5-5-5
            const unsigned v = unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8);
            bgr[0] = std::uint8_t(((v & 31) * 255 + 15) / 31);
            bgr[1] = std::uint8_t((((v >> 5) & 31) * 255 + 15) / 31);
            bgr[2] = std::uint8_t((((v >> 10) & 31) * 255 + 15) / 31);
            break;
        }
        case 24:
            std::memcpy(bgr, row + 3 * std::ptrdiff_t(x), 3);
            break;
        case 32:
            std::memcpy(bgr, row + 4 * std::ptrdiff_t(x), 3);
            break;
        default:
            bgr[0] = bgr[1] = bgr[2] = 0;
            break;
        }
    }
}

bool Halftone(dib& out, const dib& src, std::int32_t width, std::int32_t height) {
    out = dib{};
    const std::int32_t sw = DIBWidth(src), sh = DIBHeight(src);
    const int bpp = DIBBitCount(src);
    if (!src.poi || sw <= 0 || sh <= 0 || width <= 0 || height <= 0) return false;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    if (src.pmi->bmiHeader.biCompression != BI_RGB) return false;

    const HalftoneTables& t = Tables();
    if (!AllocDib(out, width, height, 8, nullptr, 0)) return false;
    SetColorTable(out, t.palette, 256);

    // Source colour table, where there is one.
    int ntable = 0;
    if (bpp <= 8) {
        const std::uint32_t used = src.pmi->bmiHeader.biClrUsed;
        ntable = used > 0 && used < (1u << bpp) ? int(used) : 1 << bpp;
    }
    const RGBQUAD* table = ColorTable(src);

    std::vector<std::int32_t> cols(std::size_t(width), 0);
    std::vector<std::uint8_t> bgr(std::size_t(width) * 3, 0);
    for (std::int32_t i = 0; i < width; ++i)
        cols[std::size_t(i)] = std::int32_t(std::int64_t(sw) * i / width);

    std::int32_t lastSy = -1;
    for (std::int32_t y = 0; y < height; ++y) {
        const auto sy = std::int32_t(std::int64_t(sh) * y / height);
        if (sy != lastSy) {
            SampleRow(src, DIBRow(src, sy), table, ntable, cols.data(), width, bgr.data());
            lastSy = sy;
        }
        std::uint8_t* dst = DIBRow(out, y);
        const std::uint8_t* p = bgr.data();
        const std::uint8_t* bayerRow = &kBayer[std::size_t(y & 7) * 8];
        for (std::int32_t x = 0; x < width; ++x, p += 3) {
            const int th = bayerRow[x & 7];
            if (p[0] == p[1] && p[1] == p[2]) {
                dst[x] = t.grey[th][p[0]];
            } else {
                const std::uint8_t* c = t.cube[th];
                dst[x] = std::uint8_t(c[p[2]] * 36 + c[p[1]] * 6 + c[p[0]]);
            }
        }
    }
    return true;
}

} // namespace

const RGBQUAD* HalftonePalette() {
    return Tables().palette;
}

} // namespace pixmora

void DIBHalftoneDIB(dib& out, const dib& src) {
    pixmora::Halftone(out, src, DIBWidth(src), DIBHeight(src));
}

void DIBHalftoneDIBXY(dib& out, const dib& src, std::int32_t width, std::int32_t height) {
    pixmora::Halftone(out, src, width, height);
}
