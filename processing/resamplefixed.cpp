// The resampler's fixed-point passes: plain loops, and SSE2 and AVX2 forms
// of the ones that take the time (pixels of three and four samples) that
// give the same integers.
#include "resamplefixed.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
// This one switch guards the AVX2 functions as well as the SSE2 ones. They carry their own target
// attribute, so the file compiles without AVX2 being enabled for the build, and the processor is
// asked at run time in FixedInstructions.
#define RESAMPLE_FIXED_SSE2 1
#endif

namespace {

// A stored sample times a weight has RESAMPLE_WEIGHT_BITS fraction bits. The first pass shifts out
// all but RESAMPLE_BETWEEN_BITS of them, so the values between the passes keep some fraction and
// the picture is not rounded to whole samples twice.
constexpr int FIRST_SHIFT = RESAMPLE_WEIGHT_BITS - RESAMPLE_BETWEEN_BITS;
// The second pass multiplies values that already carry RESAMPLE_BETWEEN_BITS by weights again, so
// both fractions have to go to get back to a whole sample.
constexpr int LAST_SHIFT = RESAMPLE_WEIGHT_BITS + RESAMPLE_BETWEEN_BITS;
// Half a unit of each result, added before the shift so that it rounds.
constexpr int32_t FIRST_ROUND = 1 << (FIRST_SHIFT - 1);
constexpr int32_t LAST_ROUND = 1 << (LAST_SHIFT - 1);
constexpr int32_t SAMPLE_MOST = 255;

// Rounds the first pass's sum to a value between the passes. The clamp is to the 16-bit range and
// not to 0..255: filters with negative lobes overshoot, and the second pass still needs that
// overshoot. The vector forms get the same clamp from the saturating _mm_packs_epi32, so the two
// must change together.
int16_t ToBetween(int32_t sum) {
    return static_cast<int16_t>(std::clamp<int32_t>((sum + FIRST_ROUND) >> FIRST_SHIFT, INT16_MIN, INT16_MAX));
}

// Rounds the second pass's sum to a stored sample. Halves go up, also below zero, as the shift is
// arithmetic: with a shift of 4, a sum of 24 gives (24 + 8) >> 4 = 2 and -24 gives (-24 + 8) >> 4
// = -1. The vector forms add the same half and shift with srai, then saturate to 16 bits and to
// 0..255, which ends in the same byte.
uint8_t ToSample(int32_t sum) { return static_cast<uint8_t>(std::clamp<int32_t>((sum + LAST_ROUND) >> LAST_SHIFT, 0, SAMPLE_MOST)); }

// Values a pixel takes up between the passes when it is to be filtered across: three samples are
// padded to four so that a pixel fills a whole group of vector lanes. FixedPadToFour writes this
// layout, and the plain loop has to step by it too.
constexpr int Lanes(int components) { return components == 3 ? 4 : components; }

// One output pixel across from pixels of S lanes.
template <int C, int S = Lanes(C), class Value>
void AcrossPixel(const Value* p, const int16_t* w, uint32_t taps, int32_t* sum) {
    // Only C sums are made even when a pixel has S lanes, so the padding lane of a three-sample
    // pixel is stepped over and never read.
    for (int c = 0; c < C; ++c) sum[c] = 0;
    for (uint32_t k = 0; k < taps; ++k, p += S)
        for (int c = 0; c < C; ++c) sum[c] += int32_t(w[k]) * p[c];
}

// Output pixels first.. end across straight from an input row (pixels of C
// samples): only the taps inside the row, the others weigh zero.
template <int C>
void AcrossRowPlain(const uint8_t* row, uint32_t inWidth, const uint32_t* start, const int16_t* weights,
                    uint32_t taps, uint32_t first, uint32_t end, int16_t* out) {
    // Here o indexes start, weights and out from the beginning of the row, not from first. The
    // vector forms use this to hand over their last pixels with the same pointers. The subtraction
    // below is unsigned, so start[o] must not exceed inWidth.
    for (uint32_t o = first; o < end; ++o) {
        int32_t sum[C];
        AcrossPixel<C, C>(row + size_t(start[o]) * C, weights + size_t(o) * taps, std::min(taps, inWidth - start[o]),
                          sum);
        for (int c = 0; c < C; ++c) out[size_t(o) * C + c] = ToBetween(sum[c]);
    }
}

// Second pass across, from values between the passes to samples. Unlike AcrossRowPlain it does not
// cut the window at the row's end, so pixels must be readable for all taps from each start, even
// where the weights are zero.
template <int C>
void AcrossBetweenPlain(const int16_t* pixels, const uint32_t* start, const int16_t* weights, uint32_t taps,
                        uint32_t first, uint32_t end, uint8_t* out) {
    for (uint32_t o = first; o < end; ++o) {
        int32_t sum[C];
        AcrossPixel<C>(pixels + size_t(start[o]) * Lanes(C), weights + size_t(o) * taps, taps, sum);
        for (int c = 0; c < C; ++c) out[size_t(o) * C + c] = ToSample(sum[c]);
    }
}

// One sample of a row summed down: sample i of each of the window's rows, rows[k] going with
// weights[k]. It finishes the samples left over by the vector loops and does all of them when no
// vector instructions are used.
template <class Value>
int32_t DownSample(const Value* const* rows, const int16_t* weights, uint32_t taps, size_t i) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += int32_t(weights[k]) * rows[k][i];
    return sum;
}

#if RESAMPLE_FIXED_SSE2

// Two 16-bit weights as the pair every 32-bit lane of a multiply-add takes.
__m128i WeightPair(const int16_t* w) {
    // Read as one 32-bit number, w[0] lands in the low half and w[1] in the high half of each
    // lane, which matches samples interleaved with the earlier tap first. The memcpy lets w have
    // any 16-bit alignment.
    int32_t pair;
    std::memcpy(&pair, w, sizeof pair);
    return _mm_set1_epi32(pair);
}

// Pixels of four byte lanes: four taps a step, each pair of pixels
// interleaved lane by lane so that one multiply-add sums two taps.
void AcrossBytesFour(const uint8_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                     uint32_t taps, uint32_t outWidth, int16_t* out) {
    // The rounding half is the starting value of each sum, so it is added once per output sample
    // and no separate step is needed before the shift.
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(FIRST_ROUND);
    for (uint32_t o = 0; o < outWidth; ++o) {
        const uint8_t* p = pixels + size_t(start[o]) * 4;
        const int16_t* w = weights + size_t(o) * taps;
        __m128i sum = round;
        // Four pixels and four weights are loaded at every step, so taps must be a multiple of 4,
        // and 16 bytes must be readable at each step even where a window runs past the row's last
        // pixel. What is read there does not count, as its weight is zero.
        for (uint32_t k = 0; k < taps; k += 4, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Moving the register down by one pixel puts pixel 1 beside pixel 0 and pixel 3 beside
            // pixel 2. Interleaving then gives p0, p1 of the first sample, p0, p1 of the second
            // and so on, and widening with zeros makes them the 16-bit pairs the multiply-add
            // wants.
            const __m128i next = _mm_srli_si128(v, 4);
            const __m128i taps01 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, next), zero);
            const __m128i taps23 = _mm_unpacklo_epi8(_mm_unpackhi_epi8(v, next), zero);
            const __m128i wv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k));
            // The shuffle repeats weights k and k + 1 in all four lanes; 0x55 in the next line
            // does the same with k + 2 and k + 3. Each lane of sum thus belongs to one sample of
            // the pixel.
            sum = _mm_add_epi32(sum, _mm_madd_epi16(taps01, _mm_shuffle_epi32(wv, 0x00)));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(taps23, _mm_shuffle_epi32(wv, 0x55)));
        }
        // Four values stored; of two or three samples the rest are the
        // next pixel's, written over next (the row has slack for the last).
        const __m128i values = _mm_packs_epi32(_mm_srai_epi32(sum, FIRST_SHIFT), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(o) * components), values);
    }
}

void AcrossBetweenFour(const int16_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                       uint32_t taps, uint32_t first, uint32_t end, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(LAST_ROUND);
    for (uint32_t o = first; o < end; ++o) {
        const int16_t* p = pixels + size_t(start[o]) * 4;
        const int16_t* w = weights + size_t(o) * taps;
        // Two running sums, one per pair of taps, are joined after the loop. Only one starts from
        // the rounding half, otherwise it would count twice.
        __m128i sum = round, sum2 = _mm_setzero_si128();
        for (uint32_t k = 0; k < taps; k += 4, p += 16) {
            // One load holds two pixels of four 16-bit values, so a step of four taps takes two
            // loads. Shifting by 8 bytes brings the second pixel down to be interleaved with the
            // first. As in AcrossBytesFour, taps must be a multiple of 4.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_srli_si128(a, 8)), WeightPair(w + k)));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_unpacklo_epi16(b, _mm_srli_si128(b, 8)), WeightPair(w + k + 2)));
        }
        const __m128i s = _mm_srai_epi32(_mm_add_epi32(sum, sum2), LAST_SHIFT);
        // The first pack saturates to 16 bits and the second to 0..255, so overshoot on either
        // side ends at black or full just as in ToSample.
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(s, zero), zero));
        // Four bytes but for the last pixel of three samples, whose fourth
        // is outside the pixels given (another band's, on another thread).
        std::memcpy(out + size_t(o) * components, &bytes, components == 4 || o + 1 < end ? 4 : 3);
    }
}

// Pixels of one sample: eight taps of one output pixel a step, four
// output pixels summed across their lanes together. Straight from the input
// row; the windows that would read past its end go to the plain loop.
void AcrossRowGrey(const uint8_t* row, uint32_t inWidth, const uint32_t* start, const int16_t* weights,
                   uint32_t taps, uint32_t outWidth, int16_t* out) {
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(FIRST_ROUND);
    // Gives one output pixel's sum still spread over four lanes, each holding part of the taps and
    // none of them rounded yet. The eight bytes and eight weights loaded per step require taps to
    // be a multiple of the group.
    const auto sums = [&](uint32_t o) {
        const uint8_t* p = row + start[o];
        const int16_t* w = weights + size_t(o) * taps;
        __m128i s = zero;
        for (uint32_t k = 0; k < taps; k += RESAMPLE_GREY_TAP_GROUP)
            s = _mm_add_epi32(s, _mm_madd_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k)), zero),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
        return s;
    };
    uint32_t o = 0;
    // Only the fourth window is tested against the row's end, which relies on start never
    // decreasing from one output pixel to the next. The first group that does not fit ends the
    // loop, and the plain loop takes everything from there.
    for (; o + 4 <= outWidth && start[o + 3] + taps <= inWidth; o += 4) {
        const __m128i s0 = sums(o), s1 = sums(o + 1), s2 = sums(o + 2), s3 = sums(o + 3);
        // Lane by lane: the four pixels' sums side by side, then added.
        const __m128i u = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
        const __m128i v = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
        // If s0 holds a0 to a3, u holds a0 + a2 and a1 + a3 in its lanes 0 and 2, with the same of
        // s1 in lanes 1 and 3. Joining the halves of u and v and adding leaves the four complete
        // sums in output order, and the rounding half is added here, once for each.
        const __m128i total = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi64(u, v), _mm_unpackhi_epi64(u, v)), round);
        const __m128i values = _mm_srai_epi32(total, FIRST_SHIFT);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_packs_epi32(values, values));
    }
    AcrossRowPlain<1>(row, inWidth, start, weights, taps, o, outWidth, out);
}

#endif

#if RESAMPLE_FIXED_SSE2

// Two output pixels a step, one in each half of the 256-bit registers:
// their taps read straight from the input row, whose pixels a byte
// shuffle zero-extends and interleaves in pairs of taps.
__attribute__((target("avx2"))) void AcrossRowWide(const uint8_t* row, uint32_t inWidth, int components,
                                                   const uint32_t* start, const int16_t* weights, uint32_t taps,
                                                   uint32_t outWidth, int16_t* out) {
    // No widened copy of the row is needed here: the shuffles below pick the samples out of packed
    // pixels of three or four bytes. For three samples the fourth lane is filled with zeros.
    const int C = components;
    // Per half: the taps k, k + 1 and k + 2, k + 3 of four pixels from a
    // window's k-th pixel (-1: a zero).
    const __m256i taps01 = C == 3 ? _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1, 0, -1, 3,
                                                     -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1)
                                  : _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0, -1, 4,
                                                     -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m256i taps23 = C == 3 ? _mm256_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1, 6, -1,
                                                     9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1)
                                  : _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8,
                                                     -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    const __m256i round = _mm256_set1_epi32(FIRST_ROUND), zero = _mm256_setzero_si256();
    const size_t rowBytes = size_t(inWidth) * C;
    // A load takes 16 bytes although four pixels of three samples fill only 12. With 8 taps of
    // three samples the last load starts at byte 12 and ends at 28, while the taps themselves end
    // at 24, so the window alone would be too small a bound.
    const size_t reach = size_t(taps - RESAMPLE_ACROSS_TAP_GROUP) * C + 16;  // the bytes a window's loads touch
    uint32_t o = 0;
    // Testing the second window is enough as long as start never decreases. Pixels that fail the
    // test go to AcrossRowPlain, which reads no byte beyond the row.
    for (; o + 2 <= outWidth && size_t(start[o + 1]) * C + reach <= rowBytes; o += 2) {
        const uint8_t *p0 = row + size_t(start[o]) * C, *p1 = row + size_t(start[o + 1]) * C;
        const int16_t *w0 = weights + size_t(o) * taps, *w1 = w0 + taps;
        __m256i sum = round;
        for (uint32_t k = 0; k < taps; k += 4) {
            const __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + k * C))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + k * C)), 1);
            // The two pixels have different weights, so each half gets its own four. The 32-bit
            // shuffles below work within halves and therefore spread each pixel's weights over
            // that pixel's lanes only.
            const __m256i w = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w0 + k))),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w1 + k)), 1);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(v, taps01), _mm256_shuffle_epi32(w, 0x00)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_shuffle_epi8(v, taps23), _mm256_shuffle_epi32(w, 0x55)));
        }
        // As AcrossBytesFour: four values a pixel, in order.
        const __m256i values = _mm256_packs_epi32(_mm256_srai_epi32(sum, FIRST_SHIFT), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(o) * C), _mm256_castsi256_si128(values));
        // This store has to follow the one before it: with three samples the first store's fourth
        // value lies where the second pixel begins. The second store's own extra value is
        // overwritten by the next pixel, or falls into the slack after the row.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(o + 1) * C), _mm256_extracti128_si256(values, 1));
    }
    // The last windows, whose loads would pass the row's end.
    if (C == 3) AcrossRowPlain<3>(row, inWidth, start, weights, taps, o, outWidth, out);
    else AcrossRowPlain<4>(row, inWidth, start, weights, taps, o, outWidth, out);
}

// The 256-bit twin of WeightPair, repeating the pair in eight lanes.
__attribute__((target("avx2"))) __m256i WideWeightPair(const int16_t* w) {
    int32_t pair;
    std::memcpy(&pair, w, sizeof pair);
    return _mm256_set1_epi32(pair);
}

// Sums rows of values between the passes down to samples, 32 at a time, and returns how many it
// wrote. That is n rounded down to a multiple of 32; FixedDownBetween carries on from there.
__attribute__((target("avx2"))) size_t DownBetweenWide(const int16_t* const* rows, const int16_t* weights,
                                                       uint32_t taps, size_t n, uint8_t* out) {
    const __m256i round = _mm256_set1_epi32(LAST_ROUND);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s0 = round, s1 = round, s2 = round, s3 = round;
        // Rows are taken two at a time so that one multiply-add covers both, which means taps must
        // be even and rows must hold a readable pointer for each of them.
        for (uint32_t k = 0; k < taps; k += 2) {
            const int16_t *a = rows[k] + i, *b = rows[k + 1] + i;
            const __m256i w = WideWeightPair(weights + k);
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16));
            // Interleaving within halves gives samples 0-3 and 8-11 in s0 and 4-7 and 12-15 in s1.
            // Packing those two, also within halves, undoes this, so lo comes out as 0-15 in
            // order; only the later pack to bytes needs the permutation.
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), w));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), w));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), w));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), w));
        }
        // Packing works within halves: samples 0-15 and 16-31 come out
        // as 0-7, 16-23, 8-15, 24-31 in quarters, put back in order.
        const __m256i lo = _mm256_packs_epi32(_mm256_srai_epi32(s0, LAST_SHIFT), _mm256_srai_epi32(s1, LAST_SHIFT));
        const __m256i hi = _mm256_packs_epi32(_mm256_srai_epi32(s2, LAST_SHIFT), _mm256_srai_epi32(s3, LAST_SHIFT));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
    }
    return i;
}

// The first-pass counterpart of DownBetweenWide: it sums rows of stored samples down to 16-bit
// values between the passes, and also returns the count done, a multiple of 32.
__attribute__((target("avx2"))) size_t DownBytesWide(const uint8_t* const* rows, const int16_t* weights,
                                                     uint32_t taps, size_t n, int16_t* out) {
    const __m256i round = _mm256_set1_epi32(FIRST_ROUND), zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s0 = round, s1 = round, s2 = round, s3 = round;
        for (uint32_t k = 0; k < taps; k += 2) {
            const __m256i w = WideWeightPair(weights + k);
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k + 1] + i));
            // Bytes of the two rows are interleaved first and widened afterwards, so one pair of
            // loads feeds all four sums and each 32-bit lane gets a sample from row k beside the
            // same one from row k + 1.
            const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), w));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), w));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), w));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), w));
        }
        // Halves again: samples 0-7 and 16-23 in one, 8-15 and 24-31 in the other.
        const __m256i first = _mm256_packs_epi32(_mm256_srai_epi32(s0, FIRST_SHIFT), _mm256_srai_epi32(s1, FIRST_SHIFT));
        const __m256i second = _mm256_packs_epi32(_mm256_srai_epi32(s2, FIRST_SHIFT), _mm256_srai_epi32(s3, FIRST_SHIFT));
        // 0x20 joins the low halves, samples 0-7 and 8-15, and 0x31 the high halves, 16-23 and
        // 24-31, so the row is written in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_permute2x128_si256(first, second, 0x31));
    }
    return i;
}

#endif

}  // namespace

// Turns a wish into something this processor can run, and the passes expect its result. They do
// not ask the processor themselves: given Avx2 they execute AVX2 code at once, and given Best they
// would settle for the SSE2 forms.
ResampleInstructions FixedInstructions(ResampleInstructions asked) {
#if RESAMPLE_FIXED_SSE2
    const bool wide = __builtin_cpu_supports("avx2");
    if (asked == ResampleInstructions::Best) return wide ? ResampleInstructions::Avx2 : ResampleInstructions::Sse2;
    // A request for more than the processor has steps down instead of failing, which is harmless
    // since the bytes written are the same. Plain and Sse2 are returned as asked.
    if (asked == ResampleInstructions::Avx2 && !wide) return ResampleInstructions::Sse2;
    return asked;
#else
    (void)asked;
    return ResampleInstructions::Plain;
#endif
}

namespace {

// Pixels of two or three samples get zeros up to four, so that a pixel is
// one group of four lanes; pixels of four are copied.
void WidenRow(const uint8_t* in, uint32_t width, int components, uint8_t* out) {
    // Only inWidth pixels are written. Whatever lies after them in the buffer may be read by
    // AcrossBytesFour but is multiplied by zero.
    if (components == 4) {
        std::memcpy(out, in, size_t(width) * 4);
        return;
    }
    if (components == 2) {
        for (uint32_t x = 0; x < width; ++x, in += 2, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = 0;
            out[3] = 0;
        }
        return;
    }
    for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}

}  // namespace

// First pass across: one row of stored samples to packed values between the passes, components per
// pixel. The widened buffer is used only by the SSE2 form for two to four samples, so threads that
// share the input row each need their own. In the vector forms out needs room for the extra values
// written after the last pixel.
void FixedAcrossRow(const uint8_t* row, uint32_t inWidth, int components, const uint32_t* start,
                    const int16_t* weights, uint32_t taps, uint32_t outWidth, uint8_t* widened, int16_t* out,
                    ResampleInstructions use) {
    const bool vector = components >= 2 && use != ResampleInstructions::Plain;
#if RESAMPLE_FIXED_SSE2
    // Two-sample pixels have no shuffle of their own in the wide form, so they take the SSE2 path
    // below even when AVX2 was chosen.
    if (vector && components >= 3 && use == ResampleInstructions::Avx2)
        return AcrossRowWide(row, inWidth, components, start, weights, taps, outWidth, out);
    if (vector) {
        WidenRow(row, inWidth, components, widened);
        return AcrossBytesFour(widened, components, start, weights, taps, outWidth, out);
    }
#endif
    (void)vector;
#if RESAMPLE_FIXED_SSE2
    if (components == 1 && use != ResampleInstructions::Plain)
        return AcrossRowGrey(row, inWidth, start, weights, taps, outWidth, out);
#endif
    switch (components) {
    case 1: return AcrossRowPlain<1>(row, inWidth, start, weights, taps, 0, outWidth, out);
    case 2: return AcrossRowPlain<2>(row, inWidth, start, weights, taps, 0, outWidth, out);
    case 3: return AcrossRowPlain<3>(row, inWidth, start, weights, taps, 0, outWidth, out);
    default: return AcrossRowPlain<4>(row, inWidth, start, weights, taps, 0, outWidth, out);
    }
}

// Second pass across, after the rows were summed down. Pixels of three samples must already be
// padded to four values. first and end mark a band of output columns, while pixels, start, weights
// and out all refer to the whole row, so several bands can be written into one row.
void FixedAcrossBetween(const int16_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                        uint32_t taps, uint32_t first, uint32_t end, uint8_t* out, ResampleInstructions use) {
#if RESAMPLE_FIXED_SSE2
    if (components >= 3 && use != ResampleInstructions::Plain)
        return AcrossBetweenFour(pixels, components, start, weights, taps, first, end, out);
#endif
    (void)use;
    switch (components) {
    case 1: return AcrossBetweenPlain<1>(pixels, start, weights, taps, first, end, out);
    case 2: return AcrossBetweenPlain<2>(pixels, start, weights, taps, first, end, out);
    case 3: return AcrossBetweenPlain<3>(pixels, start, weights, taps, first, end, out);
    default: return AcrossBetweenPlain<4>(pixels, start, weights, taps, first, end, out);
    }
}

// Second pass down: n counts samples, not pixels, since each is summed on its own whatever the
// number of components. The loops go from widest to narrowest and share i: with AVX2 and n = 50
// the wide loop does 32, the SSE2 loop 16 and the plain one the last 2.
void FixedDownBetween(const int16_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, uint8_t* out,
                      ResampleInstructions use) {
    size_t i = 0;
#if RESAMPLE_FIXED_SSE2
    if (use == ResampleInstructions::Avx2) i = DownBetweenWide(rows, weights, taps, n, out);
    const __m128i round = _mm_set1_epi32(LAST_ROUND);
    // Without AVX2 this loop starts at 0 and does most of a long row. After the wide loop fewer
    // than 32 samples are left, so it runs at most once.
    for (; use != ResampleInstructions::Plain && i + 16 <= n; i += 16) {
        __m128i s0 = round, s1 = round, s2 = round, s3 = round;
        for (uint32_t k = 0; k < taps; k += 2) {
            const int16_t *a = rows[k] + i, *b = rows[k + 1] + i;
            const __m128i w = WeightPair(weights + k);
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8));
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w));
        }
        // In 128-bit registers the interleave and the packs cancel out completely, so no
        // reordering is needed as it is in the wide form.
        const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(s0, LAST_SHIFT), _mm_srai_epi32(s1, LAST_SHIFT));
        const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(s2, LAST_SHIFT), _mm_srai_epi32(s3, LAST_SHIFT));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    (void)use;
    for (; i < n; ++i) out[i] = ToSample(DownSample(rows, weights, taps, i));
}

// First pass down, used when the rows are summed before being filtered across: stored samples in,
// values between the passes out. It hands i from loop to loop like FixedDownBetween, and likewise
// needs an even number of taps.
void FixedDownBytes(const uint8_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, int16_t* out,
                    ResampleInstructions use) {
    size_t i = 0;
#if RESAMPLE_FIXED_SSE2
    if (use == ResampleInstructions::Avx2) i = DownBytesWide(rows, weights, taps, n, out);
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(FIRST_ROUND);
    for (; use != ResampleInstructions::Plain && i + 16 <= n; i += 16) {
        __m128i s0 = round, s1 = round, s2 = round, s3 = round;
        for (uint32_t k = 0; k < taps; k += 2) {
            const __m128i w = WeightPair(weights + k);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + i));
            const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm_srai_epi32(s0, FIRST_SHIFT), _mm_srai_epi32(s1, FIRST_SHIFT)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                         _mm_packs_epi32(_mm_srai_epi32(s2, FIRST_SHIFT), _mm_srai_epi32(s3, FIRST_SHIFT)));
    }
#endif
    (void)use;
    for (; i < n; ++i) out[i] = ToBetween(DownSample(rows, weights, taps, i));
}

// Spreads packed three-sample pixels into the four-value layout that FixedAcrossBetween reads. in
// and out must not overlap, since each pixel written would run over input still to be read.
void FixedPadToFour(const int16_t* in, uint32_t first, uint32_t count, int16_t* out) {
    in += size_t(first) * 3;
    // Both pointers are given for the start of the row and moved to pixel first here, each by its
    // own pixel size, so a band can pad just the stretch its windows need: first = 10 reads from
    // value 30 and writes from value 40.
    out += size_t(first) * 4;
    for (uint32_t x = 0; x < count; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}
