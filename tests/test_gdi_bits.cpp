// Unscaled 1-bit onto 1-bit transfers (how masks are copied through a clip region) against a
// pixel-by-pixel reference: every rop, bit phases, clip shapes, partial sources.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/Pixmora3.h"
#include "imaging/pixmora3.h"
#include "platform/gdi/gdi.h"

namespace {

// The leftmost pixel sits in the top bit of its byte: x = 10 reads byte 1 and shifts it right by
// 5.
bool Bit(const std::uint8_t* row, int x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

TEST(GdiBits, UnscaledOneBitCopiesMatchPerPixelReference) {
    // The fixed seed repeats the same rounds on every run, so the round number in a failure
    // message is enough to find the case again.
    std::mt19937 rng(1234);
    const std::uint32_t rops[] = {gdi::SRCCOPY, gdi::SRCINVERT, gdi::SRCAND};
    // Widths on either side of 8 and 32 put row ends just before, on and just after byte and
    // 32-bit boundaries.
    const int widths[] = {1, 7, 8, 9, 31, 32, 33, 70};
    for (int round = 0; round < 300; ++round) {
        const int sw = widths[rng() % 8], sh = 1 + int(rng() % 9);
        const int dw = widths[rng() % 8], dh = 1 + int(rng() % 9);
        dib src{};
        newdib(src, sw, sh, 1, nullptr, 0);
        ASSERT_TRUE(src.poi);
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) setpixel(src, x, y, rng() & 1);

        gdi::TBitmap dst(1);
        ASSERT_TRUE(dst.SetSize(dw, dh));
        // The old destination bits are kept because SRCINVERT and SRCAND combine with them, and
        // because pixels outside the transfer must come out unchanged.
        std::vector<std::vector<bool>> before(dh, std::vector<bool>(dw));
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                const bool b = rng() & 1;
                before[y][x] = b;
                std::uint8_t* row = gdi::Bits(dst.Handle()) + y * gdi::Stride(dst.Handle());
                const std::uint8_t m = std::uint8_t(0x80u >> (x & 7));
                row[x >> 3] = b ? (row[x >> 3] | m) : std::uint8_t(row[x >> 3] & ~m);
            }
        // A clip: none, an ellipse or a rectangle region.
        gdi::RegionOwner clip;
        const int kind = int(rng() % 3);
        if (kind == 1) {
            gdi::BeginPath(dst.Canvas());
            gdi::Ellipse(dst.Canvas(), -2, -1, dw + 1, dh + 2);
            gdi::CloseFigure(dst.Canvas());
            gdi::EndPath(dst.Canvas());
            clip.reset(gdi::PathToRegion(dst.Canvas()));
        } else if (kind == 2) {
            // On narrow bitmaps the left edge can pass the right one, such as 4 and -3 for dw = 1.
            // The expectation asks PtInRegion, so it follows whatever region results.
            clip.reset(gdi::CreateRectRgn(int(rng() % 5), 0, dw - int(rng() % 5), dh));
        }
        if (clip) gdi::SelectClipRgn(dst.Canvas(), clip.get());

        // The ranges let the rectangle overhang source and destination: xs runs from -3 to 7 and w
        // up to 40, while either bitmap may be one pixel wide.
        const int xd = int(rng() % 21) - 10, yd = int(rng() % 7) - 3;
        const int xs = int(rng() % 11) - 3, w = 1 + int(rng() % 40), h = 1 + int(rng() % 8);
        const int ysBottom = int(rng() % 3); // lower edge counted up from the bottom row
        const std::uint32_t rop = rops[rng() % 3];
        gdi::StretchDIBits(dst.Canvas(), xd, yd, w, h, xs, ysBottom, w, h, src.poi, src.pmi,
                           gdi::DIB_RGB_COLORS, rop);

        // With sh = 9, ysBottom = 2 and h = 4 this is 3, so source rows 3 to 6 are used. It goes
        // negative when h exceeds sh - ysBottom, and the first destination rows then have no
        // source and keep their bits.
        const int srcTop = sh - ysBottom - h; // source row of destination row yd
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x) {
                bool expect = before[y][x];
                const int i = x - xd, j = y - yd, sxx = xs + i, syy = srcTop + j;
                const bool inside = i >= 0 && i < w && j >= 0 && j < h && sxx >= 0 && sxx < sw &&
                                    syy >= 0 && syy < sh &&
                                    (!clip || gdi::PtInRegion(clip.get(), x, y));
                if (inside) {
                    const bool s = getpixel(src, sxx, syy) != 0;
                    // Until this assignment expect still holds the old destination bit, which the
                    // XOR and AND cases need.
                    expect = rop == gdi::SRCCOPY     ? s
                             : rop == gdi::SRCINVERT ? (expect != s)
                                                     : (expect && s);
                }
                const std::uint8_t* row = gdi::Bits(dst.Handle()) + y * gdi::Stride(dst.Handle());
                ASSERT_EQ(Bit(row, x), expect)
                    << "round " << round << " pixel " << x << "," << y << " rop " << rop;
            }
        gdi::SelectClipRgn(dst.Canvas(), nullptr);
        FreeDIB(src);
    }
}

} // namespace
