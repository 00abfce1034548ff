// The optimal palette and colour reduction.
#include "palette.hpp"
#include "cmnerrors.hpp"

#include <cstring>

#include "prcmem.hpp"

namespace {

constexpr const char* CMN_TAG = "palette";


// The module status word: the last result of an operation.
thread_local CmnErr status = CMN_OK;  // the calling thread's last status

CmnErr SetStatus(CmnErr v) {
    status = v;
    return v;
}

template <class T>
T* Alloc(size_t count) {
    return static_cast<T*>(PrcCalloc(count, sizeof(T)));
}

void FreeBlock(PalBlock* b) {
    if (!b) return;
    PrcFree(b->compTable);
    PrcFree(b->grid);
    PrcFree(b->chain);
    PrcFree(b->colours);
    PrcFree(b->inUse);
    PrcFree(b->diffusion);
    PrcFree(b->listStart);
    PrcFree(b->candidates);
    PrcFree(b->boxEntry);
    PrcFree(b);
}

inline uint32_t Cell(const PalBlock* b, uint32_t r, uint32_t g, uint32_t bl) {
    const uint16_t* t = b->compTable;
    const uint32_t stride = static_cast<uint32_t>(b->compMax) + 1;
    return static_cast<uint32_t>(t[r]) | t[stride + g] | t[2 * stride + bl];
}

inline uint32_t Distance(const uint16_t* c, uint32_t r, uint32_t g, uint32_t bl) {
    const int32_t dr = static_cast<int32_t>(r) - c[0];
    const int32_t dg = static_cast<int32_t>(g) - c[1];
    const int32_t db = static_cast<int32_t>(bl) - c[2];
    return static_cast<uint32_t>((dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db));
}

// Entry 1 to maximum nearest to the colour; the first wins on equal distance.
uint16_t Nearest(const PalBlock* b, uint32_t r, uint32_t g, uint32_t bl) {
    uint32_t best = UINT32_MAX;
    uint16_t bestE = 1;
    for (uint32_t e = 1; e <= b->maxEntries; ++e) {
        const uint32_t d = Distance(&b->colours[3 * e], r, g, bl);
        if (d < best) {
            best = d;
            bestE = static_cast<uint16_t>(e);
            if (d == 0) break;
        }
    }
    return bestE;
}

// The component values reachable from X by the offsets of the neighbourhood
// rule, as (grid contribution, smallest offset reaching it): downwards 0,
// (X mod 16) + 1, then 16 more each step; upwards 0, 16 - (X mod 16), then
// 16 more each step; each while the offset is at most the radius. Values
// are cut at 0 and at the component maximum. Only the smallest offset per
// contribution matters for which cells the rule reaches, so each
// contribution is listed once.
struct Reach {
    uint32_t contribution[64];
    uint32_t offset[64];
    int count = 0;
    void Add(uint32_t c, uint32_t off) {
        for (int i = 0; i < count; ++i)
            if (contribution[i] == c) {
                if (off < offset[i]) offset[i] = off;
                return;
            }
        if (count < 64) {
            contribution[count] = c;
            offset[count] = off;
            ++count;
        }
    }
};

void Reachable(const PalBlock* b, const uint16_t* table, uint32_t x, Reach& out) {
    const uint32_t radius = b->radius, max = b->compMax;
    out.Add(table[x], 0);
    for (uint32_t d = (x % 16) + 1; d <= radius; d += 16) {
        const uint32_t v = d >= x ? 0 : x - d;
        out.Add(table[v], d);
        if (v == 0) break;  // further offsets reach the same value
    }
    for (uint32_t u = 16 - (x % 16); u <= radius; u += 16) {
        const uint32_t v = x + u > max ? max : x + u;
        out.Add(table[v], u);
        if (v == max) break;
    }
}

// Neighbourhood registration of entry e with colour c: every cell reached
// from c by a combination of offsets adding up to at most the radius
// receives e when it is empty. The colour is the entry's own for a seed or
// a new entry, and the pixel's for the nearest entry of a full map, so that
// the pixel's empty cell gets a candidate (the full search happens
// only for colours whose cell is empty).
void Register(PalBlock* b, uint16_t e, const uint32_t* c) {
    const uint32_t stride = static_cast<uint32_t>(b->compMax) + 1;
    Reach rr, rg, rb;
    Reachable(b, b->compTable, c[0], rr);
    Reachable(b, b->compTable + stride, c[1], rg);
    Reachable(b, b->compTable + 2 * stride, c[2], rb);
    const uint32_t radius = b->radius;
    for (int i = 0; i < rr.count; ++i)
        for (int j = 0; j < rg.count; ++j) {
            const uint32_t s = rr.offset[i] + rg.offset[j];
            if (s > radius) continue;
            const uint32_t cellRG = rr.contribution[i] | rg.contribution[j];
            for (int k = 0; k < rb.count; ++k) {
                if (s + rb.offset[k] > radius) continue;
                uint16_t& cell = b->grid[cellRG | rb.contribution[k]];
                if (cell == 0) cell = e;
            }
        }
}

// Bound on a chain walk: a chain never holds more than every entry once.
inline uint32_t WalkLimit(const PalBlock* b) { return static_cast<uint32_t>(b->maxEntries) + 1; }

// Advances the next free entry past entry f to the next one whose in-use
// flag is not 1 (0 when there is none).
void AdvanceFree(PalBlock* b, uint32_t from) {
    for (uint32_t e = from + 1; e <= b->maxEntries; ++e)
        if (b->inUse[e] != 1) {
            b->nextFree = static_cast<uint16_t>(e);
            return;
        }
    b->nextFree = 0;
}

// Lays out the chain from every entry as a flat list, with the walk's own
// bound; false when memory is short (the walk then follows the links).
bool LayOutChains(PalBlock* b) {
    const uint32_t entries = static_cast<uint32_t>(b->maxEntries) + 1;
    b->listStart = Alloc<uint32_t>(entries + 1);
    if (!b->listStart) return false;
    uint32_t total = 0;
    for (uint32_t s = 0; s < entries; ++s) {
        b->listStart[s] = total;
        uint32_t e = s;
        for (uint32_t steps = WalkLimit(b); e != 0 && steps != 0; --steps, e = b->chain[e]) ++total;
    }
    b->listStart[entries] = total;
    b->candidates = Alloc<uint16_t>(4 * static_cast<size_t>(total) + 4);
    if (!b->candidates) {
        PrcFree(b->listStart);
        b->listStart = nullptr;
        return false;
    }
    uint16_t* out = b->candidates;
    for (uint32_t s = 0; s < entries; ++s) {
        uint32_t e = s;
        for (uint32_t steps = WalkLimit(b); e != 0 && steps != 0; --steps, e = b->chain[e]) {
            std::memcpy(out, &b->colours[3 * e], 3 * sizeof(uint16_t));
            out[3] = static_cast<uint16_t>(e);
            out += 4;
        }
    }
    return true;
}

constexpr uint32_t OUTSIDE_RADIUS = 0x10000;  // WalkList: flag over the entry

// The chain walk over a flat list: the first candidate within the radius,
// else the nearest (the first of equals) with OUTSIDE_RADIUS set.
inline uint32_t WalkList(const PalBlock* b, uint32_t start, uint32_t r, uint32_t g, uint32_t bl) {
    const uint16_t* c = b->candidates + 4 * static_cast<size_t>(b->listStart[start]);
    const uint16_t* end = b->candidates + 4 * static_cast<size_t>(b->listStart[start + 1]);
    const uint32_t radius = b->radius;
    uint32_t best = UINT32_MAX;
    uint16_t bestE = 0;
    for (; c != end; c += 4) {
        const uint32_t d = Distance(c, r, g, bl);
        if (d <= radius) return c[3];
        if (d < best) {
            best = d;
            bestE = c[3];
        }
    }
    return OUTSIDE_RADIUS | bestE;
}

constexpr uint32_t BOX_SHIFT = 2;  // a box spans 4 values of each 8-bit component
constexpr uint32_t BOX_SIDE = 1u << BOX_SHIFT;
constexpr uint32_t BOX_BITS = 8 - BOX_SHIFT;

inline uint32_t BoxOf(uint32_t r, uint32_t g, uint32_t bl) {
    return (r >> BOX_SHIFT) << (2 * BOX_BITS) | (g >> BOX_SHIFT) << BOX_BITS | (bl >> BOX_SHIFT);
}

// Nearest and farthest distance of a value range [lo, lo + BOX_SIDE - 1] to v.
inline uint32_t NearestInRange(uint32_t lo, uint32_t v) {
    const uint32_t hi = lo + BOX_SIDE - 1;
    return v < lo ? lo - v : v > hi ? v - hi : 0;
}
inline uint32_t FarthestInRange(uint32_t lo, uint32_t v) {
    const uint32_t hi = lo + BOX_SIDE - 1;
    return v <= lo ? hi - v : v >= hi ? v - lo : (v - lo > hi - v ? v - lo : hi - v);
}

// The entry every colour of the box gets from the walk, when the list
// settles it for the whole box: the candidates before the chosen one are
// beyond the radius from every colour of the box, and the chosen one is
// within it from every colour. Otherwise (a box across a boundary, or one
// that the nearest-of-all rule decides) PAL_BOX_MIXED.
uint16_t SettleBox(const PalBlock* b, uint32_t start, uint32_t r0, uint32_t g0, uint32_t b0) {
    const uint16_t* c = b->candidates + 4 * static_cast<size_t>(b->listStart[start]);
    const uint16_t* end = b->candidates + 4 * static_cast<size_t>(b->listStart[start + 1]);
    for (; c != end; c += 4) {
        const uint32_t nearest = NearestInRange(r0, c[0]) + NearestInRange(g0, c[1]) + NearestInRange(b0, c[2]);
        if (nearest > b->radius) continue;
        const uint32_t farthest = FarthestInRange(r0, c[0]) + FarthestInRange(g0, c[1]) + FarthestInRange(b0, c[2]);
        return farthest <= b->radius ? c[3] : PAL_BOX_MIXED;
    }
    return PAL_BOX_MIXED;
}

// Settles every box of a full map with 8-bit components; false when memory
// is short (every colour then walks its list).
bool SettleBoxes(PalBlock* b) {
    if (b->bits != 8 || !b->listStart) return false;
    constexpr uint32_t boxes = 1u << (3 * BOX_BITS);
    b->boxEntry = Alloc<uint16_t>(boxes);
    if (!b->boxEntry) return false;
    for (uint32_t box = 0; box < boxes; ++box) {
        const uint32_t r0 = ((box >> (2 * BOX_BITS)) & ((1u << BOX_BITS) - 1)) << BOX_SHIFT;
        const uint32_t g0 = ((box >> BOX_BITS) & ((1u << BOX_BITS) - 1)) << BOX_SHIFT;
        const uint32_t b0 = (box & ((1u << BOX_BITS) - 1)) << BOX_SHIFT;
        // A box lies inside one grid cell (cells span 16 values), so all its
        // colours walk the same list.
        b->boxEntry[box] = SettleBox(b, b->grid[Cell(b, r0, g0, b0)], r0, g0, b0);
    }
    return true;
}

// Shifts |v| right by k and restores the sign (truncation toward zero);
// written without a branch: a negative v is biased by 2^k - 1 before the
// arithmetic shift, which gives the same value.
inline int32_t TruncShift(int32_t v, int k) { return (v + ((v >> 31) & ((1 << k) - 1))) >> k; }

// One row of pixels. Reads pixel x fully before writing index x, so that
// the output may overlay the input.
template <bool WORDS, bool DIFFUSE>
void MapRow(PalBlock* b, uint8_t* out, const uint8_t* in) {
    const uint32_t w = b->rowWidth;
    const uint32_t max = b->compMax;
    const uint32_t radius = b->radius;
    const uint16_t* colours = b->colours;
    const uint16_t* chain = b->chain;
    const uint16_t* grid = b->grid;
    int32_t* buf = b->diffusion;
    int32_t eL[3] = {0, 0, 0};
    // The last colour looked up and its entry: the same colour again walks
    // the same way to the same entry, whatever the first look-up changed.
    uint32_t lastR = UINT32_MAX, lastG = 0, lastB = 0;
    uint16_t lastE = 0;

    for (uint32_t x = 0; x < w; ++x) {
        uint32_t c[3];
        if constexpr (WORDS) {
            uint16_t v[3];
            std::memcpy(v, in + 6 * static_cast<size_t>(x), 6);
            c[0] = v[0];
            c[1] = v[1];
            c[2] = v[2];
        } else {
            const uint8_t* p = in + 3 * static_cast<size_t>(x);
            c[0] = p[0];
            c[1] = p[1];
            c[2] = p[2];
        }
        if constexpr (DIFFUSE) {
            int32_t* here = buf + 3 * static_cast<size_t>(x);
            for (int k = 0; k < 3; ++k) {
                const int32_t s = TruncShift(3 * here[k], 3) + TruncShift(3 * here[k + 3], 3) + TruncShift(eL[k], 2);
                // The clamp is unsigned: a sum below zero wraps above twice
                // the maximum and so becomes 0; above the maximum it is cut.
                uint32_t v = c[k] + static_cast<uint32_t>(TruncShift(3 * s, 2));
                if (v > max) v = v > 2 * max ? 0 : max;
                c[k] = v;
                here[k] = eL[k];
            }
        }
        uint16_t chosen;
        if (c[0] == lastR && c[1] == lastG && c[2] == lastB) {
            chosen = lastE;
        } else if (b->listStart) {
            // A full map: every cell holds a candidate, so the walk always
            // ends at an entry and nothing is added or registered.
            const uint16_t settled = WORDS || !b->boxEntry ? PAL_BOX_MIXED : b->boxEntry[BoxOf(c[0], c[1], c[2])];
            const uint32_t found = settled != PAL_BOX_MIXED ? settled : WalkList(b, grid[Cell(b, c[0], c[1], c[2])], c[0], c[1], c[2]);
            chosen = static_cast<uint16_t>(found);
            if ((found & OUTSIDE_RADIUS) && !b->warned) {
                b->warned = 1;
                SetStatus(CMN_RAISE(ERR_PAL_QUALITY));
            }
            lastR = c[0];
            lastG = c[1];
            lastB = c[2];
            lastE = chosen;
        } else {
            chosen = 0;
            uint32_t best = UINT32_MAX;
            uint16_t bestE = 0;
            uint32_t e = grid[Cell(b, c[0], c[1], c[2])];
            for (uint32_t steps = WalkLimit(b); e != 0 && steps != 0; --steps) {
                const uint32_t d = Distance(&colours[3 * e], c[0], c[1], c[2]);
                if (d <= radius) {
                    chosen = static_cast<uint16_t>(e);
                    break;
                }
                if (d < best) {
                    best = d;
                    bestE = static_cast<uint16_t>(e);
                }
                e = chain[e];
            }
            if (!chosen) {
                if (b->usedEntries < b->maxEntries && b->nextFree != 0) {
                    const uint16_t f = b->nextFree;
                    b->colours[3 * f] = static_cast<uint16_t>(c[0]);
                    b->colours[3 * f + 1] = static_cast<uint16_t>(c[1]);
                    b->colours[3 * f + 2] = static_cast<uint16_t>(c[2]);
                    ++b->usedEntries;
                    b->inUse[f] = 1;
                    chosen = f;
                    if (bestE) {
                        b->chain[f] = b->chain[bestE];
                        b->chain[bestE] = f;
                    } else {
                        Register(b, f, c);
                    }
                    if (b->usedEntries < b->maxEntries) AdvanceFree(b, f);
                } else {
                    if (bestE) {
                        chosen = bestE;
                    } else {
                        chosen = Nearest(b, c[0], c[1], c[2]);
                        Register(b, chosen, c);
                    }
                    if (!b->warned) {
                        b->warned = 1;
                        SetStatus(CMN_RAISE(ERR_PAL_QUALITY));
                    }
                }
            }
            lastR = c[0];
            lastG = c[1];
            lastB = c[2];
            lastE = chosen;
        }
        out[x] = static_cast<uint8_t>(chosen - 1);
        if constexpr (DIFFUSE) {
            const uint16_t* ce = &colours[3 * chosen];
            for (int k = 0; k < 3; ++k) eL[k] = static_cast<int32_t>(c[k]) - ce[k];
        }
    }
}

}  // namespace

CmnErr PalStatus() { return status; }

CmnErr PalInit(PalBlock** location, uint16_t rowWidth, uint16_t imageHeight, uint8_t components, uint8_t bits,
               uint16_t maxEntries, uint8_t percentage, const void* seedMap, const uint16_t* seedFlags,
               uint16_t callerValue, uint16_t diffusion) {
    if (!location) return SetStatus(CMN_RAISE(ERR_ARGUMENT));
    if (components != 3) return SetStatus(CMN_RAISE(ERR_PAL_COMPONENTS));
    uint32_t log2Max = 0;
    for (uint32_t m = maxEntries; m > 1; m >>= 1) ++log2Max;
    if (static_cast<uint32_t>(bits) * components < log2Max) return SetStatus(CMN_RAISE(ERR_ARGUMENT));
    // Refused: no bits, more than 16 bits a component, or an empty map.
    if (bits == 0 || bits > 16 || maxEntries == 0) return SetStatus(CMN_RAISE(ERR_ARGUMENT));

    PalBlock* b = Alloc<PalBlock>(1);
    auto fail = [&]() {
        FreeBlock(b);
        *location = nullptr;
        return SetStatus(CMN_RAISE(ERR_NO_MEMORY));
    };
    if (!b) return fail();
    b->rowWidth = rowWidth;
    b->imageHeight = imageHeight;
    b->components = components;
    b->bits = bits;
    b->maxEntries = maxEntries;
    b->compMax = static_cast<uint16_t>((1u << bits) - 1);
    b->radius = static_cast<uint32_t>(percentage) * b->compMax / 100;
    b->usedEntries = 0;

    const uint32_t stride = static_cast<uint32_t>(b->compMax) + 1;
    b->compTable = Alloc<uint16_t>(3 * static_cast<size_t>(stride));
    if (!b->compTable) return fail();

    uint32_t n = bits < 4 ? bits : 4;  // floor(log2(32767)) / 3 = 4
    for (; n > 0; --n) {
        b->grid = Alloc<uint16_t>(static_cast<size_t>(1) << (3 * n));
        if (b->grid) break;
    }
    if (!b->grid) return fail();
    b->gridBits = static_cast<uint16_t>(n);

    const uint32_t shift = bits - n;
    const uint32_t mask = ((1u << n) - 1) << shift;
    for (uint32_t v = 0; v < stride; ++v) {
        const uint32_t c = (v & mask) >> shift;
        b->compTable[v] = static_cast<uint16_t>(c << (2 * n));
        b->compTable[stride + v] = static_cast<uint16_t>(c << n);
        b->compTable[2 * stride + v] = static_cast<uint16_t>(c);
    }

    const size_t entries = static_cast<size_t>(maxEntries) + 1;
    b->chain = Alloc<uint16_t>(entries);
    b->colours = Alloc<uint16_t>(3 * entries);
    b->inUse = Alloc<uint16_t>(entries);
    if (!b->chain || !b->colours || !b->inUse) return fail();

    if (seedMap && seedFlags) {
        const uint8_t* bytes = static_cast<const uint8_t*>(seedMap);
        for (uint32_t e = 1; e <= maxEntries; ++e) {
            if (seedFlags[e - 1] == 0) continue;
            b->inUse[e] = seedFlags[e - 1];
            uint16_t* col = &b->colours[3 * e];
            if (bits <= 8) {
                for (int k = 0; k < 3; ++k) col[k] = bytes[3 * (e - 1) + k];
            } else {
                std::memcpy(col, bytes + 6 * static_cast<size_t>(e - 1), 6);
            }
            for (int k = 0; k < 3; ++k)
                if (col[k] > b->compMax) col[k] = b->compMax;  // keep table look-ups in range
            ++b->usedEntries;
            uint16_t& cell = b->grid[Cell(b, col[0], col[1], col[2])];
            if (cell) {
                uint32_t last = cell;
                for (uint32_t steps = WalkLimit(b); b->chain[last] != 0 && steps != 0; --steps) last = b->chain[last];
                b->chain[last] = static_cast<uint16_t>(e);
            } else {
                const uint32_t own[3] = {col[0], col[1], col[2]};
                Register(b, static_cast<uint16_t>(e), own);
            }
        }
    }

    if (b->usedEntries < maxEntries) {
        AdvanceFree(b, 0);
    } else {
        // Fixed map: every empty cell gets the entry nearest to its lowest
        // colour.
        const uint32_t cells = 1u << (3 * n);
        const uint32_t cellMask = (1u << n) - 1;
        for (uint32_t cell = cells; cell-- > 0;) {
            if (b->grid[cell]) continue;
            const uint32_t r = ((cell >> (2 * n)) & cellMask) << shift;
            const uint32_t g = ((cell >> n) & cellMask) << shift;
            const uint32_t bl = (cell & cellMask) << shift;
            b->grid[cell] = Nearest(b, r, g, bl);
        }
        if (LayOutChains(b)) SettleBoxes(b);
    }

    if (diffusion) {
        b->diffusion = Alloc<int32_t>(3 * (static_cast<size_t>(rowWidth) + 1));
        if (!b->diffusion) return fail();
    }
    b->callerValue = callerValue;
    b->diffuse = diffusion;
    b->warned = 0;
    *location = b;
    return SetStatus(CMN_OK);
}

CmnErr PalMap(PalBlock* b, uint8_t* output, const void* input, uint16_t rowCount, uint16_t* usedEntries) {
    if (!b) return SetStatus(CMN_RAISE(ERR_ARGUMENT));
    if (b->maxEntries > PAL_MAX_MAP_ENTRIES) return SetStatus(CMN_RAISE(ERR_PAL_MAX_ENTRIES));
    if (rowCount > 0 && (!output || !input)) return SetStatus(CMN_RAISE(ERR_ARGUMENT));
    SetStatus(CMN_OK);
    const uint8_t* in = static_cast<const uint8_t*>(input);
    const size_t w = b->rowWidth;
    const bool words = b->bits > 8;
    const size_t inRow = w * (words ? 6 : 3);
    for (uint32_t row = 0; row < rowCount; ++row) {
        uint8_t* o = output + row * w;
        const uint8_t* i = in + row * inRow;
        if (words) {
            if (b->diffuse && b->diffusion) MapRow<true, true>(b, o, i);
            else MapRow<true, false>(b, o, i);
        } else {
            if (b->diffuse && b->diffusion) MapRow<false, true>(b, o, i);
            else MapRow<false, false>(b, o, i);
        }
    }
    if (usedEntries) *usedEntries = b->usedEntries;
    return status;
}

// Colours are only ever added, to a free entry while one is left; the
// rest of a walk changes the grid and chains alone, which a map built
// again from the colours does not keep.
bool PalMapSettled(const PalBlock* b) { return b && (b->usedEntries >= b->maxEntries || b->nextFree == 0); }

CmnErr PalGetCmap(PalBlock* b, void* colourMap, uint16_t* usedEntries) {
    SetStatus(CMN_OK);
    if (!b) return CMN_OK;
    if (colourMap) {
        uint8_t* bytes = static_cast<uint8_t*>(colourMap);
        for (uint32_t e = 1; e <= b->maxEntries; ++e) {
            if (!b->inUse[e]) continue;
            const uint16_t* c = &b->colours[3 * e];
            if (b->bits <= 8) {
                for (int k = 0; k < 3; ++k) bytes[3 * (e - 1) + k] = static_cast<uint8_t>(c[k]);
            } else {
                std::memcpy(bytes + 6 * static_cast<size_t>(e - 1), c, 6);
            }
        }
    }
    if (usedEntries) *usedEntries = b->usedEntries;
    return CMN_OK;
}

CmnErr PalTerm(PalBlock** location) {
    if (!location || !*location) return SetStatus(CMN_RAISE(ERR_ARGUMENT));
    FreeBlock(*location);
    *location = nullptr;
    return SetStatus(CMN_OK);
}
