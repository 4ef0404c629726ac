// The work-area composite: picture XOR, mask AND, picture XOR onto the background, fused into
// one pass over the visible destination.
//
// Rows that are not repeated, or repeated less than one and a half times on average, go straight
// from the source rows to the destination through one row function, chosen once per call from a
// small table (first match wins, as in a fast-path list): by picture depth, whether the columns
// are 1:1, whether the mask has the usual black/white table, and what the processor offers.
// Magnified rows under the usual table build each source row once (its opaque runs, each source
// pixel replicated across its columns) and copy those runs into every destination row it shows.
// Other layouts expand each source row once and blend it into every destination row it shows.
//
// Onto a backdrop (the work area's background or checkerboard), the backdrop's row is copied
// under the direct rows' pixels, and the magnified rows copy it between their opaque runs, so
// the picture's area is written once instead of filled first.
//
// Invariants, for every row function:
//  - each destination pixel ends exactly as the three StretchDIBits would leave it (the tests
//    compare every row function with that sequence);
//  - a 32-bit destination keeps alpha 0xff, so an opaque pixel is stored as picture | 0xff000000
//    and a transparent one under the usual table keeps its value (a mixed group may write it
//    back unchanged);
//  - four-byte loads of 24-bit pixels stay inside the picture row (RowJob::wide); sixteen-byte
//    loads of mask bytes stay inside the mask row (RowJob::maskRowBytes);
//  - the rows that prefetch ask only for the next destination row's source lines.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/gdi/gdi_internal.h"
#include "platform/gdi/composite.h"
#include "platform/gdi/raster_source.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace gdi {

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
#if defined(__GNUC__) && defined(__x86_64__)
    // Not __builtin_prefetch: GCC deletes a loop whose only work is prefetching, as a loop
    // without effects.
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__)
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

bool g_allowSimd = true;

// What every row of one call shares.
struct RowJob {
    const SourceView* pic;
    const std::int32_t* pcols;  // picture column of each visible destination column
    const std::int32_t* poffs;  // its byte offset in the row (the column for 8 bits)
    const std::int32_t* mcols;  // mask column of each
    const std::uint32_t* mt;    // select mask for mask bit 0 and bit 1, alpha included
    std::int32_t wide;          // columns [0, wide) may load a 24-bit pixel with four bytes
    std::int64_t maskRowBytes;  // bytes of a mask row that may be read
    const std::int32_t* mbytes; // byte of the mask row holding each column's bit
    const std::uint8_t* mbits;  // that bit, 0x80 >> (column & 7)
};

// The picture and mask rows of the next destination row (null on the last) and the step to that
// row in the destination (0: not known), for prefetching.
struct RowAhead {
    const std::uint8_t* pic;
    const std::uint8_t* mask;
    std::ptrdiff_t dstStep;
};

// Destination pixels [0, len) of one row, for visible columns [i, i + len).
using RowFn = void (*)(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
                       const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead& ahead);

inline std::uint32_t Load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The picture's pixel at byte offset off (column for 8 bits) with alpha 0xff, as an opaque pixel
// is stored.
template <int Bpp>
inline std::uint32_t OpaquePixel(const RowJob& job, const std::uint8_t* prow, std::int32_t off,
                                 bool wide) {
    if constexpr (Bpp == 24)
        return (wide ? Load32(prow + off) : Load24(prow + off)) | 0xff000000u;
    else if constexpr (Bpp == 32)
        return Load32(prow + off) | 0xff000000u;
    else
        return job.pic->pal[prow[off]] | 0xff000000u;
}

enum class Group { Opaque, Transparent, Mixed };

// The mask bytes [m0, m1] under a group of columns: all clear, all set, or mixed. end: the end
// of what may be read.
inline Group ClassifyMask(const std::uint8_t* m0, const std::uint8_t* m1, const std::uint8_t* end) {
#if defined(__SSE2__)
    const std::ptrdiff_t n = m1 - m0 + 1;
    if (n <= 16 && end - m0 >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m0));
        const int lanes = int((1u << n) - 1u);
        const int clear = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) & lanes;
        if (clear == lanes) return Group::Opaque;
        const int set = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(-1))) & lanes;
        return set == lanes ? Group::Transparent : Group::Mixed;
    }
#else
    (void)end;
#endif
    unsigned any = 0, all = 0xff;
    for (const std::uint8_t* m = m0; m <= m1; ++m) {
        any |= *m;
        all &= *m;
    }
    return any == 0 ? Group::Opaque : all == 0xff ? Group::Transparent : Group::Mixed;
}

// The cache lines of [a, b], for the row after this one while this one is worked on: asked for
// in step with the work, a few lines at a time, so the loads of the next row find them in the
// cache without a burst of requests stalling this row.
inline void PrefetchLines(const std::uint8_t* a, const std::uint8_t* b) {
    for (std::uintptr_t x = reinterpret_cast<std::uintptr_t>(a) & ~std::uintptr_t(63),
                        e = reinterpret_cast<std::uintptr_t>(b);
         x <= e; x += 64)
        Prefetch(reinterpret_cast<const void*>(x));
}

// Picture and mask bytes of the sampled columns [k, k + n) in the next rows, if there are any,
// and the destination pixels d[k, k + n) of the next row (a store then finds its line owned).
inline void PrefetchAhead(const RowAhead& ahead, const std::int32_t* po, const std::int32_t* mc,
                          std::int32_t k, std::int32_t n, int bytes, const std::uint32_t* d) {
    if (!ahead.pic) return;
    const std::int32_t first = po[k], last = po[k + n - 1];
    const std::uint8_t* a = ahead.pic + first;
    const std::uint8_t* e = ahead.pic + last + bytes - 1;
    if (e - a < 256) { // at most five lines: a fixed count, no loop to mispredict
        Prefetch(a);
        Prefetch(a + 64);
        Prefetch(a + 128);
        Prefetch(a + 192);
        Prefetch(e);
    } else if (last - first <= 64 * n) {
        PrefetchLines(a, e);
    } else { // strongly reduced: only the lines that are sampled
        for (std::int32_t t = k; t < k + n; ++t) Prefetch(ahead.pic + po[t]);
    }
    const std::uint8_t* ma = ahead.mask + (mc[k] >> 3);
    const std::uint8_t* me = ahead.mask + (mc[k + n - 1] >> 3);
    if (me - ma < 64) {
        Prefetch(ma);
        Prefetch(me);
    } else {
        PrefetchLines(ma, me);
    }
    if (ahead.dstStep) {
        const auto* next = reinterpret_cast<const std::uint8_t*>(d + k) + ahead.dstStep;
        Prefetch(next);
        Prefetch(next + 4 * (n - 1));
    }
}

// Sets the pixels [a, b) of a row whose mask bit is clear to the picture, keeps the others;
// without a branch per pixel, as a run of them rarely has one answer.
template <int Bpp>
inline void MixedPixels(const RowJob& job, std::uint32_t* d, std::int32_t a, std::int32_t b,
                        const std::uint8_t* prow, const std::uint8_t* mrow, const std::int32_t* po,
                        const std::int32_t* mc, std::int32_t wide) {
    for (std::int32_t t = a; t < b; ++t) {
        const std::int32_t mx = mc[t];
        const std::uint32_t keep = 0u - ((mrow[mx >> 3] >> (7 - (mx & 7))) & 1u);
        const std::uint32_t p = OpaquePixel<Bpp>(job, prow, po[t], t < wide);
        d[t] = (d[t] & keep) | (p & ~keep);
    }
}

// Reduced or 1:1 columns under the usual mask table: an opaque pixel is the picture's, a
// transparent one keeps the background, so only opaque pixels are stored. Sixteen columns at a
// time, the mask bytes under them decide: all clear is a plain gather, all set is skipped, mixed
// keeps or replaces each pixel.
template <int Bpp>
void RowOpaqueOnly(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
                   const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead& ahead) {
    constexpr std::int32_t kGroup = 16;
    constexpr int kBytes = Bpp / 8;
    const std::int32_t* po = job.poffs + i;
    const std::int32_t* mc = job.mcols + i;
    const std::int32_t wide = job.wide - i; // k < wide may load four bytes
    const std::uint8_t* mend = mrow + job.maskRowBytes;
    std::int32_t k = 0;
    for (; k + kGroup <= len; k += kGroup) {
        PrefetchAhead(ahead, po, mc, k, kGroup, kBytes, d);
        const Group g = ClassifyMask(mrow + (mc[k] >> 3), mrow + (mc[k + kGroup - 1] >> 3), mend);
        if (g == Group::Transparent) continue;
        if (g == Group::Opaque && k + kGroup <= wide) {
            for (std::int32_t t = k; t < k + kGroup; t += 4) {
                d[t] = OpaquePixel<Bpp>(job, prow, po[t], true);
                d[t + 1] = OpaquePixel<Bpp>(job, prow, po[t + 1], true);
                d[t + 2] = OpaquePixel<Bpp>(job, prow, po[t + 2], true);
                d[t + 3] = OpaquePixel<Bpp>(job, prow, po[t + 3], true);
            }
            continue;
        }
        MixedPixels<Bpp>(job, d, k, k + kGroup, prow, mrow, po, mc, wide);
    }
    if (k < len) {
        PrefetchAhead(ahead, po, mc, k, len - k, kBytes, d);
        MixedPixels<Bpp>(job, d, k, len, prow, mrow, po, mc, wide);
    }
}

#if defined(TW_GDI_SSSE3)
// Four pixels at byte offsets po[0..4) (columns for 8 bits), with alpha 0xff.
template <int Bpp>
inline __m128i Opaque4(const RowJob& job, const std::uint8_t* prow, const std::int32_t* po) {
    if constexpr (Bpp == 8) {
        return _mm_setr_epi32(int(OpaquePixel<Bpp>(job, prow, po[0], true)),
                              int(OpaquePixel<Bpp>(job, prow, po[1], true)),
                              int(OpaquePixel<Bpp>(job, prow, po[2], true)),
                              int(OpaquePixel<Bpp>(job, prow, po[3], true)));
    } else { // four-byte loads straight into the vector, alpha set once for all four
        auto at = [&](int q) { return _mm_cvtsi32_si128(int(Load32(prow + po[q]))); };
        return _mm_or_si128(
            _mm_unpacklo_epi64(_mm_unpacklo_epi32(at(0), at(1)), _mm_unpacklo_epi32(at(2), at(3))),
            _mm_set1_epi32(int(0xff000000u)));
    }
}

// The same with each group of sixteen columns on one cache line of the destination. The mask
// bits under a group are picked out of the sixteen mask bytes that hold them with one byte
// shuffle, so a group counts as opaque or transparent by the bits it shows, not by whole bytes.
// Pixels are gathered four at a time straight into vectors; a mixed group is blended with the
// destination four pixels at a time. (Non-temporal stores of the opaque lines measured no
// faster here, and slower where the frame was just filled and still cached.)
template <int Bpp>
__attribute__((target("ssse3"))) void
RowOpaqueOnlySsse3(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
                   const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead& ahead) {
    constexpr std::int32_t kGroup = 16;
    constexpr int kBytes = Bpp / 8;
    const std::int32_t* po = job.poffs + i;
    const std::int32_t* mc = job.mcols + i;
    const std::int32_t* mbyte = job.mbytes + i;
    const std::uint8_t* mbit = job.mbits + i;
    const std::int32_t wide = job.wide - i;
    const std::int64_t mlen = job.maskRowBytes;
    // Up to the first cache line of the destination.
    std::int32_t k = std::min<std::int32_t>(
        len, std::int32_t((0u - reinterpret_cast<std::uintptr_t>(d)) / 4u % kGroup));
    if (k > 0) {
        PrefetchAhead(ahead, po, mc, 0, k, kBytes, d);
        MixedPixels<Bpp>(job, d, 0, k, prow, mrow, po, mc, wide);
    }
    for (; k + kGroup <= len; k += kGroup) {
        PrefetchAhead(ahead, po, mc, k, kGroup, kBytes, d);
        const std::int32_t base = mbyte[k];
        if (mbyte[k + kGroup - 1] - base >= 16 || base + 16 > mlen || k + kGroup > wide) {
            MixedPixels<Bpp>(job, d, k, k + kGroup, prow, mrow, po, mc, wide);
            continue;
        }
        const __m128i b = _mm_set1_epi32(base);
        auto rel = [&](std::int32_t t) {
            return _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mbyte + t)), b);
        };
        const __m128i idx = _mm_packus_epi16(_mm_packs_epi32(rel(k), rel(k + 4)),
                                             _mm_packs_epi32(rel(k + 8), rel(k + 12)));
        const __m128i bytes =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mrow + base)), idx);
        const __m128i opaque = _mm_cmpeq_epi8(
            _mm_and_si128(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mbit + k))),
            _mm_setzero_si128());
        const int lanes = _mm_movemask_epi8(opaque);
        if (lanes == 0) continue; // all transparent
        __m128i* out = reinterpret_cast<__m128i*>(d + k);
        if (lanes == 0xffff) {
            _mm_store_si128(out, Opaque4<Bpp>(job, prow, po + k));
            _mm_store_si128(out + 1, Opaque4<Bpp>(job, prow, po + k + 4));
            _mm_store_si128(out + 2, Opaque4<Bpp>(job, prow, po + k + 8));
            _mm_store_si128(out + 3, Opaque4<Bpp>(job, prow, po + k + 12));
            continue;
        }
        const __m128i lo = _mm_unpacklo_epi8(opaque, opaque),
                      hi = _mm_unpackhi_epi8(opaque, opaque);
        const __m128i sel[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                                _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
        for (int q = 0; q < 4; ++q) {
            const __m128i p = Opaque4<Bpp>(job, prow, po + k + 4 * q);
            const __m128i dv = _mm_load_si128(out + q);
            _mm_store_si128(out + q,
                            _mm_or_si128(_mm_and_si128(sel[q], p), _mm_andnot_si128(sel[q], dv)));
        }
    }
    if (k < len) {
        PrefetchAhead(ahead, po, mc, k, len - k, kBytes, d);
        MixedPixels<Bpp>(job, d, k, len, prow, mrow, po, mc, wide);
    }
}
#endif

// Any mask table: the bitwise select, pixel by pixel.
template <int Bpp>
void RowSelect(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
               const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead&) {
    CompositeRowDirect<Bpp>(d, len, *job.pic, prow, job.pcols + i, mrow, job.mcols + i, job.mt);
}

void RowUnscaled24(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
                   const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead&) {
    CompositeRow24Unscaled(d, len, prow, job.pcols[i], mrow, job.mt);
}

#if defined(TW_GDI_SSSE3)
void RowUnscaled24Ssse3(const RowJob& job, std::uint32_t* d, std::int32_t i, std::int32_t len,
                        const std::uint8_t* prow, const std::uint8_t* mrow, const RowAhead&) {
    CompositeRow24UnscaledSsse3(d, len, prow, job.pcols[i], job.pic->w, mrow, job.mt);
}
#endif

struct RowPath {
    const char* name;
    int pictureBpp;   // 0: 8 or 32
    bool unscaled;    // only for 1:1 columns of a 24-bit picture and mask of its width
    bool usualTable;  // only for the black (opaque) and white (transparent) mask table
    bool (*cpuHas)(); // null: every processor
    RowFn fn;
    bool prefetches; // asks for the next rows itself
};

const RowPath kRowPaths[] = {
#if defined(TW_GDI_SSSE3)
    {"unscaled 24-bit, SSSE3", 24, true, false, HaveSsse3, RowUnscaled24Ssse3, false},
#endif
    {"unscaled 24-bit", 24, true, false, nullptr, RowUnscaled24, false},
#if defined(TW_GDI_SSSE3)
    {"opaque only, 24-bit, SSSE3", 24, false, true, HaveSsse3, RowOpaqueOnlySsse3<24>, true},
    {"opaque only, 32-bit, SSSE3", 32, false, true, HaveSsse3, RowOpaqueOnlySsse3<32>, true},
    {"opaque only, 8-bit, SSSE3", 8, false, true, HaveSsse3, RowOpaqueOnlySsse3<8>, true},
#endif
    {"opaque only, 24-bit", 24, false, true, nullptr, RowOpaqueOnly<24>, true},
    {"opaque only, 32-bit", 32, false, true, nullptr, RowOpaqueOnly<32>, true},
    {"opaque only, 8-bit", 8, false, true, nullptr, RowOpaqueOnly<8>, true},
    {"select, 24-bit", 24, false, false, nullptr, RowSelect<24>, false},
    {"select", 0, false, false, nullptr, RowSelect<0>, false},
};

thread_local const char* g_lastRow = "";

const RowPath& ChooseRow(int pictureBpp, bool unscaled, bool usualTable) {
    for (const RowPath& r : kRowPaths) {
        if (r.pictureBpp != pictureBpp && r.pictureBpp != 0) continue;
        if (r.unscaled && !unscaled) continue;
        if (r.usualTable && !usualTable) continue;
        if (r.cpuHas && !(g_allowSimd && r.cpuHas())) continue;
        return r;
    }
    return kRowPaths[std::size(kRowPaths) - 1];
}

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

// A backdrop over the visible columns [x0, x0 + n) of a 32-bit destination: the two kinds of row
// of the checkerboard (one for a plain colour), alpha set, and which one a destination row shows.
struct BackdropRows {
    std::vector<std::uint32_t> rows;
    std::int32_t n = 0;
    bool checker = false;
    std::int32_t cell = 1, originY = 0;

    BackdropRows(const Backdrop& b, std::int64_t x0, std::int32_t width)
        : n(width), checker(b.checker), cell(b.cell), originY(b.originY) {
        COLORREF shades[2] = {b.background, b.background};
        if (checker) CheckerShades(b.background, shades);
        const std::uint32_t px[2] = {RgbOf(shades[0]) | 0xff000000u,
                                     RgbOf(shades[1]) | 0xff000000u};
        rows.resize(std::size_t(checker ? 2 : 1) * std::size_t(n));
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int64_t k = checker ? CheckerSquare(x0 + i, b.originX, cell) & 1 : 0;
            rows[std::size_t(i)] = px[k];
            if (checker) rows[std::size_t(n) + std::size_t(i)] = px[k ^ 1];
        }
    }
    const std::uint32_t* Row(std::int64_t y) const {
        return rows.data() + (checker ? (CheckerSquare(y, originY, cell) & 1) * n : 0);
    }
};

// What the direct and the repeated rows of one call share: the visible destination rows
// [jlo, jhi) and columns [x0, x0 + n), and the picture and mask column of each visible column.
struct CompositeSpan {
    const DC* dc;
    Bitmap* dst;
    std::int32_t yd, hd;
    std::int64_t jlo, jhi, x0;
    std::int32_t n;
    const std::int32_t* pcols;
    const std::int32_t* mcols;
    std::uint32_t alpha; // 0xff000000 on a 32-bit destination
    // The backdrop under the visible columns; null: the destination's pixels are the backdrop.
    const BackdropRows* backdrop;
};

// The three raster operations one after the other: for destinations and sources the fused rows
// do not take, and where StretchDIBits is made to fail; it also refuses what it refuses.
void CompositeBySequence(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                         const void* pictureBits, const BITMAPINFO* pictureInfo,
                         const void* maskBits, const BITMAPINFO* maskInfo) {
    const std::int32_t pw = pictureInfo ? pictureInfo->bmiHeader.biWidth : 0;
    const std::int32_t ph = pictureInfo ? std::abs(pictureInfo->bmiHeader.biHeight) : 0;
    const std::int32_t mw = maskInfo ? maskInfo->bmiHeader.biWidth : 0;
    const std::int32_t mh = maskInfo ? std::abs(maskInfo->bmiHeader.biHeight) : 0;
    StretchDIBits(dc, xd, yd, wd, hd, 0, 0, pw, ph, pictureBits, pictureInfo, DIB_RGB_COLORS,
                  SRCINVERT);
    StretchDIBits(dc, xd, yd, wd, hd, 0, 0, mw, mh, maskBits, maskInfo, DIB_RGB_COLORS, SRCAND);
    StretchDIBits(dc, xd, yd, wd, hd, 0, 0, pw, ph, pictureBits, pictureInfo, DIB_RGB_COLORS,
                  SRCINVERT);
}

// Rows that are not repeated, straight from the source rows through the row function chosen
// from the table.
void CompositeDirectRows(const CompositeSpan& sp, const SourceView& pic, const SourceView& mask,
                         std::int32_t wd) {
    const std::int32_t n = sp.n;
    const std::int32_t* pcols = sp.pcols;
    const std::int32_t* mcols = sp.mcols;
    const Bitmap& dst = *sp.dst;
    const std::uint32_t mt[2] = {mask.pal[0] | sp.alpha, mask.pal[1] | sp.alpha};
    const bool unscaled = pic.bpp == 24 && wd == pic.w && mask.w == pic.w;
    const bool usualTable = mt[0] == 0xff000000u && mt[1] == 0xffffffffu;
    const RowPath& path = ChooseRow(pic.bpp, unscaled, usualTable);
    g_lastRow = path.name;
    std::vector<std::int32_t> poffs(pcols, pcols + n);
    for (std::int32_t& o : poffs) o *= pic.bpp / 8;
    std::vector<std::int32_t> mbytes(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> mbits(static_cast<std::size_t>(n));
    for (std::int32_t t = 0; t < n; ++t) {
        mbytes[std::size_t(t)] = mcols[t] >> 3;
        mbits[std::size_t(t)] = std::uint8_t(0x80u >> (mcols[t] & 7));
    }
    RowJob job{&pic, pcols, poffs.data(), mcols, mt, n, mask.stride, mbytes.data(), mbits.data()};
    if (pic.bpp == 24)
        while (job.wide > 0 && 3 * std::int64_t(pcols[job.wide - 1]) + 4 > pic.stride) --job.wide;
    const std::int64_t pspan = std::int64_t(pcols[n - 1] - pcols[0] + 1) * (pic.bpp / 8);
    const std::int32_t hd = sp.hd;
    for (std::int64_t j = sp.jlo; j < sp.jhi; ++j) {
        const std::uint8_t* prow = pic.Row((std::int64_t(pic.h) * j) / hd);
        const std::uint8_t* mrow = mask.Row((std::int64_t(mask.h) * j) / hd);
        RowAhead ahead{nullptr, nullptr, 0};
        if (j + 1 < sp.jhi) {
            ahead = {pic.Row((std::int64_t(pic.h) * (j + 1)) / hd),
                     mask.Row((std::int64_t(mask.h) * (j + 1)) / hd),
                     sp.yd + j + 1 < dst.height ? std::ptrdiff_t(dst.stride) : 0};
            if (!path.prefetches) {
                // The start of the next source row: enough for the processor's own stream
                // prefetch to pick the row up; asking for all of it stalls this row's work.
                const std::uint8_t* next = ahead.pic + std::int64_t(pcols[0]) * (pic.bpp / 8);
                for (std::int64_t k = 0; k < std::min<std::int64_t>(pspan, 1024); k += 64)
                    Prefetch(next + k);
            }
        }
        ForVisibleRuns(
            *sp.dc, sp.yd + j, sp.x0, sp.x0 + n,
            [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                std::uint32_t* d =
                    reinterpret_cast<std::uint32_t*>(dst.bits + std::ptrdiff_t(y) * dst.stride) + a;
                if (sp.backdrop)
                    std::memcpy(d, sp.backdrop->Row(y) + (a - sp.x0), 4 * std::size_t(b - a));
                path.fn(job, d, std::int32_t(a - sp.x0), b - a, prow, mrow, ahead);
            });
    }
}

// Repeated rows (magnification) and every other layout: each source row pair is expanded once
// into the select mask m and the masked picture q = p & ~m, then blended row by row. Never with a
// backdrop: that is filled into the destination first.
void CompositeRepeatedRows(const CompositeSpan& sp, const SourceView& pic, const SourceView& mask) {
    g_lastRow = "repeated rows";
    const std::int32_t n = sp.n;
    const std::int32_t* pcols = sp.pcols;
    const std::int32_t* mcols = sp.mcols;
    const std::uint32_t alpha = sp.alpha;
    const Bitmap& dst = *sp.dst;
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
    for (std::int64_t j = sp.jlo; j < sp.jhi; ++j) {
        const std::int64_t kp = (std::int64_t(pic.h) * j) / sp.hd;
        const std::int64_t km = (std::int64_t(mask.h) * j) / sp.hd;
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
                if (kp != prevP) ExpandColours(pic, prow, pcols, n, p.data());
                if (km != prevM) {
                    ExpandColours(mask, mrow, mcols, n, m.data());
                    for (auto& v : m) v |= alpha;
                }
                for (std::int32_t i = 0; i < n; ++i) q[i] = p[i] & ~m[i];
            }
            prevP = kp;
            prevM = km;
        }
        ForVisibleRuns(*sp.dc, sp.yd + j, sp.x0, sp.x0 + n,
                       [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                           std::uint8_t* row = dst.bits + std::ptrdiff_t(y) * dst.stride;
                           const std::int32_t off = std::int32_t(a - sp.x0);
                           if (dst.bpp == 32)
                               BlendRow32(reinterpret_cast<std::uint32_t*>(row) + a, m.data() + off,
                                          q.data() + off, b - a);
                           else
                               BlendRow24(row + 3 * std::ptrdiff_t(a), m.data() + off,
                                          q.data() + off, b - a);
                       });
    }
}

// The first destination column of each source column: first[c - cols[0]] is the first i with
// cols[i] >= c, for c in [cols[0], cols[n - 1] + 1]; cols does not decrease.
std::vector<std::int32_t> FirstColumns(const std::int32_t* cols, std::int32_t n) {
    const std::int32_t c0 = cols[0], c1 = cols[n - 1];
    std::vector<std::int32_t> first(static_cast<std::size_t>(c1 - c0) + 2);
    std::int32_t i = 0;
    for (std::int32_t c = c0; c <= c1 + 1; ++c) {
        while (i < n && cols[i] < c) ++i;
        first[std::size_t(c - c0)] = i;
    }
    return first;
}

// The first column in [c, end) of a 1-bit row whose bit is `set`, else end. Bytes without such
// a bit are passed over whole, eight at a time where they can be.
std::int32_t NextBitOf(const std::uint8_t* row, std::int32_t c, std::int32_t end, bool set) {
    const std::uint8_t none = set ? 0x00 : 0xff;
    const std::uint64_t none8 = set ? 0 : ~std::uint64_t(0);
    while (c < end) {
        if ((c & 7) == 0) {
            for (std::uint64_t v; std::int64_t(c) + 64 <= end; c += 64) {
                std::memcpy(&v, row + (c >> 3), 8);
                if (v != none8) break;
            }
            while (c + 8 <= end && row[c >> 3] == none) c += 8;
            if (c >= end) break;
        }
        if (((row[c >> 3] >> (7 - (c & 7))) & 1u) == unsigned(set)) return c;
        ++c;
    }
    return end;
}

// p[0, len) = v, in sixteen-byte stores that may write up to three values past len.
inline void FillWide(std::uint32_t* p, std::int32_t len, std::uint32_t v) {
    std::int32_t k = 0;
#if defined(__SSE2__)
    const __m128i x = _mm_set1_epi32(int(v));
    do {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), x);
        k += 4;
    } while (k < len);
#else
    for (; k < len; ++k) p[k] = v;
#endif
}

// The columns [a, b) of a magnified row: each source pixel read once and stored into all the
// columns that show it. Writes up to three values past b (the buffer has room for them; the
// columns there are either transparent or filled afterwards, left to right).
// Walks the source columns, not the destination's: where each run ends is then a load that
// does not wait for the one before. wideCols: source columns below it may load four bytes.
template <int Bpp>
void ExpandOpaqueRun(const RowJob& job, const std::uint8_t* prow, const std::int32_t* first,
                     std::int32_t c0, std::int32_t wideCols, std::int32_t a, std::int32_t b,
                     std::uint32_t* out) {
    const std::int32_t cb = job.pcols[b - 1];
    std::int32_t i = a;
    for (std::int32_t c = job.pcols[a]; c <= cb; ++c) {
        const std::int32_t e = std::min(first[c + 1 - c0], b);
        FillWide(out + i, e - i, OpaquePixel<Bpp>(job, prow, c * (Bpp / 8), c < wideCols));
        i = e;
    }
}

// Magnified rows (each source row shown in more than one destination row on average) under the
// usual mask table, with no source column skipped: each source row pair becomes, once, the runs
// of opaque destination columns and the picture's pixels over them. A transparent pixel keeps
// the destination (or shows the backdrop's row) and an opaque one is the picture's whatever the
// destination held, so every destination row of that pair is the same runs copied in, wherever
// the clip lets them show.
template <int Bpp>
void CompositeMagnifiedRows(const CompositeSpan& sp, const SourceView& pic,
                            const SourceView& mask) {
    g_lastRow = "magnified rows";
    const std::int32_t n = sp.n;
    const std::int32_t* pcols = sp.pcols;
    const std::int32_t* mcols = sp.mcols;
    const Bitmap& dst = *sp.dst;
    const RowJob job{&pic, pcols, nullptr, mcols, nullptr, n, mask.stride, nullptr, nullptr};
    const std::int32_t wideCols =
        Bpp == 24 ? std::int32_t(std::min<std::int64_t>((pic.stride - 4) / 3 + 1, INT32_MAX))
                  : INT32_MAX;
    const std::vector<std::int32_t> pfirst = FirstColumns(pcols, n);
    const std::vector<std::int32_t> mfirstOwn =
        mcols == pcols ? std::vector<std::int32_t>() : FirstColumns(mcols, n);
    const std::int32_t* mfirst = mcols == pcols ? pfirst.data() : mfirstOwn.data();
    const std::int32_t pc0 = pcols[0], mc0 = mcols[0], mend = mcols[n - 1] + 1;
    std::vector<std::uint32_t> row(static_cast<std::size_t>(n) + 4);
    struct Run {
        std::int32_t a, b;
    };
    std::vector<Run> runs;
    std::int64_t prevP = -1, prevM = -1;
    for (std::int64_t j = sp.jlo; j < sp.jhi; ++j) {
        const std::int64_t kp = (std::int64_t(pic.h) * j) / sp.hd;
        const std::int64_t km = (std::int64_t(mask.h) * j) / sp.hd;
        if (kp != prevP || km != prevM) {
            const std::uint8_t* prow = pic.Row(kp);
            const std::uint8_t* mrow = mask.Row(km);
            runs.clear();
            for (std::int32_t c = NextBitOf(mrow, mc0, mend, false); c < mend;) {
                const std::int32_t e = NextBitOf(mrow, c, mend, true);
                const Run r{mfirst[c - mc0], mfirst[e - mc0]};
                if (r.a < r.b) {
                    runs.push_back(r);
                    ExpandOpaqueRun<Bpp>(job, prow, pfirst.data(), pc0, wideCols, r.a, r.b,
                                         row.data());
                }
                c = e < mend ? NextBitOf(mrow, e, mend, false) : mend;
            }
            prevP = kp;
            prevM = km;
        }
        if (runs.empty() && !sp.backdrop) continue;
        ForVisibleRuns(*sp.dc, sp.yd + j, sp.x0, sp.x0 + n,
                       [&](std::int32_t y, std::int32_t a, std::int32_t b) {
                           auto* d = reinterpret_cast<std::uint32_t*>(dst.bits + std::ptrdiff_t(y) *
                                                                                     dst.stride) +
                                     sp.x0;
                           const std::uint32_t* under = sp.backdrop ? sp.backdrop->Row(y) : nullptr;
                           const std::int32_t lo = std::int32_t(a - sp.x0),
                                              hi = std::int32_t(b - sp.x0);
                           // Opaque runs from the built row; between them the backdrop, if any.
                           std::int32_t at = lo;
                           auto r = std::partition_point(runs.begin(), runs.end(),
                                                         [lo](const Run& q) { return q.b <= lo; });
                           for (; r != runs.end() && r->a < hi; ++r) {
                               const std::int32_t s = std::max(r->a, lo), e = std::min(r->b, hi);
                               if (under && at < s)
                                   std::memcpy(d + at, under + at, 4 * std::size_t(s - at));
                               std::memcpy(d + s, row.data() + s, 4 * std::size_t(e - s));
                               at = e;
                           }
                           if (under && at < hi)
                               std::memcpy(d + at, under + at, 4 * std::size_t(hi - at));
                       });
    }
}

} // namespace

namespace {

// Fills (xd, yd, wd, hd) with the backdrop, as the composite onto it begins.
void FillBackdrop(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                  const Backdrop& b) {
    const auto clamp = [](std::int64_t v) {
        return std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    const RECT r{xd, yd, clamp(std::int64_t(xd) + wd), clamp(std::int64_t(yd) + hd)};
    if (b.checker)
        FillChecker(dc, r, b.background, b.cell, b.originX, b.originY);
    else
        FillRect(dc, r, b.background);
}

// Both entry points; backdrop null: onto the destination as it is.
void Composite(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
               const void* pictureBits, const BITMAPINFO* pictureInfo, const void* maskBits,
               const BITMAPINFO* maskInfo, const Backdrop* backdrop) {
    if (!dc || !dc->bmp) return;
    if (backdrop && backdrop->checker && backdrop->cell <= 0) backdrop = nullptr; // no squares
    Bitmap& dst = *dc->bmp;
    SourceView pic, mask;
    const bool ok = DibSource(pictureInfo, pictureBits, 0, INT32_MAX, pic) &&
                    DibSource(maskInfo, maskBits, 0, INT32_MAX, mask);
    if (!ok || dst.bpp == 1 || (dc->failures & kFailStretchDIBits)) {
        if (backdrop) FillBackdrop(dc, xd, yd, wd, hd, *backdrop);
        CompositeBySequence(dc, xd, yd, wd, hd, pictureBits, pictureInfo, maskBits, maskInfo);
        return;
    }
    if (wd <= 0 || hd <= 0) return;
    const bool fused =
        dst.bpp == 32 && mask.bpp == 1 && (pic.bpp == 24 || pic.bpp == 32 || pic.bpp == 8);
    const bool usualTable = mask.pal[0] == 0 && mask.pal[1] == 0xffffffu;
    if (backdrop && !(fused && usualTable)) { // the rows that write each pixel once do not serve
        FillBackdrop(dc, xd, yd, wd, hd, *backdrop);
        backdrop = nullptr;
    }
    const RECT vis = VisibleBox(*dc);
    // The whole source is inside the source, so only the bitmap and clip box narrow the range.
    std::int64_t ilo, ihi, jlo, jhi;
    if (!AxisRange(xd, wd, 0, 1, vis.left, vis.right, 0, 1, &ilo, &ihi)) return;
    if (!AxisRange(yd, hd, 0, 1, vis.top, vis.bottom, 0, 1, &jlo, &jhi)) return;
    const std::int32_t n = std::int32_t(ihi - ilo);
    std::vector<std::int32_t> pcols(static_cast<std::size_t>(n));
    MapAxis(0, pic.w, wd, ilo, ihi, pcols.data());
    std::vector<std::int32_t> mcolsOwn;
    const std::int32_t* mcols = pcols.data();
    if (mask.w != pic.w) {
        mcolsOwn.resize(static_cast<std::size_t>(n));
        MapAxis(0, mask.w, wd, ilo, ihi, mcolsOwn.data());
        mcols = mcolsOwn.data();
    }
    std::optional<BackdropRows> under;
    if (backdrop) under.emplace(*backdrop, xd + ilo, n);
    const CompositeSpan span{dc,
                             &dst,
                             yd,
                             hd,
                             jlo,
                             jhi,
                             xd + ilo,
                             n,
                             pcols.data(),
                             mcols,
                             dst.bpp == 32 ? 0xff000000u : 0u,
                             under ? &*under : nullptr};
    // Worth building each source row once where it shows in one and a half rows or more.
    const std::int64_t rowsEach2 = 2 * std::int64_t(hd);
    const bool magnified = usualTable && rowsEach2 >= 3 * std::int64_t(pic.h) &&
                           rowsEach2 >= 3 * std::int64_t(mask.h) && wd >= pic.w && wd >= mask.w;
    if (fused && magnified) {
        if (pic.bpp == 24)
            CompositeMagnifiedRows<24>(span, pic, mask);
        else if (pic.bpp == 32)
            CompositeMagnifiedRows<32>(span, pic, mask);
        else
            CompositeMagnifiedRows<8>(span, pic, mask);
    } else if (fused && ((hd <= pic.h && hd <= mask.h) || usualTable)) {
        CompositeDirectRows(span, pic, mask, wd);
    } else {
        CompositeRepeatedRows(span, pic, mask);
    }
}

} // namespace

void CompositeMaskedDIB(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd, std::int32_t hd,
                        const void* pictureBits, const BITMAPINFO* pictureInfo,
                        const void* maskBits, const BITMAPINFO* maskInfo) {
    Composite(dc, xd, yd, wd, hd, pictureBits, pictureInfo, maskBits, maskInfo, nullptr);
}

void CompositeMaskedDIBOnBackdrop(HDC dc, std::int32_t xd, std::int32_t yd, std::int32_t wd,
                                  std::int32_t hd, const void* pictureBits,
                                  const BITMAPINFO* pictureInfo, const void* maskBits,
                                  const BITMAPINFO* maskInfo, const Backdrop& backdrop) {
    Composite(dc, xd, yd, wd, hd, pictureBits, pictureInfo, maskBits, maskInfo, &backdrop);
}

void UseCompositeSimd(bool allow) {
    g_allowSimd = allow;
}

const char* LastCompositeRow() {
    return g_lastRow;
}

std::vector<const char*> CompositeRowNames() {
    std::vector<const char*> names;
    for (const RowPath& r : kRowPaths) names.push_back(r.name);
    names.push_back("magnified rows");
    names.push_back("repeated rows");
    return names;
}

} // namespace gdi
