// The PNG encoder of the PNG writer: rows are filtered as they come (the
// adaptive choice of filter for 8-bit grey and RGB, none for palette rows)
// and gathered into bands of about PNG_BAND_BYTES; each band is deflated on
// a worker thread as a raw deflate segment primed with the last 32 KB of
// the data before it and ended by a sync flush (the last one by the final
// block), so that the segments joined in order are one zlib stream, whose
// Adler-32 is put together from the bands' own. The bands do not depend on
// the number of threads: any number writes the same bytes, 0 threads
// deflating every band in line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmnerror.hpp"
#include "ifi.hpp"

constexpr size_t PNG_BAND_BYTES = size_t(256) << 10;  // filtered bytes a band, at least one row
constexpr int PNG_LEVEL = 6;                           // zlib's level: its default, and libspng's

// How many threads deflate the bands of a file started from now on (at
// most 64; 0: in line). The default is the machine's cores, at most 8.
void PngSetEncodeThreads(unsigned count);
unsigned PngEncodeThreads();

enum class PngColour : uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };  // PNG's own colour type codes

class PngEncoder;
struct PngEncoderEnd {
    void operator()(PngEncoder* encoder) const;
};
// Ending an encoder that was not finished lets its workers finish the band
// in their hands and joins them; the file is left as far as it was written.
using PngEncoderHandle = std::unique_ptr<PngEncoder, PngEncoderEnd>;

// Writes the signature and the header to the file (which must outlive the
// encoder); depth is 8, or 1, 2, 4 or 8 for a palette.
CmnErr PngEncoderStart(PngEncoderHandle& made, IfiFile* file, uint32_t width, uint32_t height, PngColour colour,
                       uint8_t depth);
// The pixel's shape (pHYs with no unit): perUnitX : perUnitY pixels, so a
// pixel is perUnitY / perUnitX as wide as it is high; before the first row.
CmnErr PngEncoderPixelAspect(PngEncoder* encoder, uint32_t perUnitX, uint32_t perUnitY);
// The palette: entries RGB triples, before the first row.
CmnErr PngEncoderPalette(PngEncoder* encoder, const uint8_t* rgb, uint16_t entries);
// The alpha of the first entries of the palette (tRNS), after it.
CmnErr PngEncoderTransparency(PngEncoder* encoder, const uint8_t* alpha, uint16_t entries);
// One row as the file stores it (samples packed to the depth); the last
// row ends the picture and writes everything out.
CmnErr PngEncoderRow(PngEncoder* encoder, const uint8_t* row);
