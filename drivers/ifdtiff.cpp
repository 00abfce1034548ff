// The TIFF driver: maps a TIFF directory to the library's header record and
// back, buffers scan lines into strips and packs 1- and 4-bit samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "cmnlimits.hpp"
#include "cmnowned.hpp"
#include "ifdutil.hpp"
#include "iffreg.hpp"
#include "ifdlibtiff.hpp"
#include "tiff.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdtiff";

CmnErr Fail(CmnErr e) { return TiffKeepError(e); }
#define TIFF_RAISE(value) Fail(CMN_RAISE(value))

constexpr uint32_t kWriteStripTarget = 8191;
// A picture closed before any row has its empty strip tables written only
// up to this many strips.
constexpr uint32_t kMostEmptyStrips = 65536;

struct TiffState {
    TiffFile* tiff = nullptr;  // owns the driver's IfiFile
    int16_t mode = 0;
    TiffDir dir;
    std::vector<uint8_t> strip;  // writing: the strip being filled; reading: one row
    uint16_t rows = 0;      // reading: rows the current strip still holds; writing: rows per strip
    uint16_t nextRow = 0;   // reading: rows delivered from the current strip
    uint32_t nextLine = 0;
    uint16_t cmapPrecision = 0;  // 16, 8, or 0 without a map
    uint16_t cmapSize = 0;       // writing: entries the application hands over
    uint16_t components = 0;     // samples per pixel of the scan-line form
    std::vector<uint8_t> wide;   // a row with every sample, when the file has extra samples
    int32_t alphaSample = -1;    // reading: the place of the alpha among a pixel's samples, or -1
    bool associated = false;     // reading: the colour samples are multiplied by that alpha
    uint64_t memoryLimit = 0;    // reading: what one row may take
    CmnFailure* failure = nullptr;  // reading: the caller's, if it asked
};

// TIFF Orientation 1..8 as (quarter turns, mirrored).
constexpr IffOrientation kOrientTurns[8] = {IFF_TURN_NONE,    IFF_TURN_NONE,    IFF_TURN_HALF,
                                            IFF_TURN_HALF,    IFF_TURN_QUARTER, IFF_TURN_QUARTER,
                                            IFF_TURN_THREE_QUARTERS, IFF_TURN_THREE_QUARTERS};
constexpr bool kOrientMirrored[8] = {false, true, false, true, true, false, true, false};

uint16_t TiffOrientation(IffOrientation turns, bool mirrored) {
    for (uint16_t i = 0; i < 8; ++i)
        if (kOrientTurns[i] == turns && kOrientMirrored[i] == mirrored) return static_cast<uint16_t>(i + 1);
    return 0;
}

uint16_t TiffCompression(int16_t code) {
    switch (code) {
        case IFF_COMP_NONE: return TIFF_COMP_NONE;
        case IFF_COMP_LZW: return TIFF_COMP_LZW;
        case IFF_COMP_RLE: return TIFF_COMP_PACKBITS;
        case IFF_COMP_CCITT_MH: return TIFF_COMP_CCITT_MH;
        case IFF_COMP_CCITT_G3: return TIFF_COMP_CCITT_G3;
        case IFF_COMP_CCITT_G4: return TIFF_COMP_CCITT_G4;
        default: return 0;
    }
}

uint16_t SignificantBits(uint32_t v) {
    uint16_t n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// One byte per pixel for each bit of a packed byte, first pixel in bit 7.
struct BitTable {
    uint8_t pixels[256][8];
    uint8_t reversed[256];
    BitTable() {
        for (int b = 0; b < 256; ++b) {
            uint8_t r = 0;
            for (int k = 0; k < 8; ++k) {
                pixels[b][k] = static_cast<uint8_t>((b >> (7 - k)) & 1);
                if (b & (1 << k)) r = static_cast<uint8_t>(r | (0x80 >> k));
            }
            reversed[b] = r;
        }
    }
};
const BitTable& Bits() {
    static const BitTable table;
    return table;
}

// Rows come with the first pixel in the high bits: a file of the other fill
// order has had its bytes turned round as they were read.
void ExpandRow(const uint8_t* row, uint16_t bits, size_t samples, uint8_t* out) {
    if (bits == 8) {
        std::memcpy(out, row, samples);
        return;
    }
    if (bits == 4) {
        size_t pairs = samples / 2;
        for (size_t i = 0; i < pairs; ++i) {
            uint8_t b = row[i];
            out[2 * i] = b >> 4;
            out[2 * i + 1] = b & 0x0F;
        }
        if (samples & 1) out[samples - 1] = row[pairs] >> 4;
        return;
    }
    const BitTable& t = Bits();
    size_t whole = samples / 8;
    for (size_t i = 0; i < whole; ++i) std::memcpy(out + 8 * i, t.pixels[row[i]], 8);
    if (size_t rest = samples % 8) std::memcpy(out + 8 * whole, t.pixels[row[whole]], rest);
}

void PackRow(const uint8_t* line, uint16_t bits, uint16_t fillOrder, size_t samples, size_t bytesPerRow, uint8_t* row) {
    if (bits == 8) {
        std::memcpy(row, line, samples);
        return;
    }
    std::memset(row, 0, bytesPerRow);
    bool msbFirst = fillOrder == 1;
    if (bits == 4) {
        for (size_t i = 0; i < samples; ++i) {
            uint8_t v = line[i] & 0x0F;
            bool high = (i % 2 == 0) == msbFirst;
            row[i / 2] = static_cast<uint8_t>(row[i / 2] | (high ? v << 4 : v));
        }
        return;
    }
    size_t whole = samples / 8;
    for (size_t i = 0; i < whole; ++i) {
        const uint8_t* p = line + 8 * i;
        uint8_t b = static_cast<uint8_t>((p[0] & 1) << 7 | (p[1] & 1) << 6 | (p[2] & 1) << 5 | (p[3] & 1) << 4 |
                                         (p[4] & 1) << 3 | (p[5] & 1) << 2 | (p[6] & 1) << 1 | (p[7] & 1));
        row[i] = b;
    }
    for (size_t k = whole * 8; k < samples; ++k)
        row[whole] = static_cast<uint8_t>(row[whole] | (line[k] & 1) << (7 - k % 8));
    if (!msbFirst) {
        const BitTable& t = Bits();
        for (size_t i = 0; i < bytesPerRow; ++i) row[i] = t.reversed[row[i]];
    }
}

// Pixel aspect from the resolutions; 0 : 0 lets the library choose.
void AspectFromResolution(const TiffDir& d, uint16_t* ax, uint16_t* ay) {
    *ax = 0;
    *ay = 0;
    if (!d.xResolution[0] || !d.xResolution[1] || !d.yResolution[0] || !d.yResolution[1]) return;
    double x = double(d.xResolution[0]) / d.xResolution[1];
    double y = double(d.yResolution[0]) / d.yResolution[1];
    double a = y / x * 100.0;
    // The ratio is told as a 16-bit number over 100; beyond that the library's
    // plausibility check has the last word.
    *ax = a >= 65535.0 ? 65535 : static_cast<uint16_t>(a);
    *ay = 100;
}

bool HasGreyMap(const TiffDir& d) {
    return d.photometric == TIFF_PHOTO_WHITE_IS_ZERO ||
           (d.photometric == TIFF_PHOTO_BLACK_IS_ZERO && !d.grayResponseCurve.empty());
}

void FillGreyMap(const TiffDir& d, uint16_t size, uint16_t* map) {
    if (!d.grayResponseCurve.empty()) {
        double scale = std::pow(10.0, d.grayResponseUnit);
        for (uint16_t i = 0; i < size; ++i)
            map[i] = static_cast<uint16_t>(std::pow(10.0, -d.grayResponseCurve[i] / scale) * 65535.0);
        return;
    }
    uint32_t step = 65535u / (size - 1u);
    for (uint16_t i = 0; i < size; ++i) map[i] = static_cast<uint16_t>((size - 1u - i) * step);
}

// Optical density in units of 1/10000; black, whose density is infinite,
// takes the largest the field holds.
uint16_t GreyDensity(uint32_t v) {
    if (v == 0) return 0xFFFF;
    double density = -std::log10(v / 65535.0) * 10000.0;
    return density >= 65535.0 ? 0xFFFF : static_cast<uint16_t>(density);
}

TiffState* StateOf(void* state) { return static_cast<TiffState*>(state); }

// The extra sample that is alpha, after grey or colour samples or an index
// into a map (a palette, or grey levels through one). Extra samples are the
// last of a pixel's. An index is not a quantity that alpha could have been
// multiplied into, so a mapped pixel's alpha is taken as unassociated.
void FindAlpha(TiffState* s, bool mapped) {
    const TiffDir& d = s->dir;
    s->alphaSample = -1;
    s->associated = false;
    const size_t extra = d.extraSamples.size();
    if (extra == 0 || extra > d.samplesPerPixel || d.samplesPerPixel - extra < s->components) return;
    for (size_t i = 0; i < extra; ++i) {
        const uint16_t kind = d.extraSamples[i];
        if (kind != TIFF_EXTRA_ASSOCIATED_ALPHA && kind != TIFF_EXTRA_UNASSOCIATED_ALPHA) continue;
        s->alphaSample = static_cast<int32_t>(d.samplesPerPixel - extra + i);
        s->associated = kind == TIFF_EXTRA_ASSOCIATED_ALPHA && !mapped;
        return;
    }
}

// A colour sample freed of the alpha it was multiplied by, both of the
// file's precision (top is the largest value). The quotient is cut, not
// rounded, as libtiff, ImageMagick and GraphicsMagick take it.
uint8_t Unassociated(uint32_t value, uint32_t alpha, uint32_t top) {
    if (alpha == 0) return 0;
    return static_cast<uint8_t>(std::min(top, value * top / alpha));
}

// The alpha of one sample of the file's precision, in 8 bits.
uint8_t Alpha8(uint32_t value, uint16_t bits) {
    return static_cast<uint8_t>(bits == 8 ? value : value * 255u / ((1u << bits) - 1u));
}

CmnErr TiffRdHd(void* state, IffHeader* hdr);

// Whether this reader takes the whole image: its header read, with nothing
// reported, is the test. What it refuses while probing is left to the
// drivers probed after it (libtiff's), so that a refusal here is not the
// last word; a file opened as this type keeps this reader's own refusal.
bool ReadsImage(TiffState* s) {
    IffHeader trial{};
    const uint32_t all = CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL;
    CmnErrSuppress(all);
    const CmnErr e = TiffRdHd(s, &trial);
    CmnErrResume(all);
    return e == CMN_OK;
}

CmnErr TiffOpen(void** state, IffOpenRec* rec) {
    std::unique_ptr<TiffState> owned = CmnMakeOwned<TiffState>();
    if (!owned) return TIFF_RAISE(ERR_NO_MEMORY);
    TiffState* s = CmnHandOver(*state, std::move(owned));
    auto release = [&](CmnErr e) {
        CmnFreeOwned<TiffState>(*state);
        rec->recognized = 0;
        return e;
    };
    if (rec->mode != IFF_MODE_READ && rec->mode != IFF_MODE_WRITE) return release(TIFF_RAISE(ERR_ARGUMENT));
    s->mode = rec->mode;
    s->memoryLimit = IffMemoryLimit(rec);
    s->failure = rec->failure;
    if (rec->mode == IFF_MODE_READ) {
        rec->recognized = TiffIsTiff(rec);
        if (!rec->recognized) return CMN_OK;
    }
    // Only the first image is read here; another page is libtiff's.
    if (rec->mode == IFF_MODE_READ && rec->page != 0) {
        rec->recognized = 0;
        return CMN_OK;
    }
    if (TiffFileOpen(&s->tiff, rec, rec->mode)) return release(TiffLastError());
    if (rec->mode == IFF_MODE_READ && rec->probing && !ReadsImage(s)) {
        TiffFileClose(&s->tiff);
        TiffFreeDir(&s->dir);
        rec->recognized = 0;
    }
    return CMN_OK;
}

CmnErr TiffRdHd(void* state, IffHeader* hdr) {
    TiffState* s = StateOf(state);
    if (!s || !s->tiff || !hdr) return TIFF_RAISE(ERR_ARGUMENT);
    TiffDir& d = s->dir;
    if (TiffReadDir(s->tiff, &d)) return TiffLastError();
    // A page of a multi-page file (bit 1) is an image like any; a reduced
    // copy of another image (bit 0) is not read as one here.
    if (d.newSubfileType & 1u) return TIFF_RAISE(ERR_IFD_TIFF_SUBFILE);
    hdr->width = d.imageWidth;
    hdr->height = d.imageLength;
    AspectFromResolution(d, &hdr->aspectX, &hdr->aspectY);
    // The header record carries at most 16 bits, and a colour map at most
    // 65535 entries.
    bool map = HasGreyMap(d) || d.photometric == TIFF_PHOTO_PALETTE;
    uint16_t bps = d.bitsPerSample;
    uint16_t mapSize = 0;
    s->components = 1;
    switch (d.photometric) {
        case TIFF_PHOTO_WHITE_IS_ZERO:
        case TIFF_PHOTO_BLACK_IS_ZERO:
            hdr->grey = 1;
            break;
        case TIFF_PHOTO_RGB:
            if (d.planarConfig != 1) return TIFF_RAISE(ERR_IFD_TIFF_PLANAR);
            hdr->grey = 0;
            s->components = 3;
            break;
        case TIFF_PHOTO_PALETTE: hdr->grey = 0; break;
        default: return TIFF_RAISE(ERR_IFD_TIFF_PHOTOMETRIC);
    }
    // Signed and floating-point samples are numbers of another kind, which
    // libtiff's driver reads.
    if (d.sampleFormat == TIFF_SAMPLE_SIGNED) return Fail(CMN_RAISE(ERR_IFD_TIFF_FEATURE, "signed integer samples"));
    if (d.sampleFormat == TIFF_SAMPLE_FLOAT) return Fail(CMN_RAISE(ERR_IFD_TIFF_FEATURE, "floating-point samples"));
    if (d.sampleFormat != TIFF_SAMPLE_UNSIGNED && d.sampleFormat != TIFF_SAMPLE_UNDEFINED)
        return Fail(CMN_RAISE(ERR_IFD_TIFF_FEATURE, "samples other than unsigned integers"));
    // What the line reader cannot deliver is refused here already, so that
    // a file is never described and then not converted.
    if (bps != 1 && bps != 4 && bps != 8) return TIFF_RAISE(ERR_IFD_TIFF_BITS);
    if (d.compression != TIFF_COMP_NONE && d.compression != TIFF_COMP_LZW && d.compression != TIFF_COMP_PACKBITS)
        return TIFF_RAISE(ERR_TIFF_COMPRESSION);
    if (d.compression == TIFF_COMP_LZW && d.predictor == 2 && bps != 8) return TIFF_RAISE(ERR_IFD_TIFF_BITS);
    if (d.compression == TIFF_COMP_LZW && TiffLzwIsOldStyle(s->tiff, &d)) return TIFF_RAISE(ERR_TIFF_COMPRESSION);
    if (d.samplesPerPixel < s->components) return TIFF_RAISE(ERR_TIFF_INVALID);
    if (map) {
        mapSize = static_cast<uint16_t>(1u << bps);
        // Every pixel value must find its entry.
        if (d.photometric == TIFF_PHOTO_PALETTE && d.colorMap.size() / 3 < mapSize) return TIFF_RAISE(ERR_TIFF_INVALID);
        if (!d.grayResponseCurve.empty() && d.grayResponseCurve.size() < mapSize) return TIFF_RAISE(ERR_TIFF_INVALID);
    }
    hdr->hasCmap = map ? 1 : 0;
    hdr->cmapSize = mapSize;
    FindAlpha(s, map);
    hdr->alpha = s->alphaSample >= 0 ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
    s->cmapPrecision = 0;
    if (map) {
        s->cmapPrecision = 16;
        if (d.photometric == TIFF_PHOTO_PALETTE) {
            size_t third = d.colorMap.size() / 3;
            bool lowOnly = true;
            for (int k = 0; k < 3 && lowOnly; ++k) {
                const uint16_t* v = TiffThird(d.colorMap, k);
                for (size_t i = 0; i < mapSize && i < third; ++i)
                    if (v[i] > 0xFF) {
                        lowOnly = false;
                        break;
                    }
            }
            if (lowOnly) s->cmapPrecision = 8;
        }
    }
    hdr->bits = map ? s->cmapPrecision : bps;
    if (d.orientation < 1 || d.orientation > 8) return TIFF_RAISE(ERR_ARGUMENT);
    hdr->orientation = kOrientTurns[d.orientation - 1];
    hdr->mirrored = kOrientMirrored[d.orientation - 1];
    hdr->interlace = IFF_ONE_PASS;
    // A row of gigabytes is refused before it is reserved.
    const uint64_t rowBytes = uint64_t(d.bytesPerRow) + uint64_t(d.imageWidth) * d.samplesPerPixel;
    if (rowBytes > s->memoryLimit) {
        const auto mib = [](uint64_t n) {
            return n < (1u << 20) ? std::to_string(n) + " bytes" : std::to_string((n + (1u << 20) - 1) >> 20) + " MiB";
        };
        return Fail(CMN_RAISE(ERR_IFD_MEMORY_LIMIT, "TIFF", mib(rowBytes), mib(s->memoryLimit)));
    }
    try {
        s->strip.assign(d.bytesPerRow, 0);
        if (d.samplesPerPixel != s->components) s->wide.assign(size_t(d.imageWidth) * d.samplesPerPixel, 0);
    } catch (const std::bad_alloc&) {
        return TIFF_RAISE(ERR_NO_MEMORY);
    }
    s->rows = 0;
    s->nextRow = 0;
    s->nextLine = 0;
    return CMN_OK;
}

CmnErr TiffRdCm(void* state, IffCmapRec* rec) {
    TiffState* s = StateOf(state);
    if (!s || !rec || !rec->cmap) return TIFF_RAISE(ERR_ARGUMENT);
    const TiffDir& d = s->dir;
    if (d.photometric > TIFF_PHOTO_PALETTE) return TIFF_RAISE(ERR_ARGUMENT);
    if (d.photometric == TIFF_PHOTO_RGB || !s->cmapPrecision) return TIFF_RAISE(ERR_STATE);
    uint16_t size = static_cast<uint16_t>(1u << d.bitsPerSample);
    if (d.photometric != TIFF_PHOTO_PALETTE) {
        std::vector<uint16_t> map(size);
        FillGreyMap(d, size, map.data());
        std::memcpy(rec->cmap, map.data(), size * sizeof(uint16_t));
        return CMN_OK;
    }
    const uint16_t* rgb[3] = {TiffThird(d.colorMap, 0), TiffThird(d.colorMap, 1), TiffThird(d.colorMap, 2)};
    if (s->cmapPrecision == 16) {
        auto* out = static_cast<uint16_t*>(rec->cmap);
        for (uint16_t i = 0; i < size; ++i)
            for (int k = 0; k < 3; ++k) out[i * 3 + k] = rgb[k][i];
    } else {
        auto* out = static_cast<uint8_t*>(rec->cmap);
        for (uint16_t i = 0; i < size; ++i)
            for (int k = 0; k < 3; ++k) out[i * 3 + k] = static_cast<uint8_t>(rgb[k][i]);
    }
    return CMN_OK;
}

// A strip that gives no row: which one, where it starts, and whether the
// file ends before its bytes do.
CmnErr StripFailure(const TiffState* s, uint32_t strip, CmnErr e) {
    const TiffDir& d = s->dir;
    if (strip >= d.stripOffsets.size() || strip >= d.stripByteCounts.size()) return e;
    IfdFailDetail(s->failure, "strip " + std::to_string(strip));
    const uint64_t offset = d.stripOffsets[strip];
    IfdFailOffset(s->failure, offset);
    if (offset + d.stripByteCounts[strip] > s->tiff->fileSize) IfdFailEndOfData(s->failure);
    return e;
}

// The next row into the row buffer. A strip whose data end before its rows
// do hands over to the next strip, as long as it gave at least one row.
CmnErr NextRow(TiffState* s) {
    TiffDir& d = s->dir;
    for (;;) {
        if (s->rows == 0) {
            if (TiffStartStrip(s->tiff, &d)) return StripFailure(s, s->tiff->strip, TiffLastError());
            s->rows = d.rowsPerStrip;
            s->nextRow = 0;
        }
        bool whole = false;
        if (TiffReadRow(s->tiff, &d, s->strip.data(), &whole)) return TiffLastError();
        if (whole) {
            --s->rows;
            ++s->nextRow;
            return CMN_OK;
        }
        if (s->nextRow == 0) return StripFailure(s, s->tiff->strip - 1, TIFF_RAISE(ERR_TIFF_INVALID));
        s->rows = 0;
    }
}

// Each pixel's colour samples and then its alpha in 8 bits, from the row
// of every sample; colour multiplied by its alpha is freed of it, as the
// image-file core lays alpha over a background itself.
void WithAlpha(const TiffState& s, uint8_t* out) {
    const TiffDir& d = s.dir;
    const uint16_t bits = d.bitsPerSample;
    const uint32_t top = (1u << bits) - 1u;
    const uint8_t* pixel = s.wide.data();
    for (size_t x = 0; x < d.imageWidth; ++x, pixel += d.samplesPerPixel) {
        const uint32_t alpha = pixel[s.alphaSample];
        for (uint16_t c = 0; c < s.components; ++c)
            *out++ = s.associated ? Unassociated(pixel[c], alpha, top) : pixel[c];
        *out++ = Alpha8(alpha, bits);
    }
}

CmnErr TiffRdSc(void* state, IffRdScRec* rec) {
    TiffState* s = StateOf(state);
    if (!s || !s->tiff || !rec || !rec->buffer) return TIFF_RAISE(ERR_ARGUMENT);
    TiffDir& d = s->dir;
    if (rec->line != s->nextLine || rec->line >= d.imageLength) return TIFF_RAISE(ERR_ARGUMENT);
    uint16_t bps = d.bitsPerSample;
    if (bps != 1 && bps != 4 && bps != 8) return TIFF_RAISE(ERR_IFD_TIFF_BITS);
    if (CmnErr e = NextRow(s)) return e;
    const uint8_t* row = s->strip.data();
    size_t pixels = d.imageWidth;
    if (rec->withAlpha && s->alphaSample >= 0) {
        ExpandRow(row, bps, pixels * d.samplesPerPixel, s->wide.data());
        WithAlpha(*s, rec->buffer);
    } else if (d.samplesPerPixel == s->components) {
        ExpandRow(row, bps, pixels * s->components, rec->buffer);
    } else {
        // Extra samples (alpha and the like) are not part of the scan-line form.
        ExpandRow(row, bps, pixels * d.samplesPerPixel, s->wide.data());
        for (size_t x = 0; x < pixels; ++x)
            std::memcpy(rec->buffer + x * s->components, s->wide.data() + x * d.samplesPerPixel, s->components);
    }
    ++s->nextLine;
    return CMN_OK;
}

// The most the strips of a picture and its directory can take: coded
// strips at their codec's bound, the strip tables and the other tags.
uint64_t MostBytes(const TiffDir& d, size_t mapEntries) {
    constexpr uint64_t kTagBytes = 4096;  // every tag but the strip tables and the maps
    const uint64_t maps = 3 * uint64_t(mapEntries) * 2;
    uint64_t strip = d.stripSize;
    if (d.compression == TIFF_COMP_LZW) strip = TiffLzwBound(d.stripSize);
    else if (d.compression == TIFF_COMP_PACKBITS) strip = TiffPackBitsBound(d.stripSize);
    return uint64_t(d.stripsPerImage) * (strip + 12) + kTagBytes + maps;
}

CmnErr TiffWtHd(void* state, const IffHeader* hdr) {
    TiffState* s = StateOf(state);
    if (!s || !s->tiff || !hdr) return TIFF_RAISE(ERR_ARGUMENT);
    TiffDir& d = s->dir;
    TiffDirDefaults(&d);
    if (hdr->width == 0 || hdr->height == 0) return TIFF_RAISE(ERR_ARGUMENT);
    d.imageWidth = hdr->width;
    d.imageLength = hdr->height;
    // Resolutions in pixels a unit: a pixel's width goes as 1 / XResolution.
    d.xResolution[0] = hdr->aspectY;
    d.xResolution[1] = 1;
    d.yResolution[0] = hdr->aspectX;
    d.yResolution[1] = 1;
    if (hdr->aspectInItsFields) {
        // Without a unit the two say the pixel's shape alone, in lowest terms
        // (readers would take a missing unit for inches).
        const uint32_t common = std::gcd(d.xResolution[0], d.yResolution[0]);
        if (common) d.xResolution[0] /= common, d.yResolution[0] /= common;
        d.resolutionUnit = TIFF_RESOLUTION_UNIT_NONE;
    }
    // Alpha is one extra sample after the grey or the colour, not
    // multiplied into them.
    const bool alpha = hdr->alpha == IffAlpha::InLines;
    if (alpha && (hdr->hasCmap || hdr->bits != 8)) return TIFF_RAISE(ERR_ARGUMENT);
    if (hdr->grey == 1) {
        d.photometric = TIFF_PHOTO_BLACK_IS_ZERO;
        d.samplesPerPixel = 1;
    } else if (hdr->grey == 0 && hdr->hasCmap) {
        d.photometric = TIFF_PHOTO_PALETTE;
        d.samplesPerPixel = 1;
    } else if (hdr->grey == 0) {
        d.photometric = TIFF_PHOTO_RGB;
        d.samplesPerPixel = 3;
        d.planarConfig = 1;
    } else {
        return TIFF_RAISE(ERR_ARGUMENT);
    }
    if (alpha) {
        d.samplesPerPixel = static_cast<uint16_t>(d.samplesPerPixel + 1);
        d.planarConfig = 1;
    }
    if (hdr->hasCmap) {
        // A map of one entry still needs one bit per pixel.
        d.bitsPerSample = std::max<uint16_t>(1, SignificantBits(hdr->cmapSize ? hdr->cmapSize - 1u : 0u));
        s->cmapPrecision = hdr->bits;
        s->cmapSize = hdr->cmapSize;
    } else {
        d.bitsPerSample = hdr->bits;
        s->cmapPrecision = 0;
    }
    if (d.bitsPerSample == 0) return TIFF_RAISE(ERR_ARGUMENT);
    d.compression = TiffCompression(hdr->compression.method);
    if (!d.compression) return TIFF_RAISE(ERR_ARGUMENT);
    if (d.compression != TIFF_COMP_NONE && d.compression != TIFF_COMP_LZW && d.bitsPerSample != 1)
        return TIFF_RAISE(ERR_ARGUMENT);
    // Differences from the left neighbour make smooth 8-bit lines compress
    // far better; palette indices have no such order and keep their values.
    if (hdr->compression.predictor == IFF_PREDICTOR_HORIZONTAL && d.compression == TIFF_COMP_LZW && d.bitsPerSample == 8 &&
        d.photometric != TIFF_PHOTO_PALETTE)
        d.predictor = 2;
    d.orientation = TiffOrientation(hdr->orientation, hdr->mirrored);
    if (!d.orientation) return TIFF_RAISE(ERR_ARGUMENT);
    uint64_t bytesPerRow = (uint64_t(d.imageWidth) * d.samplesPerPixel * d.bitsPerSample - 1) / 8 + 1;
    if (bytesPerRow > 0xFFFFFFFFu / 2) return TIFF_RAISE(ERR_ARGUMENT);
    uint32_t rows = kWriteStripTarget / static_cast<uint32_t>(bytesPerRow) + 1;
    uint32_t strips = (d.imageLength - 1u) / rows + 1u;
    d.bytesPerRow = static_cast<uint32_t>(bytesPerRow);
    d.rowsPerStrip = rows;
    d.stripSize = static_cast<uint32_t>(rows * bytesPerRow);
    d.stripsPerImage = strips;
    size_t entries = size_t(1) << d.bitsPerSample;
    if (TiffPlanSize(s->tiff, MostBytes(d, entries))) return TiffLastError();
    try {
        // The strip tables grow as strips are written.
        d.stripOffsets.clear();
        d.stripByteCounts.clear();
        if (d.photometric == TIFF_PHOTO_PALETTE) d.colorMap.assign(3 * entries, 0);
        if (alpha) d.extraSamples.assign(1, TIFF_EXTRA_UNASSOCIATED_ALPHA);
        if (d.photometric == TIFF_PHOTO_BLACK_IS_ZERO && hdr->hasCmap) d.grayResponseCurve.assign(entries, 0);
        s->strip.assign(d.stripSize, 0);
    } catch (const std::bad_alloc&) {
        TiffFreeDir(&d);
        std::vector<uint8_t>().swap(s->strip);
        return TIFF_RAISE(ERR_NO_MEMORY);
    }
    s->rows = d.rowsPerStrip;
    s->nextRow = 0;
    s->nextLine = 0;
    return CMN_OK;
}

// A picture closed before its last row is written as the rows it has, so
// that the file is whole and its tables are no larger than the work done.
void CutToRowsWritten(TiffDir& d, uint32_t rows) {
    if (rows == 0 || rows >= d.imageLength) return;
    d.imageLength = rows;
    d.stripsPerImage = (rows - 1u) / d.rowsPerStrip + 1u;
}

CmnErr TiffWtCm(void* state, const IffCmapRec* rec) {
    TiffState* s = StateOf(state);
    if (!s || !rec || !rec->cmap) return TIFF_RAISE(ERR_ARGUMENT);
    TiffDir& d = s->dir;
    if (d.photometric == TIFF_PHOTO_RGB) return TIFF_RAISE(ERR_STATE);
    if (d.photometric != TIFF_PHOTO_PALETTE && d.photometric != TIFF_PHOTO_BLACK_IS_ZERO)
        return TIFF_RAISE(ERR_ARGUMENT);
    uint16_t precision = s->cmapPrecision;
    size_t entries = size_t(1) << d.bitsPerSample;
    auto value = [&](size_t index) -> uint32_t {
        uint32_t v;
        if (precision > 8) {
            uint16_t w;
            std::memcpy(&w, static_cast<const uint8_t*>(rec->cmap) + index * 2, 2);
            v = w;
        } else {
            v = static_cast<const uint8_t*>(rec->cmap)[index];
        }
        return v;
    };
    // Colour-map values are spread over 16 bits (255 becomes 65535), so that
    // a reader that rounds and one that takes the high byte both get the
    // value back. Grey levels become densities, whose rounding a shift
    // survives: they keep the shift.
    auto spread = [&](uint32_t v) { return precision < 16 ? IfuWiden(v, precision, 16) : v; };
    auto shifted = [&](uint32_t v) { return precision < 16 ? (v << (16 - precision)) & 0xFFFF : v; };
    // Only the entries the application announced are in its buffer.
    size_t given = std::min<size_t>(entries, s->cmapSize);
    if (d.photometric == TIFF_PHOTO_PALETTE) {
        for (int k = 0; k < 3; ++k) {
            uint16_t* third = TiffThird(d.colorMap, k);
            for (size_t i = 0; i < given; ++i) third[i] = static_cast<uint16_t>(spread(value(i * 3 + k)));
        }
        return CMN_OK;
    }
    d.grayResponseUnit = 4;
    for (size_t i = 0; i < entries; ++i) d.grayResponseCurve[i] = GreyDensity(i < given ? shifted(value(i)) : 0);
    return CMN_OK;
}

CmnErr TiffWtSc(void* state, const IffWtScRec* rec) {
    TiffState* s = StateOf(state);
    if (!s || !s->tiff || !rec || !rec->buffer) return TIFF_RAISE(ERR_ARGUMENT);
    TiffDir& d = s->dir;
    if (rec->line != s->nextLine || rec->line >= d.imageLength) return TIFF_RAISE(ERR_ARGUMENT);
    uint16_t bps = d.bitsPerSample;
    if (bps != 1 && bps != 4 && bps != 8) return TIFF_RAISE(ERR_IFD_TIFF_BITS);
    if (s->nextRow == s->rows) {
        if (TiffWriteStrip(s->tiff, &d, s->strip.data(), d.stripSize)) return TiffLastError();
        s->nextRow = 0;
    }
    uint8_t* row = s->strip.data() + size_t(s->nextRow) * d.bytesPerRow;
    PackRow(rec->buffer, bps, d.fillOrder, size_t(d.imageWidth) * d.samplesPerPixel, d.bytesPerRow, row);
    ++s->nextRow;
    ++s->nextLine;
    return CMN_OK;
}

CmnErr TiffClose(void** state) {
    if (!state || !*state) return TIFF_RAISE(ERR_ARGUMENT);
    std::unique_ptr<TiffState> s = CmnAdopt<TiffState>(*state);
    CmnErr result = CMN_OK;
    if (s->mode == IFF_MODE_WRITE && s->tiff && s->dir.stripsPerImage) {
        CutToRowsWritten(s->dir, s->nextLine);
        // No row came: the tables of a huge claimed picture are not made
        // up now either; the file keeps its header alone.
        if (s->nextLine == 0 && s->dir.stripsPerImage > kMostEmptyStrips) s->dir.stripsPerImage = 0;
    }
    if (s->mode == IFF_MODE_WRITE && s->tiff && s->dir.stripsPerImage) {
        if (s->nextRow > 0 &&
            TiffWriteStrip(s->tiff, &s->dir, s->strip.data(), static_cast<uint32_t>(s->nextRow * s->dir.bytesPerRow)))
            result = TiffLastError();
        if (!result && TiffWriteDir(s->tiff, &s->dir)) result = TiffLastError();
    }
    // A failure above still releases the file and the state, so that the
    // control block can be freed.
    if (s->tiff && TiffFileClose(&s->tiff) && !result) result = TiffLastError();
    TiffFreeDir(&s->dir);
    return result;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {8, "TIFF", "tiff", IFF_WRITE_PLAIN,
     IFF_CHOICES_ALL, true, true},
    {9, "TIFF (LZW)", "tiff-lzw", IFF_WRITE_LZW,
     IFF_CHOICES_ALL, true, true},
};
}  // namespace

extern const IffFormat IfdTiffFormat = {
    IFF_TYPE_TIFF, "TIFF", "Invalid TIFF File : %s", {".tif", ".tiff"},
    IfdOps{TiffOpen, TiffRdHd, TiffWtHd, TiffRdCm, TiffWtCm, TiffRdSc, TiffWtSc, TiffClose},
    /* writerSeeks */ true, kWriters, LibtiffDescribe,
};
