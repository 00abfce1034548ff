// PNG files through libspng. Every bit depth and colour type is read, row
// by row: palette pictures keep their map (as short as the file has it),
// grey pictures of 1, 2 and 4 bits come as a grey map, 16-bit samples keep
// their high byte; alpha (a channel, or tRNS for the map's entries or one
// colour) is handed over when asked, as an 8-bit sample after each pixel or
// a value for each map entry. Pictures wider than 65535 pixels are read when the
// file could hold their rows. Adam7 pictures are put together in an unnamed
// temporary file, one row in memory at a time. Indexed pictures are written
// as palette PNGs of the fewest bits their map needs, RGB as 8-bit RGB, row
// by row through our own encoder (pngwrite.hpp), which deflates bands of the
// picture on several threads into one standard zlib stream.
#include <spng.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <numeric>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "pngwrite.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdpng";
constexpr const char* kFormat = "PNG";


constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kMaxWidth = 0x7FFFFFFF;
constexpr uint32_t kMaxHeight = 0x7FFFFFFF;
// No ancillary chunk of a picture we read needs more; a larger one is refused
// rather than held in memory.
constexpr size_t kChunkLimit = size_t(64) << 20;
// Deflate codes at most 1032 bytes in one byte (a 258-byte match in two bits).
constexpr uint64_t kDeflateMostExpansion = 1032;

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

struct PngState {
    IfiFile* file = nullptr;
    bool writing = false;
    std::unique_ptr<spng_ctx, SpngFree> ctx;
    // Reading: the signature bytes read while probing are served first.
    uint8_t signature[8] = {};
    size_t signatureServed = sizeof(kSignature);
    spng_ihdr ihdr{};
    spng_plte plte{};
    spng_trns trns{};
    bool hasTrns = false;  // a tRNS chunk: alpha of the map's entries, or one transparent colour
    uint32_t channels = 1;
    size_t rowBytes = 0;  // one stored row, as the file holds it (big-endian samples)
    IfdBuffer row;
    uint32_t nextLine = 0;
    bool decoding = false;
    FILE* assembled = nullptr;  // Adam7: the picture put together, stored rows
    // Writing.
    uint32_t outWidth = 0, outHeight = 0;
    bool outMapped = false;
    uint16_t outMapSize = 0, outBits = 8;
    bool outGrey = false;
    uint32_t perUnitX = 0, perUnitY = 0;  // pHYs to write; 0: none
    PngEncoderHandle encoder;
    uint8_t depth = 8;
    CmnFailure* failure = nullptr;  // the caller's, if it asked
};

// A stream that ends inside the picture is a file cut short.
CmnErr SpngFailure(const PngState& s, int rc) {
    if (rc == SPNG_IO_EOF) IfdFailEndOfData(s.failure);
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, spng_strerror(rc));
}

int ReadStream(spng_ctx*, void* user, void* dest, size_t length) {
    PngState& s = *static_cast<PngState*>(user);
    auto* out = static_cast<uint8_t*>(dest);
    while (length > 0 && s.signatureServed < sizeof(s.signature)) {
        *out++ = s.signature[s.signatureServed++];
        --length;
    }
    while (length > 0) {
        size_t got = 0;
        if (IfiReadUpTo(out, length, &got, s.file) != CMN_OK) return SPNG_IO_ERROR;
        if (got == 0) return SPNG_IO_EOF;
        out += got;
        length -= got;
    }
    return 0;
}

// ---- reading ----

bool Indexed(const PngState& s) { return s.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED; }
bool GreyType(const PngState& s) {
    return s.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || s.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
}
// Grey of fewer than 8 bits: the values are indices into a grey ramp.
bool GreyMap(const PngState& s) { return s.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && s.ihdr.bit_depth < 8; }

uint32_t Channels(uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
        default: return 1;
    }
}

// Deflate makes at most 1032 bytes of one: a picture whose rows need more
// than the whole file could give is refused before any of it is decoded,
// so that a few bytes cannot claim gigabytes or minutes.
CmnErr CheckAgainstFile(PngState& s) {
    uint64_t size = 0;
    if (CmnErr e = IfiSize(s.file, &size)) return e;
    // Interlaced rows are shorter, but the passes hold every pixel.
    const bool interlaced = s.ihdr.interlace_method == SPNG_INTERLACE_ADAM7;
    const uint64_t need = uint64_t(s.ihdr.height) * (s.rowBytes + (interlaced ? 0 : 1));
    if (need <= size * kDeflateMostExpansion) return CMN_OK;
    const std::string reason = std::to_string(s.ihdr.width) + " x " + std::to_string(s.ihdr.height) +
                               " pixels need " + std::to_string(need) + " bytes of rows, more than " +
                               std::to_string(size) + " bytes can hold";
    return CMN_RAISE(ERR_IFD_INVALID_FILE, kFormat, reason.c_str());
}

CmnErr StartReading(PngState& s) {
    s.ctx.reset(spng_ctx_new(0));
    if (!s.ctx) return CMN_RAISE(ERR_NO_MEMORY);
    spng_ctx* c = s.ctx.get();
    s.signatureServed = 0;
    if (int rc = spng_set_png_stream(c, ReadStream, &s)) return SpngFailure(s, rc);
    spng_set_chunk_limits(c, kChunkLimit, kChunkLimit);
#ifdef MORPH_FUZZING_BUILD
    // A mutated chunk keeps its old checksum: reading past checksums lets
    // the fuzzer reach the decoder instead of stopping at every chunk.
    spng_set_crc_action(c, SPNG_CRC_USE, SPNG_CRC_USE);
#endif
    spng_set_image_limits(c, kMaxWidth, kMaxHeight);
    if (int rc = spng_get_ihdr(c, &s.ihdr)) {
        if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
        return SpngFailure(s, rc);
    }
    s.channels = Channels(s.ihdr.color_type);
    const uint64_t bits = uint64_t(s.ihdr.width) * s.channels * s.ihdr.bit_depth;
    s.rowBytes = static_cast<size_t>((bits + 7) / 8);
    if (CmnErr e = CheckAgainstFile(s)) return e;
    if (Indexed(s)) {
        if (int rc = spng_get_plte(c, &s.plte)) return SpngFailure(s, rc);
    }
    // A damaged or misplaced tRNS chunk is the decoder's to report.
    s.hasTrns = spng_get_trns(c, &s.trns) == 0;
    return CMN_OK;
}

// Where the alpha is: a channel, the map's entries (palettes and grey maps
// with tRNS), or one colour of grey or RGB samples made transparent.
IffAlpha AlphaOf(const PngState& s) {
    if (s.channels == 2 || s.channels == 4) return IFF_ALPHA_IN_LINES;
    if (!s.hasTrns) return IFF_ALPHA_NONE;
    return Indexed(s) || GreyMap(s) ? IFF_ALPHA_IN_MAP : IFF_ALPHA_IN_LINES;
}

CmnErr PngOpen(void** state, IffOpenRec* rec) {
    PngState* s = CmnHandOver(*state, CmnMakeOwned<PngState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    s->failure = rec->failure;
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode == IFF_MODE_WRITE) {
        s->writing = true;
        return CMN_OK;
    }
    size_t got = 0;
    if (CmnErr e = IfiReadUpTo(s->signature, sizeof(s->signature), &got, s->file)) return e;
    if (got != sizeof(kSignature) || std::memcmp(s->signature, kSignature, sizeof(kSignature)) != 0) return CMN_OK;
    rec->recognized = true;
    return StartReading(*s);
}

CmnErr PngRdHd(void* state, IffHeader* hdr) {
    PngState& s = *static_cast<PngState*>(state);
    hdr->width = s.ihdr.width;
    hdr->height = s.ihdr.height;
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = Indexed(s) || GreyMap(s) ? 1 : 0;
    hdr->grey = GreyType(s) ? 1 : 0;
    hdr->cmapSize = Indexed(s) ? static_cast<uint16_t>(s.plte.n_entries)
                    : GreyMap(s) ? static_cast<uint16_t>(1u << s.ihdr.bit_depth)
                                 : 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    hdr->alpha = AlphaOf(s);
    if (!s.row.Allocate(s.rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

CmnErr PngRdCm(void* state, IffCmapRec* cmap) {
    PngState& s = *static_cast<PngState*>(state);
    auto* out = static_cast<uint8_t*>(cmap->cmap);
    if (GreyMap(s)) {
        const uint32_t top = (1u << s.ihdr.bit_depth) - 1;
        for (uint32_t v = 0; v <= top; ++v) out[v] = static_cast<uint8_t>(v * 255 / top);
        if (cmap->alpha && s.hasTrns)
            for (uint32_t v = 0; v <= top; ++v) cmap->alpha[v] = v == s.trns.gray ? 0 : 255;
        return CMN_OK;
    }
    if (cmap->alpha)
        for (uint32_t i = 0; i < s.plte.n_entries; ++i)
            cmap->alpha[i] = s.hasTrns && i < s.trns.n_type3_entries ? s.trns.type3_alpha[i] : 255;
    for (uint32_t i = 0; i < s.plte.n_entries; ++i) {
        out[i * 3] = s.plte.entries[i].red;
        out[i * 3 + 1] = s.plte.entries[i].green;
        out[i * 3 + 2] = s.plte.entries[i].blue;
    }
    return CMN_OK;
}

// An unnamed file in $TMPDIR, where the user keeps room for scratch data
// (tmpfile() always takes /tmp); tmpfile()'s where that file system has no
// unnamed files.
FILE* ScratchFile() {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (!ec) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (FILE* f = ::fdopen(fd, "w+b")) return f;
            ::close(fd);
        }
    }
    return std::tmpfile();
}

// Decodes every pass of an Adam7 picture into the temporary file: each
// pass row is laid over its picture row as far as that row has come.
CmnErr Assemble(PngState& s) {
    s.assembled = ScratchFile();
    if (!s.assembled) return CMN_RAISE(ERR_CANNOT_OPEN);
    const int fd = ::fileno(s.assembled);
    const off_t total = static_cast<off_t>(s.rowBytes) * s.ihdr.height;
    if (::ftruncate(fd, total) != 0) return CMN_RAISE(ERR_CANNOT_WRITE);
    uint8_t* row = s.row.data();
    for (;;) {
        spng_row_info info{};
        // When the last pass has no rows (a picture of height 1 or width 1),
        // the last row decoded is no end of image: the next look says so.
        if (int rc = spng_get_row_info(s.ctx.get(), &info)) return rc == SPNG_EOI ? CMN_OK : SpngFailure(s, rc);
        const off_t at = static_cast<off_t>(info.row_num) * static_cast<off_t>(s.rowBytes);
        if (::pread(fd, row, s.rowBytes, at) != static_cast<ssize_t>(s.rowBytes)) return CMN_RAISE(ERR_CANNOT_WRITE);
        int rc = spng_decode_row(s.ctx.get(), row, s.rowBytes);
        if (rc != 0 && rc != SPNG_EOI) return SpngFailure(s, rc);
        if (::pwrite(fd, row, s.rowBytes, at) != static_cast<ssize_t>(s.rowBytes)) return CMN_RAISE(ERR_CANNOT_WRITE);
        if (rc == SPNG_EOI) return CMN_OK;
    }
}

CmnErr StartDecoding(PngState& s) {
    s.decoding = true;
    if (int rc = spng_decode_image(s.ctx.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE))
        return SpngFailure(s, rc);
    if (s.ihdr.interlace_method == SPNG_INTERLACE_ADAM7) return Assemble(s);
    return CMN_OK;
}

CmnErr NextStoredRow(PngState& s) {
    if (s.assembled) {
        const off_t at = static_cast<off_t>(s.nextLine) * static_cast<off_t>(s.rowBytes);
        if (::pread(::fileno(s.assembled), s.row.data(), s.rowBytes, at) != static_cast<ssize_t>(s.rowBytes))
            return CMN_RAISE(ERR_CANNOT_WRITE);
        return CMN_OK;
    }
    int rc = spng_decode_row(s.ctx.get(), s.row.data(), s.rowBytes);
    if (rc != 0 && rc != SPNG_EOI) return SpngFailure(s, rc);
    return CMN_OK;
}

// Whether the pixel's samples are tRNS's transparent colour, at full precision.
bool IsTransparentColour(const PngState& s, const uint8_t* pixel, uint32_t step) {
    auto sample = [&](uint32_t c) { return step == 2 ? uint32_t(pixel[2 * c]) << 8 | pixel[2 * c + 1] : pixel[c]; };
    if (s.channels == 1) return sample(0) == s.trns.gray;
    return sample(0) == s.trns.red && sample(1) == s.trns.green && sample(2) == s.trns.blue;
}

// Stored row -> the library's form: indices, grey or RGB bytes, with an
// alpha byte after each pixel when asked.
void Deliver(const PngState& s, uint8_t* out, bool withAlpha) {
    const uint8_t* in = s.row.data();
    const uint32_t width = s.ihdr.width;
    const uint8_t depth = s.ihdr.bit_depth;
    if (depth < 8) {
        const uint32_t perByte = 8 / depth;
        const uint8_t mask = static_cast<uint8_t>((1u << depth) - 1);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t shift = 8 - depth * (x % perByte + 1);
            out[x] = static_cast<uint8_t>((in[x / perByte] >> shift) & mask);
        }
        return;
    }
    // 8 or 16 bits: the first byte of a sample is its high byte.
    const uint32_t step = depth / 8;
    const uint32_t keep = s.channels >= 3 ? 3 : 1;
    const uint32_t pixelBytes = s.channels * step;
    const bool alphaChannel = s.channels == 2 || s.channels == 4;
    for (uint32_t x = 0; x < width; ++x, in += pixelBytes) {
        for (uint32_t c = 0; c < keep; ++c) *out++ = in[c * step];
        if (!withAlpha) continue;
        if (alphaChannel) *out++ = in[keep * step];
        else *out++ = s.hasTrns && IsTransparentColour(s, in, step) ? 0 : 255;
    }
}

CmnErr PngRdSc(void* state, IffRdScRec* rec) {
    PngState& s = *static_cast<PngState*>(state);
    if (rec->line != s.nextLine || rec->pass != 1) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    if (!s.decoding) {
        if (CmnErr e = StartDecoding(s)) return e;
    }
    if (CmnErr e = NextStoredRow(s)) return e;
    ++s.nextLine;
    Deliver(s, rec->buffer, rec->withAlpha != 0 && AlphaOf(s) == IFF_ALPHA_IN_LINES);
    return CMN_OK;
}

// ---- writing ----

uint8_t DepthFor(uint16_t mapSize) {
    if (mapSize <= 2) return 1;
    if (mapSize <= 4) return 2;
    if (mapSize <= 16) return 4;
    return 8;
}

// The encoder, with the pixel's shape when one is to be recorded.
CmnErr StartEncoder(PngState& s, PngColour colour) {
    if (CmnErr e = PngEncoderStart(s.encoder, s.file, s.outWidth, s.outHeight, colour, s.depth)) return e;
    return s.perUnitX ? PngEncoderPixelAspect(s.encoder.get(), s.perUnitX, s.perUnitY) : CMN_OK;
}

// pHYs says pixels a unit: a pixel's width goes as 1 / X. Square pixels
// need no chunk, nor does the interactive program's file.
void NotePixelAspect(PngState& s, const IffHeader* hdr) {
    s.perUnitX = s.perUnitY = 0;
    if (!hdr->aspectInItsFields || hdr->aspectX == hdr->aspectY || !hdr->aspectX || !hdr->aspectY) return;
    const uint32_t common = std::gcd<uint32_t>(hdr->aspectX, hdr->aspectY);
    s.perUnitX = hdr->aspectY / common;
    s.perUnitY = hdr->aspectX / common;
}

CmnErr PngWtHd(void* state, const IffHeader* hdr) {
    PngState& s = *static_cast<PngState*>(state);
    if (hdr->width > kMaxWidth || hdr->height > kMaxHeight || hdr->width == 0 || hdr->height == 0)
        return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (hdr->hasCmap && (hdr->cmapSize == 0 || hdr->cmapSize > 256)) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    s.outWidth = hdr->width;
    s.outHeight = hdr->height;
    s.outMapped = hdr->hasCmap != 0;
    s.outMapSize = hdr->cmapSize;
    s.outBits = hdr->bits;
    s.outGrey = hdr->grey != 0;
    if (!s.outMapped && hdr->bits != 8) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    // Alpha comes with grey samples or with red, green and blue: a grey and
    // alpha or an RGBA picture.
    const bool alpha = hdr->alpha == IffAlpha::InLines;
    if (alpha && s.outMapped) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    s.depth = s.outMapped ? DepthFor(s.outMapSize) : 8;
    NotePixelAspect(s, hdr);
    // A map is waited for: one that is the grey ramp of the depth makes a
    // grey file, any other a palette.
    if (!s.outMapped) {
        const PngColour colour = alpha ? (s.outGrey ? PngColour::GreyAlpha : PngColour::Rgba)
                                       : (s.outGrey ? PngColour::Grey : PngColour::Rgb);
        if (CmnErr e = StartEncoder(s, colour)) return e;
    }
    const size_t rowBytes = s.outMapped ? (size_t(hdr->width) * s.depth + 7) / 8
                                        : size_t(hdr->width) * ((s.outGrey ? 1 : 3) + (alpha ? 1 : 0));
    if (!s.row.Allocate(rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

CmnErr PngWtCm(void* state, const IffCmapRec* cmap) {
    PngState& s = *static_cast<PngState*>(state);
    const uint16_t values = static_cast<uint16_t>(s.outMapSize * (s.outGrey ? 1 : 3));
    uint8_t eight[256 * 3];
    if (CmnErr e = IfdMapTo8(cmap->cmap, values, s.outBits, eight)) return e;
    uint8_t rgb[256 * 3];
    for (uint16_t i = 0; i < s.outMapSize; ++i) {
        const uint8_t* c = s.outGrey ? &eight[i] : &eight[i * 3];
        rgb[3 * i] = c[0];
        rgb[3 * i + 1] = s.outGrey ? c[0] : c[1];
        rgb[3 * i + 2] = s.outGrey ? c[0] : c[2];
    }
    if (s.encoder) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);  // one map, before the rows
    // Index i is grey i * 255 / (2^depth - 1) in a grey PNG of the depth:
    // a map that is exactly those greys needs no palette.
    const unsigned top = (1u << s.depth) - 1;
    // Entries that are not opaque go in tRNS, up to the last of them.
    uint16_t transparent = 0;
    if (cmap->alpha)
        for (uint16_t i = 0; i < s.outMapSize; ++i)
            if (cmap->alpha[i] != 255) transparent = static_cast<uint16_t>(i + 1);
    bool ramp = transparent == 0;
    for (uint16_t i = 0; i < s.outMapSize && ramp; ++i) {
        const uint8_t* c = &rgb[3 * i];
        ramp = c[0] == c[1] && c[1] == c[2] && c[0] == i * 255u / top;
    }
    if (CmnErr e = StartEncoder(s, ramp ? PngColour::Grey : PngColour::Palette)) return e;
    if (ramp) return CMN_OK;
    if (CmnErr e = PngEncoderPalette(s.encoder.get(), rgb, s.outMapSize)) return e;
    return transparent ? PngEncoderTransparency(s.encoder.get(), cmap->alpha, transparent) : CMN_OK;
}

CmnErr PngWtSc(void* state, const IffWtScRec* rec) {
    PngState& s = *static_cast<PngState*>(state);
    if (rec->line != s.nextLine || !s.encoder) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s.nextLine;
    uint8_t* row = s.row.data();
    if (s.outMapped && s.depth < 8) {
        std::memset(row, 0, s.row.size());
        const uint32_t perByte = 8 / s.depth;
        const uint8_t top = static_cast<uint8_t>(s.outMapSize - 1);
        for (uint32_t x = 0; x < s.outWidth; ++x) {
            const uint8_t v = rec->buffer[x] > top ? 0 : rec->buffer[x];
            row[x / perByte] |= static_cast<uint8_t>(v << (8 - s.depth * (x % perByte + 1)));
        }
    } else {
        std::memcpy(row, rec->buffer, s.row.size());
    }
    return PngEncoderRow(s.encoder.get(), row);
}

CmnErr PngClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<PngState> s = CmnAdopt<PngState>(*state);
    const bool writing = s->writing;
    s->ctx.reset();  // before the file: the decoder reads through it
    s->encoder.reset();  // and the encoder's workers hold bands for it
    if (s->assembled) std::fclose(s->assembled);
    CmnErr e = IfdCloseFile(&s->file);
    // A written file that cannot be closed may not have reached the disk.
    return writing ? e : CMN_OK;
}

}  // namespace

namespace {
// Indexed output becomes a palette PNG, grey and RGB their own types.
constexpr IffWriterKind kWriters[] = {
    {11, "PNG", "png", IFF_WRITE_PLAIN, IFF_CHOICES_ALL, false, false},
};
}  // namespace

extern const IffFormat IfdPngFormat = {
    IFF_TYPE_PNG, "PNG", "Invalid PNG File : %s", {".png"},
    IfdOps{PngOpen, PngRdHd, PngWtHd, PngRdCm, PngWtCm, PngRdSc, PngWtSc, PngClose},
    /* writerSeeks */ false, kWriters,
};
