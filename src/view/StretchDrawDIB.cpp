#include "view/StretchDrawDIB.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Numeric.h"
#include "platform/sink.h"
#include "imaging/pixmora3.h"

namespace {

using std::int32_t;
using std::int64_t;

// nearest(a * b / c): the quotient in extended precision, rounded to the nearest integer with
// ties to even, saturated to 32 bits. The product is formed in 64 bits: a 32-bit product
// overflows for sides above 46340 and would give a nonsense rectangle.
int32_t Nearest(int64_t a, int64_t b, int64_t c) {
    if (c == 0) return 0;
    return numeric::RoundToInt32(static_cast<long double>(a * b) / static_cast<long double>(c));
}

// Frees a dib made by newdib or the halftoning calls when it goes out of scope.
struct DibHolder {
    dib d{};
    DibHolder() = default;
    DibHolder(const DibHolder&) = delete;
    DibHolder& operator=(const DibHolder&) = delete;
    ~DibHolder() {
        if (d.pmi || d.poi) deldib(d);
    }
};

template <int Bytes>
void DrawRows(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
              const dib& source, int32_t srcx, int32_t srctop, int32_t srcw, int32_t srch) {
    if (destw <= 0 || desth <= 0 || srcw <= 0 || srch <= 0 || !source.poi || !source.pmi) return;
    const int64_t W = DIBWidth(source), H = DIBHeight(source);
    DibHolder row;
    if (Bytes == 3)
        newdib(row.d, destw, 1, 24, nullptr, 0);
    else
        newdib(row.d, destw, 1, 8, source.pmi, 256);
    if (!row.d.poi) return; // out of memory: nothing can be drawn
    auto* buf = static_cast<std::uint8_t*>(row.d.poi);

    // Column map, worked out once; first..last is the range whose columns lie inside the picture.
    std::vector<int64_t> c(static_cast<std::size_t>(destw));
    int32_t first = destw, last = 0;
    for (int32_t i = 0; i < destw; ++i) {
        c[i] = (srcx + (int64_t(srcw) * i) / destw) * Bytes;
        if (c[i] >= 0 && c[i] < Bytes * W) {
            if (first == destw) first = i;
            last = i;
        }
    }
    const auto* src = static_cast<const std::uint8_t*>(source.poi);
    const int64_t bytew = source.bytew;
    const int64_t maxoff = (H - 1) * bytew;
    int64_t prev = -1;
    for (int32_t r = 0; r < desth; ++r) {
        const int64_t off = (H - 1 - (srctop + (int64_t(srch) * r) / desth)) * bytew;
        if (off < 0 || off > maxoff) {
            std::memset(buf, 0, static_cast<std::size_t>(row.d.bytew));
            prev = -1; // the buffer no longer holds a source row
        } else if (off != prev) {
            const std::uint8_t* s = src + off;
            for (int32_t j = first; j <= last; ++j)
                std::memcpy(buf + Bytes * int64_t(j), s + c[j], Bytes);
            prev = off;
        }
        gdi::SetDIBitsToDevice(dc, destx, desty + r, static_cast<std::uint32_t>(destw), 1, 0, 0, 0,
                               1, row.d.poi, row.d.pmi, gdi::DIB_RGB_COLORS);
    }
}

// Path A: a halftoned copy for screens of 8 bits or fewer.
void DrawHalftoned(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                   const dib& source, int32_t srcx, int32_t srcy, int32_t srcw, int32_t srch,
                   std::uint32_t rop) {
    const int32_t W = DIBWidth(source), H = DIBHeight(source);
    DibHolder copy;
    if (srcw > destw || srch > desth) {
        // Reducing: the copy is made at the size that gives the source rectangle the
        // destination's size, and then drawn 1:1.
        DIBHalftoneDIBXY(copy.d, source, Nearest(W, destw, srcw), Nearest(H, desth, srch));
        const int32_t W2 = DIBWidth(copy.d), H2 = DIBHeight(copy.d);
        gdi::StretchDIBits(dc, destx, desty, destw, desth, Nearest(W2, srcx, W),
                           Nearest(H2, srcy, H), destw, desth, copy.d.poi, copy.d.pmi,
                           gdi::DIB_RGB_COLORS, rop);
    } else {
        DIBHalftoneDIB(copy.d, source);
        gdi::StretchDIBits(dc, destx, desty, destw, desth, srcx, srcy, srcw, srch, copy.d.poi,
                           copy.d.pmi, gdi::DIB_RGB_COLORS, rop);
    }
}

// First fallback: a copy scaled to the destination's size, drawn 1:1 with SetDIBitsToDevice.
// Rows and columns map so that the first and last destination pixels take the first and last
// source pixels; a destination one pixel high or wide takes the first source row or column.
// False when the copy could not be drawn.
bool DrawScaledCopy(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                    const dib& source, int32_t srcx, int32_t srcy, int32_t srcw, int32_t srch) {
    if (destw <= 0 || desth <= 0) return false;
    const int bpp = DIBBitCount(source);
    const int32_t colours = DIBColorCount(source);
    DibHolder copy;
    newdib(copy.d, destw, desth, bpp, source.pmi, colours <= 256 ? colours : 0);
    if (copy.d.poi) {
        const auto* src = static_cast<const std::uint8_t*>(source.poi);
        auto* dst = static_cast<std::uint8_t*>(copy.d.poi);
        const int32_t H = DIBHeight(source);
        for (int32_t j = 0; j < desth; ++j) {
            const int64_t y = desth > 1 ? srcy + (int64_t(srch - 1) * j) / (desth - 1) : srcy;
            if (y < 0 || y >= H) continue;
            const std::uint8_t* srow = src + y * int64_t(source.bytew);
            std::uint8_t* drow = dst + int64_t(j) * copy.d.bytew;
            for (int32_t i = 0; i < destw; ++i) {
                const int64_t x = destw > 1 ? srcx + (int64_t(srcw - 1) * i) / (destw - 1) : srcx;
                if (x < 0 || x >= DIBWidth(source)) continue;
                switch (bpp) {
                case 1:
                    // Stored rows, as for the other depths: getpixel and setpixel count from the
                    // top.
                    setpixel(copy.d, i, desth - 1 - j,
                             getpixel(source, int32_t(x), int32_t(H - 1 - y)));
                    break;
                case 4: {
                    const std::uint8_t b = srow[x / 2];
                    const std::uint8_t nib = (x % 2 == 0) ? (b >> 4) : (b & 0x0f);
                    drow[i / 2] |= (i % 2 == 0) ? std::uint8_t(nib << 4) : nib;
                    break;
                }
                case 8:
                    drow[i] = srow[x];
                    break;
                case 24:
                    std::memcpy(drow + 3 * int64_t(i), srow + 3 * x, 3);
                    break;
                default:
                    break;
                }
            }
        }
    }
    return gdi::SetDIBitsToDevice(dc, destx, desty, static_cast<std::uint32_t>(destw),
                                  static_cast<std::uint32_t>(desth), 0, 0, 0,
                                  static_cast<std::uint32_t>(desth), copy.d.poi, copy.d.pmi,
                                  gdi::DIB_RGB_COLORS) != 0;
}

// Second fallback: a device-dependent copy of the picture, stretched with StretchBlt.
void DrawThroughBitmap(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                       const dib& source, int32_t srcx, int32_t srcy, int32_t srcw, int32_t srch,
                       std::uint32_t rop) {
    const int32_t W = DIBWidth(source), H = DIBHeight(source);
    gdi::BitmapOwner bmp(gdi::CreateCompatibleBitmap(dc, W, H));
    if (!bmp) {
        platform::MessageBox("Could not create bitmap.", "", platform::MB_OK);
        return;
    }
    gdi::DCOwner mem(gdi::CreateCompatibleDC(dc));
    if (!mem) return;
    if (gdi::SetDIBits(mem.get(), bmp.get(), 0, static_cast<std::uint32_t>(H), source.poi,
                       source.pmi, gdi::DIB_RGB_COLORS) == 0) {
        platform::MessageBox("The device does not support the Funtkion setdibits!", "",
                             platform::MB_OK);
        return;
    }
    const gdi::HBITMAP old = gdi::SelectObject(mem.get(), bmp.get());
    // The bitmap counts rows from its top edge; srcy counts up from the bottom.
    if (!gdi::StretchBlt(dc, destx, desty, destw, desth, mem.get(), srcx, H - srcy - srch, srcw,
                         srch, rop))
        platform::MessageBox("The device does not support the function StretchBlt!", "",
                             platform::MB_OK);
    gdi::SelectObject(mem.get(), old);
}

} // namespace

void StretchDrawRows24(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                       dib source, int32_t srcx, int32_t srctop, int32_t srcw, int32_t srch) {
    DrawRows<3>(dc, destx, desty, destw, desth, source, srcx, srctop, srcw, srch);
}

void StretchDrawRows8(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                      dib source, int32_t srcx, int32_t srctop, int32_t srcw, int32_t srch) {
    DrawRows<1>(dc, destx, desty, destw, desth, source, srcx, srctop, srcw, srch);
}

void StretchDrawDIB(gdi::HDC dc, int32_t destx, int32_t desty, int32_t destw, int32_t desth,
                    dib source, int32_t srcx, int32_t srcy, int32_t srcw, int32_t srch,
                    bool halftone, std::uint32_t rop) {
    if (!dc || !source.pmi || srcw <= 0 || srch <= 0) return;
    const bool printer = gdi::GetDeviceCaps(dc, gdi::TECHNOLOGY) == gdi::DT_RASPRINTER;
    gdi::SetStretchBltMode(dc, gdi::COLORONCOLOR);

    // Clip the source rectangle against the picture; the destination shrinks in proportion.
    const int32_t W = DIBWidth(source), H = DIBHeight(source);
    if (int64_t(srcx) + srcw > W) { // right edge
        const int32_t n = W - srcx;
        destw = Nearest(destw, n, srcw);
        srcw = n;
    }
    if (srcy < 0) { // lower edge: the destination loses its lower part
        desth = Nearest(int64_t(srch) + srcy, desth, srch);
        srch = srch + srcy;
        srcy = 0;
    }
    if (int64_t(srcy) + srch > H) { // upper edge: the destination loses its upper part
        const int32_t n = H - srcy;
        const int32_t c = Nearest(desth, n, srch);
        desty = desty + desth - c;
        desth = c;
        srch = n;
    }
    if (srcx < 0) { // left edge
        const int32_t c = Nearest(int64_t(srcx) + srcw, destw, srcw);
        destx = destx + destw - c;
        destw = c;
        srcw = srcw + srcx;
        srcx = 0;
    }

    const int bpp = DIBBitCount(source);
    if (bpp == 24 && ScreenBitsPerPixel() <= 8 && halftone) {
        if (srcw > 0 && srch > 0)
            DrawHalftoned(dc, destx, desty, destw, desth, source, srcx, srcy, srcw, srch, rop);
        return;
    }
    if (bpp == 24 && !printer) {
        StretchDrawRows24(dc, destx, desty, destw, desth, source, srcx, H - srcy - srch, srcw,
                          srch);
        return;
    }
    if (bpp == 8 && !printer) {
        StretchDrawRows8(dc, destx, desty, destw, desth, source, srcx, H - srcy - srch, srcw, srch);
        return;
    }
    if (gdi::StretchDIBits(dc, destx, desty, destw, desth, srcx, srcy, srcw, srch, source.poi,
                           source.pmi, gdi::DIB_RGB_COLORS, rop) != gdi::GDI_ERROR)
        return;
    if ((gdi::GetDeviceCaps(dc, gdi::RASTERCAPS) & gdi::RC_DIBTODEV) &&
        DrawScaledCopy(dc, destx, desty, destw, desth, source, srcx, srcy, srcw, srch))
        return;
    DrawThroughBitmap(dc, destx, desty, destw, desth, source, srcx, srcy, srcw, srch, rop);
}
