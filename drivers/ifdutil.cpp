#include "ifdutil.hpp"

#include <cstring>
#include <new>

#include "ifu.hpp"

namespace {
constexpr const char* CMN_TAG = "ifdutil";
}

bool IfdBuffer::Allocate(size_t n) {
    bytes_.reset(new (std::nothrow) uint8_t[n ? n : 1]());
    size_ = bytes_ ? n : 0;
    return bytes_ != nullptr;
}

CmnErr IfdReader::Start(IfiFile* file, size_t capacity) {
    Stop();
    if (!buf_.Allocate(capacity)) return CMN_RAISE(0x00040003u);
    file_ = file;
    // The length decides how much may be read ahead; a file that cannot
    // tell it is read one byte at a time.
    uint32_t here = 0, end = 0;
    sized_ = IfiTell(file, &here) == CMN_OK && IfiSeek(file, 0, IFI_SEEK_END) == CMN_OK &&
             IfiTell(file, &end) == CMN_OK && end >= here &&
             IfiSeek(file, -static_cast<int32_t>(end - here), IFI_SEEK_CUR) == CMN_OK;
    left_ = sized_ ? end - here : 0;
    return CMN_OK;
}

void IfdReader::Stop() {
    file_ = nullptr;
    buf_.Release();
    pos_ = end_ = 0;
    left_ = 0;
    sized_ = false;
}

CmnErr IfdReader::Fill() {
    if (!file_) return CMN_RAISE(0x0808000Du);
    size_t n = 1;
    if (sized_ && left_ > 0) n = left_ < buf_.size() ? static_cast<size_t>(left_) : buf_.size();
    // At the end (or with an unknown length) one byte is asked for, so that
    // the I/O layer itself reports the end of the file.
    if (CmnErr e = IfiReadBytes(buf_.data(), n, file_)) return e;
    if (sized_) left_ = left_ > n ? left_ - n : 0;
    pos_ = 0;
    end_ = n;
    return CMN_OK;
}

CmnErr IfdReader::Read(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    while (n > 0) {
        if (pos_ == end_) {
            if (CmnErr e = Fill()) return e;
        }
        size_t k = end_ - pos_ < n ? end_ - pos_ : n;
        std::memcpy(o, buf_.data() + pos_, k);
        pos_ += k;
        o += k;
        n -= k;
    }
    return CMN_OK;
}

CmnErr IfdReader::Skip(size_t n) {
    while (n > 0) {
        if (pos_ == end_) {
            if (CmnErr e = Fill()) return e;
        }
        size_t k = end_ - pos_ < n ? end_ - pos_ : n;
        pos_ += k;
        n -= k;
    }
    return CMN_OK;
}

CmnErr IfdCloseFile(IfiFile** file) {
    if (!*file) return CMN_OK;
    const bool failedOpen = (*file)->usesStream && !(*file)->stream;
    if (!failedOpen) return IfiClose(file);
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
        target[i] = static_cast<uint8_t>(v >> (bits - 8));
    }
    return CMN_OK;
}

void IfdScreenAspect(uint32_t width, uint32_t height, uint16_t* aspectX, uint16_t* aspectY) {
    static const uint16_t screens[][2] = {{320, 200}, {360, 480}, {640, 200}, {640, 480}, {640, 350}, {640, 400}};
    for (const auto& s : screens) {
        if (width == s[0] && height == s[1]) {
            *aspectX = static_cast<uint16_t>(4 * height);
            *aspectY = static_cast<uint16_t>(3 * width);
            return;
        }
    }
    *aspectX = 1;
    *aspectY = 1;
}
