// Pixel and byte conversions shared by the drivers. Every routine works on
// caller buffers, allocates nothing and keeps no state.
#pragma once

#include <cstdint>

#include "cmnerror.hpp"

// Widens a value of `from` bits to `to` bits (from < to <= 16) exactly:
// v × (2^to − 1) / (2^from − 1), rounded to nearest, so that 0 stays 0, the
// top value becomes the top value and narrowing by a shift gives v back.
constexpr uint32_t IfuWiden(uint32_t v, unsigned from, unsigned to) {
    const uint32_t fromMax = (1u << from) - 1u, toMax = (1u << to) - 1u;
    return (v * toMax + fromMax / 2) / fromMax;
}
constexpr uint8_t IfuWidenTo8(uint32_t v, unsigned bits) {
    return bits >= 8 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(IfuWiden(v, bits, 8));
}

CmnErr IfuConvBPC(uint16_t count, uint16_t sourceBits, uint16_t targetBits, const uint8_t* source, uint8_t* target);
CmnErr IfuConv4Planes(uint16_t pixels, uint16_t planeCount, const uint8_t* planes, uint8_t* target);
CmnErr IfuConvBits(uint16_t pixels, const uint8_t* bits, uint8_t* target);
CmnErr IfuMake4Planes(uint16_t pixels, const uint8_t* source, uint8_t* planes);
CmnErr IfuMakeBits(uint16_t pixels, const uint8_t* source, uint8_t* bits);
void IfuConvPlanes(const uint8_t* planes, uint8_t* target, uint16_t bytesPerPlane, uint16_t planeCount);
uint16_t IfuMakePlanes(const uint8_t* source, uint8_t* planes, uint16_t bytesPerPlane, uint16_t planeCount);
CmnErr IfuGetField(uint16_t count, uint16_t pixelsPerByte, uint16_t field, const uint8_t* source, uint8_t* target);
CmnErr IfuPutField(uint16_t count, uint16_t pixelsPerByte, uint16_t field, const uint8_t* source, uint8_t* target);
void IfuExpandBits(uint8_t* line, uint16_t pixels);
void IfuExpandNibbles(uint8_t* line, uint16_t pixels, int16_t order);
void IfuExpandPairs(uint8_t* line, uint16_t pixels, int16_t order);
void IfuFlipBits(uint8_t* bytes, uint16_t count);
void IfuSwapShorts(uint8_t* bytes, uint16_t count);
void IfuSwapLongs(uint8_t* bytes, uint16_t count);
CmnErr IfuConvQuadToRGB(uint16_t pixels, uint16_t bits, const uint8_t* source, uint8_t* target);
CmnErr IfuConvRGBToQuad(uint16_t pixels, const uint8_t* source, uint8_t* target);
CmnErr IfuRLEncode(uint16_t count, uint16_t bytesPerItem, uint16_t variant, uint16_t* outLength, const uint8_t* source,
                   uint8_t* target);
// The byte orders of the file formats, at a pointer: the one set every
// driver reads and writes its headers with. Le: least significant byte
// first; Be: most significant first; Get with bigEndian as the file says.
constexpr uint16_t IfuLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t IfuLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr uint16_t IfuBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t IfuBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
constexpr uint16_t IfuGet16(const uint8_t* p, bool bigEndian) { return bigEndian ? IfuBe16(p) : IfuLe16(p); }
constexpr uint32_t IfuGet32(const uint8_t* p, bool bigEndian) { return bigEndian ? IfuBe32(p) : IfuLe32(p); }
constexpr void IfuPutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void IfuPutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void IfuPutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
constexpr void IfuPutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The same for two or four bytes held apart.
uint16_t IfuGetShort(uint8_t low, uint8_t high);
void IfuPutShort(uint16_t value, uint8_t* low, uint8_t* high);
uint32_t IfuGetLong(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
void IfuPutLong(uint32_t value, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3);
void IfuEbcdicToAscii(const uint8_t* source, uint16_t count, uint8_t* target);
void IfuAsciiToEbcdic(const uint8_t* source, uint16_t count, uint8_t* target);
// Reduces a DOS path, in place, to its name without directory and extension.
void IfuBaseName(char* path);

extern const uint8_t IfuEbcdicTable[256];
