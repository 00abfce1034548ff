/*
 * Delivers one TIFF strip in pieces of whatever size the caller asks for, as stored or decoded
 * from PackBits or LZW. Start sets the state for a strip and Read picks the decoder; both
 * compressed formats draw input through NextByte, which counts down the strip's bytes and reverses
 * their bits if asked. Whatever part of a run or string exceeds the caller's buffer waits in the
 * members for the next Read, so calls on one object must not overlap.
 */
#include "tiffstrm.hpp"
#include "cmnerrors.hpp"
#include "cmnowned.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr const char* CMN_TAG = "tiffstrm";

constexpr uint16_t kCompNone = 1, kCompLzw = 5, kCompPackbits = 32773;
constexpr uint16_t kLzwClear = 256, kLzwEnd = 257, kLzwFirstFree = 258, kLzwTableSize = 4096;

// Maps a byte to the one with its bits in opposite order: 0x06 has bits 1 and 2 set, which become
// 0x40 and 0x20, giving 0x60.
struct Reversed {
    uint8_t bits[256];
    Reversed() {
        for (int b = 0; b < 256; ++b) {
            uint8_t r = 0;
            for (int k = 0; k < 8; ++k)
                if (b & (1 << k)) r = static_cast<uint8_t>(r | (0x80 >> k));
            bits[b] = r;
        }
    }
};
const Reversed& ReversedBits() {
    static const Reversed table;
    return table;
}

}  // namespace

// Clears what an earlier strip left behind, so one object can serve strip after strip. An unknown
// compression passes here and is refused by Read.
CmnErr TiffStripStream::Start(IfiFile* file, uint64_t offset, uint32_t count, uint16_t compression,
                              bool reverseBits) {
    compression_ = compression;
    reverse_ = reverseBits;
    left_ = count;
    ended_ = false;
    runLeft_ = 0;
    repeat_ = false;
    if (compression == kCompLzw) {
        if (!AllocateLzw()) return CMN_RAISE(ERR_NO_MEMORY);
        ResetLzw();
        started_ = false;
        acc_ = 0;
        accBits_ = 0;
        stringAt_ = stringLength_ = 0;
    }
    return in_.Start(file, offset);
}

// Fewer bytes than wanted, with CMN_OK, means the strip has ended. On an error *got stays 0
// although input may already be consumed, so decoding has to begin again from Start.
CmnErr TiffStripStream::Read(uint8_t* out, size_t want, size_t* got) {
    *got = 0;
    switch (compression_) {
        case kCompNone: return ReadRaw(out, want, got);
        case kCompPackbits: return ReadPackBits(out, want, got);
        case kCompLzw: return ReadLzw(out, want, got);
        default: return CMN_RAISE(ERR_TIFF_COMPRESSION);
    }
}

CmnErr TiffStripStream::NextByte(uint8_t* b, bool* have) {
    *have = left_ > 0;
    if (!*have) return CMN_OK;
    if (CmnErr e = in_.Byte(b)) return e;
    --left_;
    if (reverse_) *b = ReversedBits().bits[*b];
    return CMN_OK;
}

CmnErr TiffStripStream::ReadRaw(uint8_t* out, size_t want, size_t* got) {
    const size_t n = std::min<size_t>(want, left_);
    if (CmnErr e = in_.Bytes(out, n)) return e;
    left_ -= static_cast<uint32_t>(n);
    if (reverse_)
        for (size_t i = 0; i < n; ++i) out[i] = ReversedBits().bits[out[i]];
    *got = n;
    return CMN_OK;
}

CmnErr TiffStripStream::ReadPackBits(uint8_t* out, size_t want, size_t* got) {
    size_t done = 0;
    while (done < want) {
        if (runLeft_ == 0) {
            uint8_t head;
            bool have;
            if (CmnErr e = NextByte(&head, &have)) return e;
            if (!have) break;
            // The head byte is signed: 2 announces three literal bytes, while 0xFE is -2 and
            // announces 1 - (-2) = 3 copies of the byte after it.
            const int n = static_cast<int8_t>(head);
            if (n == -128) continue;  // no operation
            if (n >= 0) {
                repeat_ = false;
                runLeft_ = static_cast<uint16_t>(n + 1);
            } else {
                if (CmnErr e = NextByte(&repeatByte_, &have)) return e;
                if (!have) break;
                repeat_ = true;
                runLeft_ = static_cast<uint16_t>(1 - n);
            }
        }
        const size_t n = std::min<size_t>(runLeft_, want - done);
        if (repeat_) {
            std::memset(out + done, repeatByte_, n);
            done += n;
            runLeft_ = static_cast<uint16_t>(runLeft_ - n);
            continue;
        }
        // A literal run cut off by the end of the strip gives what is there.
        size_t k = 0;
        for (; k < n; ++k) {
            bool have;
            if (CmnErr e = NextByte(out + done + k, &have)) return e;
            if (!have) break;
        }
        done += k;
        runLeft_ = static_cast<uint16_t>(runLeft_ - k);
        if (k < n) {
            runLeft_ = 0;
            break;
        }
    }
    *got = done;
    return CMN_OK;
}

bool TiffStripStream::AllocateLzw() {
    // table_ alone stands for both buffers, which is why a failure of either one below releases
    // both.
    if (table_) return true;
    table_ = CmnMakeOwnedArray<Entry>(kLzwTableSize);
    string_ = CmnMakeOwnedArray<uint8_t>(kLzwTableSize);
    if (!table_ || !string_) {
        table_.reset();
        string_.reset();
        return false;
    }
    // Codes 0 to 255 stay valid across clears and strips, since Expand defines entries from 258
    // up; ResetLzw therefore need not touch the table.
    for (uint16_t c = 0; c < kLzwTableSize; ++c) table_[c] = Entry{-1, static_cast<uint8_t>(c), 0, 1};
    for (uint16_t c = 0; c < 256; ++c) table_[c].first = static_cast<uint8_t>(c);
    return true;
}

void TiffStripStream::ResetLzw() {
    nextFree_ = kLzwFirstFree;
    width_ = 9;
    previous_ = -1;
}

// Codes are packed most significant bit first.
CmnErr TiffStripStream::NextCode(uint16_t* code, bool* have) {
    // At most 11 bits wait here before a byte is added. With width 9, the bytes 0x80 0x00 give
    // 0x8000 >> 7 = 256, the clear code, and 7 bits stay for the next code.
    while (accBits_ < width_) {
        uint8_t b;
        if (CmnErr e = NextByte(&b, have)) return e;
        if (!*have) return CMN_OK;
        acc_ = (acc_ << 8) | b;
        accBits_ = static_cast<uint8_t>(accBits_ + 8);
    }
    accBits_ = static_cast<uint8_t>(accBits_ - width_);
    *code = static_cast<uint16_t>((acc_ >> accBits_) & ((1u << width_) - 1u));
    *have = true;
    return CMN_OK;
}

// Puts the string of `code` into the string buffer and defines the next
// entry, as the one-shot decoder does.
CmnErr TiffStripStream::Expand(uint16_t code) {
    if (previous_ < 0) {
        if (code > 255) return CMN_RAISE(ERR_TIFF_INVALID);
        string_[0] = static_cast<uint8_t>(code);
        stringAt_ = 0;
        stringLength_ = 1;
        previous_ = code;
        return CMN_OK;
    }
    // A code above nextFree_ has no entry to walk. Once nextFree_ reaches 4096 the table is full,
    // and just a clear or end code may follow.
    if (code > nextFree_ || nextFree_ == kLzwTableSize) return CMN_RAISE(ERR_TIFF_INVALID);
    const Entry& prev = table_[previous_];
    // The code not yet defined stands for the previous string followed by its own first byte.
    const bool pending = code == nextFree_;
    const uint16_t length = pending ? static_cast<uint16_t>(prev.length + 1) : table_[code].length;
    // Prefix links lead from the last byte to the first, so the string is written backwards. It
    // fits the buffer: entry 258 has length 2 and each later one adds at most one, so entry 4095
    // has at most 3839.
    uint8_t* at = string_.get() + length - 1;
    uint16_t walk = code;
    if (pending) {
        *at-- = prev.first;
        walk = static_cast<uint16_t>(previous_);
    }
    for (;;) {
        const Entry& e = table_[walk];
        *at = e.byte;
        if (e.prefix < 0) break;
        --at;
        walk = static_cast<uint16_t>(e.prefix);
    }
    // Needs the finished walk for string_[0]. If code 258 follows code 65 after a clear, the
    // string is 65 65 and entry 258 becomes prefix 65, byte 65.
    Entry& fresh = table_[nextFree_];
    fresh.prefix = static_cast<int16_t>(previous_);
    fresh.byte = string_[0];
    fresh.first = prev.first;
    fresh.length = static_cast<uint16_t>(prev.length + 1);
    ++nextFree_;
    // The width grows one entry early: at 511, which would still fit 9 bits. TiffLzwDecode
    // switches at the same counts.
    if (nextFree_ == 511) width_ = 10;
    else if (nextFree_ == 1023) width_ = 11;
    else if (nextFree_ == 2047) width_ = 12;
    previous_ = code;
    stringAt_ = 0;
    stringLength_ = length;
    return CMN_OK;
}

CmnErr TiffStripStream::ReadLzw(uint8_t* out, size_t want, size_t* got) {
    size_t done = 0;
    while (done < want) {
        // The waiting string must be used up before another code is read, as Expand overwrites
        // string_ from its start.
        if (stringAt_ < stringLength_) {
            const size_t n = std::min<size_t>(stringLength_ - stringAt_, want - done);
            std::memcpy(out + done, string_.get() + stringAt_, n);
            stringAt_ = static_cast<uint16_t>(stringAt_ + n);
            done += n;
            continue;
        }
        if (ended_) break;
        uint16_t code = 0;
        bool have = false;
        if (CmnErr e = NextCode(&code, &have)) return e;
        if (!have) {
            // Input that runs out before an end code ends the strip without an error, where
            // TiffLzwDecode returns ERR_TIFF_INVALID.
            ended_ = true;
            break;
        }
        // Every strip starts with a clear code.
        if (!started_ && code != kLzwClear) return CMN_RAISE(ERR_TIFF_INVALID);
        started_ = true;
        if (code == kLzwEnd) {
            ended_ = true;
            break;
        }
        if (code == kLzwClear) {
            ResetLzw();
            continue;
        }
        if (CmnErr e = Expand(code)) return e;
    }
    *got = done;
    return CMN_OK;
}
