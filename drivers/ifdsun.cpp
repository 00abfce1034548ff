// Sun raster files: 1-, 8-, 24- and 32-bit images, plain or byte-encoded,
// read sequentially; written plain with rows widened to the format's padding.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cmnlimits.hpp"
#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "ifdrdbuf.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdsun";
constexpr const char* kFormat = "SUN RASTER";


constexpr uint32_t kMagic = 0x59A66A95u;
constexpr size_t kHeaderSize = 32;
constexpr size_t kMapBufferSize = 768;
constexpr uint16_t kWriteBufferSize = 12000;
constexpr uint32_t kMaxWidth = CMN_MAX_DIMENSION;
constexpr uint64_t kMaxOffset = CMN_MAX_FILE_OFFSET;

// Header words.
enum : size_t { kMagicWord, kWidth, kHeight, kDepth, kLength, kRasterType, kMapType, kMapLength, kWords };

// Raster types and colour-map types that change how data is read.
constexpr uint32_t kByteEncoded = 2;
constexpr uint32_t kRgbOrder = 3;
constexpr uint32_t kStandard = 1;
constexpr uint32_t kNoMap = 0;
constexpr uint32_t kPlanarMap = 1;

constexpr uint8_t kRunMarker = 0x80;

struct SunState {
    IfiFile* file = nullptr;
    uint32_t header[kWords] = {};
    std::unique_ptr<uint8_t[]> cmap;  // colour map, three planes of 256
    uint32_t nextLine = 0;
    std::unique_ptr<uint8_t[]> row;  // one stored row
    uint32_t rowBytes = 0;
    uint16_t pixelBytes = 0;  // 3 or, for a 32-bit file, 4
    uint16_t bits = 0;
    uint32_t imageWidth = 0;  // writing: the caller's width, before widening
    bool opened = false;      // IfiOpen succeeded
    uint16_t pendingCount = 0;  // repeats of a run that did not fit into the previous row
    uint8_t pendingValue = 0;
    IfdReadAhead in;
};

uint32_t Depth(const SunState& s) { return s.header[kDepth]; }
uint32_t Width(const SunState& s) { return s.header[kWidth]; }
uint32_t DataStart(const SunState& s) { return static_cast<uint32_t>(kHeaderSize) + s.header[kMapLength]; }

// Bytes of one stored row: rows are padded to 16 bits.
uint32_t StoredRowBytes(uint32_t width, uint32_t depth, uint16_t pixelBytes) {
    if (depth == 1) return (width + 15) / 16 * 2;
    uint32_t bytes = depth == 8 ? width : width * pixelBytes;
    return bytes + (bytes & 1);
}

CmnErr AllocRow(SunState& s, uint32_t bytes) {
    s.rowBytes = bytes;
    s.row = CmnMakeOwnedArray<uint8_t>(std::max<uint32_t>(bytes, 1));
    if (!s.row) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// ---- reading ----

CmnErr ReadHeader(SunState& s) {
    uint8_t raw[kHeaderSize];
    if (CmnErr e = IfiRead(raw, 1, kHeaderSize, s.file)) return e;
    for (size_t i = 0; i < kWords; ++i) {
        const uint8_t* b = raw + i * 4;
        s.header[i] = IfuBe32(b);
    }
    s.pixelBytes = s.header[kDepth] == 32 ? 4 : 3;
    if (s.header[kDepth] == 32) s.header[kDepth] = 24;
    return CMN_OK;
}

// Only these depths have a row layout; the 16-bit pixel counts of the
// library bound the width, and the data must start where a seek can reach.
bool Readable(const SunState& s) {
    uint32_t depth = Depth(s);
    return (depth == 1 || depth == 8 || depth == 24) && Width(s) <= kMaxWidth &&
           s.header[kMapLength] <= kMaxOffset - kHeaderSize;
}

CmnErr SunOpen(void** state, IffOpenRec* rec) {
    SunState* s = CmnHandOver(*state, CmnMakeOwned<SunState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    s->cmap = CmnMakeOwnedArray<uint8_t>(kMapBufferSize);
    if (!s->cmap) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    s->opened = true;
    if (rec->mode != IFF_MODE_READ) return IfiSetBuf(s->file, nullptr, IFI_BUF_FULL, kWriteBufferSize);
    if (CmnErr e = ReadHeader(*s)) return e;
    if (s->header[kMagicWord] != kMagic) return CMN_OK;
    rec->recognized = true;
    if (!Readable(*s)) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return CMN_OK;
}

CmnErr SunRdHd(void* state, IffHeader* hdr) {
    SunState& s = *static_cast<SunState*>(state);
    bool mapped = Depth(s) != 24;
    hdr->width = Width(s);
    hdr->height = s.header[kHeight];
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = mapped ? 1 : 0;
    hdr->grey = 0;
    hdr->cmapSize = mapped ? static_cast<uint16_t>(1u << Depth(s)) : 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    return AllocRow(s, StoredRowBytes(Width(s), Depth(s), s.pixelBytes));
}

// Reads count map bytes found at offset bytes into the colour map.
CmnErr ReadMapBytes(SunState& s, uint32_t offset, uint8_t* to, uint32_t count) {
    if (CmnErr e = IfiSeek(s.file, static_cast<int64_t>(kHeaderSize + offset), IFI_SEEK_SET)) return e;
    return IfiReadBytes(to, count, s.file);
}

CmnErr SunRdCm(void* state, IffCmapRec* cmap) {
    SunState& s = *static_cast<SunState*>(state);
    uint8_t* out = static_cast<uint8_t*>(cmap->cmap);
    uint32_t mapType = s.header[kMapType];
    if (mapType == kNoMap) {
        if (Depth(s) != 1) return CMN_RAISE(ERR_IFD_SUN_NO_CMAP);
        static const uint8_t kWhiteBlack[6] = {255, 255, 255, 0, 0, 0};
        std::memcpy(out, kWhiteBlack, sizeof(kWhiteBlack));
        return CMN_OK;
    }
    // Only the entries the pixels can index are kept, however long the map.
    uint32_t stored = s.header[kMapLength] / 3;
    uint32_t n = std::min(stored, 1u << Depth(s));
    uint8_t* buf = s.cmap.get();
    if (mapType == kPlanarMap) {
        for (uint32_t plane = 0; plane < 3; ++plane)
            if (CmnErr e = ReadMapBytes(s, plane * stored, buf + plane * 256, n)) return e;
        for (uint32_t i = 0; i < n; ++i) {
            out[i * 3] = buf[i];
            out[i * 3 + 1] = buf[256 + i];
            out[i * 3 + 2] = buf[512 + i];
        }
    } else {
        if (CmnErr e = ReadMapBytes(s, 0, buf, n * 3)) return e;
        std::memcpy(out, buf, n * 3);
    }
    return CMN_OK;
}

// Byte-encoded rows: 0x80 0x00 is one 0x80, 0x80 n v is n + 1 bytes v, any
// other byte stands for itself. A run may go on into the rows after it.
CmnErr DecodeRow(SunState& s) {
    uint8_t* row = s.row.get();
    uint32_t filled = std::min<uint32_t>(s.pendingCount, s.rowBytes);
    std::memset(row, s.pendingValue, filled);
    s.pendingCount = static_cast<uint16_t>(s.pendingCount - filled);
    while (filled < s.rowBytes) {
        uint8_t b = 0;
        if (CmnErr e = s.in.Byte(&b)) return e;
        if (b != kRunMarker) {
            row[filled++] = b;
            continue;
        }
        uint8_t n = 0;
        if (CmnErr e = s.in.Byte(&n)) return e;
        if (n == 0) {
            row[filled++] = kRunMarker;
            continue;
        }
        uint8_t v = 0;
        if (CmnErr e = s.in.Byte(&v)) return e;
        uint32_t count = static_cast<uint32_t>(n) + 1;
        uint32_t fit = std::min(count, s.rowBytes - filled);
        std::memset(row + filled, v, fit);
        filled += fit;
        s.pendingCount = static_cast<uint16_t>(count - fit);
        s.pendingValue = v;
    }
    return CMN_OK;
}

void DeliverTrueColour(const SunState& s, uint8_t* out) {
    const uint8_t* p = s.row.get();
    uint32_t width = Width(s);
    bool rgb = s.header[kRasterType] == kRgbOrder;
    // A 32-bit pixel leads with a pad byte.
    size_t skip = s.pixelBytes - 3u;
    for (uint32_t x = 0; x < width; ++x, p += s.pixelBytes, out += 3) {
        const uint8_t* c = p + skip;
        out[0] = rgb ? c[0] : c[2];
        out[1] = c[1];
        out[2] = rgb ? c[2] : c[0];
    }
}

CmnErr SunRdSc(void* state, IffRdScRec* rec) {
    SunState& s = *static_cast<SunState*>(state);
    if (rec->line != s.nextLine || rec->pass != 1) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    if (s.nextLine == 0) {
        s.pendingCount = 0;
        if (CmnErr e = s.in.Start(s.file, DataStart(s))) return e;
    }
    ++s.nextLine;
    CmnErr e = s.header[kRasterType] == kByteEncoded ? DecodeRow(s) : s.in.Bytes(s.row.get(), s.rowBytes);
    if (e) return e;
    switch (Depth(s)) {
        case 1: return IfuConvBits(static_cast<uint16_t>(Width(s)), s.row.get(), rec->buffer);
        case 8: std::memcpy(rec->buffer, s.row.get(), Width(s)); break;
        default: DeliverTrueColour(s, rec->buffer); break;
    }
    return CMN_OK;
}

// ---- writing ----

void PutHeader(const uint32_t* words, uint8_t* raw) {
    for (size_t i = 0; i < kWords; ++i) {
        uint8_t* b = raw + i * 4;
        IfuPutBe32(b, words[i]);
    }
}

CmnErr SunWtHd(void* state, const IffHeader* hdr) {
    SunState& s = *static_cast<SunState*>(state);
    if (hdr->grey) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    uint16_t size = hdr->cmapSize;
    if ((size != 0 && size != 2 && size != 256) || (hdr->hasCmap && size == 0)) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    if (hdr->compression.method != IFF_COMP_NONE) return CMN_RAISE(ERR_IFD_COMPRESSION);
    uint32_t depth = size == 2 ? 1 : size == 256 ? 8 : 24;
    if (hdr->width > kMaxWidth) return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "rows stop at 65535 pixels");
    // The header holds the picture's own width; only the stored rows are
    // padded to 16 bits, and the length counts the padded rows.
    uint32_t rowBytes = StoredRowBytes(hdr->width, depth, 3);
    uint64_t length = static_cast<uint64_t>(rowBytes) * hdr->height;
    if (length > CMN_MAX_32BIT_FIELD)
        return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "its 32-bit length stops at 4 GiB");
    uint32_t* h = s.header;
    h[kMagicWord] = kMagic;
    h[kWidth] = hdr->width;
    h[kHeight] = hdr->height;
    h[kDepth] = depth;
    h[kLength] = static_cast<uint32_t>(length);
    h[kRasterType] = kStandard;
    h[kMapType] = depth == 24 ? kNoMap : kPlanarMap;
    h[kMapLength] = depth == 24 ? 0 : 3u << depth;
    s.bits = hdr->bits;
    s.imageWidth = hdr->width;
    s.pixelBytes = 3;
    uint8_t raw[kHeaderSize];
    PutHeader(h, raw);
    if (CmnErr e = IfiWrite(raw, 1, kHeaderSize, s.file)) return e;
    return AllocRow(s, rowBytes);
}

CmnErr SunWtCm(void* state, const IffCmapRec* cmap) {
    SunState& s = *static_cast<SunState*>(state);
    uint16_t entries = static_cast<uint16_t>(1u << Depth(s));
    uint16_t values = static_cast<uint16_t>(entries * 3);
    // Brought to 8 bits in a copy: the caller's map stays as it was given.
    uint8_t eight[kMapBufferSize];
    if (s.bits > 8) {
        const uint8_t* words = static_cast<const uint8_t*>(cmap->cmap);
        for (uint16_t i = 0; i < values; ++i) {
            uint16_t v;
            std::memcpy(&v, words + i * 2, 2);
            eight[i] = static_cast<uint8_t>(v >> (s.bits - 8));
        }
    } else {
        std::memcpy(eight, cmap->cmap, values);
        if (s.bits != 8) {
            if (CmnErr e = IfuConvBPC(values, s.bits, 8, eight, eight)) return e;
        }
    }
    uint8_t* planes = s.cmap.get();
    for (uint16_t i = 0; i < entries; ++i)
        for (uint16_t c = 0; c < 3; ++c) planes[c * entries + i] = eight[i * 3 + c];
    return IfiWrite(planes, 1, values, s.file);
}

CmnErr SunWtSc(void* state, const IffWtScRec* rec) {
    SunState& s = *static_cast<SunState*>(state);
    if (rec->line != s.nextLine) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s.nextLine;
    // The caller's line holds the image width; the widened rest is padded
    // with zeros (index 0, black).
    const uint8_t* in = rec->buffer;
    uint8_t* row = s.row.get();
    uint32_t width = s.imageWidth;
    size_t used = 0;
    switch (Depth(s)) {
        case 1:
            IfuMakeBits(static_cast<uint16_t>(width), in, row);
            used = (width + 7) / 8;
            break;
        case 8:
            std::memcpy(row, in, width);
            used = width;
            break;
        default:
            for (uint32_t x = 0; x < width; ++x, in += 3, row += 3) {
                row[0] = in[2];
                row[1] = in[1];
                row[2] = in[0];
            }
            used = static_cast<size_t>(width) * 3;
            break;
    }
    std::memset(s.row.get() + used, 0, s.rowBytes - used);
    return IfiWriteBytes(s.row.get(), s.rowBytes, s.file);
}

CmnErr SunClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<SunState> s = CmnAdopt<SunState>(*state);
    bool writing = s->opened && s->file->mode == IFF_MODE_WRITE;
    CmnErr e = IfiClose(&s->file);
    // A written file that cannot be closed may not have reached the disk.
    return writing ? e : CMN_OK;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {6, "SUN RASTER", "sun", IFF_WRITE_PLAIN,
     IffChoices({IFF_CHOICE_GREY2, IFF_CHOICE_COLOUR256, IFF_CHOICE_GREY256, IFF_CHOICE_RGB}), false, false},
};
}  // namespace

extern const IffFormat IfdSunFormat = {
    IFF_TYPE_SUN, "SUN RASTER", "Invalid SUN RASTER File : %s", {".sun", ".ras"},
    IfdOps{SunOpen, SunRdHd, SunWtHd, SunRdCm, SunWtCm, SunRdSc, SunWtSc, SunClose},
    /* writerSeeks */ false, kWriters,
};
