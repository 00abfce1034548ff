// TIFF LZW: 9- to 12-bit codes, most significant bit first, with the early
// width change. The encoder's hashed dictionary belongs to its caller (a
// file being written keeps one from strip to strip); the decoder's table,
// indexed by code, lives for one call. Nothing is shared between calls, so
// files coded on several threads at once never meet.
#include <cstring>
#include <memory>
#include <new>

#include "tiff.hpp"
#include "cmnerrors.hpp"
#include "cmnowned.hpp"

namespace {

constexpr const char* CMN_TAG = "tifflzw";

constexpr uint16_t kLzwClear = 256;
constexpr uint16_t kLzwEnd = 257;
constexpr uint16_t kLzwFirstFree = 258;
constexpr uint16_t kLzwTableSize = 4096;
constexpr uint16_t kLzwLastEncoderCode = 4094;  // the encoder clears instead of assigning it

// Decoder entries: the string of a code is its prefix's string and a byte.
struct LzwEntry {
    int16_t prefix;  // -1 for a single byte
    uint8_t byte;
};

// Encoder dictionary: open addressing with linear probing over eight times
// as many slots as the encoder ever assigns codes, so that a probe sequence
// is short (a photo's strings mostly miss, and a miss ends at a free slot).
// A slot holds the string's key (prefix and next byte, 20 bits) over its
// code (12 bits); 0 marks a free slot, as no string is ever given code 0.
constexpr uint32_t kLzwHashBits = 15;
constexpr uint32_t kLzwHashSize = 1u << kLzwHashBits;
constexpr uint32_t kLzwHashMask = kLzwHashSize - 1;
constexpr uint32_t kLzwCodeBits = 12;
constexpr uint32_t kLzwCodeMask = (1u << kLzwCodeBits) - 1;

}  // namespace

// The encoder's dictionary only finds strings: the codes it hands out, and
// when it clears, follow from the input alone, so any correct dictionary
// writes the same bytes.
struct TiffLzwTable {
    uint32_t slot[kLzwHashSize];
    uint16_t filled[kLzwTableSize];  // the slots in use, emptied again on a clear
    uint16_t filledCount;
};

void TiffLzwTableEnd::operator()(TiffLzwTable* table) const { std::unique_ptr<TiffLzwTable> end(table); }

namespace {

using LzwTable = TiffLzwTable;

struct LzwDecodeTable {
    LzwEntry entry[kLzwTableSize];
    uint16_t length[kLzwTableSize];  // length of the string of each code
    uint8_t first[kLzwTableSize];    // first byte of the string of each code
};

// Multiplicative hashing spreads the keys of neighbouring prefixes, which
// the encoder meets together, over the whole table.
inline uint32_t HashSlot(uint32_t key) { return (key * 2654435761u) >> (32 - kLzwHashBits); }

uint16_t WidthFor(uint16_t nextFree) {
    if (nextFree < 512) return 9;
    if (nextFree < 1024) return 10;
    if (nextFree < 2048) return 11;
    return 12;
}

// Code output, most significant bit first.
struct CodeWriter {
    uint8_t* out;
    uint64_t acc = 0;
    unsigned bits = 0;

    void TiffPutCode(uint16_t code, uint16_t width) {
        acc = (acc << width) | code;
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<uint8_t>(acc >> bits);
        }
    }
    void Flush() {
        if (bits) *out++ = static_cast<uint8_t>(acc << (8 - bits));
        bits = 0;
    }
};

// Code input; reports false once fewer bits than a code are left.
struct CodeReader {
    const uint8_t* in;
    const uint8_t* end;
    uint32_t acc = 0;
    unsigned bits = 0;

    bool TiffGetCode(uint16_t width, uint16_t* code) {
        while (bits < width) {
            if (in == end) return false;
            acc = (acc << 8) | *in++;
            bits += 8;
        }
        bits -= width;
        *code = static_cast<uint16_t>((acc >> bits) & ((1u << width) - 1));
        return true;
    }
};

// Empties the slots in use: a few thousand stores instead of the whole table.
void ResetEncoder(LzwTable* t) {
    for (uint32_t i = 0; i < t->filledCount; ++i) t->slot[t->filled[i]] = 0;
    t->filledCount = 0;
}

}  // namespace

size_t TiffLzwEncodeWith(TiffLzwTable* t, const uint8_t* source, size_t count, uint8_t* target) {
    ResetEncoder(t);
    uint32_t* slots = t->slot;
    CodeWriter w{target};
    uint16_t nextFree = kLzwFirstFree;
    uint16_t width = 9;
    w.TiffPutCode(kLzwClear, width);
    if (count) {
        uint32_t current = source[0];
        for (size_t i = 1; i < count; ++i) {
            const uint8_t b = source[i];
            const uint32_t key = (current << 8) | b;
            uint32_t h = HashSlot(key);
            uint32_t held;
            while ((held = slots[h]) != 0 && (held >> kLzwCodeBits) != key) h = (h + 1) & kLzwHashMask;
            if (held) {
                current = held & kLzwCodeMask;
                continue;
            }
            w.TiffPutCode(static_cast<uint16_t>(current), width);
            if (nextFree == kLzwLastEncoderCode) {
                w.TiffPutCode(kLzwClear, width);
                ResetEncoder(t);
                nextFree = kLzwFirstFree;
            } else {
                slots[h] = (key << kLzwCodeBits) | nextFree;
                t->filled[t->filledCount++] = static_cast<uint16_t>(h);
                ++nextFree;
            }
            width = WidthFor(nextFree);
            current = b;
        }
        w.TiffPutCode(static_cast<uint16_t>(current), width);
        width = WidthFor(static_cast<uint16_t>(nextFree + 1));
    }
    w.TiffPutCode(kLzwEnd, width);
    w.Flush();
    return static_cast<size_t>(w.out - target);
}

CmnErr TiffLzwNewTable(TiffLzwTable** table) {
    if (!table) return CMN_RAISE(ERR_ARGUMENT);
    if (!CmnHandOver(*table, CmnMakeOwned<TiffLzwTable>())) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

void TiffLzwFreeTable(TiffLzwTable** table) {
    if (!table) return;
    CmnFreeOwned<TiffLzwTable>(*table);
}

CmnErr TiffLzwEncode(const uint8_t* source, size_t count, uint8_t* target, size_t* coded) {
    if (!target || !coded || (!source && count)) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    std::unique_ptr<LzwTable> t = CmnMakeOwned<LzwTable>();
    if (!t) return TiffKeepError(CMN_RAISE(ERR_NO_MEMORY));
    *coded = TiffLzwEncodeWith(t.get(), source, count, target);
    return CMN_OK;
}

CmnErr TiffLzwDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded) {
    if (!decoded || (!source && count) || (!target && capacity)) return TiffKeepError(CMN_RAISE(ERR_ARGUMENT));
    // Every entry is written before it is read: codes beyond nextFree are refused.
    std::unique_ptr<LzwDecodeTable> t;
    try {
        t = std::make_unique_for_overwrite<LzwDecodeTable>();
    } catch (const std::bad_alloc&) {
        return TiffKeepError(CMN_RAISE(ERR_NO_MEMORY));
    }
    LzwEntry* table = t->entry;
    uint16_t* lengthOf = t->length;
    uint8_t* firstOf = t->first;
    for (uint16_t c = 0; c < 256; ++c) {
        table[c].prefix = -1;
        table[c].byte = static_cast<uint8_t>(c);
        firstOf[c] = static_cast<uint8_t>(c);
        lengthOf[c] = 1;
    }
    CodeReader r{source, source + count};
    size_t pos = 0;
    uint16_t code = 0;
    if (!r.TiffGetCode(9, &code) || code != kLzwClear) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
    uint16_t nextFree = kLzwFirstFree;
    uint16_t width = 9;
    int32_t previous = -1;  // none right after a clear
    for (;;) {
        if (!r.TiffGetCode(width, &code)) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
        if (code == kLzwEnd) break;
        if (code == kLzwClear) {
            nextFree = kLzwFirstFree;
            width = 9;
            previous = -1;
            continue;
        }
        if (previous < 0) {
            if (code > 255) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
            if (pos == capacity) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
            target[pos++] = static_cast<uint8_t>(code);
            previous = code;
            continue;
        }
        if (code > nextFree || nextFree == kLzwTableSize) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
        uint16_t prevLength = lengthOf[previous];
        uint8_t prevFirst = firstOf[previous];
        // The code not yet defined stands for the previous string followed by its own first byte.
        bool pending = code == nextFree;
        uint16_t length = pending ? static_cast<uint16_t>(prevLength + 1) : lengthOf[code];
        if (capacity - pos < length) return TiffKeepError(CMN_RAISE(ERR_TIFF_INVALID));
        uint8_t* out = target + pos + length - 1;
        uint16_t walk = static_cast<uint16_t>(code);
        if (pending) {
            *out-- = prevFirst;
            walk = static_cast<uint16_t>(previous);
        }
        for (;;) {
            const LzwEntry& e = table[walk];
            *out = e.byte;
            if (e.prefix < 0) break;
            --out;
            walk = static_cast<uint16_t>(e.prefix);
        }
        uint8_t first = target[pos];
        pos += length;
        LzwEntry& fresh = table[nextFree];
        fresh.prefix = static_cast<int16_t>(previous);
        fresh.byte = first;
        firstOf[nextFree] = prevFirst;
        lengthOf[nextFree] = static_cast<uint16_t>(prevLength + 1);
        ++nextFree;
        if (nextFree == 511) width = 10;
        else if (nextFree == 1023) width = 11;
        else if (nextFree == 2047) width = 12;
        previous = code;
    }
    *decoded = pos;
    return CMN_OK;
}
