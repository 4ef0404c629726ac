// Raster transfers: DIB rows and bitmaps stretched onto bitmaps with SRCCOPY, SRCINVERT or
// SRCAND, reading and writing bitmap rows in the DIB layout, and the fused work-area composite.
//
// Sampling is nearest-neighbour with exact 64-bit integer mapping: destination index i of a span
// of dn pixels takes source index s0 + (sn * i) div dn. The destination rectangle is clipped
// first (to the bitmap, the clip region's box and the part whose source lies inside the source),
// and only then are source columns worked out, once per call, for the visible columns only; a
// source row is expanded once and reused by every destination row that repeats it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gdi/gdi_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace gdi {

namespace {

enum class Rop { Copy, Xor, And };

bool ParseRop(std::uint32_t code, Rop* rop) {
    switch (code) {
    case SRCCOPY:
        *rop = Rop::Copy;
        return true;
    case SRCINVERT:
        *rop = Rop::Xor;
        return true;
    case SRCAND:
        *rop = Rop::And;
        return true;
    default:
        return false;
    }
}

// A source of pixels: a DIB (possibly holding only some of its scan lines) or a bitmap.
struct SourceView {
    std::int32_t w = 0, h = 0;
    int bpp = 0;
    const std::uint8_t* base = nullptr;
    std::int64_t baseIndex = 0,
                 dir = 1; // row k (from the top) is stored at base + (baseIndex + dir*k) * stride
    std::int64_t stride = 0;
    std::int64_t rowLo = 0, rowHi = 0; // rows from the top that are present
    std::uint32_t pal[256] = {};       // 0x00RRGGBB
    bool fields = false;               // 16 or 32 bits with channel masks
    std::uint32_t mask[3] = {};        // red, green, blue
    int shift[3] = {}, width[3] = {};

    const std::uint8_t* Row(std::int64_t k) const { return base + (baseIndex + dir * k) * stride; }
};

void SetMasks(SourceView& s, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    const std::uint32_t m[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        s.mask[c] = m[c];
        int sh = 0, n = 0;
        if (m[c]) {
            while (!((m[c] >> sh) & 1u)) ++sh;
            while (sh + n < 32 && ((m[c] >> (sh + n)) & 1u)) ++n;
        }
        s.shift[c] = sh;
        s.width[c] = n;
    }
    s.fields = true;
}

// A view of the DIB described by bmi whose bits hold the scan lines [startScan, startScan+lines)
// counted from the bottom (from the top for a top-down DIB). False for layouts we do not read.
bool DibSource(const BITMAPINFO* bmi, const void* bits, std::int64_t startScan, std::int64_t lines,
               SourceView& s) {
    if (!bmi || !bits) return false;
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    const int bpp = h.biBitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return false;
    if (h.biCompression != BI_RGB && !(h.biCompression == BI_BITFIELDS && (bpp == 16 || bpp == 32)))
        return false;
    s.w = h.biWidth;
    s.h = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    s.bpp = bpp;
    s.stride = ((std::int64_t(s.w) * bpp + 31) / 32) * 4;
    s.base = static_cast<const std::uint8_t*>(bits);
    if (lines < 0) lines = 0;
    if (h.biHeight > 0) { // bottom-up: row k is scan h-1-k
        s.baseIndex = s.h - 1 - startScan;
        s.dir = -1;
        s.rowLo = std::max<std::int64_t>(0, s.h - startScan - lines);
        s.rowHi = std::min<std::int64_t>(s.h, s.h - startScan);
    } else {
        s.baseIndex = -startScan;
        s.dir = 1;
        s.rowLo = std::max<std::int64_t>(0, startScan);
        s.rowHi = std::min<std::int64_t>(s.h, startScan + lines);
    }
    if (bpp <= 8) {
        const std::uint32_t full = 1u << bpp;
        const std::uint32_t n = h.biClrUsed && h.biClrUsed < full ? h.biClrUsed : full;
        for (std::uint32_t i = 0; i < n; ++i) s.pal[i] = RgbOf(bmi->bmiColors[i]);
    } else if (h.biCompression == BI_BITFIELDS) {
        std::uint32_t m[3];
        std::memcpy(m, bmi->bmiColors, sizeof m);
        SetMasks(s, m[0], m[1], m[2]);
    } else if (bpp == 16) {
        SetMasks(s, 0x7c00, 0x03e0, 0x001f);
    }
    return true;
}

SourceView BitmapSource(const Bitmap& b) {
    SourceView s;
    s.w = b.width;
    s.h = b.height;
    s.bpp = b.bpp;
    s.stride = b.stride;
    s.base = b.bits;
    s.baseIndex = 0;
    s.dir = 1;
    s.rowLo = 0;
    s.rowHi = b.height;
    if (b.bpp == 1) {
        s.pal[0] = RgbOf(b.table[0]);
        s.pal[1] = RgbOf(b.table[1]);
    }
    return s;
}

inline std::uint32_t Field(const SourceView& s, std::uint32_t p, int c) {
    const int n = s.width[c];
    if (n == 0) return 0;
    const std::uint32_t v = (p & s.mask[c]) >> s.shift[c];
    return n >= 8 ? (v >> (n - 8)) : (v * 255u / ((1u << n) - 1u));
}

inline std::uint32_t Load24(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// Palette indices of the sampled columns (1, 4 and 8 bits per pixel).
void ExpandIndices(const SourceView& s, const std::uint8_t* row, const std::int32_t* cols,
                   std::int32_t n, std::uint8_t* out) {
    switch (s.bpp) {
    case 1:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = (row[c >> 3] >> (7 - (c & 7))) & 1u;
        }
        break;
    case 4:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = (c & 1) ? (row[c >> 1] & 0x0f) : (row[c >> 1] >> 4);
        }
        break;
    default:
        for (std::int32_t i = 0; i < n; ++i) out[i] = row[cols[i]];
        break;
    }
}

// Colours 0x00RRGGBB of the sampled columns.
void ExpandColours(const SourceView& s, const std::uint8_t* row, const std::int32_t* cols,
                   std::int32_t n, std::uint32_t* out) {
    switch (s.bpp) {
    case 1:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = s.pal[(row[c >> 3] >> (7 - (c & 7))) & 1u];
        }
        break;
    case 4:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = s.pal[(c & 1) ? (row[c >> 1] & 0x0f) : (row[c >> 1] >> 4)];
        }
        break;
    case 8:
        for (std::int32_t i = 0; i < n; ++i) out[i] = s.pal[row[cols[i]]];
        break;
    case 16:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::uint8_t* p = row + 2 * std::ptrdiff_t(cols[i]);
            const std::uint32_t v = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
            out[i] = (Field(s, v, 0) << 16) | (Field(s, v, 1) << 8) | Field(s, v, 2);
        }
        break;
    case 24:
        for (std::int32_t i = 0; i < n; ++i) out[i] = Load24(row + 3 * std::ptrdiff_t(cols[i]));
        break;
    case 32:
        if (s.fields) {
            for (std::int32_t i = 0; i < n; ++i) {
                std::uint32_t v;
                std::memcpy(&v, row + 4 * std::ptrdiff_t(cols[i]), 4);
                out[i] = (Field(s, v, 0) << 16) | (Field(s, v, 1) << 8) | Field(s, v, 2);
            }
        } else {
            for (std::int32_t i = 0; i < n; ++i) {
                std::uint32_t v;
                std::memcpy(&v, row + 4 * std::ptrdiff_t(cols[i]), 4);
                out[i] = v & 0x00ffffffu;
            }
        }
        break;
    default:
        std::fill(out, out + n, 0u);
        break;
    }
}

// Destination indices i in [0, dn) whose coordinate d0 + i lies in [clipLo, clipHi) and whose
// source index s0 + (sn * i) div dn lies in [srcLo, srcHi): the range [*lo, *hi).
bool AxisRange(std::int64_t d0, std::int64_t dn, std::int64_t s0, std::int64_t sn,
               std::int64_t clipLo, std::int64_t clipHi, std::int64_t srcLo, std::int64_t srcHi,
               std::int64_t* lo, std::int64_t* hi) {
    std::int64_t a = std::max<std::int64_t>(0, clipLo - d0);
    std::int64_t b = std::min<std::int64_t>(dn, clipHi - d0);
    const std::int64_t first = srcLo - s0; // (sn*i) div dn >= first
    if (first > 0) a = std::max(a, (first * dn + sn - 1) / sn);
    const std::int64_t last = srcHi - 1 - s0; // (sn*i) div dn <= last
    if (last < 0) return false;
    if (last < sn) b = std::min(b, ((last + 1) * dn - 1) / sn + 1);
    *lo = a;
    *hi = b;
    return a < b;
}

// Source indices s0 + (sn * i) div dn for i in [lo, hi), stepped without a division per pixel.
void MapAxis(std::int64_t s0, std::int64_t sn, std::int64_t dn, std::int64_t lo, std::int64_t hi,
             std::int32_t* out) {
    const std::int64_t whole = sn / dn, frac = sn % dn;
    std::int64_t q = (sn * lo) / dn, r = (sn * lo) % dn;
    for (std::int64_t i = lo; i < hi; ++i) {
        *out++ = std::int32_t(s0 + q);
        q += whole;
        r += frac;
        if (r >= dn) {
            r -= dn;
            ++q;
        }
    }
}

// ---- writing runs ----

void ApplyRun32(std::uint32_t* d, const std::uint32_t* s, std::int32_t n, Rop rop) {
    switch (rop) {
    case Rop::Copy:
        for (std::int32_t i = 0; i < n; ++i) d[i] = s[i] | 0xff000000u;
        break;
    case Rop::Xor:
        for (std::int32_t i = 0; i < n; ++i) d[i] ^= s[i];
        break;
    case Rop::And:
        for (std::int32_t i = 0; i < n; ++i) d[i] &= s[i] | 0xff000000u;
        break;
    }
}

void ApplyRun24(std::uint8_t* d, const std::uint32_t* s, std::int32_t n, Rop rop) {
    for (std::int32_t i = 0; i < n; ++i, d += 3) {
        const std::uint8_t b = std::uint8_t(s[i]), g = std::uint8_t(s[i] >> 8),
                           r = std::uint8_t(s[i] >> 16);
        switch (rop) {
        case Rop::Copy:
            d[0] = b, d[1] = g, d[2] = r;
            break;
        case Rop::Xor:
            d[0] ^= b, d[1] ^= g, d[2] ^= r;
            break;
        case Rop::And:
            d[0] &= b, d[1] &= g, d[2] &= r;
            break;
        }
    }
}

void ApplyRun1(std::uint8_t* row, std::int32_t x0, const std::uint8_t* bits, std::int32_t n,
               Rop rop) {
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t x = x0 + i;
        std::uint8_t& byte = row[x >> 3];
        const std::uint8_t m = std::uint8_t(0x80u >> (x & 7));
        const bool s = bits[i] != 0;
        switch (rop) {
        case Rop::Copy:
            byte = s ? (byte | m) : std::uint8_t(byte & ~m);
            break;
        case Rop::Xor:
            if (s) byte ^= m;
            break;
        case Rop::And:
            if (!s) byte &= std::uint8_t(~m);
            break;
        }
    }
}

// Bits [sx, sx + n) of a 1-bit source row onto bits [dx, dx + n) of a 1-bit destination row,
// most significant bit first, a destination byte at a time. Where source and destination share
// their bit phase, the whole bytes between the edges go without any shifting.
void BlitBits1(std::uint8_t* drow, std::int64_t dx, const std::uint8_t* srow, std::int64_t sx,
               std::int64_t n, Rop rop) {
    auto apply = [rop](std::uint8_t& d, std::uint8_t v, std::uint8_t m) {
        switch (rop) {
        case Rop::Copy:
            d = std::uint8_t((d & ~m) | (v & m));
            break;
        case Rop::Xor:
            d ^= std::uint8_t(v & m);
            break;
        case Rop::And:
            d &= std::uint8_t(v | ~m);
            break;
        }
    };
    auto partial = [&](std::int64_t take) { // up to the next destination byte edge
        const int dbit = int(dx & 7), sbit = int(sx & 7);
        const std::uint8_t* sp = srow + (sx >> 3);
        const std::uint32_t win =
            (std::uint32_t(sp[0]) << 8) | (sbit + take > 8 ? std::uint32_t(sp[1]) : 0u);
        const std::uint8_t v = std::uint8_t(std::uint8_t(win << sbit >> 8) >> dbit);
        const std::uint8_t m = std::uint8_t((0xffu >> dbit) & (0xffu << (8 - dbit - take)));
        apply(drow[dx >> 3], v, m);
        dx += take, sx += take, n -= take;
    };
    if (n <= 0) return;
    if ((dx & 7) != 0) partial(std::min<std::int64_t>(8 - (dx & 7), n));
    if ((sx & 7) == 0) {
        const std::int64_t whole = n >> 3;
        std::uint8_t* d = drow + (dx >> 3);
        const std::uint8_t* sp = srow + (sx >> 3);
        switch (rop) {
        case Rop::Copy:
            std::memcpy(d, sp, std::size_t(whole));
            break;
        case Rop::Xor:
            for (std::int64_t i = 0; i < whole; ++i) d[i] ^= sp[i];
            break;
        case Rop::And:
            for (std::int64_t i = 0; i < whole; ++i) d[i] &= sp[i];
            break;
        }
        dx += whole * 8, sx += whole * 8, n -= whole * 8;
    }
    while (n > 0) partial(std::min<std::int64_t>(8, n));
}

// One source row expanded for a destination: colours for colour bitmaps, bits for 1-bit ones.
struct RowBuffer {
    std::vector<std::uint32_t> colours;
    std::vector<std::uint8_t> bits;
};

void ExpandFor(const Bitmap& dst, const SourceView& s, const std::uint8_t* row,
               const std::int32_t* cols, std::int32_t n, RowBuffer& buf) {
    if (dst.bpp == 1) {
        if (s.bpp == 1) { // 1-bit onto 1-bit copies the bits themselves
            ExpandIndices(s, row, cols, n, buf.bits.data());
            return;
        }
        ExpandColours(s, row, cols, n, buf.colours.data());
        for (std::int32_t i = 0; i < n; ++i)
            buf.bits[i] = std::uint8_t(NearestIndex(dst, buf.colours[i]));
        return;
    }
    ExpandColours(s, row, cols, n, buf.colours.data());
}

void ApplyRun(Bitmap& dst, std::int32_t y, std::int32_t x0, std::int32_t n, const RowBuffer& buf,
              std::int32_t offset, Rop rop) {
    std::uint8_t* row = dst.bits + std::ptrdiff_t(y) * dst.stride;
    switch (dst.bpp) {
    case 32:
        ApplyRun32(reinterpret_cast<std::uint32_t*>(row) + x0, buf.colours.data() + offset, n, rop);
        break;
    case 24:
        ApplyRun24(row + 3 * std::ptrdiff_t(x0), buf.colours.data() + offset, n, rop);
        break;
    case 1:
        ApplyRun1(row, x0, buf.bits.data() + offset, n, rop);
        break;
    default:
        break;
    }
}

// Stretches the source rectangle (xs, ysTop, ws, hs), y counted from the top, onto the
// destination rectangle (xd, yd, wd, hd) of dc's bitmap. honourClip false: the clip region
// is ignored (SetDIBits writes the bitmap regardless of any context).
void Transfer(Bitmap& dst, const Region* clip, std::int64_t xd, std::int64_t yd, std::int64_t wd,
              std::int64_t hd, const SourceView& src, std::int64_t xs, std::int64_t ysTop,
              std::int64_t ws, std::int64_t hs, Rop rop) {
    if (wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0 || !dst.bits) return;
    const RECT vis = VisibleBox(&dst, clip);
    std::int64_t ilo, ihi, jlo, jhi;
    if (!AxisRange(xd, wd, xs, ws, vis.left, vis.right, 0, src.w, &ilo, &ihi)) return;
    if (!AxisRange(yd, hd, ysTop, hs, vis.top, vis.bottom, src.rowLo, src.rowHi, &jlo, &jhi))
        return;
    const std::int32_t n = std::int32_t(ihi - ilo);
    if (dst.bpp == 1 && src.bpp == 1 && ws == wd) {
        // Unscaled bits onto bits (the selection and the separation copy whole masks this way):
        // source column xs + i for destination xd + i, copied a byte at a time.
        for (std::int64_t j = jlo; j < jhi; ++j) {
            const std::int64_t k = ysTop + (hs * j) / hd;
            const std::uint8_t* srow = src.Row(k);
            ForVisibleRuns(&dst, clip, yd + j, xd + ilo, xd + ihi,
                           [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                               BlitBits1(dst.bits + std::ptrdiff_t(y) * dst.stride, a, srow,
                                         xs + (a - xd), b - a, rop);
                           });
        }
        return;
    }
    std::vector<std::int32_t> cols{};
    cols.resize(std::size_t(n));
    MapAxis(xs, ws, wd, ilo, ihi, cols.data());
    RowBuffer buf;
    buf.colours.resize(std::size_t(n));
    buf.bits.resize(std::size_t(n));
    std::int64_t prev = -1;
    const std::int64_t x0 = xd + ilo;
    for (std::int64_t j = jlo; j < jhi; ++j) {
        const std::int64_t k = ysTop + (hs * j) / hd;
        if (k != prev) {
            ExpandFor(dst, src, src.Row(k), cols.data(), n, buf);
            prev = k;
        }
        ForVisibleRuns(&dst, clip, yd + j, x0, x0 + n,
                       [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                           ApplyRun(dst, y, a, b - a, buf, std::int32_t(a - x0), rop);
                       });
    }
}

bool SameBitmapSource(const DC* dst, const DC* src) {
    return dst && src && dst->bmp == src->bmp;
}

} // namespace

int StretchDIBits(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                  std::int32_t xs, std::int32_t ys, std::int32_t ws, std::int32_t hs,
                  const void* bits, const BITMAPINFO* bmi, unsigned /*usage*/, std::uint32_t rop) {
    if (!dc || (dc->failures & kFailStretchDIBits)) return GDI_ERROR;
    Rop r;
    SourceView src;
    if (!ParseRop(rop, &r) || !DibSource(bmi, bits, 0, INT32_MAX, src)) return GDI_ERROR;
    if (wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0) return 0;
    if (dc->bmp) {
        // ys is the lower edge counted up from the bottom row.
        const std::int64_t top = std::int64_t(src.h) - ys - hs;
        Transfer(*dc->bmp, dc->clip.get(), xd, yd, wd, hd, src, xs, top, ws, hs, r);
    }
    return hs;
}

int SetDIBitsToDevice(HDC dc, std::int32_t xd, std::int32_t yd, std::uint32_t w, std::uint32_t h,
                      std::int32_t xs, std::int32_t ys, std::uint32_t startScan,
                      std::uint32_t lines, const void* bits, const BITMAPINFO* bmi,
                      unsigned /*usage*/) {
    if (!dc || (dc->failures & kFailSetDIBitsToDevice)) return 0;
    SourceView src;
    if (!DibSource(bmi, bits, startScan, lines, src)) return 0;
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return 0;
    const std::int64_t top = std::int64_t(src.h) - ys - std::int64_t(h);
    // Scan lines of the source rectangle that the bits hold.
    const std::int64_t present =
        std::min<std::int64_t>(top + h, src.rowHi) - std::max<std::int64_t>(top, src.rowLo);
    if (present <= 0) return 0;
    if (dc->bmp) Transfer(*dc->bmp, dc->clip.get(), xd, yd, w, h, src, xs, top, w, h, Rop::Copy);
    return int(present);
}

bool StretchBlt(HDC dst, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                HDC src, std::int32_t xs, std::int32_t ys, std::int32_t ws, std::int32_t hs,
                std::uint32_t rop) {
    if (!dst || !src || (dst->failures & kFailStretchBlt) || !src->bmp) return false;
    Rop r;
    if (!ParseRop(rop, &r)) return false;
    if (!dst->bmp || wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0) return true;
    SourceView view = BitmapSource(*src->bmp);
    std::vector<std::uint8_t> copy;
    if (SameBitmapSource(dst, src)) { // overlapping source and destination: read a snapshot
        copy.assign(src->bmp->bits,
                    src->bmp->bits + std::size_t(src->bmp->stride) * src->bmp->height);
        view.base = copy.data();
    }
    Transfer(*dst->bmp, dst->clip.get(), xd, yd, wd, hd, view, xs, ys, ws, hs, r);
    return true;
}

bool BitBlt(HDC dst, std::int32_t xd, std::int32_t yd, std::int32_t w, std::int32_t h, HDC src,
            std::int32_t xs, std::int32_t ys, std::uint32_t rop) {
    return StretchBlt(dst, xd, yd, w, h, src, xs, ys, w, h, rop);
}

int GetDIBits(HDC /*ref*/, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, void* bits,
              BITMAPINFO* bmi, unsigned /*usage*/) {
    if (!bmp || !bmi) return 0;
    BITMAPINFOHEADER& h = bmi->bmiHeader;
    if (!bits) { // the caller asks for the layout only
        h.biWidth = bmp->width;
        h.biHeight = bmp->height;
        h.biPlanes = 1;
        if (h.biBitCount == 0) h.biBitCount = std::uint16_t(bmp->bpp);
        h.biCompression = BI_RGB;
        h.biSizeImage =
            std::uint32_t(((std::int64_t(bmp->width) * h.biBitCount + 31) / 32) * 4 * bmp->height);
        return bmp->height > 0 ? bmp->height : 1;
    }
    const int tb = h.biBitCount;
    if ((tb != 1 && tb != 24 && tb != 32) || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT32_MIN || (h.biCompression != BI_RGB))
        return 0;
    const std::int64_t dw = h.biWidth, dh = h.biHeight > 0 ? h.biHeight : -std::int64_t(h.biHeight);
    const std::int64_t stride = ((dw * tb + 31) / 32) * 4;
    const std::int32_t n = std::int32_t(std::min<std::int64_t>(dw, bmp->width));
    if (tb == 1) {
        bmi->bmiColors[0] = bmp->bpp == 1 ? bmp->table[0] : RGBQUAD{0, 0, 0, 0};
        (&bmi->bmiColors[0])[1] = bmp->bpp == 1 ? bmp->table[1] : RGBQUAD{255, 255, 255, 0};
    }
    const SourceView src = BitmapSource(*bmp);
    std::vector<std::int32_t> cols(std::size_t(std::max(n, 0)));
    for (std::int32_t i = 0; i < n; ++i) cols[i] = i;
    std::vector<std::uint32_t> colours(cols.size());
    auto* out = static_cast<std::uint8_t*>(bits);
    int copied = 0;
    const std::int64_t end = std::min<std::int64_t>(std::int64_t(start) + lines, dh);
    for (std::int64_t s = start; s < end; ++s) {
        const std::int64_t y = h.biHeight > 0 ? dh - 1 - s : s;
        if (y < 0 || y >= bmp->height) continue;
        const std::uint8_t* from = bmp->bits + y * bmp->stride;
        std::uint8_t* to = out + (s - start) * stride;
        if (tb == 1 && bmp->bpp == 1) {
            const std::int32_t whole = n / 8, rest = n % 8;
            std::memcpy(to, from, std::size_t(whole));
            if (rest) {
                const std::uint8_t m = std::uint8_t(0xff00u >> rest);
                to[whole] = std::uint8_t((to[whole] & ~m) | (from[whole] & m));
            }
        } else {
            ExpandColours(src, from, cols.data(), n, colours.data());
            if (tb == 32) {
                for (std::int32_t i = 0; i < n; ++i) std::memcpy(to + 4 * i, &colours[i], 4);
            } else if (tb == 24) {
                for (std::int32_t i = 0; i < n; ++i) {
                    to[3 * i] = std::uint8_t(colours[i]);
                    to[3 * i + 1] = std::uint8_t(colours[i] >> 8);
                    to[3 * i + 2] = std::uint8_t(colours[i] >> 16);
                }
            } else {
                Bitmap bw; // black and white
                for (std::int32_t i = 0; i < n; ++i) {
                    const std::uint8_t m = std::uint8_t(0x80u >> (i & 7));
                    if (NearestIndex(bw, colours[i]))
                        to[i >> 3] |= m;
                    else
                        to[i >> 3] &= std::uint8_t(~m);
                }
            }
        }
        ++copied;
    }
    return copied;
}

int SetDIBits(HDC ref, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, const void* bits,
              const BITMAPINFO* bmi, unsigned /*usage*/) {
    if (!bmp || (ref && (ref->failures & kFailSetDIBits))) return 0;
    SourceView src;
    if (!DibSource(bmi, bits, start, lines, src)) return 0;
    // Source rows k map to bitmap rows k; only rows present in the bits are written.
    const std::int64_t lo = src.rowLo, hi = std::min<std::int64_t>(src.rowHi, bmp->height);
    if (lo >= hi) return 0;
    const std::int32_t n = std::min(src.w, bmp->width);
    Transfer(*bmp, nullptr, 0, lo, n, hi - lo, src, 0, lo, n, hi - lo, Rop::Copy);
    return int(hi - lo);
}

// ---- the work-area composite ----
//
// Picture XOR, mask AND, picture XOR gives, channel by channel, ((d ^ p) & m) ^ p, which is the
// bitwise select (d & m) | (p & ~m): where the mask's colour has a bit set the destination keeps
// it, elsewhere the picture's bit shows. On a 32-bit destination the alpha byte stays 0xff
// (m carries 0xff there, p carries 0).

namespace {

inline std::uint32_t PictureAt(const SourceView& s, const std::uint8_t* row, std::int32_t x) {
    switch (s.bpp) {
    case 24:
        return Load24(row + 3 * std::ptrdiff_t(x));
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * std::ptrdiff_t(x), 4);
        return v & 0x00ffffffu;
    }
    default:
        return s.pal[row[x]]; // 8 bits
    }
}

inline void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The colour of pixel x of a source row, any depth.
inline std::uint32_t ColourAt(const SourceView& s, const std::uint8_t* row, std::int32_t x) {
    std::uint32_t v;
    ExpandColours(s, row, &x, 1, &v);
    return v;
}

// One destination row straight from the source rows, for rows that are not repeated (zoom of
// 100 % or less vertically): no intermediate buffers.
template <int Bpp>
void CompositeRowDirect(std::uint32_t* d, std::int32_t len, const SourceView& pic,
                        const std::uint8_t* prow, const std::int32_t* pc, const std::uint8_t* mrow,
                        const std::int32_t* mc, const std::uint32_t mt[2]) {
    for (std::int32_t i = 0; i < len; ++i) {
        const std::int32_t mx = mc[i];
        const std::uint32_t m = mt[(mrow[mx >> 3] >> (7 - (mx & 7))) & 1u];
        std::uint32_t p;
        if constexpr (Bpp == 24)
            p = Load24(prow + 3 * std::ptrdiff_t(pc[i]));
        else
            p = PictureAt(pic, prow, pc[i]);
        d[i] = (d[i] & m) | (p & ~m);
    }
}

// The same at 1:1 horizontally with a 24-bit picture: whole mask bytes that are all opaque or
// all transparent (with the usual black and white table) are done eight pixels at a time.
void CompositeRow24Unscaled(std::uint32_t* d, std::int32_t len, const std::uint8_t* prow,
                            std::int32_t sx, const std::uint8_t* mrow, const std::uint32_t mt[2]) {
    const bool opaqueCopies = mt[0] == 0xff000000u, clearKeeps = mt[1] == 0xffffffffu;
    std::int32_t i = 0;
    while (i < len) {
        if ((sx & 7) == 0 && len - i >= 8) {
            const std::uint8_t mb = mrow[sx >> 3];
            if (mb == 0xff && clearKeeps) {
                i += 8;
                sx += 8;
                continue;
            }
            if (mb == 0x00 && opaqueCopies) {
                // Four-byte loads read one byte past each pixel, never past the eighth.
                const std::uint8_t* s = prow + 3 * std::ptrdiff_t(sx);
                for (int k = 0; k < 7; ++k, s += 3) {
                    std::uint32_t v;
                    std::memcpy(&v, s, 4);
                    d[i + k] = v | 0xff000000u;
                }
                d[i + 7] = Load24(s) | 0xff000000u;
                i += 8;
                sx += 8;
                continue;
            }
        }
        const std::uint32_t m = mt[(mrow[sx >> 3] >> (7 - (sx & 7))) & 1u];
        const std::uint32_t p = Load24(prow + 3 * std::ptrdiff_t(sx));
        d[i] = (d[i] & m) | (p & ~m);
        ++i;
        ++sx;
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TW_GDI_SSSE3 1
// The 1:1 row with the eight-pixel 24-to-32-bit conversion done by byte shuffles; chosen at run
// time where the processor has them. Each block reads four bytes past its 24, so the SIMD form is
// used only while two more pixels follow in the row.
__attribute__((target("ssse3"))) void
CompositeRow24UnscaledSsse3(std::uint32_t* d, std::int32_t len, const std::uint8_t* prow,
                            std::int32_t sx, std::int32_t picW, const std::uint8_t* mrow,
                            const std::uint32_t mt[2]) {
    const bool opaqueCopies = mt[0] == 0xff000000u, clearKeeps = mt[1] == 0xffffffffu;
    const __m128i shuf =
        _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    std::int32_t i = 0;
    while (i < len) {
        if ((sx & 7) == 0 && len - i >= 8) {
            const std::uint8_t mb = mrow[sx >> 3];
            if (mb == 0xff && clearKeeps) {
                i += 8;
                sx += 8;
                continue;
            }
            if (mb == 0x00 && opaqueCopies && sx + 10 <= picW) {
                const std::uint8_t* s = prow + 3 * std::ptrdiff_t(sx);
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                                 _mm_or_si128(_mm_shuffle_epi8(a, shuf), alpha));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 4),
                                 _mm_or_si128(_mm_shuffle_epi8(b, shuf), alpha));
                i += 8;
                sx += 8;
                continue;
            }
        }
        const std::uint32_t m = mt[(mrow[sx >> 3] >> (7 - (sx & 7))) & 1u];
        const std::uint32_t p = Load24(prow + 3 * std::ptrdiff_t(sx));
        d[i] = (d[i] & m) | (p & ~m);
        ++i;
        ++sx;
    }
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

void BlendRow32(std::uint32_t* d, const std::uint32_t* m, const std::uint32_t* q,
                std::int32_t len) {
    std::int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= len; i += 4) {
        const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
        const __m128i qv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         _mm_or_si128(_mm_and_si128(dv, mv), qv));
    }
#endif
    for (; i < len; ++i) d[i] = (d[i] & m[i]) | q[i];
}

void BlendRow24(std::uint8_t* d, const std::uint32_t* m, const std::uint32_t* q, std::int32_t len) {
    for (std::int32_t i = 0; i < len; ++i, d += 3) {
        d[0] = std::uint8_t((d[0] & m[i]) | q[i]);
        d[1] = std::uint8_t((d[1] & (m[i] >> 8)) | (q[i] >> 8));
        d[2] = std::uint8_t((d[2] & (m[i] >> 16)) | (q[i] >> 16));
    }
}

} // namespace

void CompositeMaskedDIB(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                        const void* pictureBits, const BITMAPINFO* pictureInfo,
                        const void* maskBits, const BITMAPINFO* maskInfo) {
    if (!dc || !dc->bmp) return;
    Bitmap& dst = *dc->bmp;
    SourceView pic, mask;
    const bool ok = DibSource(pictureInfo, pictureBits, 0, INT32_MAX, pic) &&
                    DibSource(maskInfo, maskBits, 0, INT32_MAX, mask);
    if (!ok || dst.bpp == 1 || (dc->failures & kFailStretchDIBits)) {
        // The plain sequence; it also gives the same result for sources it refuses.
        const std::int32_t pw = pictureInfo ? pictureInfo->bmiHeader.biWidth : 0;
        const std::int32_t ph = pictureInfo ? std::abs(pictureInfo->bmiHeader.biHeight) : 0;
        const std::int32_t mw = maskInfo ? maskInfo->bmiHeader.biWidth : 0;
        const std::int32_t mh = maskInfo ? std::abs(maskInfo->bmiHeader.biHeight) : 0;
        StretchDIBits(dc, xd, yd, wd, hd, 0, 0, pw, ph, pictureBits, pictureInfo, DIB_RGB_COLORS,
                      SRCINVERT);
        StretchDIBits(dc, xd, yd, wd, hd, 0, 0, mw, mh, maskBits, maskInfo, DIB_RGB_COLORS, SRCAND);
        StretchDIBits(dc, xd, yd, wd, hd, 0, 0, pw, ph, pictureBits, pictureInfo, DIB_RGB_COLORS,
                      SRCINVERT);
        return;
    }
    if (wd <= 0 || hd <= 0) return;
    const RECT vis = VisibleBox(*dc);
    // The whole source is inside the source, so only the bitmap and clip box narrow the range.
    std::int64_t ilo, ihi, jlo, jhi;
    if (!AxisRange(xd, wd, 0, 1, vis.left, vis.right, 0, 1, &ilo, &ihi)) return;
    if (!AxisRange(yd, hd, 0, 1, vis.top, vis.bottom, 0, 1, &jlo, &jhi)) return;
    const std::int32_t n = std::int32_t(ihi - ilo);
    const std::int64_t x0 = xd + ilo;
    std::vector<std::int32_t> pcols(static_cast<std::size_t>(n));
    MapAxis(0, pic.w, wd, ilo, ihi, pcols.data());
    std::vector<std::int32_t> mcolsOwn;
    const std::int32_t* mcols = pcols.data();
    if (mask.w != pic.w) {
        mcolsOwn.resize(static_cast<std::size_t>(n));
        MapAxis(0, mask.w, wd, ilo, ihi, mcolsOwn.data());
        mcols = mcolsOwn.data();
    }
    const std::uint32_t alpha = dst.bpp == 32 ? 0xff000000u : 0u;

    // Rows that are not repeated are composited straight from the sources.
    const bool direct = dst.bpp == 32 && mask.bpp == 1 &&
                        (pic.bpp == 24 || pic.bpp == 32 || pic.bpp == 8) && hd <= pic.h &&
                        hd <= mask.h;
    if (direct) {
        const std::uint32_t mt[2] = {mask.pal[0] | alpha, mask.pal[1] | alpha};
        const bool unscaled = pic.bpp == 24 && wd == pic.w && mask.w == pic.w;
        const std::int64_t pspan = std::int64_t(pcols[n - 1] - pcols[0] + 1) * (pic.bpp / 8);
        for (std::int64_t j = jlo; j < jhi; ++j) {
            const std::uint8_t* prow = pic.Row((std::int64_t(pic.h) * j) / hd);
            const std::uint8_t* mrow = mask.Row((std::int64_t(mask.h) * j) / hd);
            if (j + 1 < jhi) { // the next source row, while this one is worked on
                const std::uint8_t* next = pic.Row((std::int64_t(pic.h) * (j + 1)) / hd) +
                                           std::int64_t(pcols[0]) * (pic.bpp / 8);
                for (std::int64_t k = 0; k < pspan; k += 64) Prefetch(next + k);
            }
            ForVisibleRuns(*dc, yd + j, x0, x0 + n,
                           [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                               std::uint32_t* d = reinterpret_cast<std::uint32_t*>(
                                                      dst.bits + std::ptrdiff_t(y) * dst.stride) +
                                                  a;
                               const std::int32_t off = std::int32_t(a - x0);
                               if (unscaled) {
#if defined(TW_GDI_SSSE3)
                                   if (HaveSsse3()) {
                                       CompositeRow24UnscaledSsse3(d, b - a, prow, pcols[off],
                                                                   pic.w, mrow, mt);
                                       return;
                                   }
#endif
                                   CompositeRow24Unscaled(d, b - a, prow, pcols[off], mrow, mt);
                               } else if (pic.bpp == 24)
                                   CompositeRowDirect<24>(d, b - a, pic, prow, pcols.data() + off,
                                                          mrow, mcols + off, mt);
                               else
                                   CompositeRowDirect<0>(d, b - a, pic, prow, pcols.data() + off,
                                                         mrow, mcols + off, mt);
                           });
        }
        return;
    }

    // Repeated rows (magnification) and every other layout: each source row pair is expanded
    // once into the select mask m and the masked picture q = p & ~m, then blended row by row.
    std::vector<std::uint32_t> p(static_cast<std::size_t>(n)), m(static_cast<std::size_t>(n)),
        q(static_cast<std::size_t>(n));
    // Runs of destination columns that show the same picture and mask pixel: at magnification
    // each source pixel is read once per source row.
    std::vector<std::int32_t> runStart;
    for (std::int32_t i = 0; i < n; ++i)
        if (i == 0 || pcols[i] != pcols[i - 1] || mcols[i] != mcols[i - 1]) runStart.push_back(i);
    runStart.push_back(n);
    const std::size_t runs = runStart.size() - 1;
    const bool byRuns = runs * 2 <= std::size_t(n);
    std::int64_t prevP = -1, prevM = -1;
    for (std::int64_t j = jlo; j < jhi; ++j) {
        const std::int64_t kp = (std::int64_t(pic.h) * j) / hd;
        const std::int64_t km = (std::int64_t(mask.h) * j) / hd;
        if (kp != prevP || km != prevM) {
            const std::uint8_t* prow = pic.Row(kp);
            const std::uint8_t* mrow = mask.Row(km);
            if (byRuns) {
                const std::uint32_t mt[2] = {mask.pal[0] | alpha, mask.pal[1] | alpha};
                if (kp + 1 < pic.h) { // the next source row, while this one is worked on
                    const std::uint8_t* next =
                        pic.Row(kp + 1) + std::int64_t(pcols[0]) * pic.bpp / 8;
                    const std::int64_t span =
                        std::int64_t(pcols[n - 1] - pcols[0] + 1) * pic.bpp / 8;
                    for (std::int64_t k = 0; k < span; k += 64) Prefetch(next + k);
                }
                for (std::size_t r = 0; r < runs; ++r) {
                    const std::int32_t a = runStart[r], b = runStart[r + 1];
                    const std::int32_t px = pcols[a], mx = mcols[a];
                    const std::uint32_t pv = pic.bpp == 24 ? Load24(prow + 3 * std::ptrdiff_t(px))
                                                           : ColourAt(pic, prow, px);
                    const std::uint32_t mv = mask.bpp == 1
                                                 ? mt[(mrow[mx >> 3] >> (7 - (mx & 7))) & 1u]
                                                 : ColourAt(mask, mrow, mx) | alpha;
                    const std::uint32_t qv = pv & ~mv;
                    for (std::int32_t i = a; i < b; ++i) {
                        m[i] = mv;
                        q[i] = qv;
                    }
                }
            } else {
                if (kp != prevP) ExpandColours(pic, prow, pcols.data(), n, p.data());
                if (km != prevM) {
                    ExpandColours(mask, mrow, mcols, n, m.data());
                    for (auto& v : m) v |= alpha;
                }
                for (std::int32_t i = 0; i < n; ++i) q[i] = p[i] & ~m[i];
            }
            prevP = kp;
            prevM = km;
        }
        ForVisibleRuns(
            *dc, yd + j, x0, x0 + n, [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                std::uint8_t* row = dst.bits + std::ptrdiff_t(y) * dst.stride;
                const std::int32_t off = std::int32_t(a - x0);
                if (dst.bpp == 32)
                    BlendRow32(reinterpret_cast<std::uint32_t*>(row) + a, m.data() + off,
                               q.data() + off, b - a);
                else
                    BlendRow24(row + 3 * std::ptrdiff_t(a), m.data() + off, q.data() + off, b - a);
            });
    }
}

} // namespace gdi
