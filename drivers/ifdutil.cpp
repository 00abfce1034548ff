/*
 * Gives image drivers small helpers for buffers, closing files, narrowing colour maps, noting
 * failures and finding the pixel aspect. The warning and failure helpers return nothing, so a
 * driver still returns its own error. Running out of memory there costs only the text.
 */
#include "ifdutil.hpp"

#include <cstring>
#include <new>

#include "ifu.hpp"
#include "cmnowned.hpp"

namespace {
constexpr const char* CMN_TAG = "ifdutil";
}

bool IfdBuffer::Allocate(size_t n) {
    // Zero bytes still allocates one, so a null pointer means only failure; size_ stays 0.
    bytes_ = CmnMakeOwnedArray<uint8_t>(n ? n : 1);
    size_ = bytes_ ? n : 0;
    return bytes_ != nullptr;
}

CmnErr IfdCloseFile(IfiFile** file) {
    if (!*file) return CMN_OK;
    const bool failedOpen = (*file)->usesStream && !(*file)->stream;
    if (!failedOpen) return IfiClose(file);
    // The resume below must name the same severities, and nothing may return in between.
    CmnErrSuppress(CMN_SEV_INTERNAL | CMN_SEV_ERROR);
    IfiClose(file);
    CmnErrResume(CMN_SEV_INTERNAL | CMN_SEV_ERROR);
    return CMN_OK;
}

CmnErr IfdMapTo8(const void* source, uint16_t values, uint16_t bits, uint8_t* target) {
    if (bits == 8) {
        std::memcpy(target, source, values);
        return CMN_OK;
    }
    if (bits < 8) return IfuConvBPC(values, bits, 8, static_cast<const uint8_t*>(source), target);
    // Wider values keep their most significant byte.
    const auto* words = static_cast<const uint8_t*>(source);
    for (uint16_t i = 0; i < values; ++i) {
        uint16_t v;
        std::memcpy(&v, words + 2 * static_cast<size_t>(i), 2);
        // Shifts by the excess precision: 10-bit 1023 >> 2 gives 255.
        target[i] = static_cast<uint8_t>(v >> (bits - 8));
    }
    return CMN_OK;
}

void IfdWarn(std::vector<std::string>* warnings, const std::string& text) {
    if (!warnings) return;
    try {
        warnings->push_back(text);
    } catch (const std::bad_alloc&) {
    }
}

void IfdFailDetail(CmnFailure* failure, const std::string& text) {
    // Once placed is set the record is frozen; until then a later detail replaces an earlier one.
    if (!failure || failure->placed) return;
    try {
        failure->detail = text;
    } catch (const std::bad_alloc&) {
    }
}

void IfdFailOffset(CmnFailure* failure, uint64_t offset) {
    if (!failure || failure->placed) return;
    failure->hasOffset = true;
    failure->offset = offset;
}

void IfdFailEndOfData(CmnFailure* failure) {
    if (failure && !failure->placed) failure->endOfData = true;
}

void IfdScreenAspect(uint32_t width, uint32_t height, uint16_t* aspectX, uint16_t* aspectY) {
    static const uint16_t screens[][2] = {{320, 200}, {360, 480}, {640, 200}, {640, 480}, {640, 350}, {640, 400}};
    for (const auto& s : screens) {
        // Both sides must match exactly. The ratio is left unreduced: 320 x 200 gives 800 : 960,
        // and 640 x 480 gives 1920 : 1920.
        if (width == s[0] && height == s[1]) {
            *aspectX = static_cast<uint16_t>(4 * height);
            *aspectY = static_cast<uint16_t>(3 * width);
            return;
        }
    }
    *aspectX = 1;
    *aspectY = 1;
}
