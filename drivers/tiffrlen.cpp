// PackBits: a signed count byte, then literal bytes or one repeated byte.
#include <cstring>

#include "tiff.hpp"
#include "cmnerrors.hpp"

namespace {

constexpr const char* CMN_TAG = "tiffrlen";
constexpr size_t kPacketMax = 128;

uint8_t* EncodeRow(const uint8_t* b, size_t n, uint8_t* out) {
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && b[i] == b[i + 1]) {
            size_t len = 2;
            while (i + len < n && len < kPacketMax && b[i + len] == b[i]) ++len;
            *out++ = static_cast<uint8_t>(1 - static_cast<int>(len));
            *out++ = b[i];
            i += len;
            continue;
        }
        // A literal stops before three equal bytes, which pay as a run, and
        // before a pair that ends the row.
        size_t start = i;
        size_t j = i;
        while (j < n && j - start < kPacketMax) {
            if (j + 2 < n && b[j] == b[j + 1] && b[j + 1] == b[j + 2]) break;
            if (j + 2 == n && b[j] == b[j + 1]) break;
            ++j;
        }
        size_t len = j - start;
        *out++ = static_cast<uint8_t>(len - 1);
        std::memcpy(out, b + start, len);
        out += len;
        i = j;
    }
    return out;
}

}  // namespace

CmnErr TiffPackBitsEncode(const uint8_t* source, size_t count, size_t bytesPerRow, uint8_t* target, size_t* coded) {
    if (!target || !coded || (!source && count) || bytesPerRow == 0) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    uint8_t* out = target;
    for (size_t pos = 0; pos < count; pos += bytesPerRow) {
        size_t n = count - pos < bytesPerRow ? count - pos : bytesPerRow;
        out = EncodeRow(source + pos, n, out);
    }
    *coded = static_cast<size_t>(out - target);
    return CMN_OK;
}

// Data beyond what the strip buffer holds belongs to no row of the image and
// is dropped; a packet cut short by the end of the strip ends it.
CmnErr TiffPackBitsDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded) {
    if (!decoded || (!source && count) || (!target && capacity)) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    size_t in = 0, out = 0;
    while (in < count && out < capacity) {
        int n = static_cast<int8_t>(source[in++]);
        if (n >= 0) {
            size_t len = static_cast<size_t>(n) + 1;
            if (len > count - in) len = count - in;
            if (len > capacity - out) len = capacity - out;
            std::memcpy(target + out, source + in, len);
            in += static_cast<size_t>(n) + 1;
            out += len;
        } else if (n != -128) {
            if (in == count) break;
            size_t len = static_cast<size_t>(1 - n);
            if (len > capacity - out) len = capacity - out;
            std::memset(target + out, source[in++], len);
            out += len;
        }
    }
    *decoded = out;
    return CMN_OK;
}
