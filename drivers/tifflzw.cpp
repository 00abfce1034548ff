// TIFF LZW: 9- to 12-bit codes, most significant bit first, with the early
// width change. One string table, allocated on first use and kept, serves
// the encoder (hashed, with chains) and the decoder (indexed by code).
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "tiff.hpp"

namespace {

constexpr const char* CMN_TAG = "tifflzw";

constexpr uint16_t LZW_CLEAR = 256;
constexpr uint16_t LZW_END = 257;
constexpr uint16_t LZW_FIRST_FREE = 258;
constexpr uint16_t LZW_TABLE_SIZE = 4096;
constexpr uint16_t LZW_LAST_ENCODER_CODE = 4094;  // the encoder clears instead of assigning it
constexpr uint16_t LZW_NO_LINK = 0xFFFF;
constexpr uint16_t LZW_PROBE_STEP = 101;

// The fields the encoder compares sit in the first four bytes, so that one
// load and one comparison test a chain entry: prefix, byte and the stamp
// that marks the slot used in the current table generation.
struct LzwEntry {
    int16_t prefix;    // -1 for a single byte
    uint8_t byte;
    uint8_t used;      // the encoder's generation when the slot was filled; 0 free
    uint16_t next;     // next slot of the hash chain (encoder)
    uint16_t code;     // encoder: the code of the string in this slot
};
static_assert(sizeof(LzwEntry) == 8);

}  // namespace

// The encoder empties the table by starting a new generation, and finds free
// slots through a bitmap instead of probing them one by one; the slots it
// picks are the same.
struct TiffLzwTable {
    LzwEntry entry[LZW_TABLE_SIZE];
    uint16_t length[LZW_TABLE_SIZE];  // decoder: length of the string of each code
    uint8_t first[LZW_TABLE_SIZE];    // decoder: first byte of the string of each code
    uint64_t usedBits[LZW_TABLE_SIZE / 64];
    uint8_t generation;
};

namespace {

using LzwTable = TiffLzwTable;

std::unique_ptr<LzwTable> sharedTable;

CmnErr GetTable(LzwTable** table) {
    if (!sharedTable) {
        sharedTable.reset(new (std::nothrow) LzwTable{});
        if (!sharedTable) return CMN_RAISE(0x00040003u);
    }
    *table = sharedTable.get();
    return CMN_OK;
}

uint16_t HashSlot(uint16_t prefix, uint8_t byte) {
    uint16_t k = static_cast<uint16_t>((prefix + byte) | 0x800);
    return static_cast<uint16_t>(((static_cast<uint32_t>(k) * k) >> 6) & 0xFFF);
}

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

void ResetEncoder(LzwTable* t) {
    std::memset(t->usedBits, 0, sizeof t->usedBits);
    if (++t->generation == 0) {
        // Stamps of 255 generations ago would count as used again.
        for (auto& e : t->entry) e.used = 0;
        t->generation = 1;
    }
}

uint32_t KeyOf(const LzwEntry& e) {
    uint32_t key;
    std::memcpy(&key, &e, sizeof key);
    return key;
}

uint32_t KeyFor(uint16_t prefix, uint8_t byte, uint8_t generation) {
    LzwEntry probe{static_cast<int16_t>(prefix), byte, generation, 0, 0};
    return KeyOf(probe);
}

// The first free slot at or after `from`, wrapping at the end of the table.
uint16_t FreeSlotFrom(const LzwTable* t, uint16_t from) {
    unsigned word = from >> 6;
    uint64_t free = ~t->usedBits[word] & (~uint64_t(0) << (from & 63));
    while (!free) {
        word = (word + 1) & (LZW_TABLE_SIZE / 64 - 1);
        free = ~t->usedBits[word];
    }
    return static_cast<uint16_t>(word * 64 + static_cast<unsigned>(std::countr_zero(free)));
}

void Fill(LzwTable* t, uint16_t slot, uint16_t prefix, uint8_t byte, uint16_t code) {
    LzwEntry& e = t->entry[slot];
    e.prefix = static_cast<int16_t>(prefix);
    e.byte = byte;
    e.used = t->generation;
    e.next = LZW_NO_LINK;
    e.code = code;
    t->usedBits[slot >> 6] |= uint64_t(1) << (slot & 63);
}

}  // namespace

size_t TiffLzwEncodeWith(TiffLzwTable* t, const uint8_t* source, size_t count, uint8_t* target) {
    ResetEncoder(t);
    CodeWriter w{target};
    uint16_t nextFree = LZW_FIRST_FREE;
    uint16_t width = 9;
    w.TiffPutCode(LZW_CLEAR, width);
    if (count) {
        uint16_t current = source[0];
        for (size_t i = 1; i < count; ++i) {
            uint8_t b = source[i];
            uint16_t slot = HashSlot(current, b);
            LzwEntry* e = &t->entry[slot];
            bool chained = e->used == t->generation;
            if (chained) {
                uint32_t key = KeyFor(current, b, t->generation);
                bool found = false;
                for (;;) {
                    if (KeyOf(*e) == key) {
                        found = true;
                        break;
                    }
                    if (e->next == LZW_NO_LINK) break;
                    slot = e->next;
                    e = &t->entry[slot];
                }
                if (found) {
                    current = e->code;
                    continue;
                }
            }
            w.TiffPutCode(current, width);
            if (nextFree == LZW_LAST_ENCODER_CODE) {
                w.TiffPutCode(LZW_CLEAR, width);
                ResetEncoder(t);
                nextFree = LZW_FIRST_FREE;
            } else {
                if (chained) {
                    // The table never holds more than the encoder can
                    // assign, so a free slot always exists.
                    uint16_t free = FreeSlotFrom(t, static_cast<uint16_t>((slot + LZW_PROBE_STEP) & 0xFFF));
                    e->next = free;
                    slot = free;
                }
                Fill(t, slot, current, b, nextFree);
                ++nextFree;
            }
            width = WidthFor(nextFree);
            current = b;
        }
        w.TiffPutCode(current, width);
        width = WidthFor(static_cast<uint16_t>(nextFree + 1));
    }
    w.TiffPutCode(LZW_END, width);
    w.Flush();
    return static_cast<size_t>(w.out - target);
}

CmnErr TiffLzwNewTable(TiffLzwTable** table) {
    if (!table) return CMN_RAISE(0x00080001u);
    *table = new (std::nothrow) TiffLzwTable{};
    if (!*table) return CMN_RAISE(0x00040003u);
    return CMN_OK;
}

void TiffLzwFreeTable(TiffLzwTable** table) {
    if (!table) return;
    delete *table;
    *table = nullptr;
}

CmnErr TiffLzwEncode(const uint8_t* source, size_t count, uint8_t* target, size_t* coded) {
    if (!target || !coded || (!source && count)) return TiffKeepError(CMN_RAISE(0x00080001u));
    LzwTable* t = nullptr;
    if (CmnErr e = GetTable(&t)) return TiffKeepError(e);
    *coded = TiffLzwEncodeWith(t, source, count, target);
    return CMN_OK;
}

CmnErr TiffLzwDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded) {
    if (!decoded || (!source && count) || (!target && capacity)) return TiffKeepError(CMN_RAISE(0x00080001u));
    LzwTable* t = nullptr;
    if (CmnErr e = GetTable(&t)) return TiffKeepError(e);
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
    if (!r.TiffGetCode(9, &code) || code != LZW_CLEAR) return TiffKeepError(CMN_RAISE(0x0A040002u));
    uint16_t nextFree = LZW_FIRST_FREE;
    uint16_t width = 9;
    int32_t previous = -1;  // none right after a clear
    for (;;) {
        if (!r.TiffGetCode(width, &code)) return TiffKeepError(CMN_RAISE(0x0A040002u));
        if (code == LZW_END) break;
        if (code == LZW_CLEAR) {
            nextFree = LZW_FIRST_FREE;
            width = 9;
            previous = -1;
            continue;
        }
        if (previous < 0) {
            if (code > 255) return TiffKeepError(CMN_RAISE(0x0A040002u));
            if (pos == capacity) return TiffKeepError(CMN_RAISE(0x0A040002u));
            target[pos++] = static_cast<uint8_t>(code);
            previous = code;
            continue;
        }
        if (code > nextFree || nextFree == LZW_TABLE_SIZE) return TiffKeepError(CMN_RAISE(0x0A040002u));
        uint16_t prevLength = lengthOf[previous];
        uint8_t prevFirst = firstOf[previous];
        // The code not yet defined stands for the previous string followed by its own first byte.
        bool pending = code == nextFree;
        uint16_t length = pending ? static_cast<uint16_t>(prevLength + 1) : lengthOf[code];
        if (capacity - pos < length) return TiffKeepError(CMN_RAISE(0x0A040002u));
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
