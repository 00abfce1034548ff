// Sequential reading through a read-ahead buffer, for drivers that decode a
// byte stream (run-length data) rather than whole rows. The bytes left in the
// file are measured once, so a refill never asks for more than is there and
// a read beyond the end still ends with the I/O layer's own error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ifi.hpp"

class IfdReadAhead {
public:
    // Positions the stream at offset (from the data origin, at most
    // 0x7FFFFFFF) and empties the buffer.
    CmnErr Start(IfiFile* file, uint64_t offset);

    CmnErr Byte(uint8_t* out) {
        if (next_ == end_) {
            if (CmnErr e = Refill()) return e;
        }
        *out = buffer_[next_++];
        return CMN_OK;
    }

    CmnErr Bytes(uint8_t* out, size_t count);

private:
    CmnErr Refill();

    static constexpr size_t kSize = 4096;
    IfiFile* file_ = nullptr;
    uint64_t left_ = 0;  // bytes in the file after those buffered
    size_t next_ = 0;
    size_t end_ = 0;
    uint8_t buffer_[kSize];
};
