// The size limits that remain from the 16-bit interfaces the suite keeps,
// in one place.
#pragma once

#include <cstdint>

// Width and height of an image in the 16-bit fields of the formats' own
// headers (TARGA, PCX, QVM, Sun and Starbase as written).
inline constexpr uint32_t CMN_MAX_DIMENSION = 0xFFFF;
// Bytes one 16-bit read or write call carries (IfiRead, IfiWrite), and so
// a scan line of the formats whose rows go in one call.
inline constexpr uint32_t CMN_MAX_CALL_BYTES = 0xFFFF;
// Width, height and crop of a conversion request (signed 32-bit fields).
inline constexpr int32_t CMN_MAX_REQUEST_SIZE = 0x7FFFFFFF;
// File positions are signed 64-bit (IfiSeek, IfiTell): any file the host holds.
inline constexpr uint64_t CMN_MAX_FILE_OFFSET = 0x7FFFFFFFFFFFFFFF;
// What a format's unsigned 32-bit offset or length field holds (classic
// TIFF, the Sun raster length): larger files need another layout or are refused.
inline constexpr uint64_t CMN_MAX_32BIT_FIELD = 0xFFFFFFFF;
