// TIFF LZW: 9- to 12-bit codes, most significant bit first, with the early
// width change. One string table, allocated on first use and kept, serves
// the encoder (hashed, with chains) and the decoder (indexed by code).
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

struct LzwEntry {
    uint16_t next;     // next slot of the hash chain (encoder)
    int16_t prefix;    // -1 for a single byte
    uint8_t byte;
    uint8_t used;
    uint16_t code;     // encoder: the code of the string in this slot
    uint16_t length;   // decoder: length of the string of this code
    uint8_t first;     // decoder: first byte of the string of this code
};

struct LzwTable {
    LzwEntry entry[LZW_TABLE_SIZE];
};

std::unique_ptr<LzwTable> sharedTable;

CmnErr GetTable(LzwTable** table) {
    if (!sharedTable) {
        sharedTable.reset(new (std::nothrow) LzwTable);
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
    for (auto& e : t->entry) e.used = 0;
}

// Finds (prefix, byte); when absent, adds it with `code` unless code is 0.
// Returns the code of the string, or LZW_NO_LINK when it was absent.
uint16_t FindOrAdd(LzwTable* t, uint16_t prefix, uint8_t byte, uint16_t code) {
    uint16_t slot = HashSlot(prefix, byte);
    LzwEntry* e = &t->entry[slot];
    if (e->used) {
        for (;;) {
            if (e->prefix == static_cast<int16_t>(prefix) && e->byte == byte) return e->code;
            if (e->next == LZW_NO_LINK) break;
            slot = e->next;
            e = &t->entry[slot];
        }
        if (!code) return LZW_NO_LINK;
        uint16_t free = static_cast<uint16_t>((slot + LZW_PROBE_STEP) & 0xFFF);
        while (t->entry[free].used) free = static_cast<uint16_t>((free + 1) & 0xFFF);
        e->next = free;
        e = &t->entry[free];
    } else if (!code) {
        return LZW_NO_LINK;
    }
    e->used = 1;
    e->next = LZW_NO_LINK;
    e->prefix = static_cast<int16_t>(prefix);
    e->byte = byte;
    e->code = code;
    return LZW_NO_LINK;
}

}  // namespace

CmnErr TiffLzwEncode(const uint8_t* source, size_t count, uint8_t* target, size_t* coded) {
    if (!target || !coded || (!source && count)) return TiffKeepError(CMN_RAISE(0x00080001u));
    LzwTable* t = nullptr;
    if (CmnErr e = GetTable(&t)) return TiffKeepError(e);
    ResetEncoder(t);
    CodeWriter w{target};
    uint16_t nextFree = LZW_FIRST_FREE;
    uint16_t width = 9;
    w.TiffPutCode(LZW_CLEAR, width);
    if (count) {
        uint16_t current = source[0];
        for (size_t i = 1; i < count; ++i) {
            uint8_t b = source[i];
            // The table never holds more than the encoder can assign, so the
            // probe for a free slot always ends.
            uint16_t assign = nextFree == LZW_LAST_ENCODER_CODE ? 0 : nextFree;
            uint16_t found = FindOrAdd(t, current, b, assign);
            if (found != LZW_NO_LINK) {
                current = found;
                continue;
            }
            w.TiffPutCode(current, width);
            if (!assign) {
                w.TiffPutCode(LZW_CLEAR, width);
                ResetEncoder(t);
                nextFree = LZW_FIRST_FREE;
            } else {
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
    *coded = static_cast<size_t>(w.out - target);
    return CMN_OK;
}

CmnErr TiffLzwDecode(const uint8_t* source, size_t count, uint8_t* target, size_t capacity, size_t* decoded) {
    if (!decoded || (!source && count) || (!target && capacity)) return TiffKeepError(CMN_RAISE(0x00080001u));
    LzwTable* t = nullptr;
    if (CmnErr e = GetTable(&t)) return TiffKeepError(e);
    LzwEntry* table = t->entry;
    for (uint16_t c = 0; c < 256; ++c) {
        table[c].prefix = -1;
        table[c].byte = static_cast<uint8_t>(c);
        table[c].first = static_cast<uint8_t>(c);
        table[c].length = 1;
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
        const LzwEntry& prev = table[previous];
        // The code not yet defined stands for the previous string followed by its own first byte.
        bool pending = code == nextFree;
        uint16_t length = pending ? static_cast<uint16_t>(prev.length + 1) : table[code].length;
        if (capacity - pos < length) return TiffKeepError(CMN_RAISE(0x0A040002u));
        uint8_t* out = target + pos + length - 1;
        uint16_t walk = static_cast<uint16_t>(code);
        if (pending) {
            *out-- = prev.first;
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
        fresh.first = prev.first;
        fresh.length = static_cast<uint16_t>(prev.length + 1);
        ++nextFree;
        if (nextFree == 511) width = 10;
        else if (nextFree == 1023) width = 11;
        else if (nextFree == 2047) width = 12;
        previous = code;
    }
    *decoded = pos;
    return CMN_OK;
}
