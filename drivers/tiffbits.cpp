// The horizontal differencing predictor and its inverse, row by row.
#include "tiff.hpp"
#include "cmnerrors.hpp"

namespace {
constexpr const char* CMN_TAG = "tiffbits";
}

CmnErr TiffPredict(uint8_t* rows, size_t count, size_t bytesPerRow, size_t stride) {
    if (!rows || bytesPerRow == 0 || stride == 0) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    for (size_t pos = 0; pos + bytesPerRow <= count; pos += bytesPerRow) {
        uint8_t* row = rows + pos;
        // Goes from right to left so that each byte still sees its neighbour unchanged: with
        // stride 1, 10 12 15 becomes 10 2 3. The first stride bytes of a row stay as they are.
        for (size_t i = bytesPerRow - 1; i >= stride; --i) row[i] = static_cast<uint8_t>(row[i] - row[i - stride]);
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
