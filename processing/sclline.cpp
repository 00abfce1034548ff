// SclLine: one output row of the scaling engine.
#include <algorithm>
#include <cstring>
#include <utility>

#include "scale.hpp"
#include "cmnerrors.hpp"

namespace {

constexpr const char* CMN_TAG = "sclline";


inline uint8_t Mid(uint8_t a, uint8_t b) { return static_cast<uint8_t>((a >> 1) + (b >> 1)); }

// dst = midpoint(a, b) byte by byte: each half truncated before the sum.
// Eight bytes at a time: each half is at most 127, so the byte sums never
// carry into their neighbours.
void MidRow(uint8_t* __restrict dst, const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const uint64_t m = ((x >> 1) & LOW7) + ((y >> 1) & LOW7);
        std::memcpy(dst + i, &m, 8);
    }
    for (; i < n; ++i) dst[i] = static_cast<uint8_t>((a[i] >> 1) + (b[i] >> 1));
}

// Horizontal expansion by P midpoint passes of a row of n pixels of C
// components into dst ((n - 1) * 2^P + 1 pixels). Each source interval is
// refined in place the way the passes refine it: pass 1 fills position
// 2^(P-1), pass 2 the quarters, pass 3 the eighths, so the values are those
// of P passes over the whole row.
template <int P, int C>
void ExpandFixed(uint8_t* __restrict dst, const uint8_t* __restrict src, uint32_t n, uint32_t c) {
    constexpr int S = 1 << P;
    const uint32_t comps = C > 0 ? static_cast<uint32_t>(C) : c;
    for (uint32_t q = 0; q + 1 < n; ++q) {
        const uint8_t* a = src + q * comps;
        const uint8_t* bb = a + comps;
        uint8_t* d = dst + static_cast<size_t>(q) * S * comps;
        for (uint32_t k = 0; k < comps; ++k) {
            uint8_t v[S + 1];
            v[0] = a[k];
            v[S] = bb[k];
            for (int step = S / 2; step >= 1; step /= 2)
                for (int j = step; j < S; j += 2 * step) v[j] = Mid(v[j - step], v[j + step]);
            for (int j = 0; j < S; ++j) d[j * comps + k] = v[j];
        }
    }
    std::memcpy(dst + static_cast<size_t>(n - 1) * S * comps, src + static_cast<size_t>(n - 1) * comps, comps);
}

// One pass, the common case (a 2x enlargement at level 4).
template <int C>
void ExpandOne(uint8_t* __restrict dst, const uint8_t* __restrict src, uint32_t n) {
    for (uint32_t q = 0; q + 1 < n; ++q) {
        const uint8_t* a = src + q * C;
        uint8_t* d = dst + static_cast<size_t>(q) * 2 * C;
        for (int k = 0; k < C; ++k) {
            d[k] = a[k];
            d[C + k] = Mid(a[k], a[C + k]);
        }
    }
    std::memcpy(dst + static_cast<size_t>(n - 1) * 2 * C, src + static_cast<size_t>(n - 1) * C, C);
}

template <int P>
void ExpandP(uint8_t* dst, const uint8_t* src, uint32_t n, uint32_t c) {
    if constexpr (P == 1) {
        switch (c) {
            case 1: ExpandOne<1>(dst, src, n); return;
            case 3: ExpandOne<3>(dst, src, n); return;
            case 4: ExpandOne<4>(dst, src, n); return;
            default: break;
        }
    }
    switch (c) {
        case 1: ExpandFixed<P, 1>(dst, src, n, c); break;
        case 3: ExpandFixed<P, 3>(dst, src, n, c); break;
        case 4: ExpandFixed<P, 4>(dst, src, n, c); break;
        default: ExpandFixed<P, 0>(dst, src, n, c); break;
    }
}

// Horizontal expansion of the row passed into a slot (a copy when there are
// no horizontal passes).
void Expand(const SclBlock* b, uint8_t* dst, const uint8_t* src) {
    const uint32_t n = b->inWidth, c = b->components;
    switch (b->hPasses) {
        case 0: std::memcpy(dst, src, static_cast<size_t>(n) * c); break;
        case 1: ExpandP<1>(dst, src, n, c); break;
        case 2: ExpandP<2>(dst, src, n, c); break;
        default: ExpandP<3>(dst, src, n, c); break;
    }
}

// Output row by picking pixels at the column table's offsets.
template <int C>
void PickFixed(uint8_t* __restrict out, const uint8_t* __restrict src, const uint32_t* cols, uint32_t w,
               bool padded) {
    if constexpr (C == 3) {
        // Whole 32-bit words out of our own padded rows; the last pixel alone
        // so that nothing is written past the output row.
        if (padded && w > 0) {
            uint32_t x = 0;
            for (; x + 1 < w; ++x) {
                uint32_t v;
                std::memcpy(&v, src + cols[x], 4);
                std::memcpy(out + 3 * x, &v, 4);
            }
            std::memcpy(out + 3 * x, src + cols[x], 3);
            return;
        }
    }
    for (uint32_t x = 0; x < w; ++x) std::memcpy(out + static_cast<size_t>(x) * C, src + cols[x], C);
}

void Pick(const SclBlock* b, uint8_t* out, const uint8_t* src, bool padded) {
    const uint32_t w = b->outWidth, c = b->components;
    if (b->colIdentity) {
        std::memcpy(out, src, static_cast<size_t>(w) * c);
        return;
    }
    switch (c) {
        case 1: PickFixed<1>(out, src, b->colTable, w, padded); break;
        case 2: PickFixed<2>(out, src, b->colTable, w, padded); break;
        case 3: PickFixed<3>(out, src, b->colTable, w, padded); break;
        case 4: PickFixed<4>(out, src, b->colTable, w, padded); break;
        default:
            for (uint32_t x = 0; x < w; ++x) std::memcpy(out + static_cast<size_t>(x) * c, src + b->colTable[x], c);
    }
}

// One output row of the doubling method; returns the row it was picked from.
const uint8_t* DoublingRow(SclBlock* b, uint32_t y, const uint8_t* in, bool* padded) {
    const uint32_t r = b->rowTable[y];
    const uint32_t k = b->vPasses;
    const size_t n = b->slotBytes;
    *padded = true;
    if (k == 0) {
        if (b->hPasses == 0) {
            *padded = false;
            return in;
        }
        Expand(b, b->slot[0], in);
        return b->slot[0];
    }
    const uint32_t p = r & ((1u << k) - 1);
    const uint32_t h = p << (3 - k);
    uint8_t** s = b->slot;
    uint16_t* f = b->flag;
    switch (h) {
        case 0:
            // "Slot 0 becomes a copy of slot 8": the buffers trade places
            // instead. Slot 8 is expanded afresh at the next phase of the
            // interval before anything reads it (every phase is visited).
            if (f[8]) std::swap(s[0], s[8]);
            else Expand(b, s[0], in);
            break;
        case 1:
            Expand(b, s[8], in);
            f[8] = 1;
            MidRow(s[4], s[0], s[8], n);
            f[4] = 1;
            MidRow(s[2], s[0], s[4], n);
            f[2] = 1;
            MidRow(s[1], s[0], s[2], n);
            break;
        case 2:
            if (!f[2]) {
                Expand(b, s[8], in);
                f[8] = 1;
                MidRow(s[4], s[0], s[8], n);
                f[4] = 1;
                MidRow(s[2], s[0], s[4], n);
            }
            break;
        case 3: MidRow(s[3], s[2], s[4], n); break;
        case 4:
            if (!f[4]) {
                Expand(b, s[8], in);
                f[8] = 1;
                MidRow(s[4], s[0], s[8], n);
            }
            break;
        case 5:
            MidRow(s[6], s[4], s[8], n);
            f[6] = 1;
            MidRow(s[5], s[4], s[6], n);
            break;
        case 6:
            if (!f[6]) MidRow(s[6], s[4], s[8], n);
            f[4] = 0;
            break;
        default: MidRow(s[7], s[6], s[8], n); break;
    }
    return s[h];
}

inline int32_t Finish(int32_t v) { return v > 261120 ? 255 : v < 0 ? 0 : (v >> 10); }

// Vertical cubic of four rows into dst.
void VerticalCubic(uint8_t* __restrict dst, const uint8_t* s0, const uint8_t* s1, const uint8_t* s2,
                   const uint8_t* s3, uint32_t yf, size_t n) {
    if (yf == 0) {  // weights 1024, 0, 0, 0: the row itself
        std::memcpy(dst, s1, n);
        return;
    }
    const int32_t w0 = SclH00[yf], w1 = SclH01[yf], w2 = SclH10[yf], w3 = SclH11[yf];
    for (size_t i = 0; i < n; ++i) {
        const int32_t a = s0[i], p = s1[i], q = s2[i], d = s3[i];
        const int32_t v = w0 * p + w1 * q + w2 * (q - a) + w3 * (d - p);
        dst[i] = static_cast<uint8_t>(Finish(v));
    }
}

// Horizontal cubic of the interpolated row into the output; with snap set
// (level 5) each value is replaced by the nearer of the two input samples
// of the nearer window row.
template <int C, bool SNAP>
void HorizontalCubicFixed(const SclBlock* b, uint8_t* __restrict out, const uint8_t* row, const uint8_t* near) {
    const uint32_t w = b->outWidth;
    const uint32_t comps = C > 0 ? static_cast<uint32_t>(C) : b->components;
    const uint32_t* taps = b->colTaps;
    const uint16_t* fracs = b->colFrac;
    for (uint32_t x = 0; x < w; ++x, taps += 4) {
        const uint32_t xf = fracs[x];
        const int32_t w0 = SclH00[xf], w1 = SclH01[xf], w2 = SclH10[xf], w3 = SclH11[xf];
        const uint8_t* P0 = row + taps[0];
        const uint8_t* P1 = row + taps[1];
        const uint8_t* P2 = row + taps[2];
        const uint8_t* P3 = row + taps[3];
        uint8_t* o = out + static_cast<size_t>(x) * comps;
        for (uint32_t k = 0; k < comps; ++k) {
            const int32_t p1 = P1[k], p2 = P2[k];
            const int32_t v = w0 * p1 + w1 * p2 + w2 * (p2 - P0[k]) + w3 * (P3[k] - p1);
            const int32_t r = Finish(v);
            if constexpr (SNAP) {
                const int32_t n1 = near[taps[1] + k], n2 = near[taps[2] + k];
                const int32_t d1 = n1 > r ? n1 - r : r - n1;
                const int32_t d2 = n2 > r ? n2 - r : r - n2;
                o[k] = static_cast<uint8_t>(d1 <= d2 ? n1 : n2);
            } else {
                o[k] = static_cast<uint8_t>(r);
            }
        }
    }
}

template <bool SNAP>
void HorizontalCubic(const SclBlock* b, uint8_t* out, const uint8_t* row, const uint8_t* near) {
    switch (b->components) {
        case 1: HorizontalCubicFixed<1, SNAP>(b, out, row, near); break;
        case 3: HorizontalCubicFixed<3, SNAP>(b, out, row, near); break;
        case 4: HorizontalCubicFixed<4, SNAP>(b, out, row, near); break;
        default: HorizontalCubicFixed<0, SNAP>(b, out, row, near); break;
    }
}

// The window slot holding source row t, or null.
const uint8_t* WindowFind(const SclBlock* b, int32_t t) {
    for (int j = 3; j >= 0; --j)
        if (b->windowRow[j] == t) return b->slot[j];
    return nullptr;
}

// One output row of the cubic methods. The window rule (ours,
// leaves it open): the window slots 0 to 3 hold the last four source rows
// taken in (all four the first row at the start); the rows S0 to S3 of the
// formula are the source rows yi - 1, yi, yi + 1, yi + 2 clamped into the
// image, each looked up in the window. A row that the window does not hold
// (only possible while it fills, or when shrinking faster than one row per
// output row) is replaced by its inner neighbour: S1 and S2 by each other,
// S0 by S1, S3 by S2.
void CubicRow(SclBlock* b, uint32_t y, uint32_t inRowNumber, const uint8_t* in, uint8_t* out) {
    const size_t n = b->slotBytes;
    if (y == 0) {
        for (int j = 0; j < 4; ++j) {
            std::memcpy(b->slot[j], in, n);
            b->windowRow[j] = static_cast<int32_t>(inRowNumber);
        }
        b->windowLast = static_cast<int32_t>(inRowNumber);
    } else if (static_cast<int32_t>(inRowNumber) > b->windowLast) {
        uint8_t* oldest = b->slot[0];
        for (int j = 0; j < 3; ++j) {
            b->slot[j] = b->slot[j + 1];
            b->windowRow[j] = b->windowRow[j + 1];
        }
        b->slot[3] = oldest;
        std::memcpy(oldest, in, n);
        b->windowRow[3] = static_cast<int32_t>(inRowNumber);
        b->windowLast = static_cast<int32_t>(inRowNumber);
    }
    const int32_t last = b->inHeight - 1;
    const int32_t yi = b->rowWhole[y];
    const uint32_t yf = b->rowFrac[y];
    auto clampRow = [last](int32_t t) { return t < 0 ? 0 : t > last ? last : t; };
    const uint8_t* s1 = WindowFind(b, clampRow(yi));
    const uint8_t* s2 = WindowFind(b, clampRow(yi + 1));
    if (!s1 && !s2) s1 = s2 = b->slot[3];  // defensive: the rule never gets here
    if (!s1) s1 = s2;
    if (!s2) s2 = s1;
    const uint8_t* s0 = WindowFind(b, clampRow(yi - 1));
    const uint8_t* s3 = WindowFind(b, clampRow(yi + 2));
    if (!s0) s0 = s1;
    if (!s3) s3 = s2;

    VerticalCubic(b->slot[4], s0, s1, s2, s3, yf, n);
    if (b->method == SCL_CUBIC_SNAP) HorizontalCubic<true>(b, out, b->slot[4], yf < 50 ? s1 : s2);
    else HorizontalCubic<false>(b, out, b->slot[4], nullptr);
}

// The row the cubic window asks for before output row y: none new when it
// already reaches yi + 2 (or the last row); otherwise the next row, or,
// when the window has fallen behind, directly the nearer of rows yi and
// yi + 1 (the rows in between are dropped by the caller).
uint32_t CubicNextInput(const SclBlock* b, uint32_t y) {
    const int32_t last = b->inHeight - 1;
    const int32_t yi = b->rowWhole[y];
    const int32_t top = yi + 2 < last ? yi + 2 : last;
    const int32_t have = b->windowLast;
    if (have >= top) return static_cast<uint32_t>(have);
    int32_t nearer = b->rowFrac[y] >= 50 ? yi + 1 : yi;
    if (nearer > last) nearer = last;
    return static_cast<uint32_t>(have + 1 > nearer ? have + 1 : nearer);
}

}  // namespace

CmnErr SclLine(SclBlock* b, uint32_t inRowNumber, uint32_t outRowNumber, const uint8_t* inRow, uint8_t* outRow,
               uint16_t* repeatOut, uint32_t* nextInOut, uint32_t* nextOutOut, uint16_t* finishedOut) {
    if (finishedOut) *finishedOut = 1;
    if (!b) return CMN_RAISE(ERR_SCL_NULL_BLOCK);
    if (outRowNumber != b->expectOut) return CMN_RAISE(ERR_SCL_OUT_SEQUENCE);
    if (inRowNumber != b->expectIn) return CMN_RAISE(ERR_SCL_IN_SEQUENCE);
    if (b->finished) return CMN_RAISE(ERR_SCL_FINISHED);
    if (!inRow) return CMN_RAISE(ERR_SCL_NULL_IN);
    if (!outRow) return CMN_RAISE(ERR_SCL_NULL_OUT);

    const uint32_t y = outRowNumber;
    const uint32_t outH = b->outHeight;
    uint32_t repeat = 1;
    uint32_t nextIn = 0;
    if (b->method == SCL_DOUBLING) {
        bool padded = false;
        const uint8_t* src = DoublingRow(b, y, inRow, &padded);
        Pick(b, outRow, src, padded);
        const uint32_t r = b->rowTable[y];
        while (y + repeat < outH && b->rowTable[y + repeat] == r) ++repeat;
        if (y + repeat < outH) {
            const uint32_t k = b->vPasses;
            const uint32_t r2 = b->rowTable[y + repeat];
            const uint32_t s2 = r2 >> k;
            nextIn = (r2 & ((1u << k) - 1)) == 0 ? s2 : s2 + 1;
        }
    } else {
        CubicRow(b, y, inRowNumber, inRow, outRow);
        if (y + 1 < outH) nextIn = CubicNextInput(b, y + 1);
    }

    const bool done = y + repeat >= outH;
    if (done) {
        b->finished = 1;
        nextIn = 0;
    }
    b->expectIn = nextIn;
    b->expectOut = y + repeat;
    if (repeatOut) *repeatOut = static_cast<uint16_t>(std::min<uint32_t>(repeat, 0xFFFFu));
    if (nextInOut) *nextInOut = nextIn;
    if (nextOutOut) *nextOutOut = y + repeat;
    if (finishedOut) *finishedOut = done ? 1 : 0;
    return CMN_OK;
}
