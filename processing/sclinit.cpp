// SclInit and SclTerm: the scaling control block, its pass counts, buffers
// and tables.
#include <cmath>
#include <cstring>
#include <mutex>

#include "prcmem.hpp"
#include "cmnerrors.hpp"
#include "scale.hpp"

namespace {

constexpr const char* CMN_TAG = "sclinit";


// Extra bytes behind every row buffer, so that pixel copies may move whole
// words out of our own buffers (never out of the caller's).
constexpr size_t ROW_PAD = 8;
constexpr uint64_t kMaxRowBytes = 0xFFFFFFFFu;

// The automatic pass count of the doubling method for one direction:
// n samples become 2n - 1 until they reach the output size; then one less,
// at most 3. A single sample cannot grow (2 x 1 - 1 = 1), so it needs no
// passes (growing it to the output size would never end).
uint16_t AutoPasses(uint32_t in, uint32_t out) {
    if (in <= 1) return 0;
    uint32_t n = in;
    uint16_t count = 0;
    while (n < out) {
        n = 2 * n - 1;
        ++count;
    }
    if (count > 0) --count;
    return count > 3 ? 3 : count;
}

template <class T>
T* Alloc(size_t count) {
    return static_cast<T*>(PrcCalloc(count, sizeof(T)));
}

uint8_t* AllocRow(size_t bytes) { return Alloc<uint8_t>(bytes + ROW_PAD); }

// The shared Hermite weight tables, filled once for the process: scalers
// set up on several threads at once all read the one copy.
void FillWeights() {
    for (int i = 0; i < SCL_WEIGHTS; ++i) {
        // t, t^2 and t^3 each rounded to single precision; the rest in double.
        const float t = static_cast<float>(i * 0.01);
        const float t2 = static_cast<float>(static_cast<double>(t) * t);
        const float t3 = static_cast<float>(static_cast<double>(t2) * t);
        const double d = t, d2 = t2, d3 = t3;
        SclH00[i] = static_cast<int32_t>(std::trunc((2 * d3 - 3 * d2 + 1) * 1024));
        // The two position weights always sum to one: truncating both would
        // darken a flat area by a step wherever they fall short.
        SclH01[i] = 1024 - SclH00[i];
        SclH10[i] = static_cast<int32_t>(std::trunc((d3 - 2 * d2 + d) * 1024));
        SclH11[i] = static_cast<int32_t>(std::trunc((d3 - d2) * 1024));
    }
}

void BuildWeights() {
    static std::once_flag filled;
    std::call_once(filled, FillWeights);
}

// Cubic position of output sample i of out within in samples: whole part and
// fraction in hundredths. O = (i / out) x in; fraction from O rounded to
// single precision. The whole part is taken exactly (integer division), so
// that an O that double arithmetic puts just below an integer keeps that
// integer; the fraction is kept within the 100-entry tables.
void CubicPosition(uint32_t i, uint32_t in, uint32_t out, uint32_t* whole, uint16_t* frac) {
    const double o = static_cast<double>(i) / out * in;
    const uint32_t w = static_cast<uint32_t>((static_cast<uint64_t>(i) * in) / out);
    double f = std::trunc((static_cast<double>(static_cast<float>(o)) - w) * 100.0);
    if (f < 0) f = 0;
    if (f > SCL_WEIGHTS - 1) f = SCL_WEIGHTS - 1;
    *whole = w;
    *frac = static_cast<uint16_t>(f);
}

}  // namespace

int32_t SclH00[SCL_WEIGHTS];
int32_t SclH01[SCL_WEIGHTS];
int32_t SclH10[SCL_WEIGHTS];
int32_t SclH11[SCL_WEIGHTS];

CmnErr SclInit(SclBlock** location, uint32_t inWidth32, uint32_t inHeight32, uint32_t outWidth32,
               uint32_t outHeight32, uint16_t components, uint16_t bytesPerComponent, uint16_t hLevel,
               uint16_t vLevel) {
    if (!location) return CMN_RAISE(ERR_ARGUMENT);
    if (*location) return CMN_RAISE(ERR_SCL_BLOCK_NOT_NULL);
    const uint32_t inW = inWidth32, inH = inHeight32;
    const uint32_t outW = outWidth32, outH = outHeight32;
    if (inW == 0 || inH == 0) return CMN_RAISE(ERR_SCL_IN_SIZE);
    if (outW == 0 || outH == 0) return CMN_RAISE(ERR_SCL_OUT_SIZE);
    if (components == 0 || components > SCL_MAX_COMPONENTS) return CMN_RAISE(ERR_SCL_COMPONENTS);
    if (bytesPerComponent == 2) return CMN_RAISE(ERR_SCL_16BIT);
    if (bytesPerComponent != 1) return CMN_RAISE(ERR_SCL_BYTES_PER_COMPONENT);
    if (hLevel > 6) return CMN_RAISE(ERR_SCL_H_LEVEL);
    if (vLevel > 6) return CMN_RAISE(ERR_SCL_V_LEVEL);

    if (outW == inW) hLevel = 0;
    if (outH == inH) vLevel = 0;

    uint16_t method = SCL_DOUBLING;
    if (hLevel == 5 || vLevel == 5) method = SCL_CUBIC_SNAP;
    if (hLevel == 6 || vLevel == 6) method = SCL_CUBIC;

    uint16_t vPasses = 0, hPasses = 0;
    if (method == SCL_DOUBLING) {
        const uint16_t v = AutoPasses(inH, outH);
        if (vLevel >= 1 && vLevel <= 3) vPasses = vLevel < v ? vLevel : v;
        else if (vLevel == 4) vPasses = v;
        if (hLevel >= 1 && hLevel <= 3) hPasses = hLevel;
        else if (hLevel == 4) hPasses = AutoPasses(inW, outW);
        // A one-column source stays one column whatever the level asks.
        if (inW == 1) hPasses = 0;
    }
    const uint64_t workW64 = (uint64_t(inW) - 1) * (uint64_t(1) << hPasses) + 1;
    const uint64_t workH64 = (uint64_t(inH) - 1) * (uint64_t(1) << vPasses) + 1;

    // Rows, byte offsets and the tables are 32-bit: a row (as given, or
    // as the horizontal level enlarges it) must have fewer bytes than 2^32.
    if (uint64_t(inW) * components > kMaxRowBytes) return CMN_RAISE(ERR_SCL_IN_SIZE);
    if (workW64 * components > kMaxRowBytes || workH64 > kMaxRowBytes) return CMN_RAISE(ERR_SCL_H_LEVEL);
    const uint32_t workW = static_cast<uint32_t>(workW64), workH = static_cast<uint32_t>(workH64);

    SclBlock* b = Alloc<SclBlock>(1);
    if (!b) return CMN_RAISE(ERR_NO_MEMORY);
    *location = b;
    b->inWidth = inW;
    b->inHeight = inH;
    b->outWidth = outW;
    b->outHeight = outH;
    b->components = components;
    b->method = method;
    b->hPasses = hPasses;
    b->vPasses = vPasses;
    b->workWidth = workW;
    b->workHeight = workH;
    for (int i = 0; i < 4; ++i) b->windowRow[i] = -1;
    b->windowLast = -1;

    const uint32_t c = components;
    if (hPasses > 0) {
        b->workSize = workW * c;
        b->work = AllocRow(b->workSize);
        if (!b->work) return CMN_RAISE(ERR_NO_MEMORY);
    }

    if (method == SCL_DOUBLING) {
        const uint32_t slotBytes = (hPasses > 0 ? workW : inW) * c;
        b->slotBytes = slotBytes;
        static const int slots1[] = {0, 4, 8};
        static const int slots2[] = {0, 2, 4, 6, 8};
        const int* list = nullptr;
        int count = 0;
        switch (vPasses) {
            case 0: if (hPasses > 0) { static const int s0[] = {0}; list = s0; count = 1; } break;
            case 1: list = slots1; count = 3; break;
            case 2: list = slots2; count = 5; break;
            default: {
                static const int all[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
                list = all;
                count = 9;
            }
        }
        for (int i = 0; i < count; ++i) {
            b->slot[list[i]] = AllocRow(slotBytes);
            if (!b->slot[list[i]]) return CMN_RAISE(ERR_NO_MEMORY);
        }

        b->colTable = Alloc<uint32_t>(outW);
        b->rowTable = Alloc<uint32_t>(outH);
        if (!b->colTable || !b->rowTable) return CMN_RAISE(ERR_NO_MEMORY);
        // Ratios rounded to single precision; the products are exact in
        // double (a 16-bit number times a 24-bit mantissa), as in extended.
        const float rW = static_cast<float>(workW) / static_cast<float>(outW);
        const float rH = static_cast<float>(workH) / static_cast<float>(outH);
        bool identity = workW == outW;
        for (uint32_t x = 0; x < outW; ++x) {
            uint32_t col = static_cast<uint32_t>(static_cast<double>(x) * static_cast<double>(rW));
            if (col >= workW) col = workW - 1;  // cannot happen below 2^24; kept as a bound
            b->colTable[x] = col * c;
            if (col != x) identity = false;
        }
        b->colIdentity = identity;
        for (uint32_t y = 0; y < outH; ++y) {
            uint32_t row = static_cast<uint32_t>(static_cast<double>(y) * static_cast<double>(rH));
            if (row >= workH) row = workH - 1;
            b->rowTable[y] = row;
        }
    } else {
        b->slotBytes = inW * c;
        for (int i = 0; i < 5; ++i) {
            b->slot[i] = AllocRow(b->slotBytes);
            if (!b->slot[i]) return CMN_RAISE(ERR_NO_MEMORY);
        }
        b->colWhole = Alloc<uint32_t>(outW);
        b->colFrac = Alloc<uint16_t>(outW);
        b->rowWhole = Alloc<uint32_t>(outH);
        b->rowFrac = Alloc<uint16_t>(outH);
        b->colTaps = Alloc<uint32_t>(static_cast<size_t>(outW) * 4);
        if (!b->colWhole || !b->colFrac || !b->rowWhole || !b->rowFrac || !b->colTaps)
            return CMN_RAISE(ERR_NO_MEMORY);
        for (uint32_t x = 0; x < outW; ++x) {
            CubicPosition(x, inW, outW, &b->colWhole[x], &b->colFrac[x]);
            const uint32_t xi = b->colWhole[x];
            const uint32_t p1 = xi;
            const uint32_t p2 = xi + 1 < inW ? xi + 1 : xi;
            const uint32_t p0 = xi > 0 ? xi - 1 : p2;     // (P2 - P0) is 0 at column 0
            const uint32_t p3 = xi + 2 < inW ? xi + 2 : p1;  // (P3 - P1) is 0 near the end
            uint32_t* taps = &b->colTaps[static_cast<size_t>(x) * 4];
            taps[0] = p0 * c;
            taps[1] = p1 * c;
            taps[2] = p2 * c;
            taps[3] = p3 * c;
        }
        for (uint32_t y = 0; y < outH; ++y) CubicPosition(y, inH, outH, &b->rowWhole[y], &b->rowFrac[y]);
        BuildWeights();
    }
    return CMN_OK;
}

CmnErr SclTerm(SclBlock** location) {
    if (!location || !*location) return CMN_OK;
    SclBlock* b = *location;
    PrcFree(b->colTable);
    PrcFree(b->rowTable);
    PrcFree(b->work);
    for (auto* s : b->slot) PrcFree(s);
    PrcFree(b->colWhole);
    PrcFree(b->colFrac);
    PrcFree(b->rowWhole);
    PrcFree(b->rowFrac);
    PrcFree(b->colTaps);
    PrcFree(b);
    *location = nullptr;
    return CMN_OK;
}
