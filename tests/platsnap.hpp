// Saving the graphics framebuffer as an image file through the suite's own
// image-file library, so that a person can look at a headless run. It sits
// with the tests, above both the platform layer and the image-file library
// it joins.
#pragma once

#include <cstdint>

#include "cmnerror.hpp"

// Writes the current framebuffer (graphics mode) with the colours it shows
// now (DAC through the palette registers) as an 8-bit colour-mapped image
// of the given file type (IFF_TYPE_GIF = 6 or IFF_TYPE_PCX = 5; any type
// whose driver writes 256-colour maps). The path goes through the library's path resolver.
// Returns 0, or the library's error value (IffInit's 0x0508001F when the
// driver is not linked yet); in text mode a general error value.
CmnErr PlatSaveFrame(const char* path, int16_t fileType);
