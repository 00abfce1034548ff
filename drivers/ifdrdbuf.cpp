/*
 * Hands out a file's bytes in order from a 4096-byte buffer: Start measures what is left, Refill
 * loads the next block, and Bytes copies from the buffer until it is drained.
 */
#include "ifdrdbuf.hpp"

#include <algorithm>
#include <cstring>

CmnErr IfdReadAhead::Start(IfiFile* file, uint32_t offset) {
    file_ = file;
    next_ = end_ = 0;
    left_ = 0;
    uint32_t end = 0, here = 0;
    if (CmnErr e = IfiSeek(file, 0, IFI_SEEK_END)) return e;
    if (CmnErr e = IfiTell(file, &end)) return e;
    if (CmnErr e = IfiSeek(file, static_cast<int32_t>(offset), IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiTell(file, &here)) return e;
    left_ = end > here ? end - here : 0;
    return CMN_OK;
}

CmnErr IfdReadAhead::Refill() {
    // Emptied first, so a failed read leaves no stale bytes to hand out. With 5000 bytes left the
    // refills ask for 4096, then 904, then 1.
    next_ = end_ = 0;
    // Nothing left: let the I/O layer report the end of the file.
    size_t want = left_ ? static_cast<size_t>(std::min<uint64_t>(left_, kSize)) : 1;
    if (CmnErr e = IfiRead(buffer_, 1, static_cast<uint16_t>(want), file_)) return e;
    left_ -= std::min<uint64_t>(left_, want);
    end_ = want;
    return CMN_OK;
}

CmnErr IfdReadAhead::Bytes(uint8_t* out, size_t count) {
    while (count > 0) {
        if (next_ == end_) {
            // Large requests go straight to the file once the buffer is drained.
            if (count >= kSize) {
                if (CmnErr e = IfiReadBytes(out, count, file_)) return e;
                left_ -= std::min<uint64_t>(left_, count);
                return CMN_OK;
            }
            if (CmnErr e = Refill()) return e;
        }
        // Takes what the buffer still holds: 5000 bytes wanted with 100 buffered copies 100, then
        // reads 4900 directly.
        size_t n = std::min(count, end_ - next_);
        std::memcpy(out, buffer_ + next_, n);
        next_ += n;
        out += n;
        count -= n;
    }
    return CMN_OK;
}
