// PCX: lines of planes, run-length coded or stored as they are. Written: 2 colours (1 plane of 1
// bit), 16 colours (4 planes of 1 bit) and 256 colours (1 plane of 8 bits),
// always with a colour map. Read besides: 1 bit in 2 or 3 planes, 2 and 4
// bits packed in 1 plane (all mapped), and 3 or 4 planes of 8 bits (red,
// green, blue and alpha).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdrdbuf.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "ifu.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdpcx";

constexpr size_t kHeaderSize = 128;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kEncodingNone = 0;  // lines stored as they are (ImageMagick's -compress none)
constexpr uint8_t kEncodingRle = 1;
constexpr uint8_t kPaletteMark = 12;
constexpr int32_t kPaletteTrailer = 769;  // the mark and 256 entries, at the end of the file
constexpr uint16_t kWriteBuffer = 12000;

// Header fields; the 16-bit ones in host order.
struct PcxHeader {
    uint8_t manufacturer = 0;
    uint8_t version = 0;
    uint8_t encoding = 0;
    uint8_t bitsPerPixel = 0;
    uint16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    uint16_t hRes = 0, vRes = 0;
    uint8_t palette[48] = {};
    uint8_t planes = 0;
    uint16_t bytesPerLine = 0;
    uint16_t paletteInfo = 0;
};


PcxHeader ParseHeader(const uint8_t* raw) {
    PcxHeader h;
    h.manufacturer = raw[0];
    h.version = raw[1];
    h.encoding = raw[2];
    h.bitsPerPixel = raw[3];
    h.xMin = IfuLe16(raw + 4);
    h.yMin = IfuLe16(raw + 6);
    h.xMax = IfuLe16(raw + 8);
    h.yMax = IfuLe16(raw + 10);
    h.hRes = IfuLe16(raw + 12);
    h.vRes = IfuLe16(raw + 14);
    std::memcpy(h.palette, raw + 16, sizeof(h.palette));
    h.planes = raw[65];
    h.bytesPerLine = IfuLe16(raw + 66);
    h.paletteInfo = IfuLe16(raw + 68);
    return h;
}

void FormatHeader(const PcxHeader& h, uint8_t* raw) {
    std::memset(raw, 0, kHeaderSize);
    raw[0] = h.manufacturer;
    raw[1] = h.version;
    raw[2] = h.encoding;
    raw[3] = h.bitsPerPixel;
    IfuPutLe16(raw + 4, h.xMin);
    IfuPutLe16(raw + 6, h.yMin);
    IfuPutLe16(raw + 8, h.xMax);
    IfuPutLe16(raw + 10, h.yMax);
    IfuPutLe16(raw + 12, h.hRes);
    IfuPutLe16(raw + 14, h.vRes);
    std::memcpy(raw + 16, h.palette, sizeof(h.palette));
    raw[65] = h.planes;
    IfuPutLe16(raw + 66, h.bytesPerLine);
    IfuPutLe16(raw + 68, h.paletteInfo);
}

const uint8_t DEFAULT_16[48] = {
    0,  0,  0,   0,  0,   168, 0,   168, 0,   0,   168, 168, 168, 0,   0,   168, 0,   168, 168, 168, 0,   168, 168, 168,
    84, 84, 84, 84, 84, 255, 84,  255, 84,  84,  255, 255, 255, 84,  84,  255, 84,  255, 255, 255, 84,  255, 255, 255,
};

// Lines are run-length coded on a thread of their own, a batch at a time,
// while the caller makes the next ones; the caller writes the coded batches
// in the order they went in, so the file is the one coding in line makes.
struct PcxBatch {
    std::unique_ptr<uint8_t[]> raw, coded;
    uint32_t lines = 0;
    size_t codedBytes = 0;
};

struct PcxCoder {
    static constexpr uint32_t kMostLines = 64;
    static constexpr size_t kBatchBytes = 128 * 1024;  // of lines, so that wide lines keep memory bounded
    static constexpr size_t kBatches = 3;

    // Lines a batch holds: up to kMostLines, fewer for wide lines.
    static uint32_t LinesFor(uint32_t lineBytes) {
        return static_cast<uint32_t>(std::clamp<size_t>(kBatchBytes / std::max<uint32_t>(lineBytes, 1), 1, kMostLines));
    }

    explicit PcxCoder(uint32_t lineBytes)
        : lines(LinesFor(lineBytes)),
          queue(kBatches, WorkHelp::Caller, IFI_CANCELLED,
                [lineBytes](PcxBatch& b, size_t) { return Code(b, lineBytes); }) {}

    // Byte items and variant 2 are always accepted: coding cannot fail.
    static uint32_t Code(PcxBatch& b, uint32_t lineBytes) {
        size_t at = 0;
        for (uint32_t i = 0; i < b.lines; ++i) {
            uint16_t length = 0;
            IfuRLEncode(static_cast<uint16_t>(lineBytes), 1, 2, &length, b.raw.get() + size_t(i) * lineBytes,
                        b.coded.get() + at);
            at += length;
        }
        b.codedBytes = at;
        return 0;
    }

    const uint32_t lines;
    WorkQueue<PcxBatch> queue;
};

struct PcxState {
    IfiFile* file = nullptr;
    PcxHeader hdr;
    uint32_t nextLine = 0;
    uint32_t lineBytes = 0;  // planes × bytes per line
    uint8_t carryValue = 0;
    uint8_t carryCount = 0;
    IfdBuffer line;    // one decoded line (reading) or the line to encode (writing)
    IfdBuffer packed;  // planes packed without padding, for the helper (writing)
    IfdBuffer cmap;    // 3 × colour-map size, 8-bit values (writing)
    IfdBuffer rle;     // 2 × line bytes (writing)
    uint16_t cmapBits = 0;
    uint16_t cmapSize = 0;
    uint32_t width = 0, height = 0;
    IfdReadAhead reader;
    bool reading = false;  // the read-ahead has started at the first line
    std::unique_ptr<PcxCoder> coder;  // writing, when its thread could be started
    CmnErr failed = CMN_OK;     // a write of coded lines failed: returned from then on
};

uint16_t Width(const PcxHeader& h) { return static_cast<uint16_t>(h.xMax - h.xMin + 1); }
uint16_t Height(const PcxHeader& h) { return static_cast<uint16_t>(h.yMax - h.yMin + 1); }
uint16_t PackedBytes(uint32_t pixels) { return static_cast<uint16_t>((pixels + 7) / 8); }

// Bytes of one plane that the width needs; bytes per line must hold them.
uint32_t NeededBytesPerLine(const PcxHeader& h) {
    return (static_cast<uint32_t>(Width(h)) * h.bitsPerPixel + 7) / 8;
}

// Planes of 8 bits: red, green, blue and, with a fourth, alpha.
bool IsTrueColour(const PcxHeader& h) { return h.bitsPerPixel == 8 && h.planes >= 3; }

// The layouts read: 1 bit in 1 to 4 planes, 2, 4 or 8 bits packed in one
// plane, 8 bits in 3 or 4 planes.
bool IsReadableLayout(const PcxHeader& h) {
    switch (h.bitsPerPixel) {
        case 1: return h.planes >= 1 && h.planes <= 4;
        case 2:
        case 4: return h.planes == 1;
        case 8: return h.planes == 1 || h.planes == 3 || h.planes == 4;
        default: return false;
    }
}

// Colour-map entries of a mapped layout: 2 to the bits of one pixel.
uint16_t MapEntries(const PcxHeader& h) { return static_cast<uint16_t>(1u << (h.bitsPerPixel * h.planes)); }

// Probing reads the header of every file it meets: a short read is no error
// worth reporting until we know the file is ours.
constexpr uint32_t kQuiet = CMN_SEV_ERROR | CMN_SEV_INTERNAL;

bool ReadHeaderQuietly(IfiFile* file, uint8_t* raw) {
    CmnErrSuppress(kQuiet);
    const CmnErr e = IfiRead(raw, 1, kHeaderSize, file);
    CmnErrResume(kQuiet);
    return e == CMN_OK;
}

bool StartsLikePcx(IfiFile* file) {
    uint8_t first = 0;
    CmnErrSuppress(kQuiet);
    const bool read = IfiSeek(file, 0, IFI_SEEK_SET) == CMN_OK && IfiRead(&first, 1, 1, file) == CMN_OK;
    CmnErrResume(kQuiet);
    return read && first == kManufacturer;
}

// Two bytes (10, then 0) are a weak mark: a file of another format may start
// so. A file with stored lines is taken only when the rest of its header
// describes a layout we read with lines that hold its width.
bool LooksLikeStoredPcx(const PcxHeader& h) {
    const bool knownVersion = h.version == 0 || h.version == 2 || h.version == 3 || h.version == 5;
    return knownVersion && IsReadableLayout(h) && h.xMax >= h.xMin && h.yMax >= h.yMin &&
           h.bytesPerLine >= NeededBytesPerLine(h);
}

CmnErr PcxOpen(void** state, IffOpenRec* rec) {
    PcxState* s = CmnHandOver(*state, CmnMakeOwned<PcxState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    if (rec->mode == IFF_MODE_WRITE) {
        if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
        return IfiSetBuf(s->file, nullptr, IFI_BUF_FULL, kWriteBuffer);
    }
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    uint8_t raw[kHeaderSize];
    if (!ReadHeaderQuietly(s->file, raw)) {
        // Too short for a header: another format's small file, unless it
        // starts like ours, when it is a damaged PCX file.
        if (!StartsLikePcx(s->file)) return CMN_OK;
        IfdFailEndOfData(rec->failure);
        return CMN_RAISE(ERR_CANNOT_READ);
    }
    s->hdr = ParseHeader(raw);
    const PcxHeader& h = s->hdr;
    if (h.manufacturer != kManufacturer) return CMN_OK;
    if (h.encoding == kEncodingNone) {
        if (!LooksLikeStoredPcx(h)) return CMN_OK;
    } else if (h.encoding != kEncodingRle) {
        return CMN_OK;
    }
    if (h.version > 5) return CMN_RAISE(ERR_IFD_PCX_VERSION);
    if (h.version == 1 || h.version == 4) return CMN_OK;
    if (!IsReadableLayout(h)) return CMN_RAISE(ERR_IFD_PCX_COLOUR_MODE);
    s->lineBytes = static_cast<uint32_t>(h.planes) * h.bytesPerLine;
    if (!s->line.Allocate(s->lineBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    rec->recognized = true;
    return CMN_OK;
}

CmnErr PcxRdHd(void* state, IffHeader* hdr) {
    auto* s = static_cast<PcxState*>(state);
    const PcxHeader& h = s->hdr;
    // A line must hold the width, or delivering it would read past the line.
    if (h.bytesPerLine < NeededBytesPerLine(h)) return CMN_RAISE(ERR_IFD_INVALID_DATA, "PCX");
    s->width = Width(h);
    s->height = Height(h);
    hdr->width = s->width;
    hdr->height = s->height;
    IfdScreenAspect(hdr->width, hdr->height, &hdr->aspectX, &hdr->aspectY);
    hdr->hasCmap = IsTrueColour(h) ? 0 : 1;
    hdr->grey = 0;
    hdr->cmapSize = IsTrueColour(h) ? 0 : MapEntries(h);
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    hdr->alpha = IsTrueColour(h) && h.planes == 4 ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
    s->carryCount = 0;
    return CMN_OK;
}

CmnErr ReadTrailerPalette(PcxState* s, uint8_t* out) {
    if (CmnErr e = IfiSeek(s->file, -kPaletteTrailer, IFI_SEEK_END)) return e;
    uint8_t mark = 0;
    if (CmnErr e = IfiRead(&mark, 1, 1, s->file)) return e;
    if (mark != kPaletteMark) return CMN_RAISE(ERR_IFD_PCX_NO_CMAP);
    if (CmnErr e = IfiRead(out, 1, 768, s->file)) return e;
    return IfiSeek(s->file, static_cast<int64_t>(kHeaderSize), IFI_SEEK_SET);
}

CmnErr PcxRdCm(void* state, IffCmapRec* rec) {
    auto* s = static_cast<PcxState*>(state);
    auto* out = static_cast<uint8_t*>(rec->cmap);
    const PcxHeader& h = s->hdr;
    const bool v5 = h.version == 5;
    if (h.bitsPerPixel == 8) {
        if (v5) return ReadTrailerPalette(s, out);
        for (int i = 0; i < 256; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = static_cast<uint8_t>(i);
        return CMN_OK;
    }
    if (IsTrueColour(h)) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, "PCX");
    if (MapEntries(h) == 2) {
        // Two equal entries (most often a palette of zeros) carry no map.
        static const uint8_t blackWhite[6] = {0, 0, 0, 255, 255, 255};
        const bool twoColours = std::memcmp(h.palette, h.palette + 3, 3) != 0;
        std::memcpy(out, v5 && twoColours ? h.palette : blackWhite, 6);
        return CMN_OK;
    }
    // Version 2 is the one that carries a palette; 3 has none and takes the default map.
    std::memcpy(out, v5 || h.version == 2 ? h.palette : DEFAULT_16, 3u * MapEntries(h));
    return CMN_OK;
}

// Fills the decoded line. A 1-bit run may run on into the next line; what
// an 8-bit run leaves over is dropped.
CmnErr DecodeLine(PcxState* s) {
    uint8_t* out = s->line.data();
    const size_t n = s->lineBytes;
    if (s->hdr.encoding == kEncodingNone) return s->reader.Bytes(out, n);
    size_t pos = 0;
    if (s->carryCount) {
        size_t k = s->carryCount < n ? s->carryCount : n;
        std::memset(out, s->carryValue, k);
        pos = k;
        s->carryCount = static_cast<uint8_t>(s->carryCount - k);
    }
    IfdReadAhead& r = s->reader;
    while (pos < n) {
        uint8_t b;
        if (CmnErr e = r.Byte(&b)) return e;
        if ((b & 0xC0) != 0xC0) {
            out[pos++] = b;
            continue;
        }
        uint8_t count = b & 0x3F, value;
        if (CmnErr e = r.Byte(&value)) return e;
        size_t k = count < n - pos ? count : n - pos;
        std::memset(out + pos, value, k);
        pos += k;
        s->carryValue = value;
        s->carryCount = static_cast<uint8_t>(count - k);
    }
    if (s->hdr.bitsPerPixel == 8) s->carryCount = 0;
    return CMN_OK;
}

// One decoded line (planes of bytes per line bytes, back to back) to the
// library's form: an index a pixel, or red, green and blue.
void DeliverLine(const PcxHeader& h, const uint8_t* line, uint8_t* out, bool withAlpha) {
    const uint16_t width = Width(h);
    const size_t bpl = h.bytesPerLine;
    if (IsTrueColour(h)) {
        const size_t samples = withAlpha ? 4 : 3;
        for (uint16_t x = 0; x < width; ++x)
            for (size_t c = 0; c < samples; ++c) out[samples * x + c] = line[c * bpl + x];
        return;
    }
    if (h.bitsPerPixel == 8) {
        std::memcpy(out, line, width);
        return;
    }
    if (h.planes == 1) {
        // Packed pixels, the leftmost in the high bits of a byte.
        const unsigned bits = h.bitsPerPixel, mask = (1u << bits) - 1;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t at = x * bits;
            out[x] = static_cast<uint8_t>((line[at / 8] >> (8 - bits - at % 8)) & mask);
        }
        return;
    }
    // 1 bit in each plane: plane p gives bit p of the index.
    for (uint32_t x = 0; x < width; ++x) {
        unsigned v = 0;
        for (unsigned p = 0; p < h.planes; ++p) v |= ((line[p * bpl + x / 8] >> (7 - x % 8)) & 1u) << p;
        out[x] = static_cast<uint8_t>(v);
    }
}

CmnErr PcxRdSc(void* state, IffRdScRec* rec) {
    auto* s = static_cast<PcxState*>(state);
    if (rec->pass != 1 || rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    if (s->hdr.bytesPerLine < NeededBytesPerLine(s->hdr)) return CMN_RAISE(ERR_IFD_INVALID_DATA, "PCX");
    ++s->nextLine;
    if (!s->reading) {
        if (CmnErr e = s->reader.Start(s->file, kHeaderSize)) return e;
        s->reading = true;
    }
    if (CmnErr e = DecodeLine(s)) return e;
    DeliverLine(s->hdr, s->line.data(), rec->buffer, rec->withAlpha && IsTrueColour(s->hdr) && s->hdr.planes == 4);
    return CMN_OK;
}

CmnErr PcxWtHd(void* state, const IffHeader* hdr) {
    auto* s = static_cast<PcxState*>(state);
    if (hdr->hasCmap != 1) return CMN_RAISE(ERR_IFD_WANTS_CMAP);
    if (hdr->grey != 0) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    const uint16_t size = hdr->cmapSize;
    if (size != 2 && size != 16 && size != 256) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    if (hdr->compression.method != IFF_COMP_RLE) return CMN_RAISE(ERR_IFD_RLE_ONLY);
    // The bounds are 16-bit fields; an 8-bit line is padded to even bytes.
    const uint32_t widthLimit = size == 256 ? 0xFFFEu : 0xFFFFu;
    if (hdr->width > widthLimit || hdr->height > 0xFFFFu)
        return CMN_RAISE(ERR_IFD_TOO_LARGE, "PCX", "16-bit edges stop at 65535");
    PcxHeader& h = s->hdr;
    h = PcxHeader{};
    h.manufacturer = kManufacturer;
    h.version = 5;
    h.encoding = kEncodingRle;
    h.bitsPerPixel = size == 256 ? 8 : 1;
    h.xMax = static_cast<uint16_t>(hdr->width - 1);
    h.yMax = static_cast<uint16_t>(hdr->height - 1);
    h.hRes = h.xMax;
    h.vRes = h.yMax;
    h.planes = size == 16 ? 4 : 1;
    h.bytesPerLine = size == 256 ? static_cast<uint16_t>((hdr->width + 1) & ~1u)
                                 : static_cast<uint16_t>(2 * ((hdr->width + 15) / 16));
    h.paletteInfo = 1;
    s->width = hdr->width;
    s->height = hdr->height;
    s->cmapBits = hdr->bits;
    s->cmapSize = size;
    s->lineBytes = static_cast<uint32_t>(h.planes) * h.bytesPerLine;
    if (!s->cmap.Allocate(3u * size) || !s->rle.Allocate(2 * static_cast<size_t>(s->lineBytes)) ||
        !s->line.Allocate(s->lineBytes) || !s->packed.Allocate(4 * static_cast<size_t>(PackedBytes(s->width))))
        return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

CmnErr PcxWtCm(void* state, const IffCmapRec* rec) {
    auto* s = static_cast<PcxState*>(state);
    const uint16_t values = static_cast<uint16_t>(3 * s->cmapSize);
    if (CmnErr e = IfdMapTo8(rec->cmap, values, s->cmapBits, s->cmap.data())) return e;
    PcxHeader& h = s->hdr;
    std::memset(h.palette, 0, sizeof(h.palette));
    if (s->cmapSize <= 16) std::memcpy(h.palette, s->cmap.data(), values);
    uint8_t raw[kHeaderSize];
    FormatHeader(h, raw);
    if (IfiWrite(raw, 1, kHeaderSize, s->file) != CMN_OK) return CMN_RAISE(ERR_IFD_WRITE_HEADER);
    return CMN_OK;
}

// Lays one line out as the file stores it: planes of bytes-per-line bytes,
// zero beyond the width.
CmnErr LayOutLine(PcxState* s, const uint8_t* pixels, uint8_t* out) {
    const uint16_t width = static_cast<uint16_t>(s->width);
    const uint16_t bpl = s->hdr.bytesPerLine;
    std::memset(out, 0, s->lineBytes);
    if (s->cmapSize == 256) {
        std::memcpy(out, pixels, width);
        return CMN_OK;
    }
    if (s->cmapSize == 2) return IfuMakeBits(width, pixels, out);
    if (CmnErr e = IfuMake4Planes(width, pixels, s->packed.data())) return e;
    const uint16_t perPlane = PackedBytes(width);
    for (int p = 0; p < 4; ++p)
        std::memcpy(out + static_cast<size_t>(p) * bpl, s->packed.data() + p * perPlane, perPlane);
    return CMN_OK;
}

CmnErr WritePaletteTrailer(PcxState* s) {
    uint8_t trailer[kPaletteTrailer];
    trailer[0] = kPaletteMark;
    std::memcpy(trailer + 1, s->cmap.data(), 768);
    return IfiWrite(trailer, 1, sizeof(trailer), s->file);
}

void StartCoder(PcxState* s) {
    std::unique_ptr<PcxCoder> c;
    try {
        c = std::make_unique<PcxCoder>(s->lineBytes);
        for (size_t i = 0; i < c->queue.Depth(); ++i) {
            PcxBatch& b = c->queue.JobAt(i);
            b.raw = std::make_unique_for_overwrite<uint8_t[]>(size_t(c->lines) * s->lineBytes);
            b.coded = std::make_unique_for_overwrite<uint8_t[]>(2 * size_t(c->lines) * s->lineBytes);
        }
    } catch (const std::bad_alloc&) {
        return;  // the lines are coded in line
    }
    if (c->queue.Start(1) == 1) s->coder = std::move(c);
}

// Writes the oldest batch if it is coded, waiting for it when asked;
// *wrote says whether one went out. A failure or cancel stays with the file.
CmnErr WriteOldest(PcxState* s, bool wait, bool* wrote = nullptr) {
    if (wrote) *wrote = false;
    if (s->failed) return s->failed;
    WorkQueue<PcxBatch>& q = s->coder->queue;
    PcxBatch* b = nullptr;
    if (uint32_t e = q.Take(&b, wait)) return s->failed = CMN_RAISE(e);
    if (!b) return CMN_OK;
    CmnErr e = IfiWriteBytes(b->coded.get(), b->codedBytes, s->file);
    b->lines = 0;
    q.Release();
    if (e) s->failed = e;
    if (wrote) *wrote = true;
    return e;
}

// Writes every batch already coded, without waiting, leaving room ahead.
CmnErr WriteCoded(PcxState* s) {
    for (bool wrote = true; wrote;)
        if (CmnErr e = WriteOldest(s, false, &wrote)) return e;
    return CMN_OK;
}

// Codes and writes every line given so far.
CmnErr FlushCoder(PcxState* s) {
    if (!s->coder) return s->failed;
    WorkQueue<PcxBatch>& q = s->coder->queue;
    if (!q.Full() && q.Slot().lines) q.Submit();
    while (!s->failed && !q.Empty()) WriteOldest(s, true);
    return s->failed;
}

void StopCoder(PcxState* s) { s->coder.reset(); }

CmnErr PcxWtSc(void* state, const IffWtScRec* rec) {
    auto* s = static_cast<PcxState*>(state);
    if (rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    if (s->nextLine == 0 && !s->coder && s->height > PcxCoder::LinesFor(s->lineBytes)) StartCoder(s);
    ++s->nextLine;
    if (s->coder) {
        if (s->failed) return s->failed;
        WorkQueue<PcxBatch>& q = s->coder->queue;
        if (q.Full())
            if (CmnErr e = WriteOldest(s, true)) return e;
        PcxBatch& b = q.Slot();
        if (CmnErr e = LayOutLine(s, rec->buffer, b.raw.get() + size_t(b.lines) * s->lineBytes)) return e;
        if (++b.lines == s->coder->lines) {
            q.Submit();
            if (CmnErr e = WriteCoded(s)) return e;
        }
        if (s->nextLine < s->height) return CMN_OK;
        if (CmnErr e = FlushCoder(s)) return e;
        return s->cmapSize == 256 ? WritePaletteTrailer(s) : CMN_OK;
    }
    if (CmnErr e = LayOutLine(s, rec->buffer, s->line.data())) return e;
    uint16_t length = 0;
    if (CmnErr e = IfuRLEncode(static_cast<uint16_t>(s->lineBytes), 1, 2, &length, s->line.data(), s->rle.data()))
        return e;
    if (CmnErr e = IfiWrite(s->rle.data(), 1, length, s->file)) return e;
    if (s->cmapSize == 256 && s->nextLine == s->height) return WritePaletteTrailer(s);
    return CMN_OK;
}

CmnErr PcxClose(void** state) {
    std::unique_ptr<PcxState> s = CmnAdopt<PcxState>(*state);
    CmnErr e = CMN_OK;
    if (s) {
        const bool writing = s->file && s->file->mode == IFF_MODE_WRITE;
        // Lines of a file closed early still go out, as they would have
        // without the coder's thread.
        CmnErr pending = s->coder && s->file ? FlushCoder(s.get()) : CMN_OK;
        StopCoder(s.get());
        CmnErr closed = IfdCloseFile(&s->file);
        // The stream buffer goes out at close: a failure there loses the tail
        // of a written file and must not pass for success.
        if (writing) e = pending ? pending : closed;
    }
    return e;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {3, "PCX", "pcx", IFF_WRITE_RLE,
     IFF_CHOICES_MAPPED, false, false},
};
}  // namespace

extern const IffFormat IfdPcxFormat = {
    IFF_TYPE_PCX, "PCX", "Invalid PCX File : %s", {".pcx"},
    IfdOps{PcxOpen, PcxRdHd, PcxWtHd, PcxRdCm, PcxWtCm, PcxRdSc, PcxWtSc, PcxClose},
    /* writerSeeks */ false, kWriters,
};
