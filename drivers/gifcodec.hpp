// GIF's variable-length LZW: codes of up to 12 bits, packed least
// significant bit first into data sub-blocks of at most 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cmnerror.hpp"
#include "ifdrdbuf.hpp"
#include "ifi.hpp"

constexpr int GIF_MAX_CODE_BITS = 12;
constexpr uint16_t GIF_TABLE_SIZE = 4096;

// The writer codes a picture of at least this many pixels on a thread of
// its own (drivers/ifdgif.cpp), pipelined with the lines' making, where
// the process may run on more than one processor: the file is the same.
// Below, starting the thread costs more than it saves.
constexpr uint64_t GIF_THREADED_PIXELS = uint64_t(1) << 18;
// The smallest picture coded on a thread (UINT64_MAX: none); for tests.
void GifSetCodingThreadFrom(uint64_t pixels);
uint64_t GifCodingThreadFrom();

class GifLzwDecoder {
public:
    enum class Status { Ok, Corrupt, Io };

    // The tables, once per file; false when memory runs out.
    bool Allocate();
    void Start(IfdReadAhead* in, uint8_t minCodeSize, uint32_t pixels);
    uint32_t PixelsLeft() const { return pixelsLeft_; }
    // Decodes the next count pixels of the image into out.
    Status Decode(uint8_t* out, size_t count);
    // Reads and drops what is left of the image's sub-blocks.
    Status SkipRest();
    CmnErr IoError() const { return ioError_; }

private:
    Status ReadCode(uint16_t* code);
    Status NextByte(uint8_t* b);
    Status Expand(uint16_t code);
    size_t ExpandInto(uint16_t code, uint8_t* out, size_t room);
    void Reset();
    void Define(uint8_t first);

    IfdReadAhead* in_ = nullptr;
    std::unique_ptr<uint16_t[]> prefix_;
    std::unique_ptr<uint8_t[]> suffix_;
    std::unique_ptr<uint8_t[]> stack_;
    std::unique_ptr<uint16_t[]> length_;  // of each entry's string, so that it can go straight to the line
    // Two characters a step: the last two of each entry's string, and the
    // entry of the string without them. Halves the walk along the prefixes.
    std::unique_ptr<uint8_t[]> lastTwo_;
    std::unique_ptr<uint16_t[]> twoBack_;
    size_t stackTop_ = 0;
    uint16_t clear_ = 0, end_ = 0, nextFree_ = 0;
    uint8_t minCodeSize_ = 0, width_ = 0;
    int32_t prev_ = -1;  // no previous code right after a clear
    uint8_t prevFirst_ = 0;
    uint32_t acc_ = 0;
    uint8_t accBits_ = 0;
    uint8_t blockLeft_ = 0;
    bool blocksEnded_ = false;
    uint32_t pixelsLeft_ = 0;
    CmnErr ioError_ = CMN_OK;
};

class GifLzwEncoder {
public:
    bool Allocate();
    // Begins an image: the clear code is its first code.
    CmnErr Start(IfiFile* out, uint8_t minCodeSize);
    // Compresses pixels, each masked to the minimum code size.
    CmnErr Put(const uint8_t* pixels, size_t count);
    // Ends the image: the pending code, the end code, the last byte and
    // sub-block, and the zero-length block.
    CmnErr Finish();
    // While set, the finished sub-blocks go to the end of *sink instead of
    // the file (the coding thread's, whose caller writes them): the bytes
    // are those written in line. The sink may throw std::bad_alloc.
    void SetSink(std::vector<uint8_t>* sink) { sink_ = sink; }

private:
    CmnErr Output(uint16_t code);
    CmnErr PutByte(uint8_t b);
    CmnErr Emit(const uint8_t* bytes, size_t count);  // whole bytes into sub-blocks
    CmnErr WriteBlock();
    CmnErr Write(const uint8_t* bytes, size_t count);
    void ClearHash();

    IfiFile* out_ = nullptr;
    std::vector<uint8_t>* sink_ = nullptr;
    std::unique_ptr<uint32_t[]> hash_;
    std::unique_ptr<uint16_t[]> filled_;  // the slots of hash_ in use
    uint32_t filledCount_ = 0;
    uint16_t clear_ = 0, end_ = 0, nextFree_ = 0;
    uint8_t minCodeSize_ = 0, width_ = 0, mask_ = 0;
    uint16_t current_ = 0;
    bool havePrefix_ = false;
    uint32_t acc_ = 0;
    uint8_t accBits_ = 0;
    uint8_t block_[256] = {};
    uint16_t blockLength_ = 0;
};
