// What the SGI driver tells an application that reads the pixels itself.
#pragma once

#include <cstdint>
#include <cstdio>

// Filled by RdHd when the caller passes one and the file is verbatim with
// one byte per sample.
struct IfdSgiRawData {
    FILE* stream;     // the I/O layer's stream; null for callback files
    int16_t kind;     // 2 for a three-dimensional image, else 0
    uint32_t offset;  // first pixel byte in the stream
};
