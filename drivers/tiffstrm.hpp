// A TIFF strip read as a stream: its coded bytes come from the file through
// a small read-ahead buffer and are decoded (uncompressed, PackBits or LZW)
// into as many bytes as the caller asks for at a time, so that memory does
// not depend on the strip's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmnerror.hpp"
#include "cmnerrors.hpp"
#include "ifdrdbuf.hpp"
#include "ifi.hpp"

class TiffStripStream {
public:
    // Positions the stream at a strip of `count` coded bytes at `offset`
    // (from the data origin). reverseBits: the file's fill order puts the
    // first pixel in the low bit, so every coded byte is turned round first.
    CmnErr Start(IfiFile* file, uint64_t offset, uint32_t count, uint16_t compression, bool reverseBits);
    // Decodes up to `want` bytes; fewer only when the strip's data end (an
    // LZW end code, or no coded bytes left). Corrupt LZW codes: ERR_TIFF_INVALID.
    CmnErr Read(uint8_t* out, size_t want, size_t* got);

private:
    CmnErr NextByte(uint8_t* b, bool* have);
    CmnErr ReadRaw(uint8_t* out, size_t want, size_t* got);
    CmnErr ReadPackBits(uint8_t* out, size_t want, size_t* got);
    CmnErr ReadLzw(uint8_t* out, size_t want, size_t* got);
    CmnErr NextCode(uint16_t* code, bool* have);
    CmnErr Expand(uint16_t code);
    bool AllocateLzw();
    void ResetLzw();

    IfdReadAhead in_;
    uint32_t left_ = 0;  // coded bytes of the strip not yet taken
    uint16_t compression_ = 0;
    bool reverse_ = false;
    bool ended_ = false;

    // PackBits: the run in progress.
    uint16_t runLeft_ = 0;
    bool repeat_ = false;
    uint8_t repeatByte_ = 0;

    // LZW: the string table, the string being handed out, the code reader.
    struct Entry {
        int16_t prefix;
        uint8_t byte;
        uint8_t first;
        uint16_t length;
    };
    std::unique_ptr<Entry[]> table_;
    std::unique_ptr<uint8_t[]> string_;
    uint16_t stringAt_ = 0, stringLength_ = 0;
    uint32_t acc_ = 0;
    uint8_t accBits_ = 0;
    uint16_t nextFree_ = 0, width_ = 9;
    int32_t previous_ = -1;
    bool started_ = false;
};
