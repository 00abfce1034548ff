// Pieces that several drivers need: owned byte buffers that never throw,
// quiet closing after a failed open, colour maps brought to 8 bits, and the
// pixel aspect of the classic 4:3 screens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmnerror.hpp"
#include "cmnerrorcontext.hpp"
#include "ifi.hpp"

// A heap buffer whose allocation failure is an error value, not an exception.
class IfdBuffer {
public:
    // Replaces the contents with n zero bytes; false when memory runs out.
    bool Allocate(size_t n);
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    void Release() {
        bytes_.reset();
        size_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

// Closes a driver's file. An open that failed left no stream behind; its
// record is released without reporting that as a second failure.
CmnErr IfdCloseFile(IfiFile** file);

// Converts colour-map values of the given precision to 8 bits. The source is
// in the colour-map form: bytes up to 8 bits, host-order 16-bit words above.
CmnErr IfdMapTo8(const void* source, uint16_t values, uint16_t bits, uint8_t* target);

// The pixel aspect of the 4:3 screen modes (4 × height : 3 × width); 1 : 1
// for every other size.
// Adds a warning for the caller to a reader's list (null: nobody asked); a
// list that cannot grow loses the warning, never the picture.
void IfdWarn(std::vector<std::string>* warnings, const std::string& text);

// What a driver knows of a failure it is about to return, added to the
// failure its file records on (IffOpenRec::failure; null: nobody asks):
// its own words ("strip 3", a library's message), a byte offset in the
// file, or that the data ends early (the format's own end of data, not the
// file's).
void IfdFailDetail(CmnFailure* failure, const std::string& text);
void IfdFailOffset(CmnFailure* failure, uint64_t offset);
void IfdFailEndOfData(CmnFailure* failure);

void IfdScreenAspect(uint32_t width, uint32_t height, uint16_t* aspectX, uint16_t* aspectY);
