// TIFF LZW: 9- to 12-bit codes, most significant bit first, with the early
// width change. The encoder's hashed dictionary belongs to its caller (a
// file being written keeps one from strip to strip); the decoder's table,
// indexed by code, lives for one call. Nothing is shared between calls, so
// files coded on several threads at once never meet.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "tiff.hpp"
#include "branchfree.hpp"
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

// Encoder dictionary: open addressing with linear probing over sixteen
// times as many slots as the encoder ever assigns codes, so that a probe
// mostly ends at its first slot (a photo's strings mostly miss, and a miss
// ends at a free slot); a probe that goes on costs a mispredicted branch,
// and the 256 KB stay within the second cache level. A slot holds the string's tag (20 bits) over its code (12
// bits); 0 marks a free slot. The tag is the prefix code and the next byte
// with the prefix's bits inverted: no tag is 0, as no string's prefix is
// code 4095, so a free slot matches no string.
constexpr uint32_t kLzwHashBits = 16;
constexpr uint32_t kLzwHashSize = 1u << kLzwHashBits;
constexpr uint32_t kLzwHashMask = kLzwHashSize - 1;
constexpr uint32_t kLzwCodeBits = 12;
constexpr uint32_t kLzwCodeMask = (1u << kLzwCodeBits) - 1;
constexpr uint32_t kLzwTagInvert = kLzwCodeMask << 8;
constexpr uint32_t kLzwWidestCode = 12;

}  // namespace

// The encoder's dictionary only finds strings: the codes it hands out, and
// when it clears, follow from the input alone, so any correct dictionary
// writes the same bytes. Every slot is free between two strips.
struct TiffLzwTable {
    uint32_t slot[kLzwHashSize];
    uint16_t slotOfCode[kLzwTableSize];  // where each assigned code sits, to free it again on a clear
};
static_assert(kLzwHashSize <= 65536, "a slot's index fits slotOfCode");

void TiffLzwTableEnd::operator()(TiffLzwTable* table) const { std::unique_ptr<TiffLzwTable> end(table); }

namespace {

using LzwTable = TiffLzwTable;

struct LzwDecodeTable {
    LzwEntry entry[kLzwTableSize];
    uint16_t length[kLzwTableSize];  // length of the string of each code
    uint8_t first[kLzwTableSize];    // first byte of the string of each code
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

// What each next byte adds to a look-up: the slot of a string is its
// prefix code exclusive-or a scrambled byte (one operation on the chain
// from one code to the next, and strings of one byte after neighbouring
// prefixes still land far apart); the key is the byte's part of the
// string's tag, in place over the code, with the prefix's bits inverted.
struct LzwByteTerms {
    uint32_t scramble;
    uint32_t key;
};
struct LzwByteTable {
    LzwByteTerms of[256];
    constexpr LzwByteTable() : of{} {
        for (uint32_t b = 0; b < 256; ++b)
            of[b] = {((b + 1) * 2654435761u) >> (32 - kLzwHashBits), (kLzwTagInvert | b) << kLzwCodeBits};
    }
};
constexpr LzwByteTable kLzwBytes{};

inline uint32_t WidthFor(uint32_t nextFree) { return 32u - static_cast<uint32_t>(__builtin_clz(nextFree)); }

// One strip being encoded. Codes gather left-aligned in a 64-bit word that
// goes out eight bytes at a time (the target has the room: TiffLzwBound),
// of which the whole bytes are kept.
struct LzwStream {
    LzwTable* table;
    uint8_t* out;
    uint64_t acc;
    uint32_t bits;
    uint32_t current;
    uint32_t nextFree;
};

inline void Put(LzwStream& s, uint32_t code, uint32_t width) {
    s.acc |= uint64_t(code) << (64 - s.bits - width);
    s.bits += width;
}

inline void Drain(LzwStream& s) {
    const uint64_t bigEndian = __builtin_bswap64(s.acc);
    std::memcpy(s.out, &bigEndian, sizeof bigEndian);
    const uint32_t whole = s.bits >> 3;
    s.out += whole;
    s.acc <<= 8 * whole;
    s.bits &= 7;
}

void FreeCodes(LzwStream& s) {
    for (uint32_t c = kLzwFirstFree; c < s.nextFree; ++c) s.table->slot[s.table->slotOfCode[c]] = 0;
    s.nextFree = kLzwFirstFree;
}

// The slot after a taken one that holds the tag or is free.
[[gnu::noinline]] uint32_t ProbeOn(const uint32_t* slots, uint32_t h, uint32_t tag) {
    uint32_t held;
    do {
        h = (h + 1) & kLzwHashMask;
        held = slots[h];
    } while (held && (held >> kLzwCodeBits) != tag);
    return h;
}

// Code 4094 was just assigned: the encoder never hands it out, but clears
// the table once the code before it is written.
inline void ClearTable(LzwStream& s) {
    Drain(s);
    Put(s, kLzwClear, kLzwWidestCode);
    Drain(s);
    FreeCodes(s);
}

// One input byte, without a branch on whether it extends the string: the
// slot's content picks the code put out, the slot's new entry and the
// next string. At most one code goes in, so four steps fit between drains.
[[gnu::always_inline]] inline void Step(LzwStream& s, uint32_t b) {
    const LzwByteTerms terms = kLzwBytes.of[b];
    const uint32_t tagInPlace = (s.current << (8 + kLzwCodeBits)) ^ terms.key;
    uint32_t h = s.current ^ terms.scramble;
    uint32_t held = s.table->slot[h];
    // The slot's code when it holds this string, a value beyond codes otherwise.
    uint32_t found = held ^ tagInPlace;
    // Taken by another string: a product is nonzero only when both are.
    if (Opaque(uint64_t(held) * (found >> kLzwCodeBits))) [[unlikely]] {
        h = ProbeOn(s.table->slot, h, tagInPlace >> kLzwCodeBits);
        held = s.table->slot[h];
        found = held ^ tagInPlace;
    }
    const uint32_t miss = Opaque(0u - static_cast<uint32_t>(held == 0));
    const uint32_t width = WidthFor(s.nextFree);
    s.acc |= uint64_t(s.current & miss) << (64 - s.bits - width);
    s.bits += width & miss;
    s.table->slot[h] = PickByZero(held, held, tagInPlace | s.nextFree);
    s.table->slotOfCode[s.nextFree] = static_cast<uint16_t>(h);
    s.nextFree -= miss;
    s.current = PickByZero(held, found, b);
    if (s.nextFree == kLzwLastEncoderCode + 1) [[unlikely]] ClearTable(s);
}

void Begin(LzwStream& s, LzwTable* t, const uint8_t* source, size_t count, uint8_t* target) {
    s = LzwStream{t, target, 0, 0, count ? source[0] : 0u, kLzwFirstFree};
    Put(s, kLzwClear, 9);
}

// The bytes of one strip from `from` on, alone.
void Run(LzwStream& stream, const uint8_t* source, size_t from, size_t count) {
    LzwStream s = stream;  // a copy no call sees, kept in registers
    size_t i = from;
    for (; i + 4 <= count; i += 4) {
        Step(s, source[i]);
        Step(s, source[i + 1]);
        Step(s, source[i + 2]);
        Step(s, source[i + 3]);
        Drain(s);
    }
    for (; i < count; ++i) {
        Step(s, source[i]);
        Drain(s);
    }
    stream = s;
}

// The last string, the end code one width on (the decoder adds an entry
// first), and the table left free for the next strip.
size_t End(LzwStream& s, size_t count, const uint8_t* target) {
    if (count) {
        Put(s, s.current, WidthFor(s.nextFree));
        Drain(s);
        Put(s, kLzwEnd, WidthFor(s.nextFree + 1));
    } else {
        Put(s, kLzwEnd, 9);
    }
    Drain(s);
    if (s.bits) *s.out++ = static_cast<uint8_t>(s.acc >> 56);
    FreeCodes(s);
    return static_cast<size_t>(s.out - target);
}

}  // namespace

size_t TiffLzwEncodeWith(TiffLzwTable* t, const uint8_t* source, size_t count, uint8_t* target) {
    LzwStream s;
    Begin(s, t, source, count, target);
    Run(s, source, 1, count);
    return End(s, count, target);
}

// Two strips step by step in one loop: each byte's look-up waits on the
// one before it, and the other strip's fills that wait.
void TiffLzwEncodeTwo(TiffLzwTable* firstTable, TiffLzwTable* secondTable, TiffLzwStrip* first,
                      TiffLzwStrip* second) {
    LzwStream a, b;
    Begin(a, firstTable, first->source, first->count, first->target);
    Begin(b, secondTable, second->source, second->count, second->target);
    const uint8_t* sa = first->source;
    const uint8_t* sb = second->source;
    const size_t both = std::min(first->count, second->count);
    size_t i = 1;
    {
        // Copies no call sees, kept in registers.
        LzwStream x = a, y = b;
        for (; i + 4 <= both; i += 4) {
            for (size_t k = 0; k < 4; ++k) {
                Step(x, sa[i + k]);
                Step(y, sb[i + k]);
            }
            Drain(x);
            Drain(y);
        }
        for (; i < both; ++i) {
            Step(x, sa[i]);
            Step(y, sb[i]);
            Drain(x);
            Drain(y);
        }
        a = x;
        b = y;
    }
    Run(a, sa, i, first->count);
    Run(b, sb, i, second->count);
    first->coded = End(a, first->count, first->target);
    second->coded = End(b, second->count, second->target);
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
