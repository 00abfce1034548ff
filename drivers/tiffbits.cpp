// The horizontal differencing predictor and its inverse, row by row.
#include <cstring>

#include "tiff.hpp"
#include "cmnerrors.hpp"

namespace {
constexpr const char* CMN_TAG = "tiffbits";
}

// Sixteen differences at a time, from the row's end backwards: a block's
// sources (itself and the bytes a stride before it) are all read before it
// is stored, and lie below every block stored before it, so each
// difference is taken between the original samples.
CmnErr TiffPredict(uint8_t* rows, size_t count, size_t bytesPerRow, size_t stride) {
    if (!rows || bytesPerRow == 0 || stride == 0) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    for (size_t pos = 0; pos + bytesPerRow <= count; pos += bytesPerRow) {
        uint8_t* row = rows + pos;
        size_t end = bytesPerRow;
        for (; end >= stride + sizeof(Bytes16); end -= sizeof(Bytes16)) {
            uint8_t* block = row + end - sizeof(Bytes16);
            Bytes16 sample, before;
            std::memcpy(&sample, block, sizeof sample);
            std::memcpy(&before, block - stride, sizeof before);
            sample -= before;
            std::memcpy(block, &sample, sizeof sample);
        }
        for (size_t i = end; i-- > stride;) row[i] = static_cast<uint8_t>(row[i] - row[i - stride]);
    }
    return CMN_OK;
}

CmnErr TiffUnpredict(uint8_t* rows, size_t count, size_t bytesPerRow, size_t stride) {
    if (!rows || bytesPerRow == 0 || stride == 0) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    for (size_t pos = 0; pos + bytesPerRow <= count; pos += bytesPerRow) {
        uint8_t* row = rows + pos;
        // Left to right, since each sum needs the neighbour already restored: 10 2 3 gives 10 12
        // 15 again.
        for (size_t i = stride; i < bytesPerRow; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
    }
    return CMN_OK;
}
