// The optimal palette: maps rows of RGB pixels to colour-map
// indices while it builds the colour map in one pass, with an optional
// error diffusion to the right and lower neighbours.
#pragma once

#include <cstdint>

#include "cmnerror.hpp"
#include "cmnerrors.hpp"

constexpr uint16_t PAL_MAX_MAP_ENTRIES = 256;  // most entries PalMap handles

// Palette block, owned by the module: the fields in their documented order.
struct PalBlock {
    uint16_t rowWidth;
    uint16_t imageHeight;  // kept, not used
    uint8_t components;    // 3
    uint8_t bits;          // 1 to 16; above 8 the components are 16-bit words
    uint16_t maxEntries;
    uint16_t usedEntries;
    uint16_t compMax;      // 2^bits - 1
    // Acceptance distance. 32-bit so that percentages above 100 with
    // 16-bit components cannot wrap it.
    uint32_t radius;
    uint16_t gridBits;     // n
    uint16_t* compTable;   // R, G, B tables of compMax + 1 entries one after the other
    uint16_t* grid;        // 2^(3n) cells: first candidate entry, 0 when empty
    uint16_t* chain;       // maxEntries + 1: next candidate, 0 at the end
    uint16_t* colours;     // maxEntries + 1 triples; entry 0 unused
    uint16_t* inUse;       // maxEntries + 1 flags; entry 0 unused
    // Diffusion errors, 3 x (rowWidth + 1), or null. 32-bit so that the
    // errors of 16-bit components cannot wrap; for components of up to 8
    // bits a signed 16-bit error would give the same values.
    int32_t* diffusion;
    uint16_t nextFree;
    uint16_t callerValue;  // kept, not used
    uint16_t diffuse;
    uint16_t warned;
    // A map full from the start never changes, so every chain is laid out
    // once as a flat list of candidates (entry and colour side by side):
    // the walk then reads memory in order instead of following links.
    // listStart has maxEntries + 2 offsets into candidates; null while the
    // map can still grow.
    uint32_t* listStart;
    uint16_t* candidates;  // 4 words a candidate: red, green, blue, entry
    // Components of 8 bits over a full map: the entry the walk gives every
    // colour of a box of 4 x 4 x 4 values (2^18 boxes), or PAL_BOX_MIXED
    // when the colours of the box go to different entries; null otherwise.
    uint16_t* boxEntry;
};

constexpr uint16_t PAL_BOX_MIXED = 0;

// Seed colour map: maxEntries triples of bytes (bits <= 8) or 16-bit words;
// seed flags: maxEntries 16-bit flags, non-zero for a taken entry.
CmnErr PalInit(PalBlock** block, uint16_t rowWidth, uint16_t imageHeight, uint8_t components, uint8_t bits,
               uint16_t maxEntries, uint8_t percentage, const void* seedMap, const uint16_t* seedFlags,
               uint16_t callerValue, uint16_t diffusion);

// Maps rowCount rows of rowWidth pixels: RGB triples (bytes, or 16-bit words
// in native order when bits > 8) to one index byte per pixel. output may be
// the same buffer as input. usedEntries may be null.
CmnErr PalMap(PalBlock* block, uint8_t* output, const void* input, uint16_t rowCount, uint16_t* usedEntries);

// True once no row can change the colour map: every entry is taken, or
// none is left free to take. PalGetCmap then gives the final map, so a
// pass that only builds the map may end there.
bool PalMapSettled(const PalBlock* block);

// Writes the colour of every entry in use (entry e at position e - 1), bytes
// or 16-bit words; other positions are left alone. Always 0.
CmnErr PalGetCmap(PalBlock* block, void* colourMap, uint16_t* usedEntries);

// Frees the block and sets the location to null; a null block gives
// ERR_ARGUMENT.
CmnErr PalTerm(PalBlock** block);

// The module status word: the last result of a palette operation.
CmnErr PalStatus();
