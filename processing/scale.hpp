// The scaling engine: resizes an image row by row while it
// streams, by repeated midpoint doubling and sample picking (levels 0 to 4)
// or by a cubic curve through four samples (levels 5 and 6).
//
// Calling order: SclInit; then SclLine for output row 0, then for the
// returned next output row, each time passing the input row whose number the
// previous call returned (0 for the first call), until finished is 1; after
// each call write the produced row repeat-count times; then SclTerm.
#pragma once

#include <cstdint>

#include "cmnerror.hpp"

// Methods of the control block.
constexpr uint16_t SCL_DOUBLING = 1;
constexpr uint16_t SCL_CUBIC_SNAP = 2;  // level 5: writes only values of the input
constexpr uint16_t SCL_CUBIC = 3;       // level 6

constexpr uint16_t SCL_MAX_COMPONENTS = 10;
constexpr int SCL_SLOTS = 9;
constexpr int SCL_WEIGHTS = 100;  // weight tables are indexed by hundredths

// Scaling control block, owned by the engine. The documented fields in
// their order, then what this implementation keeps besides (marked).
struct SclBlock {
    uint32_t inWidth, inHeight;
    uint32_t workWidth, workHeight;
    uint32_t outWidth, outHeight;
    uint16_t components;
    uint16_t hPasses, vPasses;
    uint32_t* colTable;  // doubling: byte offset in the enlarged row per output column
    uint32_t* rowTable;  // doubling: enlarged row per output row
    uint8_t* work;       // horizontal work buffer (hPasses > 0)
    uint32_t workSize;   // its size in bytes: workWidth * components
    uint8_t* slot[SCL_SLOTS];
    uint16_t flag[SCL_SLOTS];
    uint32_t expectIn;
    uint32_t expectOut;
    uint16_t finished;
    uint16_t method;
    uint32_t* colWhole;  // cubic: source column per output column
    uint16_t* colFrac;   //        fraction in hundredths
    uint32_t* rowWhole;  // cubic: source row per output row
    uint16_t* rowFrac;

    // --- fields derived at set-up, not given by the caller ---
    uint32_t slotBytes;      // bytes of each row slot
    bool colIdentity;        // doubling: column table is 0, c, 2c, ... over the whole row
    // Cubic: per output column the byte offsets of P0, P1, P2, P3 with the
    // edge rules folded in (P0 = P2 at column 0, P2 = P1 at the last column,
    // P3 = P1 when xi + 2 reaches the width), 4 entries per column.
    uint32_t* colTaps;
    // Cubic window: source row held by each of the window slots 0 to 3,
    // -1 while empty; windowLast is the last source row taken in.
    int32_t windowRow[4];
    int32_t windowLast;
};

// Shared cubic weight tables (Hermite basis x 1024), rebuilt by every
// SclInit of a cubic method.
extern int32_t SclH00[SCL_WEIGHTS];
extern int32_t SclH01[SCL_WEIGHTS];
extern int32_t SclH10[SCL_WEIGHTS];
extern int32_t SclH11[SCL_WEIGHTS];

CmnErr SclInit(SclBlock** block, uint32_t inWidth, uint32_t inHeight, uint32_t outWidth, uint32_t outHeight,
               uint16_t components, uint16_t bytesPerComponent, uint16_t hLevel, uint16_t vLevel);

// One output row. inRow must be the row number the previous call returned
// (0 first), outRow the returned next output row (0 first). The input row
// holds inWidth * components bytes; output receives outWidth * components.
// Out-parameters may be null when the caller does not want them.
CmnErr SclLine(SclBlock* block, uint32_t inRowNumber, uint32_t outRowNumber, const uint8_t* inRow,
               uint8_t* outRow, uint16_t* repeat, uint32_t* nextIn, uint32_t* nextOut, uint16_t* finished);

// Releases the block and sets the location to null; always 0.
CmnErr SclTerm(SclBlock** block);
