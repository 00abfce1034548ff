#include "gifcodec.hpp"
#include "branchfree.hpp"
#include "cmnowned.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The encoder clears instead of defining this code.
constexpr uint16_t kEncoderLimit = 4095;

// The dictionary: open addressing with linear probing over sixteen times
// as many slots as there are codes, so that a probe mostly ends at its
// first slot (most look-ups of a photo miss, and a miss ends at a free
// slot; a probe that goes on costs a mispredicted branch). A slot holds
// the string's key (prefix code and next pixel, 20 bits) over its code (12
// bits); 0 marks a free slot, as no string is ever given code 0.
constexpr uint32_t kHashBits = 16;
constexpr size_t kHashSize = size_t(1) << kHashBits;
constexpr uint32_t kHashMask = kHashSize - 1;
constexpr uint32_t kCodeBits = 12;
static_assert(kHashSize <= 65536, "a slot's index fits the list of slots in use");

// The slot of a string is its prefix code exclusive-or a scrambled pixel:
// one operation on the chain from one code to the next, and strings of one
// pixel after neighbouring prefixes still land far apart.
struct PixelScramble {
    uint32_t of[256];
    constexpr PixelScramble() : of{} {
        for (uint32_t p = 0; p < 256; ++p) of[p] = ((p + 1) * 2654435761u) >> (32 - kHashBits);
    }
};
constexpr PixelScramble kScramble{};

// The slot after a taken one that holds the key or is free.
[[gnu::noinline]] uint32_t ProbeOn(const uint32_t* slots, uint32_t h, uint32_t key) {
    uint32_t held;
    do {
        h = (h + 1) & kHashMask;
        held = slots[h];
    } while (held && (held >> kCodeBits) != key);
    return h;
}

// Codes gather in a 64-bit word, least significant bit first, and go to a
// staging area eight bytes at a time, of which the whole bytes are kept;
// the staging area goes into sub-blocks when it fills and at the end.
constexpr size_t kStagedBytes = 1024;
constexpr size_t kStagedFlushAt = kStagedBytes - 64;

struct CodeBits {
    uint8_t* out;
    uint64_t acc;
    uint32_t bits;
};

inline void Drain(CodeBits& c) {
    const uint64_t v = c.acc;
    std::memcpy(c.out, &v, sizeof v);  // little-endian: the first code's bits in the first byte
    c.out += c.bits >> 3;
    c.acc >>= c.bits & ~7u;
    c.bits &= 7;
}

}  // namespace

bool GifLzwDecoder::Allocate() {
    if (prefix_) return true;
    prefix_ = CmnMakeOwnedArray<uint16_t>(GIF_TABLE_SIZE);
    suffix_ = CmnMakeOwnedArray<uint8_t>(GIF_TABLE_SIZE);
    stack_ = CmnMakeOwnedArray<uint8_t>(GIF_TABLE_SIZE);
    length_ = CmnMakeOwnedArray<uint16_t>(GIF_TABLE_SIZE);
    lastTwo_ = CmnMakeOwnedArray<uint8_t>(2 * GIF_TABLE_SIZE);
    twoBack_ = CmnMakeOwnedArray<uint16_t>(GIF_TABLE_SIZE);
    if (prefix_ && suffix_ && stack_ && length_ && lastTwo_ && twoBack_) return true;
    prefix_.reset();
    return false;
}

void GifLzwDecoder::Start(IfdReadAhead* in, uint8_t minCodeSize, uint32_t pixels) {
    in_ = in;
    minCodeSize_ = minCodeSize;
    clear_ = static_cast<uint16_t>(1u << minCodeSize);
    end_ = static_cast<uint16_t>(clear_ + 1);
    // Codes from the clear code up are entries; clearing the roots' prefixes
    // marks where unwinding stops.
    for (uint16_t i = 0; i < GIF_TABLE_SIZE; ++i) {
        prefix_[i] = 4098;
        suffix_[i] = static_cast<uint8_t>(i);
        length_[i] = 1;
    }
    acc_ = 0;
    accBits_ = 0;
    blockLeft_ = 0;
    blocksEnded_ = false;
    pixelsLeft_ = pixels;
    stackTop_ = 0;
    ioError_ = CMN_OK;
    Reset();
}

void GifLzwDecoder::Reset() {
    nextFree_ = static_cast<uint16_t>(clear_ + 2);
    width_ = static_cast<uint8_t>(minCodeSize_ + 1);
    prev_ = -1;
}

// The next entry: the previous string followed by `first`.
void GifLzwDecoder::Define(uint8_t first) {
    const uint16_t p = static_cast<uint16_t>(prev_);
    const uint16_t n = nextFree_;
    prefix_[n] = p;
    suffix_[n] = first;
    length_[n] = static_cast<uint16_t>(length_[p] + 1);
    lastTwo_[2 * n] = p < clear_ ? static_cast<uint8_t>(p) : suffix_[p];
    lastTwo_[2 * n + 1] = first;
    // Only followed when the previous string has two characters or more.
    twoBack_[n] = prefix_[p];
    ++nextFree_;
    if (nextFree_ >= (1u << width_) && width_ < GIF_MAX_CODE_BITS) ++width_;
}

GifLzwDecoder::Status GifLzwDecoder::NextByte(uint8_t* b) {
    if (blockLeft_ == 0) {
        // Data that ends before the image does is a broken stream.
        if (blocksEnded_) return Status::Corrupt;
        uint8_t count;
        if ((ioError_ = in_->Byte(&count))) return Status::Io;
        if (count == 0) {
            blocksEnded_ = true;
            return Status::Corrupt;
        }
        blockLeft_ = count;
    }
    if ((ioError_ = in_->Byte(b))) return Status::Io;
    --blockLeft_;
    return Status::Ok;
}

GifLzwDecoder::Status GifLzwDecoder::ReadCode(uint16_t* code) {
    while (accBits_ < width_) {
        uint8_t b;
        if (Status s = NextByte(&b); s != Status::Ok) return s;
        acc_ |= static_cast<uint32_t>(b) << accBits_;
        accBits_ = static_cast<uint8_t>(accBits_ + 8);
    }
    *code = static_cast<uint16_t>(acc_ & ((1u << width_) - 1));
    acc_ >>= width_;
    accBits_ = static_cast<uint8_t>(accBits_ - width_);
    return Status::Ok;
}

// Puts the string of code on the stack (last character first) and defines
// the next entry from the previous code.
GifLzwDecoder::Status GifLzwDecoder::Expand(uint16_t code) {
    uint16_t c = code;
    if (code >= clear_ && code >= nextFree_) {
        // Only the entry about to be defined may be used before it exists:
        // the previous string plus its own first character.
        if (code != nextFree_ || prev_ < 0) return Status::Corrupt;
        stack_[stackTop_++] = prevFirst_;
        c = static_cast<uint16_t>(prev_);
    }
    // Every entry defined since the last clear has a smaller code as its
    // prefix (the previous code, itself a root or defined), so the walk ends
    // at a root within the table's size and the stack, as big as the table,
    // holds it; the codes the walk meets need no check.
    const uint16_t* prefix = prefix_.get();
    const uint8_t* suffix = suffix_.get();
    uint8_t* stack = stack_.get();
    uint16_t top = stackTop_;
    while (c >= clear_) {
        stack[top++] = suffix[c];
        c = prefix[c];
    }
    stackTop_ = top;
    const uint8_t first = static_cast<uint8_t>(c);
    stack_[stackTop_++] = first;
    if (prev_ >= 0 && nextFree_ < GIF_TABLE_SIZE) Define(first);
    prev_ = code;
    prevFirst_ = first;
    return Status::Ok;
}

// The common case of Expand: a known string that fits in the room left is
// written backwards straight into the line, without the stack. Returns its
// length, or 0, having changed nothing, when the stack has to be used.
size_t GifLzwDecoder::ExpandInto(uint16_t code, uint8_t* out, size_t room) {
    const bool pending = code >= clear_ && code >= nextFree_;
    if (pending && (code != nextFree_ || prev_ < 0)) return 0;
    const size_t length = pending ? size_t(length_[prev_]) + 1 : length_[code];
    if (length > room || length > pixelsLeft_) return 0;
    uint8_t* o = out + length;  // just past the character written next
    uint16_t c = code;
    size_t left = length;
    if (pending) {
        *--o = prevFirst_;
        c = static_cast<uint16_t>(prev_);
        --left;
    }
    const uint8_t* lastTwo = lastTwo_.get();
    const uint16_t* twoBack = twoBack_.get();
    for (; left >= 2; left -= 2) {
        o -= 2;
        std::memcpy(o, lastTwo + 2 * size_t(c), 2);
        c = twoBack[c];
    }
    if (left) o[-1] = static_cast<uint8_t>(c);
    const uint8_t first = out[0];
    if (prev_ >= 0 && nextFree_ < GIF_TABLE_SIZE) Define(first);
    prev_ = code;
    prevFirst_ = first;
    pixelsLeft_ -= static_cast<uint32_t>(length);
    return length;
}

GifLzwDecoder::Status GifLzwDecoder::Decode(uint8_t* out, size_t count) {
    size_t n = 0;
    while (n < count) {
        if (stackTop_ > 0) {
            // Strings sit on the stack last character first.
            size_t k = stackTop_ < count - n ? stackTop_ : count - n;
            if (k > pixelsLeft_) k = pixelsLeft_;
            if (k == 0) return Status::Corrupt;
            const uint8_t* top = stack_.get() + stackTop_;
            uint8_t* o = out + n;
            for (size_t i = 0; i < k; ++i) o[i] = top[-1 - static_cast<ptrdiff_t>(i)];
            n += k;
            stackTop_ = static_cast<uint16_t>(stackTop_ - k);
            pixelsLeft_ -= static_cast<uint32_t>(k);
            continue;
        }
        if (pixelsLeft_ == 0) return Status::Corrupt;
        uint16_t code;
        if (Status s = ReadCode(&code); s != Status::Ok) return s;
        if (code == clear_) {
            Reset();
            continue;
        }
        // The end code belongs after the image's last pixel, never inside it.
        if (code == end_) return Status::Corrupt;
        if (size_t length = ExpandInto(code, out + n, count - n)) {
            n += length;
            continue;
        }
        if (Status s = Expand(code); s != Status::Ok) return s;
    }
    return Status::Ok;
}

GifLzwDecoder::Status GifLzwDecoder::SkipRest() {
    stackTop_ = 0;
    pixelsLeft_ = 0;
    if (blocksEnded_) return Status::Ok;
    uint8_t sink[255];
    if (blockLeft_ && (ioError_ = in_->Bytes(sink, blockLeft_))) return Status::Io;
    blockLeft_ = 0;
    for (;;) {
        uint8_t count;
        if ((ioError_ = in_->Byte(&count))) return Status::Io;
        if (count == 0) break;
        if ((ioError_ = in_->Bytes(sink, count))) return Status::Io;
    }
    blocksEnded_ = true;
    return Status::Ok;
}

bool GifLzwEncoder::Allocate() {
    if (!hash_) {
        hash_ = CmnMakeOwnedArray<uint32_t>(kHashSize);
        filled_ = CmnMakeOwnedArray<uint16_t>(GIF_TABLE_SIZE);
        if (!hash_ || !filled_) {
            hash_.reset();
            filled_.reset();
            return false;
        }
        std::memset(hash_.get(), 0, kHashSize * sizeof(uint32_t));
        filledCount_ = 0;
    }
    ClearHash();
    return true;
}

// Empties the slots in use: a few thousand stores instead of the whole table.
void GifLzwEncoder::ClearHash() {
    uint32_t* table = hash_.get();
    const uint16_t* filled = filled_.get();
    for (uint32_t i = 0; i < filledCount_; ++i) table[filled[i]] = 0;
    filledCount_ = 0;
}

CmnErr GifLzwEncoder::Start(IfiFile* out, uint8_t minCodeSize) {
    out_ = out;
    minCodeSize_ = minCodeSize;
    mask_ = static_cast<uint8_t>((1u << minCodeSize) - 1);
    clear_ = static_cast<uint16_t>(1u << minCodeSize);
    end_ = static_cast<uint16_t>(clear_ + 1);
    nextFree_ = static_cast<uint16_t>(clear_ + 2);
    width_ = static_cast<uint8_t>(minCodeSize + 1);
    havePrefix_ = false;
    acc_ = 0;
    accBits_ = 0;
    blockLength_ = 0;
    ClearHash();
    return Output(clear_);
}

CmnErr GifLzwEncoder::Write(const uint8_t* bytes, size_t count) {
    if (!sink_) return IfiWrite(bytes, 1, static_cast<uint16_t>(count), out_);
    sink_->insert(sink_->end(), bytes, bytes + count);
    return CMN_OK;
}

CmnErr GifLzwEncoder::WriteBlock() {
    block_[0] = static_cast<uint8_t>(blockLength_);
    CmnErr e = Write(block_, blockLength_ + 1u);
    blockLength_ = 0;
    return e;
}

CmnErr GifLzwEncoder::PutByte(uint8_t b) {
    block_[1 + blockLength_++] = b;
    if (blockLength_ == 255) return WriteBlock();
    return CMN_OK;
}

CmnErr GifLzwEncoder::Output(uint16_t code) {
    acc_ |= static_cast<uint32_t>(code) << accBits_;
    accBits_ = static_cast<uint8_t>(accBits_ + width_);
    while (accBits_ >= 8) {
        if (CmnErr e = PutByte(static_cast<uint8_t>(acc_))) return e;
        acc_ >>= 8;
        accBits_ = static_cast<uint8_t>(accBits_ - 8);
    }
    if (nextFree_ >= (1u << width_) && width_ < GIF_MAX_CODE_BITS) ++width_;
    return CMN_OK;
}

CmnErr GifLzwEncoder::Emit(const uint8_t* bytes, size_t count) {
    while (count) {
        const size_t take = std::min<size_t>(count, 255u - blockLength_);
        std::memcpy(block_ + 1 + blockLength_, bytes, take);
        blockLength_ = static_cast<uint16_t>(blockLength_ + take);
        bytes += take;
        count -= take;
        if (blockLength_ == 255)
            if (CmnErr e = WriteBlock()) return e;
    }
    return CMN_OK;
}

// One pixel at a time without a branch on whether it extends the string:
// the slot's content picks the code put out, the slot's new entry and the
// next string; the width grows after a code put out at the width's last
// free code, and once code 4095 is assigned the table clears instead.
CmnErr GifLzwEncoder::Put(const uint8_t* pixels, size_t count) {
    size_t i = 0;
    if (!havePrefix_ && count > 0) {
        current_ = pixels[i++] & mask_;
        havePrefix_ = true;
    }
    uint32_t* table = hash_.get();
    uint16_t* filled = filled_.get();
    uint32_t current = current_;
    uint32_t nextFree = nextFree_;
    uint32_t width = width_;
    uint32_t widthLimit = 1u << width;
    uint32_t filledCount = filledCount_;
    uint8_t staged[kStagedBytes + 8];
    CodeBits c{staged, acc_, accBits_};
    const uint32_t mask = mask_;
    auto step = [&](uint32_t p) __attribute__((always_inline)) {
        const uint32_t keyInPlace = ((current << 8) | p) << kCodeBits;
        uint32_t h = current ^ kScramble.of[p];
        uint32_t held = table[h];
        // The slot's code when it holds this string, a value beyond codes otherwise.
        uint32_t found = held ^ keyInPlace;
        // Taken by another string: a product is nonzero only when both are.
        if (Opaque(uint64_t(held) * (found >> kCodeBits))) [[unlikely]] {
            h = ProbeOn(table, h, keyInPlace >> kCodeBits);
            held = table[h];
            found = held ^ keyInPlace;
        }
        const uint32_t miss = Opaque(0u - static_cast<uint32_t>(held == 0));
        c.acc |= uint64_t(current & miss) << c.bits;
        c.bits += width & miss;
        if ((nextFree & miss) >= widthLimit) [[unlikely]] {
            if (width < GIF_MAX_CODE_BITS) ++width;
            widthLimit = width < GIF_MAX_CODE_BITS ? 1u << width : UINT32_MAX;
        }
        table[h] = PickByZero(held, held, keyInPlace | nextFree);
        filled[filledCount] = static_cast<uint16_t>(h);
        filledCount -= miss;
        nextFree -= miss;
        current = PickByZero(held, found, p);
        if (nextFree == kEncoderLimit + 1) [[unlikely]] {
            Drain(c);
            c.acc |= uint64_t(clear_) << c.bits;
            c.bits += width;
            Drain(c);
            for (uint32_t k = 0; k < filledCount; ++k) table[filled[k]] = 0;
            filledCount = 0;
            nextFree = clear_ + 2u;
            width = minCodeSize_ + 1u;
            widthLimit = 1u << width;
        }
    };
    CmnErr e = CMN_OK;
    while (i < count && !e) {
        // Four pixels put out at most four codes of 12 bits between drains.
        for (; i + 4 <= count && c.out < staged + kStagedFlushAt; i += 4) {
            step(pixels[i] & mask);
            step(pixels[i + 1] & mask);
            step(pixels[i + 2] & mask);
            step(pixels[i + 3] & mask);
            Drain(c);
        }
        if (c.out < staged + kStagedFlushAt)
            for (; i < count; ++i) {  // fewer than four left
                step(pixels[i] & mask);
                Drain(c);
            }
        e = Emit(staged, static_cast<size_t>(c.out - staged));
        c.out = staged;
    }
    current_ = static_cast<uint16_t>(current);
    nextFree_ = static_cast<uint16_t>(nextFree);
    width_ = static_cast<uint8_t>(width);
    filledCount_ = filledCount;
    acc_ = static_cast<uint32_t>(c.acc & 0xFF);
    accBits_ = static_cast<uint8_t>(c.bits);
    return e;
}

CmnErr GifLzwEncoder::Finish() {
    if (havePrefix_) {
        if (CmnErr e = Output(current_)) return e;
    }
    if (CmnErr e = Output(end_)) return e;
    if (accBits_ > 0) {
        if (CmnErr e = PutByte(static_cast<uint8_t>(acc_))) return e;
        acc_ = 0;
        accBits_ = 0;
    }
    if (blockLength_ > 0) {
        if (CmnErr e = WriteBlock()) return e;
    }
    static const uint8_t terminator = 0;
    return Write(&terminator, 1);
}
