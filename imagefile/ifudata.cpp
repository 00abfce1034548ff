/*
 * Converts rows of image samples between bit depths, bit planes, packed fields, byte orders and
 * colour layouts, run-length encodes bytes, translates text between EBCDIC and ASCII, and cuts a
 * path to its base name. The functions share no changing state: each works on buffers that the
 * caller supplies and sizes, either from source to target or in place. Where a request can be
 * refused, the error is raised before anything is written to the target. The two text tables are
 * built at compile time, the ASCII one by searching the EBCDIC one.
 */
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ifu.hpp"
#include "cmnerrors.hpp"

namespace {

constexpr const char* CMN_TAG = "ifudata";

// The characters take consecutive codes from first up to the string's terminator: {0x4B, ".<(+|&"}
// puts '.' at 0x4B and '&' at 0x50.
struct EbcdicRange {
    uint8_t first;
    const char* chars;
};

// Code ranges and the characters they carry, in code order.
constexpr EbcdicRange kEbcdicRanges[] = {
    {0x40, " "},         {0x4B, ".<(+|&"},   {0x5A, "!$*);"},     {0x60, "-/"},        {0x6A, "|,%_>?"},
    {0x7A, ":#@"},       {0x7E, "=\""},      {0x81, "abcdefghi"}, {0x8B, "{"},         {0x8D, "("},
    {0x91, "jklmnopqr"}, {0x9B, "}"},        {0x9D, ")"},         {0xA2, "stuvwxyz"},  {0xAD, "["},
    {0xB0, "0123456789"}, {0xBD, "]"},       {0xBF, "-"},         {0xC0, "{"},         {0xC1, "ABCDEFGHI"},
    {0xD0, "}"},         {0xD1, "JKLMNOPQR"}, {0xE2, "STUVWXYZ"}, {0xF0, "0123456789"},
};

// Codes that no range covers keep the entry 0, so 0 stands for "no character here".
struct EbcdicTable {
    uint8_t entries[256] = {};
    constexpr EbcdicTable() {
        for (const auto& range : kEbcdicRanges) {
            unsigned code = range.first;
            for (const char* c = range.chars; *c; ++c) entries[code++] = static_cast<uint8_t>(*c);
        }
    }
};

constexpr EbcdicTable kEbcdic{};

// Reverse lookup: the first code from 0x40 upwards whose entry matches.
struct AsciiToEbcdicTable {
    // Wider than a byte so that -1 can mark a character without a code.
    int16_t codes[256] = {};
    constexpr AsciiToEbcdicTable() {
        for (auto& c : codes) c = -1;
        for (int code = 0x40; code < 256; ++code) {
            uint8_t ch = kEbcdic.entries[code];
            // The lowest code wins when a character occurs twice: '(' is at 0x4D and 0x8D and is
            // translated to 0x4D.
            if (codes[ch] < 0) codes[ch] = static_cast<int16_t>(code);
        }
    }
};

constexpr AsciiToEbcdicTable kAsciiToEbcdic{};

// Rounds up to whole bytes, so 9 pixels need 2. The sum is formed wider than 16 bits and cannot
// wrap near 65535.
constexpr uint16_t PackedBytes(uint16_t pixels) { return static_cast<uint16_t>((pixels + 7u) / 8u); }

}  // namespace

// The same entries as a plain array for use outside this file. The macros spell out all 256
// constant indices (4 × 64), so the two tables cannot drift apart.
const uint8_t IfuEbcdicTable[256] = {
#define E(i) kEbcdic.entries[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};

// Each byte holds one sample. Equal depths are an error, not a copy: the target is then left
// unwritten.
CmnErr IfuConvBPC(uint16_t count, uint16_t sourceBits, uint16_t targetBits, const uint8_t* source, uint8_t* target) {
    if (sourceBits == targetBits) return CMN_RAISE(ERR_IFU_NEEDLESS_CONV);
    if (sourceBits < targetBits) {
        // Exact: v × (2^target − 1) / (2^source − 1), rounded, so that a
        // narrowing shift gives v back.
        const uint32_t srcMax = (1u << sourceBits) - 1u;
        for (uint16_t i = 0; i < count; ++i) {
            // Stray bits above the source depth are clamped, not masked: 200 given as a 4-bit
            // sample counts as 15. From 4 to 8 bits, 5 becomes 5 × 255 / 15 = 85, and 85 >> 4 is 5
            // again.
            const uint32_t v = std::min<uint32_t>(source[i], srcMax);
            target[i] = static_cast<uint8_t>(IfuWiden(v, sourceBits, targetBits));
        }
    } else {
        // Narrowing drops the low bits without rounding: from 8 to 4 bits, 200 becomes 12.
        const unsigned shift = sourceBits - targetBits;
        for (uint16_t i = 0; i < count; ++i) target[i] = static_cast<uint8_t>(source[i] >> shift);
    }
    return CMN_OK;
}

// The planes lie one after another, each padded to whole bytes. The first plane supplies bit 0 of
// the pixel, the reverse of IfuConvPlanes, where it supplies the highest bit.
CmnErr IfuConv4Planes(uint16_t pixels, uint16_t planeCount, const uint8_t* planes, uint8_t* target) {
    if (planeCount != 4) return CMN_RAISE(ERR_IFU_PLANES);
    const uint16_t perPlane = PackedBytes(pixels);
    const uint8_t* p0 = planes;
    const uint8_t* p1 = planes + perPlane;
    const uint8_t* p2 = planes + 2 * perPlane;
    const uint8_t* p3 = planes + 3 * perPlane;
    for (uint16_t i = 0; i < pixels; ++i) {
        // The leftmost pixel is the top bit of its byte: pixel 10 is bit 5 of byte 1.
        const unsigned j = i >> 3, bit = 7 - (i & 7);
        target[i] = static_cast<uint8_t>(((p0[j] >> bit) & 1) | (((p1[j] >> bit) & 1) << 1) |
                                         (((p2[j] >> bit) & 1) << 2) | (((p3[j] >> bit) & 1) << 3));
    }
    return CMN_OK;
}

// Runs forwards, so bits and target must not be the same buffer; IfuExpandBits does this job in
// place.
CmnErr IfuConvBits(uint16_t pixels, const uint8_t* bits, uint8_t* target) {
    for (uint16_t i = 0; i < pixels; ++i) target[i] = (bits[i >> 3] >> (7 - (i & 7))) & 1;
    return CMN_OK;
}

// Inverse of IfuConv4Planes, with the same plane order. Bits 4 to 7 of a source byte are ignored.
CmnErr IfuMake4Planes(uint16_t pixels, const uint8_t* source, uint8_t* planes) {
    const uint16_t perPlane = PackedBytes(pixels);
    // Pixels are ORed in below, so old contents would show through; clearing also leaves the
    // padding bits at zero.
    std::memset(planes, 0, static_cast<size_t>(perPlane) * 4);
    for (uint16_t i = 0; i < pixels; ++i) {
        const unsigned j = i >> 3, bit = 7 - (i & 7);
        for (unsigned q = 0; q < 4; ++q)
            planes[q * perPlane + j] |= static_cast<uint8_t>(((source[i] >> q) & 1) << bit);
    }
    return CMN_OK;
}

// Only bit 0 of each source byte counts, so a value of 2 is stored as 0.
CmnErr IfuMakeBits(uint16_t pixels, const uint8_t* source, uint8_t* bits) {
    std::memset(bits, 0, PackedBytes(pixels));
    for (uint16_t i = 0; i < pixels; ++i) bits[i >> 3] |= static_cast<uint8_t>((source[i] & 1) << (7 - (i & 7)));
    return CMN_OK;
}

// Works on whole bytes, padding included: the target must hold bytesPerPlane × 8 pixels, even if
// the picture is narrower.
void IfuConvPlanes(const uint8_t* planes, uint8_t* target, uint16_t bytesPerPlane, uint16_t planeCount) {
    const size_t pixels = static_cast<size_t>(bytesPerPlane) * 8;
    std::memset(target, 0, pixels);
    for (uint16_t i = 0; i < planeCount; ++i) {
        const uint8_t* plane = planes + static_cast<size_t>(i) * bytesPerPlane;
        // The first plane is the most significant: with four planes it lands on bit 3, so plane
        // bits 1, 0, 1, 1 give 11.
        const unsigned pos = planeCount - 1u - i;
        for (size_t k = 0; k < pixels; ++k)
            target[k] |= static_cast<uint8_t>(((plane[k >> 3] >> (7 - (k & 7))) & 1) << pos);
    }
}

// Inverse of IfuConvPlanes. It reads bytesPerPlane × 8 source pixels, so the source must be filled
// up to the padded width.
uint16_t IfuMakePlanes(const uint8_t* source, uint8_t* planes, uint16_t bytesPerPlane, uint16_t planeCount) {
    const size_t pixels = static_cast<size_t>(bytesPerPlane) * 8;
    std::memset(planes, 0, static_cast<size_t>(bytesPerPlane) * planeCount);
    for (uint16_t i = 0; i < planeCount; ++i) {
        uint8_t* plane = planes + static_cast<size_t>(i) * bytesPerPlane;
        const unsigned pos = planeCount - 1u - i;
        for (size_t k = 0; k < pixels; ++k)
            plane[k >> 3] |= static_cast<uint8_t>(((source[k] >> pos) & 1) << (7 - (k & 7)));
    }
    return planeCount;
}

namespace {

// Tells two cases apart: false means an unsupported packing, while a true result with inRange
// false means a field past the end of the byte. In that second case shift is meaningless and must
// not be used. Field 0 is the leftmost; with 4 pixels per byte, field 1 has shift 4 and mask 3.
bool FieldGeometry(uint16_t pixelsPerByte, uint16_t field, unsigned& shift, uint8_t& mask, bool& inRange) {
    switch (pixelsPerByte) {
        case 8: inRange = field < 8; shift = 7 - field; mask = 0x1; break;
        case 4: inRange = field < 4; shift = 6 - 2 * field; mask = 0x3; break;
        case 2: inRange = field < 2; shift = field == 0 ? 4 : 0; mask = 0xF; break;
        default: return false;
    }
    return true;
}

}  // namespace

// Takes the same field from each of count bytes: with 2 pixels per byte, field 1 of 0xA7 is 7. A
// field out of range succeeds but leaves the target unwritten.
CmnErr IfuGetField(uint16_t count, uint16_t pixelsPerByte, uint16_t field, const uint8_t* source, uint8_t* target) {
    unsigned shift = 0;
    uint8_t mask = 0;
    bool inRange = false;
    if (!FieldGeometry(pixelsPerByte, field, shift, mask, inRange)) return CMN_RAISE(ERR_IFU_PIXELS_PER_BYTE);
    if (!inRange) return CMN_OK;
    for (uint16_t i = 0; i < count; ++i) target[i] = (source[i] >> shift) & mask;
    return CMN_OK;
}

// ORs the field in, so the caller must clear the target before the first field. Calls for
// successive fields then build up the bytes: 0xA in field 0 and 7 in field 1 give 0xA7.
CmnErr IfuPutField(uint16_t count, uint16_t pixelsPerByte, uint16_t field, const uint8_t* source, uint8_t* target) {
    unsigned shift = 0;
    uint8_t mask = 0;
    bool inRange = false;
    if (!FieldGeometry(pixelsPerByte, field, shift, mask, inRange)) return CMN_RAISE(ERR_IFU_PIXELS_PER_BYTE);
    if (!inRange) return CMN_OK;
    for (uint16_t i = 0; i < count; ++i) target[i] |= static_cast<uint8_t>((source[i] & mask) << shift);
    return CMN_OK;
}

// Expands in place, so line must have room for one byte per pixel. Going from the last pixel down,
// a write at k never destroys a packed byte still needed, since those lie at k >> 3 or below;
// going forwards would.
void IfuExpandBits(uint8_t* line, uint16_t pixels) {
    for (uint32_t k = pixels; k-- > 0;) line[k] = (line[k >> 3] >> (7 - (k & 7))) & 1;
}

void IfuExpandNibbles(uint8_t* line, uint16_t pixels, int16_t order) {
    for (uint32_t k = pixels; k-- > 0;) {
        const uint8_t b = line[k >> 1];
        const bool even = (k & 1) == 0;
        // With order 1 the first pixel is the low nibble, so 0xA7 gives 7, 10; with any other
        // order it gives 10, 7.
        const bool low = order == 1 ? even : !even;
        line[k] = low ? (b & 0x0F) : (b >> 4);
    }
}

void IfuExpandPairs(uint8_t* line, uint16_t pixels, int16_t order) {
    for (uint32_t k = pixels; k-- > 0;) {
        const uint8_t b = line[k >> 2];
        const unsigned field = k & 3;
        // Order 1 starts at the low pair: 0x1B gives 3, 2, 1, 0, and with any other order 0, 1, 2,
        // 3.
        const unsigned shift = order == 1 ? 2 * field : 6 - 2 * field;
        line[k] = (b >> shift) & 0x3;
    }
}

// Mirrors each byte by swapping nibbles, then pairs, then neighbouring bits: 0x01 becomes 0x10,
// 0x40 and finally 0x80.
void IfuFlipBits(uint8_t* bytes, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
        bytes[i] = b;
    }
}

// The count is in bytes, not shorts; an odd last byte stays as it is.
void IfuSwapShorts(uint8_t* bytes, uint16_t count) {
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        uint8_t t = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = t;
    }
}

// The count is in bytes here too, and one to three bytes left over at the end stay unchanged.
void IfuSwapLongs(uint8_t* bytes, uint16_t count) {
    for (uint32_t i = 0; i + 3 < count; i += 4) {
        uint8_t a = bytes[i], b = bytes[i + 1];
        bytes[i] = bytes[i + 3];
        bytes[i + 1] = bytes[i + 2];
        bytes[i + 2] = b;
        bytes[i + 3] = a;
    }
}

// Drops byte 0 of each quad and reverses the other three. Source and target must not start at the
// same place, because source[1] is read after target[1] is written.
CmnErr IfuConvQuadToRGB(uint16_t pixels, uint16_t bits, const uint8_t* source, uint8_t* target) {
    for (uint32_t i = 0; i < pixels; ++i) {
        target[i * 3] = source[i * 4 + 3];
        target[i * 3 + 1] = source[i * 4 + 2];
        target[i * 3 + 2] = source[i * 4 + 1];
    }
    if (bits < 8) {
        // Keeps the top bits of each sample: for 5 bits, 255 becomes 31.
        const unsigned shift = 8 - bits;
        for (uint32_t i = 0; i < static_cast<uint32_t>(pixels) * 3; ++i) target[i] = static_cast<uint8_t>(target[i] >> shift);
    }
    return CMN_OK;
}

CmnErr IfuConvRGBToQuad(uint16_t pixels, const uint8_t* source, uint8_t* target) {
    // Backwards, so that a target overlapping the source start still works.
    for (uint32_t i = pixels; i-- > 0;) {
        // All three are read before any write: at pixel 0 an overlapping target would have its
        // first zero land on r.
        uint8_t r = source[i * 3], g = source[i * 3 + 1], b = source[i * 3 + 2];
        target[i * 4] = 0;
        target[i * 4 + 1] = b;
        target[i * 4 + 2] = g;
        target[i * 4 + 3] = r;
    }
    return CMN_OK;
}

// A run is stored as a count byte (mask plus length) and the value. A lone byte is stored as
// itself unless it could be taken for a count. At worst each byte doubles, so the target needs
// room for twice count.
CmnErr IfuRLEncode(uint16_t count, uint16_t bytesPerItem, uint16_t variant, uint16_t* outLength, const uint8_t* source,
                   uint8_t* target) {
    uint8_t mask;
    unsigned longest;
    // The mask marks a count byte and longest fills its remaining bits, so the largest count byte
    // is 0xFF in each variant.
    switch (variant) {
        case 1: mask = 0x80; longest = 127; break;
        case 2: mask = 0xC0; longest = 63; break;
        case 3: mask = 0xE0; longest = 31; break;
        default: return CMN_RAISE(ERR_IFU_RLE);
    }
    if (bytesPerItem != 1) return CMN_RAISE(ERR_IFU_RLE_BYTES_ONLY);
    uint8_t* o = target;
    const uint8_t* p = source;
    const uint8_t* const end = source + count;
    const uint8_t escape = static_cast<uint8_t>(mask + 1);
    // A byte unlike the next goes out alone (after a count of one when it
    // looks like a count); written without a branch, since a textured
    // picture makes that branch a coin toss.
    auto single = [&](uint8_t b) {
        // In variant 2, 0xC5 has both top bits set and goes out as 0xC1 0xC5; 0x45 goes out alone.
        const bool counted = (b & mask) == mask;
        o[0] = counted ? escape : b;
        o[counted] = b;
        o += 1 + counted;
    };
    while (p < end) {
        // The word tricks take the lowest bits for the first byte in memory, which holds only on
        // little-endian machines. Elsewhere the bytewise code below does the whole job with the
        // same output.
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes at a time up to the first that equals its successor.
            while (end - p >= 9) {
                uint64_t here, next;
                std::memcpy(&here, p, 8);
                std::memcpy(&next, p + 1, 8);
                const uint64_t x = here ^ next;
                // The lowest flagged byte is the first zero byte of x.
                const uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
                // A flag sits in the top bit of its byte, so byte 2 is flagged at bit 23, and 23
                // >> 3 gives 2 bytes to send alone.
                const unsigned alone = zero ? static_cast<unsigned>(std::countr_zero(zero)) >> 3 : 8u;
                for (unsigned i = 0; i < alone; ++i) single(p[i]);
                p += alone;
                // p now stands on the first byte of a run, which the code below encodes.
                if (alone < 8) break;
            }
            if (p == end) break;
        }
        const uint8_t b = *p;
        if (p + 1 == end || p[1] != b) {
            single(b);
            ++p;
            continue;
        }
        // A longer run is split: 200 equal bytes in variant 2 become runs of 63, 63, 63 and 11. A
        // single byte left over goes through single, which escapes it if needed.
        const uint8_t* stop = end - p > static_cast<ptrdiff_t>(longest) ? p + longest : end;
        const uint8_t* q = p + 2;
        if constexpr (std::endian::native == std::endian::little) {
            // Flat areas: eight bytes of the run at a time.
            const uint64_t same = 0x0101010101010101ull * b;
            while (stop - q >= 8) {
                uint64_t here;
                std::memcpy(&here, q, 8);
                if (const uint64_t x = here ^ same) {
                    // The lowest set bit lies in the first byte that differs, so q stops exactly
                    // at the end of the run.
                    q += static_cast<unsigned>(std::countr_zero(x)) >> 3;
                    break;
                }
                q += 8;
            }
        }
        while (q < stop && *q == b) ++q;
        *o++ = static_cast<uint8_t>(mask + (q - p));
        *o++ = b;
        p = q;
    }
    *outLength = static_cast<uint16_t>(o - target);
    return CMN_OK;
}

// Takes the low byte first, unlike IfuGetLong, which takes the highest first: 0x34, 0x12 gives
// 0x1234.
uint16_t IfuGetShort(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | (high << 8)); }

void IfuPutShort(uint16_t value, uint8_t* low, uint8_t* high) {
    *low = static_cast<uint8_t>(value & 0xFF);
    *high = static_cast<uint8_t>(value >> 8);
}

uint32_t IfuGetLong(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // The casts matter: a uint8_t is promoted to signed int, and b0 << 24 could then reach the
    // sign bit.
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) | (static_cast<uint32_t>(b2) << 8) | b3;
}

void IfuPutLong(uint32_t value, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3) {
    *b0 = static_cast<uint8_t>(value >> 24);
    *b1 = static_cast<uint8_t>(value >> 16);
    *b2 = static_cast<uint8_t>(value >> 8);
    *b3 = static_cast<uint8_t>(value);
}

// Codes without a character become 0, so the result can hold zero bytes in mid-text.
void IfuEbcdicToAscii(const uint8_t* source, uint16_t count, uint8_t* target) {
    for (uint16_t i = 0; i < count; ++i) target[i] = kEbcdic.entries[source[i]];
}

void IfuAsciiToEbcdic(const uint8_t* source, uint16_t count, uint8_t* target) {
    for (uint16_t i = 0; i < count; ++i) {
        const int16_t code = kAsciiToEbcdic.codes[source[i]];
        // A character without a code leaves the target byte as it was, so the caller decides what
        // stands there by filling the target beforehand.
        if (code >= 0) target[i] = static_cast<uint8_t>(code);
    }
}

// Shortens the path in place: C:\PICS\A.B.PCX becomes A.B. Only a backslash or colon separates; a
// forward slash counts as part of the name.
void IfuBaseName(char* path) {
    if (!path) return;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == ':') name = p + 1;
    // Searching from name, not path, keeps a dot in a directory from cutting the result:
    // C:\V1.2\PIC gives PIC.
    const char* dot = std::strrchr(name, '.');
    size_t len = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
    // With the terminator the result takes at most 80 bytes.
    if (len > 79) len = 79;
    std::memmove(path, name, len);
    path[len] = 0;
}
