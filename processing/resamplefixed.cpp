// The resampler's fixed-point passes: plain loops, and SSE2 forms of the
// ones that take the time (pixels of three and four samples) that give the
// same integers.
#include "resamplefixed.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define RESAMPLE_FIXED_SSE2 1
#endif

namespace {

constexpr int FIRST_SHIFT = RESAMPLE_WEIGHT_BITS - RESAMPLE_BETWEEN_BITS;
constexpr int LAST_SHIFT = RESAMPLE_WEIGHT_BITS + RESAMPLE_BETWEEN_BITS;
// Half a unit of each result, added before the shift so that it rounds.
constexpr int32_t FIRST_ROUND = 1 << (FIRST_SHIFT - 1);
constexpr int32_t LAST_ROUND = 1 << (LAST_SHIFT - 1);
constexpr int32_t SAMPLE_MOST = 255;

int16_t ToBetween(int32_t sum) {
    return static_cast<int16_t>(std::clamp<int32_t>((sum + FIRST_ROUND) >> FIRST_SHIFT, INT16_MIN, INT16_MAX));
}

uint8_t ToSample(int32_t sum) { return static_cast<uint8_t>(std::clamp<int32_t>((sum + LAST_ROUND) >> LAST_SHIFT, 0, SAMPLE_MOST)); }

constexpr int Lanes(int components) { return components == 3 ? 4 : components; }

// One output pixel across from pixels of Lanes(C) lanes.
template <int C, class Value>
void AcrossPixel(const Value* p, const int16_t* w, uint32_t taps, int32_t* sum) {
    constexpr int S = Lanes(C);
    for (int c = 0; c < C; ++c) sum[c] = 0;
    for (uint32_t k = 0; k < taps; ++k, p += S)
        for (int c = 0; c < C; ++c) sum[c] += int32_t(w[k]) * p[c];
}

template <int C>
void AcrossBytesPlain(const uint8_t* pixels, const uint32_t* start, const int16_t* weights, uint32_t taps,
                      uint32_t first, uint32_t end, int16_t* out) {
    for (uint32_t o = first; o < end; ++o) {
        int32_t sum[C];
        AcrossPixel<C>(pixels + size_t(start[o]) * Lanes(C), weights + size_t(o) * taps, taps, sum);
        for (int c = 0; c < C; ++c) out[size_t(o) * C + c] = ToBetween(sum[c]);
    }
}

template <int C>
void AcrossBetweenPlain(const int16_t* pixels, const uint32_t* start, const int16_t* weights, uint32_t taps,
                        uint32_t first, uint32_t end, uint8_t* out) {
    for (uint32_t o = first; o < end; ++o) {
        int32_t sum[C];
        AcrossPixel<C>(pixels + size_t(start[o]) * Lanes(C), weights + size_t(o) * taps, taps, sum);
        for (int c = 0; c < C; ++c) out[size_t(o) * C + c] = ToSample(sum[c]);
    }
}

template <class Value>
int32_t DownSample(const Value* const* rows, const int16_t* weights, uint32_t taps, size_t i) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += int32_t(weights[k]) * rows[k][i];
    return sum;
}

#if RESAMPLE_FIXED_SSE2

// Two 16-bit weights as the pair every 32-bit lane of a multiply-add takes.
__m128i WeightPair(const int16_t* w) {
    int32_t pair;
    std::memcpy(&pair, w, sizeof pair);
    return _mm_set1_epi32(pair);
}

// Pixels of four byte lanes: four taps a step, each pair of pixels
// interleaved lane by lane so that one multiply-add sums two taps.
void AcrossBytesFour(const uint8_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                     uint32_t taps, uint32_t outWidth, int16_t* out) {
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(FIRST_ROUND);
    for (uint32_t o = 0; o < outWidth; ++o) {
        const uint8_t* p = pixels + size_t(start[o]) * 4;
        const int16_t* w = weights + size_t(o) * taps;
        __m128i sum = round;
        for (uint32_t k = 0; k < taps; k += 4, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i next = _mm_srli_si128(v, 4);
            const __m128i taps01 = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, next), zero);
            const __m128i taps23 = _mm_unpacklo_epi8(_mm_unpackhi_epi8(v, next), zero);
            const __m128i wv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(taps01, _mm_shuffle_epi32(wv, 0x00)));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(taps23, _mm_shuffle_epi32(wv, 0x55)));
        }
        // Four values stored; of three samples the fourth is the next
        // pixel's first, written over next (the row has slack for the last).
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
        __m128i sum = round, sum2 = _mm_setzero_si128();
        for (uint32_t k = 0; k < taps; k += 4, p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_srli_si128(a, 8)), WeightPair(w + k)));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_unpacklo_epi16(b, _mm_srli_si128(b, 8)), WeightPair(w + k + 2)));
        }
        const __m128i s = _mm_srai_epi32(_mm_add_epi32(sum, sum2), LAST_SHIFT);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(s, zero), zero));
        // Four bytes but for the last pixel of three samples, whose fourth
        // is outside the pixels given (another band's, on another thread).
        std::memcpy(out + size_t(o) * components, &bytes, components == 4 || o + 1 < end ? 4 : 3);
    }
}

#endif

}  // namespace

void FixedWidenRow(const uint8_t* in, uint32_t width, int components, uint8_t* out) {
    if (components != 3) {
        std::memcpy(out, in, size_t(width) * components);
        return;
    }
    for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}

void FixedAcrossBytes(const uint8_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                      uint32_t taps, uint32_t outWidth, int16_t* out) {
    switch (components) {
    case 1: return AcrossBytesPlain<1>(pixels, start, weights, taps, 0, outWidth, out);
    case 2: return AcrossBytesPlain<2>(pixels, start, weights, taps, 0, outWidth, out);
#if RESAMPLE_FIXED_SSE2
    default: return AcrossBytesFour(pixels, components, start, weights, taps, outWidth, out);
#else
    case 3: return AcrossBytesPlain<3>(pixels, start, weights, taps, 0, outWidth, out);
    default: return AcrossBytesPlain<4>(pixels, start, weights, taps, 0, outWidth, out);
#endif
    }
}

void FixedAcrossBetween(const int16_t* pixels, int components, const uint32_t* start, const int16_t* weights,
                        uint32_t taps, uint32_t first, uint32_t end, uint8_t* out) {
    switch (components) {
    case 1: return AcrossBetweenPlain<1>(pixels, start, weights, taps, first, end, out);
    case 2: return AcrossBetweenPlain<2>(pixels, start, weights, taps, first, end, out);
#if RESAMPLE_FIXED_SSE2
    default: return AcrossBetweenFour(pixels, components, start, weights, taps, first, end, out);
#else
    case 3: return AcrossBetweenPlain<3>(pixels, start, weights, taps, first, end, out);
    default: return AcrossBetweenPlain<4>(pixels, start, weights, taps, first, end, out);
#endif
    }
}

void FixedDownBetween(const int16_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, uint8_t* out) {
    size_t i = 0;
#if RESAMPLE_FIXED_SSE2
    const __m128i round = _mm_set1_epi32(LAST_ROUND);
    for (; i + 16 <= n; i += 16) {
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
        const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(s0, LAST_SHIFT), _mm_srai_epi32(s1, LAST_SHIFT));
        const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(s2, LAST_SHIFT), _mm_srai_epi32(s3, LAST_SHIFT));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) out[i] = ToSample(DownSample(rows, weights, taps, i));
}

void FixedDownBytes(const uint8_t* const* rows, const int16_t* weights, uint32_t taps, size_t n, int16_t* out) {
    size_t i = 0;
#if RESAMPLE_FIXED_SSE2
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(FIRST_ROUND);
    for (; i + 16 <= n; i += 16) {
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
    for (; i < n; ++i) out[i] = ToBetween(DownSample(rows, weights, taps, i));
}

void FixedPadToFour(const int16_t* in, uint32_t first, uint32_t count, int16_t* out) {
    in += size_t(first) * 3;
    out += size_t(first) * 4;
    for (uint32_t x = 0; x < count; ++x, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 0;
    }
}
