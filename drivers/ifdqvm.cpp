// QVM, the suite's own raster format: a little-endian header of at most 36
// bytes, two uninterpreted extra blocks, an optional colour map, and pixel
// data as bit planes, one value per pixel, or a captured text screen that is
// rendered through a font stored in the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "cmnlimits.hpp"
#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdqvm";
constexpr const char* kFormat = "QVM";

// The closing zero byte belongs to the signature: all eight bytes are compared on opening and
// written by QvmWtHd.
constexpr uint8_t kMagic[8] = {'Q', 'V', 'M', 'M', 'A', 'G', 'E', 0};
constexpr uint16_t kHeaderBytes = 36;
constexpr uint8_t kWrittenVersion = 3;
constexpr uint16_t kWriteBufferBytes = 16000;

// Header field offsets.
constexpr size_t kOffLength = 8;
constexpr size_t kOffVersion = 10;
// The version takes a single byte, so width, height and aspect start at odd offsets; they go
// through IfuLe16 and IfuPutLe16 instead of a struct laid over the header.
constexpr size_t kOffWidth = 11;
constexpr size_t kOffHeight = 13;
constexpr size_t kOffAspectX = 15;
constexpr size_t kOffAspectY = 17;
constexpr size_t kOffIndexBits = 20;
constexpr size_t kOffKind = 21;
constexpr size_t kOffBits = 22;
constexpr size_t kOffOrientation = 23;
constexpr size_t kOffBlockA = 30;
constexpr size_t kOffBlockB = 32;

enum : uint8_t { kKindPlanes = 0, kKindPixels = 1, kKindText = 9 };

// Four-plane images are read ten rows per plane at a time.
constexpr uint32_t kCacheRows = 10;

// Text screens: 80 character/attribute pairs per text row, 8-pixel cells,
// rendered onto a 640 x 400 picture.
constexpr uint16_t kTextColumns = 80;
constexpr uint16_t kTextRowBytes = 2 * kTextColumns;
constexpr uint16_t kTextWidth = 640;
constexpr uint16_t kTextHeight = 400;
constexpr uint16_t kFontBytes = 8192;
// A glyph takes 32 bytes whatever the cell height, so 8192 bytes hold 256 glyphs, and a screen
// with 8-row cells uses just the first 8 bytes of each.
constexpr uint16_t kFontCellBytes = 32;
// Attribute colours go up to 15, so a text screen needs at least 16 map entries.
constexpr uint8_t kTextMinIndexBits = 4;

// Lives from QvmOpen to QvmClose and carries what the header call worked out to the map and line
// calls. QvmRdHd fills the geometry when reading, QvmWtHd when writing.
struct QvmState {
    IfiFile* file = nullptr;
    bool writing = false;
    // Set once IfiOpen has succeeded, so that QvmClose does not report a close error for a file
    // that was never opened.
    bool opened = false;
    uint8_t header[kHeaderBytes] = {};
    uint32_t nextLine = 0;
    // Zero means no colour map; rows of kKindPixels then hold RGB triples instead of indices.
    uint16_t entries = 0;
    uint8_t kind = 0;
    uint8_t planes = 0;
    std::unique_ptr<uint8_t[]> font;
    std::unique_ptr<uint8_t[]> textRow;
    std::unique_ptr<uint8_t[]> planeBuffer;
    // Four sections of kCacheRows rows each, in plane order.
    std::unique_ptr<uint8_t[]> planeCache;
    // Stored bytes per row: of one plane for kKindPlanes, of the whole line for kKindPixels, of
    // character/attribute pairs for kKindText.
    uint32_t rowBytes = 0;
    uint32_t planeSize = 0;
    uint16_t cellHeight = 0;
    uint16_t textRows = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    // End of the colour map. FillPlaneCache computes its seeks from here; the other readers simply
    // go on from the current file position.
    uint32_t dataOffset = 0;
};

QvmState* State(void* state) { return static_cast<QvmState*>(state); }

bool Allocate(std::unique_ptr<uint8_t[]>& buffer, size_t bytes) {
    buffer = CmnMakeOwnedArray<uint8_t>(bytes);
    return buffer != nullptr;
}


// Offsets are computed wide; anything the 32-bit I/O layer cannot reach is
// refused instead of wrapping round to some other part of the file.
CmnErr SeekTo(IfiFile* file, uint64_t position) {
    if (position > INT32_MAX) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return IfiSeek(file, static_cast<int64_t>(position), IFI_SEEK_SET);
}

// --- Open and Close -------------------------------------------------------

CmnErr QvmOpen(void** state, IffOpenRec* rec) {
    std::unique_ptr<QvmState> owned = CmnMakeOwned<QvmState>();
    if (!owned) return CMN_RAISE(ERR_NO_MEMORY);
    // Handed over before anything else can fail, so that QvmClose finds the state and frees it
    // even after a failed open.
    QvmState* s = CmnHandOver(*state, std::move(owned));
    s->writing = rec->mode == IFF_MODE_WRITE;
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    s->opened = true;
    if (s->writing) return IfiSetBuf(s->file, nullptr, IFI_BUF_FULL, kWriteBufferBytes);
    uint8_t magic[sizeof(kMagic)];
    if (CmnErr e = IfiRead(magic, 1, sizeof(magic), s->file)) return e;
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) == 0) rec->recognized = true;
    return CMN_OK;
}

// Accepts a missing state. The adopted pointer frees the state and its buffers on return, whatever
// the close reports.
CmnErr QvmClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<QvmState> s = CmnAdopt<QvmState>(*state);
    CmnErr e = IfiClose(&s->file);
    // A written file whose last buffer cannot be flushed is lost: say so.
    // A failing close after reading loses nothing.
    bool report = s->writing && s->opened;
    return report ? e : CMN_OK;
}

// --- Reading --------------------------------------------------------------

CmnErr ReadHeader(QvmState* s, uint16_t* headerLength) {
    uint8_t length[2];
    if (CmnErr e = IfiRead(length, 1, sizeof(length), s->file)) return e;
    if (CmnErr e = IfiSeek(s->file, 0, IFI_SEEK_SET)) return e;
    *headerLength = IfuLe16(length);
    // This limit keeps the read below inside s->header.
    if (*headerLength > kHeaderBytes) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // Short headers leave the fields they lack at 0.
    std::memset(s->header, 0, sizeof(s->header));
    return IfiRead(s->header, 1, *headerLength, s->file);
}

// Refuses header values that the rest of the driver or the scan-line form
// cannot carry.
CmnErr CheckHeader(const uint8_t* h) {
    // A header too short to reach the version byte was padded with 0 and is refused here.
    uint8_t version = h[kOffVersion];
    if (version < 1 || version > 3) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (h[kOffOrientation] > 3) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // Indices and samples are single bytes.
    if (h[kOffIndexBits] > 8 || h[kOffBits] > 8) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (h[kOffKind] == kKindText && h[kOffIndexBits] < kTextMinIndexBits) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return CMN_OK;
}

// Sets the row sizes and allocates the plane buffers from the kind, planes and size that QvmRdHd
// has stored. An unknown kind passes without buffers, because QvmRdSc refuses it before using
// them.
CmnErr PrepareRows(QvmState* s) {
    switch (s->kind) {
        case kKindPlanes: {
            // Rows are padded to whole bytes: a width of 10 gives 17 / 8 = 2 bytes.
            s->rowBytes = (static_cast<uint32_t>(s->width) + 7) / 8;
            s->planeSize = s->rowBytes * s->height;
            // Only one and four planes are readable; RdSc refuses the rest.
            if (s->planes == 1 && !Allocate(s->planeBuffer, s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
            if (s->planes == 4) {
                if (!Allocate(s->planeBuffer, 4 * s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
                if (!Allocate(s->planeCache, 4 * kCacheRows * s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
            }
            break;
        }
        case kKindPixels:
            s->rowBytes = s->entries ? s->width : 3u * s->width;
            break;
        case kKindText:
            s->rowBytes = kTextRowBytes;
            break;
        default: break;
    }
    return CMN_OK;
}

// Turns the stored header into the caller's picture description, then leaves the file at the
// colour map. The order matters: CheckHeader bounds the index bits before they are used as a
// shift, and PrepareRows needs the geometry set.
CmnErr QvmRdHd(void* state, IffHeader* hdr) {
    QvmState* s = State(state);
    uint16_t headerLength = 0;
    if (CmnErr e = ReadHeader(s, &headerLength)) return e;
    const uint8_t* h = s->header;
    if (CmnErr e = CheckHeader(h)) return e;

    s->kind = h[kOffKind];
    s->planes = h[kOffIndexBits];
    // Eight index bits give 256 entries, which is why the count needs 16 bits.
    s->entries = s->planes ? static_cast<uint16_t>(1u << s->planes) : 0;
    s->width = IfuLe16(h + kOffWidth);
    s->height = IfuLe16(h + kOffHeight);
    uint32_t blockA = IfuLe16(h + kOffBlockA);
    // Versions 1 and 2 have no second block length, so whatever stands there is ignored.
    uint32_t blockB = h[kOffVersion] == 3 ? IfuLe16(h + kOffBlockB) : 0;
    uint32_t mapOffset = headerLength + blockA + blockB;
    s->dataOffset = mapOffset + 3u * s->entries;

    hdr->width = s->width;
    hdr->height = s->height;
    hdr->aspectX = IfuLe16(h + kOffAspectX);
    hdr->aspectY = IfuLe16(h + kOffAspectY);
    if (s->kind == kKindText) {
        s->textRows = s->height;
        // Both layouts fill the 400 lines: 25 rows of 16 lines, or 50 rows of 8. For text, the
        // height field counts character rows, not pixels.
        s->cellHeight = (s->height & 0xFF) == 25 ? 16 : 8;
        hdr->width = kTextWidth;
        hdr->height = kTextHeight;
        // Gives 1600:1920, or 5:6, the width to height of a pixel when 640 x 400 fills a 4:3
        // screen.
        hdr->aspectX = 4 * kTextHeight;
        hdr->aspectY = 3 * kTextWidth;
    }
    hdr->hasCmap = s->entries ? 1 : 0;
    hdr->grey = 0;
    hdr->cmapSize = s->entries;
    // A header too short to hold the precision stores 8-bit values.
    hdr->bits = h[kOffBits] ? h[kOffBits] : 8;
    hdr->orientation = static_cast<IffOrientation>(h[kOffOrientation]);
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;

    if (CmnErr e = PrepareRows(s)) return e;
    // Skips both extra blocks. Without a map, this is already the first byte of pixel data.
    return IfiSeek(s->file, static_cast<int64_t>(mapOffset), IFI_SEEK_SET);
}

// Must run before the lines of a text screen, as the font follows the map and is loaded here.
// Afterwards the file stands at the first text row.
CmnErr QvmRdCm(void* state, IffCmapRec* cmap) {
    QvmState* s = State(state);
    if (CmnErr e = IfiRead(cmap->cmap, 1, static_cast<uint16_t>(3u * s->entries), s->file)) return e;
    if (s->kind != kKindText) return CMN_OK;
    if (!Allocate(s->font, kFontBytes) || !Allocate(s->textRow, kTextRowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    return IfiRead(s->font.get(), 1, kFontBytes, s->file);
}

CmnErr ReadOnePlaneRow(QvmState* s, uint8_t* out) {
    if (CmnErr e = IfiRead(s->planeBuffer.get(), 1, static_cast<uint16_t>(s->rowBytes), s->file)) return e;
    return IfuConvBits(s->width, s->planeBuffer.get(), out);
}

CmnErr FillPlaneCache(QvmState* s, uint32_t line) {
    uint32_t rows = std::min(kCacheRows, static_cast<uint32_t>(s->height) - line);
    for (uint32_t p = 0; p < 4; ++p) {
        uint64_t at = s->dataOffset + static_cast<uint64_t>(p) * s->planeSize +
                      static_cast<uint64_t>(line) * s->rowBytes;
        if (CmnErr e = SeekTo(s->file, at)) return e;
        uint8_t* section = s->planeCache.get() + p * kCacheRows * s->rowBytes;
        if (CmnErr e = IfiReadBytes(section, static_cast<size_t>(rows) * s->rowBytes, s->file)) return e;
    }
    return CMN_OK;
}

CmnErr ReadFourPlaneRow(QvmState* s, uint32_t line, uint8_t* out) {
    if (line >= s->height) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    uint32_t row = line % kCacheRows;
    if (row == 0) {
        if (CmnErr e = FillPlaneCache(s, line)) return e;
    }
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t* section = s->planeCache.get() + p * kCacheRows * s->rowBytes;
        // Brings the four plane rows together, since in the cache they lie kCacheRows rows apart.
        std::memcpy(s->planeBuffer.get() + p * s->rowBytes, section + row * s->rowBytes, s->rowBytes);
    }
    return IfuConv4Planes(s->width, 4, s->planeBuffer.get(), out);
}

// Draws one pixel line of the screen. A text row is read at the first line of its cells and kept
// for the rest, so lines must arrive in order.
CmnErr RenderTextLine(QvmState* s, uint32_t line, uint8_t* out) {
    if (!s->font) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    uint32_t textRow = line / s->cellHeight;
    uint32_t cellRow = line % s->cellHeight;
    // Screens of fewer rows than the picture holds end in background.
    if (textRow >= s->textRows) {
        std::memset(out, 0, kTextWidth);
        return CMN_OK;
    }
    if (cellRow == 0) {
        if (CmnErr e = IfiRead(s->textRow.get(), 1, kTextRowBytes, s->file)) return e;
    }
    const uint8_t* pairs = s->textRow.get();
    const uint8_t* font = s->font.get();
    for (uint32_t i = 0; i < kTextColumns; ++i) {
        // Character 65 in cell row 3 takes byte 3 + 32 * 65 = 2083 of the font.
        uint8_t glyph = font[cellRow + kFontCellBytes * pairs[2 * i]];
        uint8_t attribute = pairs[2 * i + 1];
        uint8_t foreground = attribute & 0x0F;
        // Attribute 0x1E gives foreground 14 on background 1. The top bit is masked off, so
        // backgrounds stop at 7.
        uint8_t background = (attribute & 0x70) >> 4;
        uint8_t* pixel = out + 8 * i;
        // The highest bit of the glyph byte is the leftmost pixel.
        for (uint32_t k = 0; k < 8; ++k) pixel[k] = (glyph & (0x80u >> k)) ? foreground : background;
    }
    return CMN_OK;
}

// Delivers lines strictly in order and in a single pass, dispatching on the stored kind.
CmnErr QvmRdSc(void* state, IffRdScRec* rec) {
    QvmState* s = State(state);
    if (rec->pass != 1 || rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    // Counted before the read, so a line that failed cannot be asked for again.
    ++s->nextLine;
    switch (s->kind) {
        // An RGB row can reach 3 * 65535 = 196605 bytes, more than the 16-bit counts passed to
        // IfiRead elsewhere.
        case kKindPixels: return IfiReadBytes(rec->buffer, s->rowBytes, s->file);
        case kKindPlanes:
            if (s->planes == 1) return ReadOnePlaneRow(s, rec->buffer);
            if (s->planes == 4) return ReadFourPlaneRow(s, rec->line, rec->buffer);
            return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
        case kKindText: return RenderTextLine(s, rec->line, rec->buffer);
        default: return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    }
}

// --- Writing --------------------------------------------------------------

bool IndexBitsForMap(uint16_t cmapSize, uint8_t* indexBits) {
    switch (cmapSize) {
        case 0: *indexBits = 0; return true;
        case 2: *indexBits = 1; return true;
        case 16: *indexBits = 4; return true;
        case 64: *indexBits = 6; return true;
        case 256: *indexBits = 8; return true;
        default: return false;
    }
}

// Validates the picture before anything is written, then builds and writes the full 36-byte
// header. The map and lines follow in sequence, so nothing is patched later.
CmnErr QvmWtHd(void* state, const IffHeader* hdr) {
    QvmState* s = State(state);
    if (hdr->compression.method != IFF_COMP_NONE) return CMN_RAISE(ERR_IFD_NO_COMPRESSION);
    // The file holds indices or RGB triples; a grey line is neither.
    if (hdr->grey) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    uint8_t indexBits = 0;
    if (!IndexBitsForMap(hdr->cmapSize, &indexBits)) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // A map of no entries would make the rows RGB while the lines are indices.
    if (hdr->hasCmap && indexBits == 0) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // The header has 16 bits for each dimension and one byte per value.
    if (hdr->width > CMN_MAX_DIMENSION || hdr->height > CMN_MAX_DIMENSION)
        return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "16-bit sizes stop at 65535");
    if (hdr->bits > 8) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);

    s->width = static_cast<uint16_t>(hdr->width);
    s->height = static_cast<uint16_t>(hdr->height);
    s->entries = hdr->cmapSize;
    s->planes = indexBits;
    // Two-colour pictures are packed eight pixels to a byte; larger maps and RGB use whole bytes.
    s->kind = hdr->cmapSize == 2 ? kKindPlanes : kKindPixels;

    uint8_t* h = s->header;
    // Clearing also sets both extra block lengths to 0, which tells the reader that the map starts
    // right after the header.
    std::memset(h, 0, kHeaderBytes);
    std::memcpy(h, kMagic, sizeof(kMagic));
    IfuPutLe16(h + kOffLength, static_cast<uint16_t>(kHeaderBytes));
    h[kOffVersion] = kWrittenVersion;
    IfuPutLe16(h + kOffWidth, static_cast<uint16_t>(s->width));
    IfuPutLe16(h + kOffHeight, static_cast<uint16_t>(s->height));
    IfuPutLe16(h + kOffAspectX, static_cast<uint16_t>(hdr->aspectX));
    IfuPutLe16(h + kOffAspectY, static_cast<uint16_t>(hdr->aspectY));
    h[kOffIndexBits] = indexBits;
    h[kOffKind] = s->kind;
    h[kOffBits] = static_cast<uint8_t>(hdr->bits);
    h[kOffOrientation] = static_cast<uint8_t>(hdr->orientation);

    if (s->kind == kKindPlanes) {
        s->rowBytes = (static_cast<uint32_t>(s->width) + 7) / 8;
        if (!Allocate(s->planeBuffer, s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    } else {
        s->rowBytes = s->entries ? s->width : 3u * s->width;
    }
    if (IfiWrite(h, 1, kHeaderBytes, s->file) != CMN_OK) return CMN_RAISE(ERR_IFD_WRITE_HEADER);
    return CMN_OK;
}

CmnErr QvmWtCm(void* state, const IffCmapRec* cmap) {
    QvmState* s = State(state);
    if (IfiWrite(cmap->cmap, 1, static_cast<uint16_t>(3u * s->entries), s->file) != CMN_OK)
        return CMN_RAISE(ERR_IFD_WRITE_CMAP);
    return CMN_OK;
}

// Takes lines in order, as they are appended to the file. Two-colour lines are first packed into
// planeBuffer, which QvmWtHd allocated.
CmnErr QvmWtSc(void* state, const IffWtScRec* rec) {
    QvmState* s = State(state);
    if (rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s->nextLine;
    CmnErr e;
    if (s->kind == kKindPlanes) {
        IfuMakeBits(s->width, rec->buffer, s->planeBuffer.get());
        e = IfiWrite(s->planeBuffer.get(), 1, static_cast<uint16_t>(s->rowBytes), s->file);
    } else {
        e = IfiWriteBytes(rec->buffer, s->rowBytes, s->file);
    }
    if (e != CMN_OK) return CMN_RAISE(ERR_IFD_WRITE_LINE);
    return CMN_OK;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {0, "QVM", "qvm", IFF_WRITE_PLAIN,
     IFF_CHOICES_ALL, false, true},
};
}  // namespace

extern const IffFormat IfdQvmFormat = {
    IFF_TYPE_QVM, "QVM", "Invalid QVM File : %s", {".qvm"},
    IfdOps{QvmOpen, QvmRdHd, QvmWtHd, QvmRdCm, QvmWtCm, QvmRdSc, QvmWtSc, QvmClose},
    /* writerSeeks */ false, kWriters,
};
