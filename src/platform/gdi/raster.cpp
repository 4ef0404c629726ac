// Raster transfers: DIB rows and bitmaps stretched onto bitmaps with SRCCOPY, SRCINVERT or
// SRCAND, and reading and writing bitmap rows in the DIB layout.
//
// Sampling is nearest-neighbour with exact 64-bit integer mapping: destination index i of a span
// of dn pixels takes source index s0 + (sn * i) div dn. The destination rectangle is clipped
// first (to the bitmap, the clip region's box and the part whose source lies inside the source),
// and only then are source columns worked out, once per call, for the visible columns only; a
// source row is expanded once and reused by every destination row that repeats it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bitfields.h"
#include "platform/gdi/gdi_internal.h"
#include "platform/gdi/raster_source.h"
#include "platform/maskbits.h"

namespace gdi {

namespace {

// How a source pixel combines with the destination pixel. The public calls decode the raster code
// once through ParseRop, or fix it to Copy, and Transfer hands it down to the run writers, which
// switch on it per run, pixel or byte. Every writer has to handle all three values, and must leave
// pixels outside its run unchanged.
enum class Rop { Copy, Xor, And };

// Leaves *rop unset for any other code, so callers must test the result before using it; they do
// so before touching any pixel.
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

} // namespace

// Masks go in as red, green, blue, the order in which ExpandColours shifts the fields into
// 0x00RRGGBB. Setting fields is what makes a 32-bit source go through the masks instead of being
// read directly.
static void SetMasks(SourceView& s, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    s.field[0] = platform::BitField(r);
    s.field[1] = platform::BitField(g);
    s.field[2] = platform::BitField(b);
    s.fields = true;
}

// Only the header decides what is accepted; nothing here can tell how long the buffer is, so bits
// must really hold the rows that rowLo and rowHi end up naming. The view borrows bits and copies
// the colours. It expects a freshly constructed SourceView, because pal and fields are written
// only for the formats that need them.
bool DibSource(const BITMAPINFO* bmi, const void* bits, std::int64_t startScan, std::int64_t lines,
               SourceView& s) {
    if (!bmi || !bits) return false;
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    const int bpp = h.biBitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
    // INT32_MIN is refused because the negation for top-down DIBs below would overflow.
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return false;
    if (h.biCompression != BI_RGB && !(h.biCompression == BI_BITFIELDS && (bpp == 16 || bpp == 32)))
        return false;
    s.w = h.biWidth;
    s.h = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    s.bpp = bpp;
    s.stride = maskbits::RowStride(s.w, bpp);
    s.base = static_cast<const std::uint8_t*>(bits);
    if (lines < 0) lines = 0;
    // Row numbers count from the top in both layouts, while base points at the first scan line
    // supplied. With h = 10, startScan = 2 and lines = 3, baseIndex is 7 and rows 5 to 7 are
    // present: row 7 lies at index 0 of the buffer and row 5 at index 2.
    if (h.biHeight > 0) { // bottom-up: row k is scan h-1-k
        s.baseIndex = s.h - 1 - startScan;
        s.dir = -1;
        s.rowLo = std::max<std::int64_t>(0, s.h - startScan - lines);
        s.rowHi = std::min<std::int64_t>(s.h, s.h - startScan);
    } else {
        // With startScan = 2 and lines = 3 a top-down DIB has rows 2 to 4 present, and row 2 lies
        // at index 0.
        s.baseIndex = -startScan;
        s.dir = 1;
        s.rowLo = std::max<std::int64_t>(0, startScan);
        s.rowHi = std::min<std::int64_t>(s.h, startScan + lines);
    }
    if (bpp <= 8) {
        const std::uint32_t full = 1u << bpp;
        // A biClrUsed of 0 means a full table, and a larger count is cut to it, so the loop cannot
        // run past pal. Indices beyond a short table keep the zero they started with and read as
        // black.
        const std::uint32_t n = h.biClrUsed && h.biClrUsed < full ? h.biClrUsed : full;
        for (std::uint32_t i = 0; i < n; ++i) s.pal[i] = RgbOf(bmi->bmiColors[i]);
    } else if (h.biCompression == BI_BITFIELDS) {
        // With BI_BITFIELDS the three channel masks stand where the colour table would otherwise
        // begin.
        std::uint32_t m[3];
        std::memcpy(m, bmi->bmiColors, sizeof m);
        SetMasks(s, m[0], m[1], m[2]);
    } else if (bpp == 16) {
        // Uncompressed 16-bit pixels are 5-5-5 with the top bit unused.
        SetMasks(s, 0x7c00, 0x03e0, 0x001f);
    }
    return true;
}

// The bitmap's rows are stored top first, so the index runs straight and all rows are present. The
// view borrows b.bits and must not outlive them; the colour table is copied.
static SourceView BitmapSource(const Bitmap& b) {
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

static inline std::uint32_t Field(const SourceView& s, std::uint32_t p, int c) {
    return s.field[c](p);
}

// Palette indices of the sampled columns (1, 4 and 8 bits per pixel).
static void ExpandIndices(const SourceView& s, const std::uint8_t* row, const std::int32_t* cols,
                          std::int32_t n, std::uint8_t* out) {
    switch (s.bpp) {
    case 1:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = maskbits::GetBit(row, c);
        }
        break;
    case 4:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            // The even column is the high nibble: column 4 is the top half of byte 2, column 5 its
            // bottom half.
            out[i] = (c & 1) ? (row[c >> 1] & 0x0f) : (row[c >> 1] >> 4);
        }
        break;
    default:
        for (std::int32_t i = 0; i < n; ++i) out[i] = row[cols[i]];
        break;
    }
}

// Nothing checks cols against the row, so each entry must lie in [0, s.w); AxisRange establishes
// that for Transfer. Results keep the top byte zero, which the 32-bit Xor writer relies on.
void ExpandColours(const SourceView& s, const std::uint8_t* row, const std::int32_t* cols,
                   std::int32_t n, std::uint32_t* out) {
    switch (s.bpp) {
    case 1:
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = cols[i];
            out[i] = s.pal[maskbits::GetBit(row, c)];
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
                // Copied with memcpy because the row may not be aligned for 32-bit access.
                std::uint32_t v;
                std::memcpy(&v, row + 4 * std::ptrdiff_t(cols[i]), 4);
                out[i] = (Field(s, v, 0) << 16) | (Field(s, v, 1) << 8) | Field(s, v, 2);
            }
        } else {
            for (std::int32_t i = 0; i < n; ++i) {
                std::uint32_t v;
                std::memcpy(&v, row + 4 * std::ptrdiff_t(cols[i]), 4);
                // The fourth byte is not colour here and may hold anything, so it is dropped.
                out[i] = v & 0x00ffffffu;
            }
        }
        break;
    default:
        std::fill(out, out + n, 0u);
        break;
    }
}

// Inverts the mapping to find the index range directly instead of testing each pixel. dn and sn
// must be positive, since sn is a divisor. The early false return leaves *lo and *hi unset; the
// later one sets them to an empty range.
bool AxisRange(std::int64_t d0, std::int64_t dn, std::int64_t s0, std::int64_t sn,
               std::int64_t clipLo, std::int64_t clipHi, std::int64_t srcLo, std::int64_t srcHi,
               std::int64_t* lo, std::int64_t* hi) {
    std::int64_t a = std::max<std::int64_t>(0, clipLo - d0);
    std::int64_t b = std::min<std::int64_t>(dn, clipHi - d0);
    const std::int64_t first = srcLo - s0; // (sn*i) div dn >= first
    // The smallest i with sn * i >= first * dn, a division rounded up. For dn = 10, sn = 4 and
    // first = 1 this is 13 / 4 = 3: index 3 maps to 12 / 10 = 1, while index 2 still maps to 0.
    if (first > 0) a = std::max(a, (first * dn + sn - 1) / sn);
    const std::int64_t last = srcHi - 1 - s0; // (sn*i) div dn <= last
    // The source span starts beyond the last source index, so no destination index can reach a
    // valid one.
    if (last < 0) return false;
    // The largest i with sn * i < (last + 1) * dn, plus one for the exclusive end. For dn = 10, sn
    // = 4 and last = 2 this is 29 / 4 + 1 = 8: index 7 maps to 2, index 8 would map to 3. Once
    // last reaches sn no limit is needed, as mapped offsets stay below sn.
    if (last < sn) b = std::min(b, ((last + 1) * dn - 1) / sn + 1);
    *lo = a;
    *hi = b;
    return a < b;
}

void MapAxis(std::int64_t s0, std::int64_t sn, std::int64_t dn, std::int64_t lo, std::int64_t hi,
             std::int32_t* out) {
    const std::int64_t whole = sn / dn, frac = sn % dn;
    // Starting from the exact quotient and remainder at lo gives a clipped span the same source
    // columns as the unclipped one. Both lo and the sizes must be non-negative for the remainder
    // to be valid.
    std::int64_t q = (sn * lo) / dn, r = (sn * lo) % dn;
    for (std::int64_t i = lo; i < hi; ++i) {
        *out++ = std::int32_t(s0 + q);
        q += whole;
        r += frac;
        // r stays in [0, dn), and frac is below dn, so one carry per step is enough. For sn = 4
        // and dn = 10 the remainders run 0, 4, 8, 2, 6, 0 and the offsets 0, 0, 0, 1, 1, 2.
        if (r >= dn) {
            r -= dn;
            ++q;
        }
    }
}

namespace {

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

// Pixels are stored blue, green, red, the reverse of how the channels read in 0x00RRGGBB.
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

// Takes one byte per source pixel, already sampled, so the source's bit phase no longer matters.
// Xor skips zero bits and And skips one bits, as neither would change the destination.
void ApplyRun1(std::uint8_t* row, std::int32_t x0, const std::uint8_t* bits, std::int32_t n,
               Rop rop) {
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t x = x0 + i;
        std::uint8_t& byte = row[x >> 3];
        const std::uint8_t m = maskbits::BitMask(x);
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
    // Merges v into d under mask m. Bits outside m must survive in every mode, hence the ones that
    // And puts there.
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
    // Handles bits within a single destination byte, so take must not exceed 8 minus dbit. It also
    // advances dx, sx and n for the steps that follow.
    auto partial = [&](std::int64_t take) { // up to the next destination byte edge
        const int dbit = int(dx & 7), sbit = int(sx & 7);
        const std::uint8_t* sp = srow + (sx >> 3);
        // The second source byte is read only when the bits really cross into it; otherwise the
        // read could go past the end of the row.
        const std::uint32_t win =
            (std::uint32_t(sp[0]) << 8) | (sbit + take > 8 ? std::uint32_t(sp[1]) : 0u);
        // Shifting left by sbit brings the first wanted bit to the top of the low byte, and
        // shifting right by dbit moves it to its destination place. With sbit = 6, dbit = 3 and
        // take = 5, two bits come from sp[0] and three from sp[1].
        const std::uint8_t v = std::uint8_t(std::uint8_t(win << sbit >> 8) >> dbit);
        // Ones at exactly the bits being written: dbit = 2 and take = 3 give 0x3f & 0xf8 = 0x38.
        const std::uint8_t m = std::uint8_t((0xffu >> dbit) & (0xffu << (8 - dbit - take)));
        apply(drow[dx >> 3], v, m);
        dx += take, sx += take, n -= take;
    };
    if (n <= 0) return;
    // Afterwards either dx is on a byte edge or n is 0, and in that case the steps below do
    // nothing.
    if ((dx & 7) != 0) partial(std::min<std::int64_t>(8 - (dx & 7), n));
    if ((sx & 7) == 0) {
        const std::int64_t whole = n >> 3;
        std::uint8_t* d = drow + (dx >> 3);
        const std::uint8_t* sp = srow + (sx >> 3);
        switch (rop) {
        case Rop::Copy:
            // memcpy needs separate buffers; StretchBlt ensures this by reading from a snapshot
            // when both contexts share a bitmap.
            std::memcpy(d, sp, std::size_t(whole));
            break;
        case Rop::Xor:
            for (std::int64_t i = 0; i < whole; ++i) d[i] ^= sp[i];
            break;
        case Rop::And:
            for (std::int64_t i = 0; i < whole; ++i) d[i] &= sp[i];
            break;
        }
        // What is left for the closing loop is a tail of under 8 bits here, or the entire rest, up
        // to 8 bits at a time, when the phases differ.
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
        // The colour tables of both bitmaps are ignored here, so index 1 stays index 1 even if the
        // tables give it different colours.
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

// offset is the run's distance from the first expanded column. Nothing is clipped at this level:
// the run must already lie inside the bitmap and inside the buffer.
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
    // The size tests also guard the divisions by wd, hd, ws and hs further down.
    if (wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0 || !dst.bits) return;
    const RECT vis = VisibleBox(&dst, clip);
    // These are indices relative to xd and yd, not bitmap coordinates. Clipping therefore never
    // shifts the sampling: the first visible pixel takes the same source pixel it would take
    // unclipped.
    std::int64_t ilo, ihi, jlo, jhi;
    if (!AxisRange(xd, wd, xs, ws, vis.left, vis.right, 0, src.w, &ilo, &ihi)) return;
    if (!AxisRange(yd, hd, ysTop, hs, vis.top, vis.bottom, src.rowLo, src.rowHi, &jlo, &jhi))
        return;
    const std::int32_t n = std::int32_t(ihi - ilo);
    // Only the widths need to match; rows may still be scaled, since k is mapped per destination
    // row.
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
    // Source rows here are never negative, so -1 forces the first row to be expanded.
    std::int64_t prev = -1;
    const std::int64_t x0 = xd + ilo;
    for (std::int64_t j = jlo; j < jhi; ++j) {
        const std::int64_t k = ysTop + (hs * j) / hd;
        // k never decreases as j grows, so remembering a single row is enough. Enlarging 2 rows to
        // 6 expands twice, not six times.
        if (k != prev) {
            ExpandFor(dst, src, src.Row(k), cols.data(), n, buf);
            prev = k;
        }
        // The clip region may split a row into several runs; each finds its part of the shared
        // buffer through a - x0.
        ForVisibleRuns(&dst, clip, yd + j, x0, x0 + n,
                       [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                           ApplyRun(dst, y, a, b - a, buf, std::int32_t(a - x0), rop);
                       });
    }
}

// Compares bitmaps rather than contexts, as what matters is whether both sides use the same pixel
// memory.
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
    // A start of 0 with INT32_MAX lines marks every row of the DIB as present.
    if (!ParseRop(rop, &r) || !DibSource(bmi, bits, 0, INT32_MAX, src)) return GDI_ERROR;
    if (wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0) return 0;
    if (dc->bmp) {
        // ys is the lower edge counted up from the bottom row.
        const std::int64_t top = std::int64_t(src.h) - ys - hs;
        // For a source 100 rows high, ys = 10 and hs = 20 give top = 70, so rows 70 to 89 are
        // used. The result is hs even if clipping hides everything or no bitmap is selected.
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
    // The sizes are unsigned here; values above INT32_MAX are refused rather than passed on.
    if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return 0;
    const std::int64_t top = std::int64_t(src.h) - ys - std::int64_t(h);
    // Scan lines of the source rectangle that the bits hold.
    const std::int64_t present =
        std::min<std::int64_t>(top + h, src.rowHi) - std::max<std::int64_t>(top, src.rowLo);
    // The count comes from the source rectangle and the supplied scans only; destination clipping
    // does not reduce it. A 100-row DIB drawn whole with startScan = 40 and lines = 20 returns 20.
    // Because top does not depend on startScan, strips sent with the same rectangle each land in
    // their own place.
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
    // With valid arguments but nothing to draw on or an empty rectangle, the call still counts as
    // successful.
    if (!dst->bmp || wd <= 0 || hd <= 0 || ws <= 0 || hs <= 0) return true;
    SourceView view = BitmapSource(*src->bmp);
    std::vector<std::uint8_t> copy;
    if (SameBitmapSource(dst, src)) { // overlapping source and destination: read a snapshot
        // The snapshot holds the whole bitmap, so rows keep their offsets and only base has to
        // change. copy is declared outside this block because view points into it until Transfer
        // returns.
        copy.assign(src->bmp->bits,
                    src->bmp->bits + std::size_t(src->bmp->stride) * src->bmp->height);
        view.base = copy.data();
    }
    Transfer(*dst->bmp, dst->clip.get(), xd, yd, wd, hd, view, xs, ys, ws, hs, r);
    return true;
}

// Equal sizes make the mapping one to one, which lets 1-bit pairs take the bit-copying path.
// Failures are governed by the StretchBlt flag.
bool BitBlt(HDC dst, std::int32_t xd, std::int32_t yd, std::int32_t w, std::int32_t h, HDC src,
            std::int32_t xs, std::int32_t ys, std::uint32_t rop) {
    return StretchBlt(dst, xd, yd, w, h, src, xs, ys, w, h, rop);
}

int GetDIBits(HDC /*ref*/, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, void* bits,
              BITMAPINFO* bmi, unsigned /*usage*/) {
    if (!bmp || !bmi) return 0;
    BITMAPINFOHEADER& h = bmi->bmiHeader;
    // A non-zero biBitCount from the caller is kept and used for the image size. An empty bitmap
    // returns 1, so that 0 still means failure.
    if (!bits) { // the caller asks for the layout only
        h.biWidth = bmp->width;
        h.biHeight = bmp->height;
        h.biPlanes = 1;
        if (h.biBitCount == 0) h.biBitCount = std::uint16_t(bmp->bpp);
        h.biCompression = BI_RGB;
        h.biSizeImage = std::uint32_t(maskbits::RowStride(bmp->width, h.biBitCount) * bmp->height);
        return bmp->height > 0 ? bmp->height : 1;
    }
    const int tb = h.biBitCount;
    if ((tb != 1 && tb != 24 && tb != 32) || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT32_MIN || (h.biCompression != BI_RGB))
        return 0;
    const std::int64_t dw = h.biWidth, dh = h.biHeight > 0 ? h.biHeight : -std::int64_t(h.biHeight);
    const std::int64_t stride = maskbits::RowStride(dw, tb);
    const std::int32_t n = std::int32_t(std::min<std::int64_t>(dw, bmp->width));
    if (tb == 1) {
        // Two entries are written, so the caller's structure needs room for a second colour after
        // the header. Colour bitmaps get black and white, matching the reduction done further
        // down.
        bmi->bmiColors[0] = bmp->bpp == 1 ? bmp->table[0] : RGBQUAD{0, 0, 0, 0};
        (&bmi->bmiColors[0])[1] = bmp->bpp == 1 ? bmp->table[1] : RGBQUAD{255, 255, 255, 0};
    }
    const SourceView src = BitmapSource(*bmp);
    std::vector<std::int32_t> cols(std::size_t(std::max(n, 0)));
    for (std::int32_t i = 0; i < n; ++i) cols[i] = i;
    std::vector<std::uint32_t> colours(cols.size());
    auto* out = static_cast<std::uint8_t*>(bits);
    int copied = 0;
    // Summed in 64 bits so that a large start plus lines cannot wrap around.
    const std::int64_t end = std::min<std::int64_t>(std::int64_t(start) + lines, dh);
    for (std::int64_t s = start; s < end; ++s) {
        const std::int64_t y = h.biHeight > 0 ? dh - 1 - s : s;
        // Rows follow the requested height, not the bitmap's. Asking for 100 bottom-up rows of an
        // 80-row bitmap skips scans 0 to 19 (rows 99 to 80): their place in the buffer stays
        // reserved but unwritten, and they are not counted.
        if (y < 0 || y >= bmp->height) continue;
        const std::uint8_t* from = bmp->bits + y * bmp->stride;
        std::uint8_t* to = out + (s - start) * stride;
        if (tb == 1 && bmp->bpp == 1) {
            const std::int32_t whole = n / 8, rest = n % 8;
            std::memcpy(to, from, std::size_t(whole));
            if (rest) {
                // Selects the top rest bits: 13 pixels give whole = 1, rest = 5 and a mask of
                // 0xf8, so the last 3 bits of the caller's byte are preserved.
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
                // Holds no pixels; it only supplies its default black and white table to
                // NearestIndex.
                Bitmap bw; // black and white
                for (std::int32_t i = 0; i < n; ++i) {
                    const std::uint8_t m = maskbits::BitMask(i);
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

// ref is consulted only for its failure flag and may be null. The null clip passed to Transfer
// means that only the bitmap's own bounds limit the write.
int SetDIBits(HDC ref, HBITMAP bmp, std::uint32_t start, std::uint32_t lines, const void* bits,
              const BITMAPINFO* bmi, unsigned /*usage*/) {
    if (!bmp || (ref && (ref->failures & kFailSetDIBits))) return 0;
    SourceView src;
    if (!DibSource(bmi, bits, start, lines, src)) return 0;
    // Source rows k map to bitmap rows k; only rows present in the bits are written.
    const std::int64_t lo = src.rowLo, hi = std::min<std::int64_t>(src.rowHi, bmp->height);
    if (lo >= hi) return 0;
    const std::int32_t n = std::min(src.w, bmp->width);
    // Source and destination rectangles are identical, so nothing is scaled. Bitmap columns beyond
    // the DIB's width, and rows not present in it, keep their pixels.
    Transfer(*bmp, nullptr, 0, lo, n, hi - lo, src, 0, lo, n, hi - lo, Rop::Copy);
    return int(hi - lo);
}

} // namespace gdi
