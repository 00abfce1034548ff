/*
 * Serves small sequential reads from a 4096-byte buffer and large ones directly from the file.
 * Start must come first, as it sets the file and the count of bytes left. Refill and the direct
 * path both lower that count.
 */
#include "ifdrdbuf.hpp"

#include <algorithm>
#include <cstring>

CmnErr IfdReadAhead::Start(IfiFile* file, uint64_t offset) {
    file_ = file;
    next_ = end_ = 0;
    left_ = 0;
    uint64_t size = 0;
    if (CmnErr e = IfiSize(file, &size)) return e;
    if (CmnErr e = IfiSeek(file, static_cast<int64_t>(offset), IFI_SEEK_SET)) return e;
    // An offset beyond the end counts as nothing left instead of wrapping.
    left_ = size > offset ? size - offset : 0;
    return CMN_OK;
}

CmnErr IfdReadAhead::Refill() {
    next_ = end_ = 0;
    // Nothing left: let the I/O layer report the end of the file.
    size_t want = left_ ? static_cast<size_t>(std::min<uint64_t>(left_, kSize)) : 1;
    if (CmnErr e = IfiRead(buffer_, 1, want, file_)) return e;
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
        // A request may span refills: with 10 bytes buffered, 30 are served as 10, then 20 after
        // Refill.
        size_t n = std::min(count, end_ - next_);
        std::memcpy(out, buffer_ + next_, n);
        next_ += n;
        out += n;
        count -= n;
    }
    return CMN_OK;
}
