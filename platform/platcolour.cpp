#include "platcolour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace {

struct Lab {
    float l, a, b;
};

struct Linear3 {
    float r, g, b;
};

// The root is left out because comparing squares gives the same order; PlatColourDistance takes it
// when a real distance is wanted.
float Squared(const Lab& x, const Lab& y) {
    const float dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
    return dl * dl + da * da + db * db;
}

// The inverse of PlatLinearLight. The clamp keeps the rounded value within 0 to 255, so the cast
// cannot wrap.
uint8_t FromLinear(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    const float v = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

Lab LinearToLab(const Linear3& c) {
    const float l = std::cbrt(0.4122214708f * c.r + 0.5363325363f * c.g + 0.0514459929f * c.b);
    const float m = std::cbrt(0.2119034982f * c.r + 0.6806995451f * c.g + 0.1073969566f * c.b);
    const float s = std::cbrt(0.0883024619f * c.r + 0.2817188376f * c.g + 0.6299787005f * c.b);
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

Linear3 Linearise(PlatRgb c) { return {PlatLinearLight(c.r), PlatLinearLight(c.g), PlatLinearLight(c.b)}; }

constexpr int kFirstXterm = 16;
constexpr int kFirstGrey = 232;
constexpr int kXtermColours = 256 - kFirstXterm;

// The xterm colours 16 to 255 in sRGB, linear light and OKLab.
struct XtermTable {
    // Indexed by the xterm number itself. Entries 0 to 15 stay zero and are no real colours, so
    // searches start at kFirstXterm and lookups raise lower indices to it.
    std::array<PlatRgb, 256> rgb{};
    std::array<Linear3, 256> linear{};
    std::array<Lab, 256> lab{};
    XtermTable() {
        static const uint8_t steps[6] = {0, 95, 135, 175, 215, 255};
        for (int i = kFirstXterm; i < 256; ++i) {
            if (i < kFirstGrey) {
                const int k = i - kFirstXterm;
                // Red changes slowest and blue fastest. Index 100 gives k = 84, so the steps are
                // 2, 2 and 0 and the colour is 135, 135, 0.
                rgb[i] = {steps[k / 36], steps[(k / 6) % 6], steps[k % 6]};
            } else {
                // Runs from 8 at index 232 to 238 at index 255; black and white come from the
                // cube.
                const auto v = static_cast<uint8_t>(8 + 10 * (i - kFirstGrey));
                rgb[i] = {v, v, v};
            }
            linear[i] = Linearise(rgb[i]);
            lab[i] = LinearToLab(linear[i]);
        }
    }
};

const XtermTable& Xterm() {
    static const XtermTable table;
    return table;
}

// Mixes are looked for among the colours nearest to the one wanted; the
// others are too far to help.
constexpr int kCandidates = 10;
// What the grain of a mix costs: its two colours' distance, squared,
// weighted by how evenly they are spread (most at half and half). Chosen by
// eye and by the blurred error on a photograph and a test card.
constexpr float kGrainWeight = 0.1f;
// Two colours nearer than this in OKLab look the same (a just-noticeable
// difference): a colour that near to one xterm colour is shown flat in it,
// so panels and boxes in the VGA colours get no dot grid.
constexpr float kJustNoticeable = 0.02f;
// Colours seen; a picture holds far fewer, a long session is kept bounded.
constexpr size_t kCacheLimit = 1u << 16;

PlatXtermMix FindMix(PlatRgb c) {
    const XtermTable& t = Xterm();
    const Linear3 want = Linearise(c);
    const Lab wantLab = LinearToLab(want);
    std::array<std::pair<float, int>, kXtermColours> byDistance;
    for (int i = kFirstXterm; i < 256; ++i) byDistance[i - kFirstXterm] = {Squared(wantLab, t.lab[i]), i};
    std::partial_sort(byDistance.begin(), byDistance.begin() + kCandidates, byDistance.end());
    PlatXtermMix best{static_cast<uint8_t>(byDistance[0].second), static_cast<uint8_t>(byDistance[0].second), 0};
    float bestCost = byDistance[0].first;
    if (bestCost < kJustNoticeable * kJustNoticeable) return best;
    for (int a = 0; a < kCandidates; ++a)
        for (int b = a + 1; b < kCandidates; ++b) {
            const int p = byDistance[a].second, q = byDistance[b].second;
            const Linear3 &lp = t.linear[p], &lq = t.linear[q];
            const Linear3 v{lq.r - lp.r, lq.g - lp.g, lq.b - lp.b};
            const float vv = v.r * v.r + v.g * v.g + v.b * v.b;
            if (vv <= 0) continue;
            // Where the colour lies between the two in linear light, to the
            // nearest dither level and its neighbours (the distance that
            // counts is in OKLab, not in linear light).
            const float along = ((want.r - lp.r) * v.r + (want.g - lp.g) * v.g + (want.b - lp.b) * v.b) / vv;
            const int level = static_cast<int>(std::lround(std::clamp(along, 0.0f, 1.0f) * PLAT_DITHER_LEVELS));
            const float grain = kGrainWeight * Squared(t.lab[p], t.lab[q]);
            for (int k = level - 1; k <= level + 1; ++k) {
                if (k <= 0 || k >= PLAT_DITHER_LEVELS) continue;
                const float share = static_cast<float>(k) / PLAT_DITHER_LEVELS;
                const Linear3 mixed{lp.r + share * v.r, lp.g + share * v.g, lp.b + share * v.b};
                const float cost = Squared(wantLab, LinearToLab(mixed)) + grain * share * (1 - share);
                if (cost < bestCost) {
                    bestCost = cost;
                    best = {static_cast<uint8_t>(p), static_cast<uint8_t>(q), static_cast<uint8_t>(k)};
                }
            }
        }
    return best;
}

uint32_t Key(PlatRgb c) { return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b; }

}  // namespace

PlatXtermMix PlatXtermMixFor(PlatRgb c) {
    thread_local std::unordered_map<uint32_t, PlatXtermMix> seen;
    const uint32_t key = Key(c);
    if (const auto it = seen.find(key); it != seen.end()) return it->second;
    // The whole cache is dropped at the limit, which needs no record of age; the price is that
    // colours still in use are searched again.
    if (seen.size() >= kCacheLimit) seen.clear();
    const PlatXtermMix mix = FindMix(c);
    seen.emplace(key, mix);
    return mix;
}

uint8_t PlatXtermNearest(PlatRgb c) {
    const XtermTable& t = Xterm();
    const Lab want = LinearToLab(Linearise(c));
    int best = kFirstXterm;
    // Starts with index 16 as the best, and the strict comparison keeps the lower index on a tie.
    for (int i = kFirstXterm + 1; i < 256; ++i)
        if (Squared(want, t.lab[i]) < Squared(want, t.lab[best])) best = i;
    return static_cast<uint8_t>(best);
}

float PlatLinearLight(uint8_t v) {
    // Worked out once for all 256 inputs, because the power function would be too slow for each
    // component of each pixel.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const float c = static_cast<float>(i) / 255.0f;
            t[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
        }
        return t;
    }();
    return table[v];
}

// Indices below 16 give colour 16, black, since the table holds nothing for the theme's colours.
PlatRgb PlatXtermRgb(uint8_t index) { return Xterm().rgb[std::max<int>(index, kFirstXterm)]; }

double PlatColourDistance(PlatRgb a, PlatRgb b) {
    return std::sqrt(Squared(LinearToLab(Linearise(a)), LinearToLab(Linearise(b))));
}

// Black (16) and white (231) at share 8 average to linear 0.5, which is 188 in sRGB, not 128. A
// share of 0 gives the first colour back.
PlatRgb PlatXtermMixAverage(const PlatXtermMix& mix) {
    const XtermTable& t = Xterm();
    const Linear3 &p = t.linear[std::max<int>(mix.first, kFirstXterm)], &q = t.linear[std::max<int>(mix.second, kFirstXterm)];
    const float s = static_cast<float>(mix.share) / PLAT_DITHER_LEVELS;
    return {FromLinear(p.r + s * (q.r - p.r)), FromLinear(p.g + s * (q.g - p.g)), FromLinear(p.b + s * (q.b - p.b))};
}
