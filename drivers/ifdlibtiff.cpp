// TIFF files through libtiff: what our own TIFF reader (ifdtiff.cpp, probed
// first) leaves to it: tiles, separate planes, every sample depth and
// codec libtiff has, CMYK, YCbCr, CIE Lab, LogLuv, BigTIFF, any page of a
// multi-page file. Read only.
//
// Two ways to the pixels:
//  - samples: grey, RGB, palette and CMYK images, and JPEG-coded YCbCr that
//    libtiff's JPEG codec turns into RGB, are read as decoded samples and
//    brought to 8 bits here (wider integers keep their high byte, as PNG
//    does; signed integers are moved up by half their range, so that 0 is
//    mid-grey; floats are clamped to 0..1; CMYK becomes RGB as libtiff's
//    RGBA interface makes it). Strips of up to 16 MiB are decoded whole, one
//    at a time (every plane's); larger ones a scanline at a time, separate
//    planes through one libtiff handle a plane, each reading its own plane
//    in order, so that no strip is decoded twice; tiles a row of tiles at
//    a time.
//  - RGBA: everything else libtiff's RGBA interface converts (subsampled
//    YCbCr, old-style JPEG, CIE Lab, LogLuv), a strip or a row of tiles at
//    a time.
// So the memory held is a few rows, a band of tiles, or one strip of the
// RGBA kinds: never the whole picture unless one strip holds it. An alpha
// extra sample is handed over after each pixel's colour when the caller
// asks (IffRdScRec::withAlpha), the colour freed of it where the file (or
// libtiff's RGBA interface) multiplied it in; otherwise it is dropped.
//
// libtiff's messages go to handlers of each handle (TIFFOpenOptions), never
// to its process-wide ones: the first error a handle reports is the reason
// given for a file, and warnings are dropped.
#include "ifdlibtiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "iffreg.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdlibtiff";
constexpr const char* kFormat = "TIFF";

// No single allocation libtiff makes for a file may pass this: a header that
// claims a huge strip is refused instead of being given the memory.
constexpr tmsize_t kLargestAllocation = tmsize_t(256) << 20;
// The most an RGBA band (a strip, or a row of tiles) may take.
constexpr uint64_t kLargestBand = uint64_t(256) << 20;
constexpr uint32_t kMostColourSamples = 4;
constexpr uint32_t kMostPlanes = kMostColourSamples + 1;  // and the alpha
// Strips up to this size (all planes together) are decoded whole, one at a
// time; larger ones a scanline at a time, which not every codec can.
constexpr uint64_t kLargestStripBand = uint64_t(16) << 20;
constexpr size_t kErrorTextSize = 200;
constexpr const char* kHandleName = "input";

// ---- libtiff's view of the file ----

// Every libtiff handle of one file reads the same IfiFile through a
// position of its own; the file's own position is remembered so that a
// handle reading on from where it stopped does not seek.
struct SharedFile {
    IfiFile* file = nullptr;
    uint64_t size = 0;
    uint64_t memoryLimit = IFF_DEFAULT_MEMORY_LIMIT;  // what the picture may take (IffFileRef::memoryLimit)
    uint64_t at = 0;  // where the IfiFile stands
    bool atKnown = false;
    std::string error;  // the first error any handle reported
};

struct HandleIo {
    SharedFile* shared = nullptr;
    uint64_t position = 0;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count) {
    auto* io = static_cast<HandleIo*>(handle);
    SharedFile& f = *io->shared;
    if (count <= 0 || io->position >= f.size) return 0;
    if (!f.atKnown || f.at != io->position) {
        if (io->position > uint64_t(INT64_MAX)) return -1;
        f.atKnown = false;
        if (IfiSeek(f.file, static_cast<int64_t>(io->position), IFI_SEEK_SET) != CMN_OK) return -1;
        f.at = io->position;
        f.atKnown = true;
    }
    size_t got = 0;
    if (IfiReadUpTo(buffer, static_cast<size_t>(count), &got, f.file) != CMN_OK) {
        f.atKnown = false;
        return -1;
    }
    io->position += got;
    f.at = io->position;
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* io = static_cast<HandleIo*>(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(io->position);
    else if (whence == SEEK_END) base = static_cast<int64_t>(io->shared->size);
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) return static_cast<toff_t>(-1);
    io->position = static_cast<uint64_t>(target);
    return io->position;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<HandleIo*>(handle)->shared->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* text = static_cast<std::string*>(user);
    if (text->empty()) {
        char message[kErrorTextSize];
        std::vsnprintf(message, sizeof(message), format, args);
        // The module names libtiff's routine, or the handle's name ("input"),
        // which says nothing.
        const bool named = module && *module && std::strcmp(module, kHandleName) != 0;
        *text = named ? std::string(module) + ": " + message : std::string(message);
    }
    return 1;  // handled: libtiff's process-wide handlers are not called
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// One handle on the shared file, at its first image.
TiffHandle OpenHandle(SharedFile* shared, HandleIo* io) {
    io->shared = shared;
    io->position = 0;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options, static_cast<tmsize_t>(std::min<uint64_t>(uint64_t(kLargestAllocation), shared->memoryLimit)));
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &shared->error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, nullptr);
    // "m": no memory mapping, every byte comes through the procedures above.
    TIFF* t = TIFFClientOpenExt(kHandleName, "rm", io, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(t);
}

CmnErr MeasureFile(SharedFile* shared) {
    uint64_t end = 0;
    if (CmnErr e = IfiSeek(shared->file, 0, IFI_SEEK_END)) return e;
    if (CmnErr e = IfiTell(shared->file, &end)) return e;
    shared->size = end;
    shared->atKnown = false;
    return CMN_OK;
}

bool TiffSignature(const uint8_t* h) {
    const bool little = h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0;
    const bool big = h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43);
    return little || big;
}

// Whether the file ends before its first directory starts (a file cut
// short, its directory written last): head holds got bytes of its start.
bool EndsBeforeItsDirectory(const uint8_t* head, size_t got, uint64_t fileSize) {
    const bool little = head[0] == 'I';
    const bool big = (little ? head[2] : head[3]) == 43;
    const size_t at = big ? 8 : 4, width = big ? 8 : 4;
    if (got < at + width) return true;
    uint64_t offset = 0;
    for (size_t i = 0; i < width; ++i) {
        const uint64_t byte = head[at + (little ? width - 1 - i : i)];
        offset = offset << 8 | byte;
    }
    return offset >= fileSize;
}

// ---- names ----

struct CodeName {
    uint32_t code;
    const char* name;
};

constexpr CodeName kCompressionNames[] = {
    {COMPRESSION_NONE, "uncompressed"},
    {COMPRESSION_CCITTRLE, "CCITT RLE"},
    {COMPRESSION_CCITTFAX3, "CCITT G3"},
    {COMPRESSION_CCITTFAX4, "CCITT G4"},
    {COMPRESSION_LZW, "LZW"},
    {COMPRESSION_OJPEG, "old-style JPEG"},
    {COMPRESSION_JPEG, "JPEG"},
    {COMPRESSION_ADOBE_DEFLATE, "Deflate"},
    {COMPRESSION_DEFLATE, "Deflate"},
    {COMPRESSION_PACKBITS, "PackBits"},
    {COMPRESSION_CCITTRLEW, "CCITT RLEW"},
    {COMPRESSION_NEXT, "NeXT"},
    {COMPRESSION_THUNDERSCAN, "ThunderScan"},
    {COMPRESSION_IT8CTPAD, "IT8 CT padded"},
    {COMPRESSION_IT8LW, "IT8 line work"},
    {COMPRESSION_IT8MP, "IT8 monochrome"},
    {COMPRESSION_IT8BL, "IT8 binary line art"},
    {COMPRESSION_PIXARFILM, "Pixar film"},
    {COMPRESSION_PIXARLOG, "Pixar log"},
    {COMPRESSION_DCS, "Kodak DCS"},
    {COMPRESSION_JBIG, "JBIG"},
    {COMPRESSION_SGILOG, "SGI LogLuv"},
    {COMPRESSION_SGILOG24, "SGI LogLuv24"},
    {COMPRESSION_JP2000, "JPEG 2000"},
    {COMPRESSION_LERC, "LERC"},
    {COMPRESSION_LZMA, "LZMA"},
    {COMPRESSION_ZSTD, "ZSTD"},
    {COMPRESSION_WEBP, "WebP"},
    {COMPRESSION_JXL, "JPEG XL"},
};

constexpr CodeName kPhotometricNames[] = {
    {PHOTOMETRIC_MINISWHITE, "grey (white is zero)"},
    {PHOTOMETRIC_MINISBLACK, "grey"},
    {PHOTOMETRIC_RGB, "RGB"},
    {PHOTOMETRIC_PALETTE, "palette"},
    {PHOTOMETRIC_MASK, "transparency mask"},
    {PHOTOMETRIC_SEPARATED, "CMYK"},
    {PHOTOMETRIC_YCBCR, "YCbCr"},
    {PHOTOMETRIC_CIELAB, "CIE Lab"},
    {PHOTOMETRIC_ICCLAB, "ICC Lab"},
    {PHOTOMETRIC_ITULAB, "ITU Lab"},
    {PHOTOMETRIC_CFA, "colour filter array"},
    {PHOTOMETRIC_LOGL, "LogL"},
    {PHOTOMETRIC_LOGLUV, "LogLuv"},
    {32892, "linear raw"},
};

std::string NameOf(const CodeName* table, size_t size, uint32_t code) {
    for (size_t i = 0; i < size; ++i)
        if (table[i].code == code) return table[i].name;
    return "unknown";
}

std::string CompressionName(uint32_t code) {
    return NameOf(kCompressionNames, std::size(kCompressionNames), code);
}
std::string PhotometricName(uint32_t code) { return NameOf(kPhotometricNames, std::size(kPhotometricNames), code); }

// "compression ZSTD (50000)": the feature by name and number.
std::string Named(const char* what, const std::string& name, uint32_t code) {
    return std::string(what) + " " + name + " (" + std::to_string(code) + ")";
}

// ---- what an image is ----

enum class Way { Samples, Rgba };
enum class Kind { Grey, Rgb, Mapped, PaletteRgb, Cmyk };

struct Image {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
    uint16_t extraSamples = 0;
    bool alpha = false;  // one of the extra samples is alpha
    bool associated = false;  // the colour is premultiplied by it
    uint16_t alphaSample = 0;  // its place among the samples of a pixel
    bool tiled = false;
    uint32_t tileWidth = 0, tileLength = 0, rowsPerStrip = 0;
    float xResolution = 0, yResolution = 0;
};

Image ReadImage(TIFF* t) {
    Image m;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &m.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &m.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &m.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &m.samples);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &m.photometric))
        m.photometric = m.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &m.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &m.sampleFormat);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &m.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &m.orientation);
    uint16_t* types = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &m.extraSamples, &types) && types && m.extraSamples <= m.samples)
        for (uint16_t i = 0; i < m.extraSamples && !m.alpha; ++i)
            if (types[i] == EXTRASAMPLE_ASSOCALPHA || types[i] == EXTRASAMPLE_UNASSALPHA) {
                m.alpha = true;
                m.associated = types[i] == EXTRASAMPLE_ASSOCALPHA;
                m.alphaSample = static_cast<uint16_t>(m.samples - m.extraSamples + i);
            }
    m.tiled = TIFFIsTiled(t) != 0;
    if (m.tiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &m.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &m.tileLength);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &m.rowsPerStrip);
    }
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &m.xResolution);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &m.yResolution);
    return m;
}

bool FloatSamples(const Image& m) { return m.sampleFormat == SAMPLEFORMAT_IEEEFP; }

bool IntegerBitsRead(uint16_t bits) { return (bits >= 1 && bits <= 16) || bits == 24 || bits == 32; }
bool FloatBitsRead(uint16_t bits) { return bits == 16 || bits == 32 || bits == 64; }

// The colour samples the kind needs (0: not read as samples).
uint16_t ColourSamples(const Image& m, TIFF* t) {
    switch (m.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: return 1;
        case PHOTOMETRIC_PALETTE: return FloatSamples(m) ? 0 : 1;
        case PHOTOMETRIC_RGB: return 3;
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inks = INKSET_CMYK;
            TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inks);
            return inks == INKSET_CMYK ? 4 : 0;
        }
        default: return 0;
    }
}

// ---- the driver's state ----

struct Plane {
    HandleIo io;
    TiffHandle handle;  // separate strips: a handle of this plane's own
    IfdBuffer row;      // one decoded row of the plane (or of every sample)
    IfdBuffer band;     // tiles: a row of decoded tiles
};

// libtiff's RGBA conversion of the image, ended once it was begun.
struct RgbaImage {
    TIFFRGBAImage image{};
    bool begun = false;
    RgbaImage() = default;
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&image);
    }
};

struct LibtiffState {
    SharedFile shared;
    HandleIo io;
    TiffHandle tiff;
    uint32_t page = 0;
    Image image;
    Way way = Way::Samples;
    Kind kind = Kind::Grey;
    uint16_t colourSamples = 1;
    Plane planes[kMostPlanes];
    uint16_t planeCount = 1;     // row buffers in use (separate planes: one a colour sample, then the alpha's)
    bool alphaInLines = false;   // the alpha is handed over with the colour when asked
    IfdBuffer colour;            // a row of colour, before its alpha is laid between
    bool wholeStrips = false;    // strips decoded whole into the planes' bands, else scanlines
    bool separate = false;       // samples in planes of their own, one read for each colour sample
    uint8_t map[3 * 256] = {};   // Mapped: the 8-bit map
    std::vector<uint8_t> rgbMap;  // PaletteRgb: the whole map, 8 bits an entry
    uint32_t mapEntries = 0;
    // Tiles and RGBA: the band held, as [bandStart, bandEnd).
    uint32_t bandStart = 0, bandEnd = 0, bandRows = 0;
    std::unique_ptr<RgbaImage> rgba;
    std::vector<uint32_t> raster;  // RGBA: the band
    uint32_t nextLine = 0;
    CmnFailure* failure = nullptr;  // the caller's, if it asked
};

CmnErr LibtiffFailure(const LibtiffState& s, const char* fallback) {
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, s.shared.error.empty() ? fallback : s.shared.error.c_str());
}

// A strip or tile that could not be read: which one, where it starts, and
// whether the file ends before its bytes do.
CmnErr PieceFailure(const LibtiffState& s, TIFF* t, const char* kind, uint32_t piece, const char* fallback) {
    IfdFailDetail(s.failure, std::string(kind) + " " + std::to_string(piece));
    const uint64_t offset = TIFFGetStrileOffset(t, piece), bytes = TIFFGetStrileByteCount(t, piece);
    if (offset != 0) IfdFailOffset(s.failure, offset);
    if (offset + bytes > s.shared.size) IfdFailEndOfData(s.failure);
    return LibtiffFailure(s, fallback);
}

CmnErr Unsupported(const std::string& feature) { return CMN_RAISE(ERR_IFD_TIFF_FEATURE, feature.c_str()); }

std::string Bytes(uint64_t n) {
    return n < (1u << 20) ? std::to_string(n) + " bytes" : std::to_string((n + (1u << 20) - 1) >> 20) + " MiB";
}

// What a band takes, against the caller's limit: a header of a few bytes
// may not make us reserve gigabytes.
CmnErr WithinLimit(const LibtiffState& s, uint64_t bytes) {
    if (bytes <= s.shared.memoryLimit) return CMN_OK;
    return CMN_RAISE(ERR_IFD_MEMORY_LIMIT, kFormat, Bytes(bytes), Bytes(s.shared.memoryLimit));
}

// Goes to the image `page` (from 0), saying how many there are when it is not there.
CmnErr GoToPage(LibtiffState& s, TIFF* t) {
    if (s.page == 0) return CMN_OK;
    if (TIFFSetDirectory(t, static_cast<tdir_t>(s.page)) == 1) return CMN_OK;
    const unsigned pages = TIFFNumberOfDirectories(t);
    if (s.page >= pages) return CMN_RAISE(ERR_IFD_NO_PAGE, s.page + 1u, pages);
    return LibtiffFailure(s, "cannot read the image's directory");
}

CmnErr LibtiffOpen(void** state, IffOpenRec* rec) {
    LibtiffState* s = CmnHandOver(*state, CmnMakeOwned<LibtiffState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    if (rec->mode != IFF_MODE_READ) return CMN_OK;  // read only: IffInit refuses the write
    if (CmnErr e = IfiOpen(rec, IFF_MODE_READ, &s->shared.file)) return e;
    uint8_t head[16] = {};
    size_t got = 0;
    if (CmnErr e = IfiReadUpTo(head, sizeof(head), &got, s->shared.file)) return e;
    if (got < 4 || !TiffSignature(head)) return CMN_OK;
    rec->recognized = true;
    s->failure = rec->failure;
    s->shared.memoryLimit = IffMemoryLimit(rec);
    if (CmnErr e = MeasureFile(&s->shared)) return e;
    s->tiff = OpenHandle(&s->shared, &s->io);
    if (!s->tiff) {
        if (EndsBeforeItsDirectory(head, got, s->shared.size)) IfdFailEndOfData(s->failure);
        return LibtiffFailure(*s, "libtiff cannot open it");
    }
    s->page = rec->page;
    return GoToPage(*s, s->tiff.get());
}

// ---- choosing the way ----

CmnErr ChooseSamples(LibtiffState& s) {
    const Image& m = s.image;
    TIFF* t = s.tiff.get();
    // An index into a map has no sign.
    if (m.sampleFormat == SAMPLEFORMAT_INT && m.photometric == PHOTOMETRIC_PALETTE)
        return Unsupported("signed palette indices");
    if (m.sampleFormat == SAMPLEFORMAT_COMPLEXINT || m.sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP)
        return Unsupported("complex samples");
    if (FloatSamples(m) ? !FloatBitsRead(m.bits) : !IntegerBitsRead(m.bits))
        return Unsupported(std::to_string(m.bits) + "-bit" + (FloatSamples(m) ? " float" : "") + " samples");
    if (m.samples < s.colourSamples) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "too few samples per pixel");
    s.way = Way::Samples;
    switch (m.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: s.kind = Kind::Grey; break;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR: s.kind = Kind::Rgb; break;
        case PHOTOMETRIC_SEPARATED: s.kind = Kind::Cmyk; break;
        default: s.kind = m.bits <= 8 ? Kind::Mapped : Kind::PaletteRgb; break;
    }
    if (m.photometric != PHOTOMETRIC_PALETTE) return CMN_OK;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "a palette image without a colour map");
    s.mapEntries = 1u << m.bits;
    // A map whose values all fit in 8 bits was written with 8-bit values, as
    // libtiff's own RGBA interface takes it; else each keeps its high byte.
    bool eightBit = true;
    for (uint32_t i = 0; i < s.mapEntries && eightBit; ++i)
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
    auto to8 = [&](uint16_t v) { return static_cast<uint8_t>(eightBit ? v : v >> 8); };
    uint8_t* out = s.map;
    if (s.kind == Kind::PaletteRgb) {
        try {
            s.rgbMap.resize(size_t(3) * s.mapEntries);
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
        out = s.rgbMap.data();
    }
    for (uint32_t i = 0; i < s.mapEntries; ++i) {
        out[3 * i] = to8(red[i]);
        out[3 * i + 1] = to8(green[i]);
        out[3 * i + 2] = to8(blue[i]);
    }
    return CMN_OK;
}

CmnErr ChooseWay(LibtiffState& s) {
    Image& m = s.image;
    TIFF* t = s.tiff.get();
    if (!TIFFIsCODECConfigured(m.compression)) return Unsupported(Named("compression", CompressionName(m.compression), m.compression));
    s.colourSamples = ColourSamples(m, t);
    // JPEG's own decoder turns YCbCr into RGB, at the image's full size.
    if (m.photometric == PHOTOMETRIC_YCBCR && m.compression == COMPRESSION_JPEG && m.planar == PLANARCONFIG_CONTIG &&
        m.bits == 8) {
        if (TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return LibtiffFailure(s, "JPEG colour mode");
        s.colourSamples = 3;
    }
    if (s.colourSamples > 0) return ChooseSamples(s);
    char why[1024] = {};
    if (!TIFFRGBAImageOK(t, why)) {
        const uint16_t p = m.photometric;
        const bool known = PhotometricName(p) != "unknown";
        if (p == PHOTOMETRIC_MASK || p == PHOTOMETRIC_CFA || p == 32892 || p == PHOTOMETRIC_ITULAB || !known)
            return Unsupported(Named("photometric interpretation", PhotometricName(p), p));
        return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, why);
    }
    s.way = Way::Rgba;
    s.kind = Kind::Rgb;
    return CMN_OK;
}

// ---- setting up the reading ----

// The sample a separate plane holds: the colour samples, then the alpha.
uint16_t PlaneSample(const LibtiffState& s, uint16_t p) {
    return p < s.colourSamples ? p : s.image.alphaSample;
}

// Separate planes: one for each colour sample, and the alpha's when it is handed over.
uint16_t PlanesRead(const LibtiffState& s) {
    if (!s.separate) return 1;
    return static_cast<uint16_t>(s.colourSamples + (s.alphaInLines ? 1 : 0));
}

CmnErr SetUpStrips(LibtiffState& s) {
    const Image& m = s.image;
    s.separate = m.planar == PLANARCONFIG_SEPARATE && m.samples > 1;
    s.planeCount = PlanesRead(s);
    const tmsize_t rowBytes = TIFFScanlineSize(s.tiff.get());
    const tmsize_t stripBytes = TIFFStripSize(s.tiff.get());
    if (rowBytes <= 0 || stripBytes <= 0) return LibtiffFailure(s, "no strip size");
    s.wholeStrips = uint64_t(stripBytes) * s.planeCount <= std::min(kLargestStripBand, s.shared.memoryLimit);
    if (!s.wholeStrips) {
        if (CmnErr e = WithinLimit(s, uint64_t(rowBytes) * s.planeCount)) return e;
    }
    s.bandRows = std::max<uint32_t>(1, std::min(m.rowsPerStrip, m.height));
    for (uint16_t p = 0; p < s.planeCount; ++p) {
        Plane& plane = s.planes[p];
        if (s.wholeStrips) {
            if (!plane.band.Allocate(static_cast<size_t>(stripBytes))) return CMN_RAISE(ERR_NO_MEMORY);
            continue;
        }
        if (!plane.row.Allocate(static_cast<size_t>(rowBytes))) return CMN_RAISE(ERR_NO_MEMORY);
        if (p == 0) continue;
        // Each plane is read in order through a handle of its own, so that
        // no strip is decoded twice.
        plane.handle = OpenHandle(&s.shared, &plane.io);
        if (!plane.handle) return LibtiffFailure(s, "libtiff cannot open it");
        if (CmnErr e = GoToPage(s, plane.handle.get())) return e;
    }
    return CMN_OK;
}

CmnErr SetUpTiles(LibtiffState& s) {
    const Image& m = s.image;
    TIFF* t = s.tiff.get();
    s.separate = m.planar == PLANARCONFIG_SEPARATE && m.samples > 1;
    s.planeCount = PlanesRead(s);
    const tmsize_t tileBytes = TIFFTileSize(t);
    const tmsize_t tileRowBytes = TIFFTileRowSize(t);
    if (tileBytes <= 0 || tileRowBytes <= 0 || m.tileWidth == 0 || m.tileLength == 0)
        return LibtiffFailure(s, "no tile size");
    const uint64_t across = (uint64_t(m.width) + m.tileWidth - 1) / m.tileWidth;
    const uint64_t bandBytes = across * uint64_t(tileBytes);
    if (bandBytes * s.planeCount > kLargestBand) return Unsupported("tiles this large (a row of them over 256 MiB)");
    if (CmnErr e = WithinLimit(s, bandBytes * s.planeCount)) return e;
    for (uint16_t p = 0; p < s.planeCount; ++p) {
        Plane& plane = s.planes[p];
        if (!plane.band.Allocate(static_cast<size_t>(bandBytes)) ||
            !plane.row.Allocate(static_cast<size_t>(across * uint64_t(tileRowBytes))))
            return CMN_RAISE(ERR_NO_MEMORY);
    }
    s.bandRows = m.tileLength;
    return CMN_OK;
}

CmnErr SetUpRgba(LibtiffState& s) {
    const Image& m = s.image;
    char why[1024] = {};
    s.rgba = CmnMakeOwned<RgbaImage>();
    if (!s.rgba) return CMN_RAISE(ERR_NO_MEMORY);
    // A Begin that fails cleans up after itself: nothing to end then.
    if (!TIFFRGBAImageBegin(&s.rgba->image, s.tiff.get(), 0, why)) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, why);
    s.rgba->begun = true;
    // Rows as the file stores them: the header tells the orientation, and a
    // flip inside one band would not be one of the whole picture.
    s.rgba->image.req_orientation = s.rgba->image.orientation;
    s.bandRows = m.tiled ? m.tileLength : std::min(m.rowsPerStrip, m.height);
    if (s.bandRows == 0) return LibtiffFailure(s, "no strip size");
    const uint64_t bandBytes = uint64_t(m.width) * s.bandRows * 4;
    if (bandBytes > kLargestBand) return Unsupported("strips this large (over 256 MiB converted)");
    if (CmnErr e = WithinLimit(s, bandBytes)) return e;
    try {
        s.raster.assign(static_cast<size_t>(uint64_t(m.width) * s.bandRows), 0);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    return CMN_OK;
}

// TIFF Orientation 1..8 as (quarter turns, mirrored), as our TIFF reader gives them.
constexpr IffOrientation kOrientTurns[8] = {IFF_TURN_NONE,    IFF_TURN_NONE,    IFF_TURN_HALF,
                                            IFF_TURN_HALF,    IFF_TURN_QUARTER, IFF_TURN_QUARTER,
                                            IFF_TURN_THREE_QUARTERS, IFF_TURN_THREE_QUARTERS};
constexpr bool kOrientMirrored[8] = {false, true, false, true, true, false, true, false};

// Pixel aspect from the resolutions; 0 : 0 lets the library choose.
void Aspect(const Image& m, uint16_t* ax, uint16_t* ay) {
    *ax = *ay = 0;
    if (!(m.xResolution > 0) || !(m.yResolution > 0)) return;
    const double a = double(m.yResolution) / m.xResolution * 100.0;
    *ax = a >= 65535.0 ? 65535 : static_cast<uint16_t>(a);
    *ay = 100;
}

CmnErr LibtiffRdHd(void* state, IffHeader* hdr) {
    auto& s = *static_cast<LibtiffState*>(state);
    if (!s.tiff) return CMN_RAISE(ERR_STATE);
    s.image = ReadImage(s.tiff.get());
    const Image& m = s.image;
    if (m.width == 0 || m.height == 0) return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, "no image size");
    if (CmnErr e = ChooseWay(s)) return e;
    // Alpha comes beside samples, and beside a palette's indices read as
    // they are (the image-file core takes them through the map).
    s.alphaInLines = m.alpha && (s.kind != Kind::Mapped || s.way == Way::Samples);
    CmnErr e = s.way == Way::Rgba ? SetUpRgba(s) : m.tiled ? SetUpTiles(s) : SetUpStrips(s);
    if (e) return e;
    if (s.alphaInLines && !s.colour.Allocate(size_t(m.width) * 3)) return CMN_RAISE(ERR_NO_MEMORY);
    hdr->alpha = s.alphaInLines ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
    hdr->width = m.width;
    hdr->height = m.height;
    Aspect(m, &hdr->aspectX, &hdr->aspectY);
    hdr->hasCmap = s.kind == Kind::Mapped ? 1 : 0;
    hdr->grey = s.kind == Kind::Grey ? 1 : 0;
    hdr->cmapSize = s.kind == Kind::Mapped ? static_cast<uint16_t>(s.mapEntries) : 0;
    hdr->bits = 8;
    const uint16_t o = m.orientation >= 1 && m.orientation <= 8 ? m.orientation : ORIENTATION_TOPLEFT;
    hdr->orientation = kOrientTurns[o - 1];
    hdr->mirrored = kOrientMirrored[o - 1];
    hdr->interlace = IFF_ONE_PASS;
    s.nextLine = 0;
    s.bandStart = s.bandEnd = 0;
    return CMN_OK;
}

CmnErr LibtiffRdCm(void* state, IffCmapRec* rec) {
    auto& s = *static_cast<LibtiffState*>(state);
    if (s.kind != Kind::Mapped) return CMN_RAISE(ERR_STATE);
    std::memcpy(rec->cmap, s.map, size_t(3) * s.mapEntries);
    return CMN_OK;
}

// ---- rows ----

// Sample i of a decoded row: libtiff hands 8-, 16-, 24-, 32- and 64-bit
// samples over in host order, every other width as a stream of bits, the
// first in the high bits.
uint32_t IntegerSample(const uint8_t* row, size_t i, uint16_t bits) {
    switch (bits) {
        case 8: return row[i];
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            return v;
        }
        case 24: {
            uint32_t v = 0;
            std::memcpy(&v, row + 3 * i, 3);  // host order, little-endian hosts
            return v;
        }
        case 32: {
            uint32_t v;
            std::memcpy(&v, row + 4 * i, 4);
            return v;
        }
        default: break;
    }
    const uint64_t first = uint64_t(i) * bits;
    uint32_t v = 0;
    for (uint16_t k = 0; k < bits; ++k) {
        const uint64_t bit = first + k;
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return v;
}

double HalfToDouble(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0) v = std::ldexp(mantissa, -24);
    else if (exponent == 31) v = mantissa ? NAN : INFINITY;
    else v = std::ldexp(mantissa + 1024, exponent - 25);
    return (h & 0x8000) ? -v : v;
}

double FloatSample(const uint8_t* row, size_t i, uint16_t bits) {
    if (bits == 16) {
        uint16_t h;
        std::memcpy(&h, row + 2 * i, 2);
        return HalfToDouble(h);
    }
    if (bits == 32) {
        float f;
        std::memcpy(&f, row + 4 * i, 4);
        return f;
    }
    double d;
    std::memcpy(&d, row + 8 * i, 8);
    return d;
}

// An integer sample in 8 bits: fewer bits spread over 0..255 (as libtiff's
// RGBA interface does), more keep their high byte.
uint8_t Integer8(uint32_t v, uint16_t bits) {
    if (bits == 8) return static_cast<uint8_t>(v);
    if (bits < 8) return static_cast<uint8_t>(v * 255u / ((1u << bits) - 1u));
    return static_cast<uint8_t>(v >> (bits - 8));
}

uint8_t Float8(double v) {
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 1.0) return 255;
    return static_cast<uint8_t>(v * 255.0 + 0.5);
}

// A colour or alpha sample of any kind in 8 bits. Signed integers (two's
// complement) are moved up by half their range, which flipping the sign bit
// does: the most negative value is black, 0 mid-grey, the largest white,
// in their order.
uint8_t Sample8(const Image& m, const uint8_t* row, size_t index) {
    if (FloatSamples(m)) return Float8(FloatSample(row, index, m.bits));
    uint32_t v = IntegerSample(row, index, m.bits);
    if (m.sampleFormat == SAMPLEFORMAT_INT) v ^= 1u << (m.bits - 1);
    return Integer8(v, m.bits);
}

// The rows of the planes for one picture row, and how to find sample c of
// pixel x in them.
struct RowView {
    const uint8_t* plane[kMostPlanes] = {};
    bool separate = false;
    uint16_t samples = 1;  // per pixel, in a contiguous row
    const uint8_t* At(uint16_t c, size_t* index, size_t x) const {
        if (separate) {
            *index = x;
            return plane[c];
        }
        *index = x * samples + c;
        return plane[0];
    }
};

void ConvertRow(const LibtiffState& s, const RowView& view, uint8_t* out) {
    const Image& m = s.image;
    auto sample8 = [&](uint16_t c, size_t x) -> uint8_t {
        size_t index = 0;
        const uint8_t* row = view.At(c, &index, x);
        return Sample8(m, row, index);
    };
    const size_t width = m.width;
    switch (s.kind) {
        case Kind::Grey: {
            const bool invert = m.photometric == PHOTOMETRIC_MINISWHITE;
            for (size_t x = 0; x < width; ++x) {
                const uint8_t v = sample8(0, x);
                out[x] = invert ? static_cast<uint8_t>(255 - v) : v;
            }
            return;
        }
        case Kind::Rgb:
            for (size_t x = 0; x < width; ++x)
                for (uint16_t c = 0; c < 3; ++c) out[3 * x + c] = sample8(c, x);
            return;
        case Kind::Cmyk:
            // As libtiff's RGBA interface makes RGB of CMYK.
            for (size_t x = 0; x < width; ++x) {
                const uint32_t k = 255u - sample8(3, x);
                for (uint16_t c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(k * (255u - sample8(c, x)) / 255u);
            }
            return;
        case Kind::Mapped:
        case Kind::PaletteRgb: {
            const bool rgb = s.kind == Kind::PaletteRgb;
            for (size_t x = 0; x < width; ++x) {
                size_t index = 0;
                const uint8_t* row = view.At(0, &index, x);
                const uint32_t v = IntegerSample(row, index, m.bits);
                if (!rgb) {
                    out[x] = static_cast<uint8_t>(v);
                    continue;
                }
                std::memcpy(out + 3 * x, &s.rgbMap[3 * size_t(v < s.mapEntries ? v : 0)], 3);
            }
            return;
        }
    }
}

CmnErr ReadScanline(LibtiffState& s, uint32_t line, RowView* view) {
    const bool separate = s.separate;
    for (uint16_t p = 0; p < s.planeCount; ++p) {
        TIFF* t = p == 0 ? s.tiff.get() : s.planes[p].handle.get();
        if (TIFFReadScanline(t, s.planes[p].row.data(), line, separate ? PlaneSample(s, p) : 0) != 1)
            return LibtiffFailure(s, "cannot read a scanline");
        view->plane[p] = s.planes[p].row.data();
    }
    view->separate = separate;
    view->samples = s.image.samples;
    return CMN_OK;
}

CmnErr ReadStripRow(LibtiffState& s, uint32_t line, RowView* view) {
    const Image& m = s.image;
    TIFF* t = s.tiff.get();
    const bool separate = s.separate;
    if (line < s.bandStart || line >= s.bandEnd) {
        s.bandStart = line - line % s.bandRows;
        s.bandEnd = std::min(m.height, s.bandStart + s.bandRows);
        const tmsize_t stripBytes = TIFFStripSize(t);
        for (uint16_t p = 0; p < s.planeCount; ++p) {
            const uint32_t strip = TIFFComputeStrip(t, s.bandStart, separate ? PlaneSample(s, p) : 0);
            if (TIFFReadEncodedStrip(t, strip, s.planes[p].band.data(), stripBytes) < 0)
                return PieceFailure(s, t, "strip", strip, "cannot read a strip");
        }
    }
    const size_t rowBytes = static_cast<size_t>(TIFFScanlineSize(t));
    for (uint16_t p = 0; p < s.planeCount; ++p) view->plane[p] = s.planes[p].band.data() + (line - s.bandStart) * rowBytes;
    view->separate = separate;
    view->samples = m.samples;
    return CMN_OK;
}

CmnErr LoadTileBand(LibtiffState& s, uint32_t line) {
    const Image& m = s.image;
    TIFF* t = s.tiff.get();
    const tmsize_t tileBytes = TIFFTileSize(t);
    s.bandStart = line - line % m.tileLength;
    s.bandEnd = std::min(m.height, s.bandStart + m.tileLength);
    const bool separate = s.separate;
    for (uint16_t p = 0; p < s.planeCount; ++p) {
        uint8_t* band = s.planes[p].band.data();
        for (uint32_t x = 0, n = 0; x < m.width; x += m.tileWidth, ++n) {
            const uint32_t tile = TIFFComputeTile(t, x, s.bandStart, 0, separate ? PlaneSample(s, p) : 0);
            if (TIFFReadEncodedTile(t, tile, band + size_t(n) * size_t(tileBytes), tileBytes) < 0)
                return PieceFailure(s, t, "tile", tile, "cannot read a tile");
        }
    }
    return CMN_OK;
}

CmnErr ReadTileRow(LibtiffState& s, uint32_t line, RowView* view) {
    const Image& m = s.image;
    if (line < s.bandStart || line >= s.bandEnd) {
        if (CmnErr e = LoadTileBand(s, line)) return e;
    }
    TIFF* t = s.tiff.get();
    const size_t tileBytes = static_cast<size_t>(TIFFTileSize(t));
    const size_t tileRowBytes = static_cast<size_t>(TIFFTileRowSize(t));
    const size_t within = line - s.bandStart;
    for (uint16_t p = 0; p < s.planeCount; ++p) {
        uint8_t* row = s.planes[p].row.data();
        const uint8_t* band = s.planes[p].band.data();
        for (uint32_t x = 0, n = 0; x < m.width; x += m.tileWidth, ++n)
            std::memcpy(row + n * tileRowBytes, band + n * tileBytes + within * tileRowBytes, tileRowBytes);
        view->plane[p] = row;
    }
    view->separate = s.separate;
    view->samples = m.samples;
    return CMN_OK;
}

// Colour without the alpha it was multiplied by, as the image-file core
// lays alpha over a background itself. The quotient is cut, not rounded,
// as libtiff, ImageMagick and GraphicsMagick take it.
uint8_t Unassociated(uint32_t value, uint32_t alpha) {
    if (alpha == 0) return 0;
    const uint32_t v = value * 255u / alpha;
    return static_cast<uint8_t>(v > 255u ? 255u : v);
}

// Each pixel's colour (components samples) and then its alpha, into out.
void WithAlpha(const uint8_t* colour, const uint8_t* alpha, size_t width, uint16_t components, bool associated,
               uint8_t* out) {
    for (size_t x = 0; x < width; ++x) {
        for (uint16_t c = 0; c < components; ++c)
            *out++ = associated ? Unassociated(colour[x * components + c], alpha[x]) : colour[x * components + c];
        *out++ = alpha[x];
    }
}

// The alpha of a row of samples, 8 bits a pixel, over the colour row's end
// (which ConvertRow is done with once it has run).
void AlphaRow(const LibtiffState& s, const RowView& view, uint8_t* out) {
    const Image& m = s.image;
    for (size_t x = 0; x < m.width; ++x) {
        const uint8_t* row = view.separate ? view.plane[s.planeCount - 1] : view.plane[0];
        const size_t index = view.separate ? x : x * m.samples + m.alphaSample;
        out[x] = Sample8(m, row, index);
    }
}

CmnErr ReadRgbaRow(LibtiffState& s, uint32_t line, uint8_t* out, bool withAlpha) {
    const Image& m = s.image;
    if (line < s.bandStart || line >= s.bandEnd) {
        s.bandStart = line - line % s.bandRows;
        s.bandEnd = std::min(m.height, s.bandStart + s.bandRows);
        s.rgba->image.row_offset = static_cast<int>(s.bandStart);
        s.rgba->image.col_offset = 0;
        s.shared.error.clear();
        if (!TIFFRGBAImageGet(&s.rgba->image, s.raster.data(), m.width, s.bandEnd - s.bandStart))
            return LibtiffFailure(s, "cannot convert the image to RGB");
    }
    const uint32_t* pixels = s.raster.data() + size_t(line - s.bandStart) * m.width;
    // libtiff's RGBA colour is multiplied by its alpha, whichever the file had.
    const size_t step = withAlpha ? 4 : 3;
    for (size_t x = 0; x < m.width; ++x, out += step) {
        const uint32_t a = TIFFGetA(pixels[x]);
        const uint32_t rgb[3] = {TIFFGetR(pixels[x]), TIFFGetG(pixels[x]), TIFFGetB(pixels[x])};
        for (int c = 0; c < 3; ++c) out[c] = withAlpha ? Unassociated(rgb[c], a) : static_cast<uint8_t>(rgb[c]);
        if (withAlpha) out[3] = static_cast<uint8_t>(a);
    }
    return CMN_OK;
}

CmnErr LibtiffRdSc(void* state, IffRdScRec* rec) {
    auto& s = *static_cast<LibtiffState*>(state);
    if (!s.tiff || rec->pass != 1 || rec->line != s.nextLine || rec->line >= s.image.height)
        return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    const bool withAlpha = rec->withAlpha != 0 && s.alphaInLines;
    if (s.way == Way::Rgba) {
        if (CmnErr e = ReadRgbaRow(s, rec->line, rec->buffer, withAlpha)) return e;
    } else {
        RowView view;
        CmnErr e = s.image.tiled     ? ReadTileRow(s, rec->line, &view)
                   : s.wholeStrips ? ReadStripRow(s, rec->line, &view)
                                   : ReadScanline(s, rec->line, &view);
        if (e) return e;
        if (!withAlpha) {
            ConvertRow(s, view, rec->buffer);
        } else {
            // Colour into the row of colour, alpha into the line's last
            // quarter, then both laid out pixel by pixel from the front.
            const size_t width = s.image.width;
            // An index is not a quantity alpha could be multiplied into.
            const bool index = s.kind == Kind::Mapped;
            const uint16_t components = s.kind == Kind::Grey || index ? 1 : 3;
            ConvertRow(s, view, s.colour.data());
            uint8_t* alpha = rec->buffer + width * components;
            AlphaRow(s, view, alpha);
            WithAlpha(s.colour.data(), alpha, width, components, s.image.associated && !index, rec->buffer);
        }
    }
    ++s.nextLine;
    return CMN_OK;
}

CmnErr LibtiffClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<LibtiffState> s = CmnAdopt<LibtiffState>(*state);
    // Handles before the file they read.
    s->rgba.reset();
    for (Plane& p : s->planes) p.handle.reset();
    s->tiff.reset();
    IfdCloseFile(&s->shared.file);
    return CMN_OK;
}

// ---- describing ----

std::string KindText(TIFF* t) {
    const Image m = ReadImage(t);
    std::string text;
    if (m.tiled) text += "tiled ";
    if (m.planar == PLANARCONFIG_SEPARATE && m.samples > 1) text += "planar ";
    text += CompressionName(m.compression);
    if (text.size() >= 7 && text.compare(text.size() - 7, 7, "unknown") == 0)
        text += " compression " + std::to_string(m.compression);
    text += " " + std::to_string(m.bits) + "-bit";
    if (FloatSamples(m)) text += " float";
    if (m.sampleFormat == SAMPLEFORMAT_INT) text += " signed";
    text += " " + PhotometricName(m.photometric);
    if (m.alpha) text += " with alpha";
    else if (m.extraSamples > 0) text += " with " + std::to_string(m.extraSamples) + " extra samples";
    return text;
}

}  // namespace

bool LibtiffDescribe(IffOpenRec* rec, IffDescription* out) {
    if (!rec || !out) return false;
    auto s = CmnMakeOwned<LibtiffState>();
    if (!s) return false;
    IffOpenRec probe = *rec;
    probe.mode = IFF_MODE_READ;
    CmnErrSuppress(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    bool ok = IfiOpen(&probe, IFF_MODE_READ, &s->shared.file) == CMN_OK && MeasureFile(&s->shared) == CMN_OK;
    if (ok) s->tiff = OpenHandle(&s->shared, &s->io);
    if (s->tiff) {
        out->pages = TIFFNumberOfDirectories(s->tiff.get());
        if (rec->page == 0 || TIFFSetDirectory(s->tiff.get(), static_cast<tdir_t>(rec->page)) == 1) {
            const std::string kind = KindText(s->tiff.get());
            std::snprintf(out->kind, sizeof(out->kind), "%s", kind.c_str());
        }
    }
    CmnErrResume(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    ok = s->tiff != nullptr;
    s->tiff.reset();
    IfdCloseFile(&s->shared.file);
    return ok;
}

// Read only; probed after every other format, so that a file any of our
// own readers takes stays theirs.
extern const IffFormat IfdLibtiffFormat = {
    IFF_TYPE_LIBTIFF, "TIFF", "Invalid TIFF File : %s", {".tif", ".tiff"},
    IfdOps{LibtiffOpen, LibtiffRdHd, nullptr, LibtiffRdCm, nullptr, LibtiffRdSc, nullptr, LibtiffClose},
    /* writerSeeks */ false, {}, LibtiffDescribe,
};
