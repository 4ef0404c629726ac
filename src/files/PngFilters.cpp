/*
 * Tries all five PNG filters on a row, sums the magnitudes each leaves, and writes out the
 * cheapest. FilterRow lets FilterVector take the blocks of sixteen bytes where SSE2 is there and
 * FilterBytes the rest. Both add to the same sums and fill the same scratch spans, so a change to
 * one has to be made in the other. The choice falls only after the whole row is summed.
 */
#include "files/PngFilters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>

namespace pngio {
namespace {

using std::uint8_t;

// Magnitude of the byte read as signed: 200 stands for -56 and gives 56, while 128 gives 128.
inline unsigned AbsSigned(uint8_t v) {
    return v < 128 ? v : 256u - v;
}

// The four filters of bytes [begin, end) into sub, up, avg and paeth, adding the magnitudes of
// all five to sums; byte by byte, for the ends of rows and as the reference for the vector code.
void FilterBytes(const uint8_t* cur, const uint8_t* prev, std::size_t begin, std::size_t end,
                 uint8_t* const out[4], std::uint64_t sums[5]) {
    for (std::size_t i = begin; i < end; ++i) {
        const int x = cur[i], a = cur[i - 4], b = prev[i], c = prev[i - 4];
        // With p = a + b - c these are the distances of p from a, b and c. For a = 100, b = 120, c
        // = 110 they are 10, 10 and 0, so c is predicted.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        // Differences wrap modulo 256, as PNG defines: 5 - 10 is stored as 251 and counts 5.
        const uint8_t f[4] = {uint8_t(x - a), uint8_t(x - b), uint8_t(x - ((a + b) >> 1)),
                              uint8_t(x - predicted)};
        sums[0] += AbsSigned(uint8_t(x));
        for (int k = 0; k < 4; ++k) {
            out[k][i] = f[k];
            sums[k + 1] += AbsSigned(f[k]);
        }
    }
}

#if defined(__SSE2__)
// Sixteen bytes at a time, the same results as FilterBytes; returns where it stopped.
std::size_t FilterVector(const uint8_t* cur, const uint8_t* prev, std::size_t n,
                         uint8_t* const out[4], std::uint64_t sums[5]) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i total[5] = {zero, zero, zero, zero, zero};
    // |v| of bytes read as signed, summed into the two 64-bit halves.
    auto addMagnitude = [&](__m128i& t, __m128i v) {
        // The smaller of v and -v as unsigned bytes is |v|, with 128 staying 128 as in AbsSigned.
        t = _mm_add_epi64(t, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
    };
    auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    // Paeth's prediction for eight bytes widened to 16 bits.
    auto paeth16 = [&](__m128i a, __m128i b, __m128i c) {
        const __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
        const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
        // Negated forms of the scalar tests, so that ties still go to a, then b, then c.
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i useC = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc = _mm_or_si128(_mm_andnot_si128(useC, b), _mm_and_si128(useC, c));
        return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bc));
    };
    std::size_t i = 0;
    // a comes from the unfiltered row, so no byte waits for a neighbour's result and sixteen can
    // be done at once.
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 4));
        // floor((a + b) / 2): the rounded-up average less the lost half.
        const __m128i mean =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i predicted =
            _mm_packus_epi16(paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                     _mm_unpacklo_epi8(c, zero)),
                             paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                     _mm_unpackhi_epi8(c, zero)));
        const __m128i f[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
                              _mm_sub_epi8(x, predicted)};
        addMagnitude(total[0], x);
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + i), f[k]);
            addMagnitude(total[k + 1], f[k]);
        }
    }
    for (int k = 0; k < 5; ++k) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), total[k]);
        sums[k] += halves[0] + halves[1];
    }
    return i;
}
#endif

} // namespace

void FilterRow(const uint8_t* cur, const uint8_t* prev, std::size_t n, uint8_t* out,
               uint8_t* scratch, int favoured, unsigned percent) {
    uint8_t* const filtered[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
    std::uint64_t sums[5] = {};
    std::size_t done = 0;
#if defined(__SSE2__)
    done = FilterVector(cur, prev, n, filtered, sums);
#endif
    // For n = 40 the vector code stops at 32 and this does the last 8; without SSE2 it does all
    // 40.
    FilterBytes(cur, prev, done, n, filtered, sums);
    // The weights keep the comparison in integers: at 90 percent a favoured sum of 1000 becomes
    // 90000 and beats another of 950 at 95000.
    for (int f = 0; f < 5; ++f) sums[f] *= f == favoured ? percent : 100;
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    out[0] = uint8_t(best);
    // Type 0 is the row itself and has no span in scratch, hence the shift by one.
    std::memcpy(out + 1, best == 0 ? cur : filtered[best - 1], n);
}

} // namespace pngio
