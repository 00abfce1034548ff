// X Window System window dumps (file version 7). Reads Z and XY pixmaps of
// any visual class; writes Z pixmaps, most significant byte and bit first.
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "iffreg.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdxwd";
constexpr const char* FORMAT = "XWD";

constexpr CmnErr ERR_UNSUPPORTED = 0x06040001u;
constexpr CmnErr ERR_CANNOT_CONVERT = 0x06040002u;
constexpr CmnErr ERR_NO_MEMORY = 0x00040003u;

constexpr uint32_t HEADER_BYTES = 100;
constexpr uint32_t COLOUR_ENTRY_BYTES = 12;
constexpr uint32_t LINE_BUFFER_BYTES = 10000;
constexpr uint32_t FILE_VERSION = 7;
constexpr uint32_t MAX_OFFSET = 0x7FFFFFFFu;  // the I/O layer seeks with a signed 32-bit offset
constexpr uint32_t MAX_WIDTH = 0xFFFFu;       // the pixel helpers count 16-bit

// The 25 big-endian words of the header, in file order.
enum XwdWord : size_t {
    W_HEADER_SIZE, W_VERSION, W_FORMAT, W_DEPTH, W_WIDTH, W_HEIGHT, W_XOFFSET, W_BYTE_ORDER, W_UNIT,
    W_BIT_ORDER, W_PAD, W_BITS_PER_PIXEL, W_BYTES_PER_LINE, W_VISUAL, W_RED_MASK, W_GREEN_MASK, W_BLUE_MASK,
    W_BITS_PER_RGB, W_CMAP_ENTRIES, W_COLOURS, W_WINDOW_WIDTH, W_WINDOW_HEIGHT, W_WINDOW_X, W_WINDOW_Y,
    W_BORDER_WIDTH, W_COUNT
};

enum : uint32_t { FMT_XY_BITMAP = 0, FMT_XY_PIXMAP = 1, FMT_Z_PIXMAP = 2 };
enum : uint32_t { VIS_STATIC_GRAY = 0, VIS_GRAY_SCALE = 1, VIS_PSEUDO_COLOR = 3, VIS_TRUE_COLOR = 4,
                  VIS_DIRECT_COLOR = 5 };
enum : uint32_t { ORDER_LSB_FIRST = 0, ORDER_MSB_FIRST = 1 };

// How a stored row becomes a scan line.
enum class RowKind {
    None,     // XY bitmap: refused when a row is read
    Bits,     // Z, 1 bit per pixel
    Fields,   // Z, 2 or 4 bits per pixel
    Bytes,    // Z, 8-bit colour-map index or grey level
    Wide,     // Z, 16/24/32-bit pixel holding a colour-map index
    Decompose,// Z, TrueColor / DirectColor
    Planes,   // XY pixmap
};

// One colour component of a TrueColor or DirectColor pixel.
struct Component {
    uint32_t shift = 0;   // zero bits below the mask
    uint32_t mask = 0;    // the mask shifted down
    uint32_t narrow = 0;  // for masks wider than 8 bits: shift to the top 8 bits
    bool wide = false;
    std::array<uint8_t, 256> scale{};  // masks of 8 bits or fewer: value to 8 bits
};

struct XwdState {
    IfiFile* file = nullptr;
    int16_t mode = IFF_MODE_READ;
    char name[80] = {};
    std::array<uint32_t, W_COUNT> hdr{};
    uint32_t dataOffset = 0;  // first pixel byte
    uint32_t rowBytes = 0;    // packed pixel bytes of a row (of one plane for XY)
    uint32_t readBytes = 0;   // bytes read per row or plane row: rowBytes, or whole bitmap units
    bool viaLine = false;     // the row is read into the line buffer, not the caller's
    RowKind kind = RowKind::None;
    Component comp[3];
    std::vector<uint8_t> colourTable;  // DirectColor look-up, colour-map entries x 3
    std::array<uint8_t, LINE_BUFFER_BYTES> line{};
    // Writing.
    uint16_t bits = 8;
    int16_t grey = 0;
    std::unique_ptr<uint8_t[]> outRow;
};

XwdState* State(void* state) { return static_cast<XwdState*>(state); }

uint32_t GetBig32(const uint8_t* p) { return IfuGetLong(p[0], p[1], p[2], p[3]); }
uint16_t GetBig16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBig32(uint32_t v, uint8_t* p) { IfuPutLong(v, &p[0], &p[1], &p[2], &p[3]); }
void PutBig16(uint16_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The window name is the file's base name. The I/O layer may hand us a host
// path, so directories end at a slash as well as at a backslash or colon.
void SetWindowName(XwdState* s, const char* fileName) {
    if (!fileName) {
        std::strcpy(s->name, "Unknown Filename");
        return;
    }
    const char* tail = std::strrchr(fileName, '/');
    tail = tail ? tail + 1 : fileName;
    char path[260];
    std::strncpy(path, tail, sizeof path - 1);
    path[sizeof path - 1] = 0;
    IfuBaseName(path);
    std::strncpy(s->name, path, sizeof s->name - 1);
    s->name[sizeof s->name - 1] = 0;
}

// Seeks to the end to learn how much there is, so that a short file of some
// other format is passed on to the next driver instead of failing the probe.
CmnErr FileLength(IfiFile* file, uint32_t* length) {
    if (CmnErr e = IfiSeek(file, 0, IFI_SEEK_END)) return e;
    uint32_t end = 0;
    if (CmnErr e = IfiTell(file, &end)) return e;
    *length = end >= file->dataOrigin ? end - file->dataOrigin : 0;
    return IfiSeek(file, 0, IFI_SEEK_SET);
}

bool IsRecognised(const std::array<uint32_t, W_COUNT>& h) {
    auto unitOk = [](uint32_t u) { return u == 8 || u == 16 || u == 32; };
    return h[W_HEADER_SIZE] >= HEADER_BYTES && h[W_FORMAT] <= FMT_Z_PIXMAP && h[W_VISUAL] <= VIS_DIRECT_COLOR &&
           h[W_DEPTH] <= 64 && h[W_BYTE_ORDER] <= 1 && unitOk(h[W_UNIT]) && h[W_BIT_ORDER] <= 1 &&
           unitOk(h[W_PAD]);
}

bool IsTrueColour(uint32_t visual) { return visual == VIS_TRUE_COLOR || visual == VIS_DIRECT_COLOR; }

bool OneOf(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t x : set)
        if (v == x) return true;
    return false;
}

// The 16-bit-era test of the format's fields, plus what a row decoder needs
// to stay inside its buffers.
bool DepthSupported(const std::array<uint32_t, W_COUNT>& h) {
    if (OneOf(h[W_DEPTH], {1, 2, 4, 6, 8, 24, 32})) return true;
    // 15- and 16-bit TrueColor screens decompose like the deeper ones.
    return IsTrueColour(h[W_VISUAL]) && OneOf(h[W_DEPTH], {15, 16});
}

bool SetUpComponent(uint32_t mask, Component& c) {
    if (mask == 0) return false;
    while (!((mask >> c.shift) & 1)) ++c.shift;
    c.mask = mask >> c.shift;
    uint32_t width = 0;
    while (width < 32 && (c.mask >> width) != 0) ++width;
    if (width > 8) {
        c.wide = true;
        c.narrow = width - 8;
        return true;
    }
    const uint32_t max = c.mask;  // all ones for a contiguous mask; any other mask still stays in range
    for (uint32_t v = 0; v <= max && v < 256; ++v)
        c.scale[v] = static_cast<uint8_t>(width == 8 ? v : (v * 255 + max / 2) / max);
    return true;
}

// Decides how rows are decoded and checks that every row stays inside the
// file's addressable range and our buffers.
CmnErr PlanRows(XwdState* s) {
    const auto& h = s->hdr;
    const uint32_t width = h[W_WIDTH], height = h[W_HEIGHT], bpp = h[W_BITS_PER_PIXEL];
    const uint32_t unitBytes = h[W_UNIT] / 8;
    const bool trueColour = IsTrueColour(h[W_VISUAL]);
    const uint64_t d = static_cast<uint64_t>(h[W_HEADER_SIZE]) + uint64_t{COLOUR_ENTRY_BYTES} * h[W_COLOURS];
    uint64_t planes = 1;
    if (width > MAX_WIDTH || d > MAX_OFFSET) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    s->dataOffset = static_cast<uint32_t>(d);
    if (h[W_FORMAT] == FMT_XY_BITMAP) {
        s->kind = RowKind::None;
        return CMN_OK;
    }
    bool unitSwap = h[W_BYTE_ORDER] != h[W_BIT_ORDER] && unitBytes > 1;
    if (h[W_FORMAT] == FMT_XY_PIXMAP) {
        if (trueColour || h[W_DEPTH] > 8 || h[W_DEPTH] == 0) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
        s->kind = RowKind::Planes;
        s->rowBytes = (width + 7) / 8;
        planes = h[W_DEPTH];
    } else {
        if (!OneOf(bpp, {1, 2, 4, 8, 16, 24, 32}) || h[W_DEPTH] > bpp) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
        s->rowBytes = static_cast<uint32_t>((uint64_t{bpp} * width + 7) / 8);
        if (trueColour) {
            if (bpp < 8) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
            if (!SetUpComponent(h[W_RED_MASK], s->comp[0]) || !SetUpComponent(h[W_GREEN_MASK], s->comp[1]) ||
                !SetUpComponent(h[W_BLUE_MASK], s->comp[2]))
                return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
            s->kind = RowKind::Decompose;
            s->viaLine = bpp == 32;
        } else {
            if (h[W_DEPTH] > 8) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
            s->kind = bpp == 1 ? RowKind::Bits : bpp < 8 ? RowKind::Fields : bpp == 8 ? RowKind::Bytes : RowKind::Wide;
            s->viaLine = bpp == 1 || bpp > 8;
        }
        unitSwap = unitSwap && bpp == 1;
    }
    // Bitmaps in other bit orders are put right a whole unit at a time.
    s->readBytes = unitSwap ? (s->rowBytes + unitBytes - 1) / unitBytes * unitBytes : s->rowBytes;
    if (s->kind == RowKind::Planes) s->viaLine = true;
    if (h[W_BYTES_PER_LINE] < s->readBytes) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    if (s->viaLine && uint64_t{s->readBytes} * planes > LINE_BUFFER_BYTES) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    if (d + uint64_t{h[W_BYTES_PER_LINE]} * height * planes > MAX_OFFSET) return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    return CMN_OK;
}

CmnErr CheckSupport(XwdState* s) {
    const auto& h = s->hdr;
    if (h[W_VERSION] != FILE_VERSION || !DepthSupported(h) || !OneOf(h[W_BITS_PER_RGB], {1, 2, 4, 6, 8, 24}) ||
        h[W_CMAP_ENTRIES] < h[W_COLOURS] || h[W_CMAP_ENTRIES] > 0xFFFFu)
        return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    return PlanRows(s);
}

// Colour entries into a map of colour-map entries x 3 bytes (high bytes of
// the 16-bit values). An entry whose pixel value is off the map lands in the
// slot of its position in the list.
CmnErr ReadColourEntries(XwdState* s, uint8_t* map) {
    const uint32_t colours = s->hdr[W_COLOURS], entries = s->hdr[W_CMAP_ENTRIES];
    if (colours == 0) return CMN_RAISE(ERR_CANNOT_CONVERT, FORMAT);
    if (CmnErr e = IfiSeek(s->file, static_cast<int32_t>(s->hdr[W_HEADER_SIZE]), IFI_SEEK_SET)) return e;
    std::memset(map, 0, static_cast<size_t>(entries) * 3);
    uint8_t entry[COLOUR_ENTRY_BYTES];
    for (uint32_t i = 0; i < colours; ++i) {
        if (CmnErr e = IfiRead(entry, 1, COLOUR_ENTRY_BYTES, s->file)) return e;
        const uint32_t pixel = GetBig32(entry);
        uint8_t* slot = map + static_cast<size_t>(pixel < entries ? pixel : i) * 3;
        for (int c = 0; c < 3; ++c) slot[c] = static_cast<uint8_t>(GetBig16(entry + 4 + 2 * c) >> 8);
    }
    return CMN_OK;
}

CmnErr LoadColourTable(XwdState* s) {
    try {
        s->colourTable.assign(static_cast<size_t>(s->hdr[W_CMAP_ENTRIES]) * 3, 0);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    return ReadColourEntries(s, s->colourTable.data());
}

CmnErr XwdOpen(void** state, IffOpenRec* rec) {
    auto* s = new (std::nothrow) XwdState;
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    *state = s;
    s->mode = rec->mode;
    SetWindowName(s, rec->fileName);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode != IFF_MODE_READ) return CMN_OK;

    uint32_t length = 0;
    if (CmnErr e = FileLength(s->file, &length)) return e;
    if (length < HEADER_BYTES) return CMN_OK;
    uint8_t raw[HEADER_BYTES];
    if (CmnErr e = IfiRead(raw, 1, HEADER_BYTES, s->file)) return e;
    for (size_t i = 0; i < W_COUNT; ++i) s->hdr[i] = GetBig32(raw + 4 * i);
    if (!IsRecognised(s->hdr)) return CMN_OK;
    rec->recognized = 1;
    if (CmnErr e = CheckSupport(s)) return e;
    if (IsTrueColour(s->hdr[W_VISUAL]) && s->hdr[W_COLOURS] != 0) return LoadColourTable(s);
    return CMN_OK;
}

// Without colour entries a colour-mapped dump has nothing to map through:
// its pixel values are delivered as grey levels of its depth.
bool HasColourMap(const XwdState* s) { return !IsTrueColour(s->hdr[W_VISUAL]) && s->hdr[W_COLOURS] != 0; }

CmnErr XwdRdHd(void* state, IffHdrIn* hdr) {
    XwdState* s = State(state);
    const bool mapped = HasColourMap(s);
    hdr->width = s->hdr[W_WIDTH];
    hdr->height = s->hdr[W_HEIGHT];
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    hdr->hasCmap = mapped ? 1 : 0;
    hdr->grey = (!mapped && !IsTrueColour(s->hdr[W_VISUAL])) ? 1 : 0;
    hdr->cmapSize = mapped ? static_cast<uint16_t>(s->hdr[W_CMAP_ENTRIES]) : 0;
    hdr->bits = hdr->grey && s->hdr[W_DEPTH] < 8 ? static_cast<uint16_t>(s->hdr[W_DEPTH]) : 8;
    hdr->orientation = 0;
    hdr->mirrored = 0;
    hdr->interlace = IffInterlace{};
    hdr->interlace.passes = 1;
    hdr->interlace.step[0] = 1;
    return CMN_OK;
}

CmnErr XwdRdCm(void* state, IffCmapRec* cmap) {
    return ReadColourEntries(State(state), static_cast<uint8_t*>(cmap->cmap));
}

// Puts a bitmap row into most significant byte and bit first order.
void NormaliseBitmap(const XwdState* s, uint8_t* row) {
    const auto& h = s->hdr;
    const uint16_t n = static_cast<uint16_t>(s->readBytes);
    if (h[W_BYTE_ORDER] != h[W_BIT_ORDER]) {
        if (h[W_UNIT] == 16) IfuSwapShorts(row, n);
        if (h[W_UNIT] == 32) IfuSwapLongs(row, n);
    }
    if (h[W_BIT_ORDER] == ORDER_LSB_FIRST) IfuFlipBits(row, n);
}

uint32_t PixelValue(const uint8_t* p, uint32_t bytes, bool msbFirst) {
    uint32_t v = 0;
    if (msbFirst) {
        for (uint32_t k = 0; k < bytes; ++k) v = v << 8 | p[k];
    } else {
        for (uint32_t k = bytes; k-- > 0;) v = v << 8 | p[k];
    }
    return v;
}

uint8_t ComponentOf(const Component& c, uint32_t v, uint32_t* raw) {
    *raw = (v >> c.shift) & c.mask;
    if (c.wide) return static_cast<uint8_t>(*raw >> c.narrow);
    return c.scale[*raw & 0xFF];
}

// Works from the last pixel down, so that the packed pixels at the start of
// the caller's buffer are read before they are overwritten.
void DecomposeRow(const XwdState* s, const uint8_t* row, uint8_t* out) {
    const uint32_t width = s->hdr[W_WIDTH], bytes = s->hdr[W_BITS_PER_PIXEL] / 8;
    const bool msb = s->hdr[W_BYTE_ORDER] == ORDER_MSB_FIRST;
    const bool lookUp = s->hdr[W_VISUAL] == VIS_DIRECT_COLOR && !s->colourTable.empty();
    const size_t slots = s->colourTable.size() / 3;
    for (uint32_t i = width; i-- > 0;) {
        const uint32_t v = PixelValue(row + static_cast<size_t>(i) * bytes, bytes, msb);
        uint8_t rgb[3];
        for (int c = 0; c < 3; ++c) {
            uint32_t raw = 0;
            rgb[c] = ComponentOf(s->comp[c], v, &raw);
            if (lookUp && raw < slots) rgb[c] = s->colourTable[raw * 3 + c];
        }
        std::memcpy(out + static_cast<size_t>(i) * 3, rgb, 3);
    }
}

CmnErr ReadAt(XwdState* s, uint64_t offset, uint8_t* into) {
    if (CmnErr e = IfiSeek(s->file, static_cast<int32_t>(offset), IFI_SEEK_SET)) return e;
    return IfiReadBytes(into, s->readBytes, s->file);
}

CmnErr ReadPlanes(XwdState* s, uint32_t line, uint8_t* out) {
    const auto& h = s->hdr;
    const uint32_t depth = h[W_DEPTH], width = h[W_WIDTH];
    for (uint32_t p = 0; p < depth; ++p) {
        uint8_t* plane = s->line.data() + static_cast<size_t>(p) * s->readBytes;
        const uint64_t offset = s->dataOffset + (uint64_t{line} + uint64_t{p} * h[W_HEIGHT]) * h[W_BYTES_PER_LINE];
        if (CmnErr e = ReadAt(s, offset, plane)) return e;
        NormaliseBitmap(s, plane);
    }
    // Plane 0 holds the most significant bit.
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t v = 0;
        for (uint32_t p = 0; p < depth; ++p)
            v = v << 1 | ((s->line[p * s->readBytes + (x >> 3)] >> (7 - (x & 7))) & 1);
        out[x] = static_cast<uint8_t>(v);
    }
    return CMN_OK;
}

CmnErr XwdRdSc(void* state, IffRdScRec* rec) {
    XwdState* s = State(state);
    const auto& h = s->hdr;
    const uint32_t width = h[W_WIDTH];
    uint8_t* out = rec->buffer;
    if (s->kind == RowKind::None) return CMN_RAISE(ERR_CANNOT_CONVERT, FORMAT);
    if (s->kind == RowKind::Planes) return ReadPlanes(s, rec->line, out);

    uint8_t* row = s->viaLine ? s->line.data() : out;
    if (CmnErr e = ReadAt(s, s->dataOffset + uint64_t{h[W_BYTES_PER_LINE]} * rec->line, row)) return e;
    const int16_t lowFirst = h[W_BYTE_ORDER] == ORDER_LSB_FIRST ? 1 : 0;
    switch (s->kind) {
        case RowKind::Bits:
            NormaliseBitmap(s, row);
            IfuConvBits(static_cast<uint16_t>(width), row, out);
            break;
        case RowKind::Fields:
            if (h[W_BITS_PER_PIXEL] == 4) IfuExpandNibbles(out, static_cast<uint16_t>(width), lowFirst);
            else IfuExpandPairs(out, static_cast<uint16_t>(width), lowFirst);
            break;
        case RowKind::Wide: {
            const uint32_t bytes = h[W_BITS_PER_PIXEL] / 8;
            for (uint32_t i = 0; i < width; ++i)
                out[i] = static_cast<uint8_t>(PixelValue(row + static_cast<size_t>(i) * bytes, bytes, !lowFirst));
            break;
        }
        case RowKind::Decompose: DecomposeRow(s, row, out); break;
        default: break;
    }
    return CMN_OK;
}

// Writing.

uint32_t BytesPerLine(uint32_t bitsPerPixel, uint32_t width) {
    return static_cast<uint32_t>((uint64_t{bitsPerPixel} * width + 31) / 32 * 4);
}

void BuildHeader(XwdState* s, const IffHdrOut* out) {
    auto& h = s->hdr;
    h = {};
    uint32_t depth = 24, visual = VIS_TRUE_COLOR, entries = 0, bitsPerRgb = 24;
    if (out->hasCmap && out->cmapSize == 2) {
        depth = 1, visual = VIS_STATIC_GRAY, entries = 2, bitsPerRgb = 1;
    } else if (out->hasCmap) {
        // Map indices are bytes whatever the precision of the map's values.
        depth = 8, visual = VIS_PSEUDO_COLOR, entries = out->cmapSize, bitsPerRgb = 8;
    } else if (out->grey) {
        // Grey levels go through a ramp of 2^bits entries, written at once.
        // Readers take a deep StaticGray dump's values as intensities and
        // some refuse it, so the ramp is a PseudoColor map.
        depth = 8, visual = VIS_PSEUDO_COLOR, entries = 1u << out->bits, bitsPerRgb = 8;
    }
    h[W_HEADER_SIZE] = HEADER_BYTES + static_cast<uint32_t>(std::strlen(s->name)) + 1;
    h[W_VERSION] = FILE_VERSION;
    h[W_FORMAT] = FMT_Z_PIXMAP;
    h[W_DEPTH] = depth;
    h[W_WIDTH] = out->width;
    h[W_HEIGHT] = out->height;
    h[W_BYTE_ORDER] = ORDER_MSB_FIRST;
    h[W_UNIT] = 32;
    h[W_BIT_ORDER] = ORDER_MSB_FIRST;
    h[W_PAD] = 32;
    h[W_BITS_PER_PIXEL] = depth;
    h[W_BYTES_PER_LINE] = BytesPerLine(depth, out->width);
    h[W_VISUAL] = visual;
    if (visual == VIS_TRUE_COLOR) {
        h[W_RED_MASK] = 0xFF0000u;
        h[W_GREEN_MASK] = 0xFF00u;
        h[W_BLUE_MASK] = 0xFFu;
    }
    h[W_BITS_PER_RGB] = bitsPerRgb;
    h[W_CMAP_ENTRIES] = entries;
    h[W_COLOURS] = entries;
    h[W_WINDOW_WIDTH] = out->width;
    h[W_WINDOW_HEIGHT] = out->height;
    s->dataOffset = h[W_HEADER_SIZE] + COLOUR_ENTRY_BYTES * entries;
}

CmnErr WriteColourEntry(XwdState* s, uint32_t pixel, const uint16_t rgb[3]) {
    uint8_t entry[COLOUR_ENTRY_BYTES];
    PutBig32(pixel, entry);
    for (int c = 0; c < 3; ++c) PutBig16(rgb[c], entry + 4 + 2 * c);
    entry[10] = 7;  // red, green and blue are all set
    entry[11] = 0;
    return IfiWrite(entry, 1, COLOUR_ENTRY_BYTES, s->file);
}

// Colour values are 16-bit fractions of full intensity: a value of fewer
// bits is spread over the whole range, so that its maximum is 0xFFFF.
uint16_t Widen(uint32_t value, uint16_t bits) {
    const uint32_t max = (1u << bits) - 1;
    if (value > max) value = max;
    return static_cast<uint16_t>((value * 0xFFFFu + max / 2) / max);
}

CmnErr WriteGreyRamp(XwdState* s) {
    const uint32_t levels = s->hdr[W_COLOURS];
    for (uint32_t i = 0; i < levels; ++i) {
        const uint16_t v = Widen(i, s->bits);
        const uint16_t rgb[3] = {v, v, v};
        if (CmnErr e = WriteColourEntry(s, i, rgb)) return e;
    }
    return CMN_OK;
}

CmnErr XwdWtHd(void* state, const IffHdrOut* out) {
    XwdState* s = State(state);
    const bool badMap = out->hasCmap ? out->cmapSize == 0 : out->cmapSize != 0;
    // Samples without a map are bytes: a precision above 8 bits has no room.
    const bool badBits = out->bits == 0 || out->bits > 16 || (!out->hasCmap && out->bits > 8);
    if (badMap || out->compression[0] != IFF_COMP_NONE || badBits || out->width > MAX_WIDTH)
        return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    BuildHeader(s, out);
    const auto& h = s->hdr;
    if (uint64_t{s->dataOffset} + uint64_t{h[W_BYTES_PER_LINE]} * out->height > MAX_OFFSET)
        return CMN_RAISE(ERR_UNSUPPORTED, FORMAT);
    s->bits = out->bits;
    s->grey = out->grey;
    s->outRow.reset(new (std::nothrow) uint8_t[h[W_BYTES_PER_LINE]]);
    if (!s->outRow) return CMN_RAISE(ERR_NO_MEMORY);
    std::memset(s->outRow.get(), 0, h[W_BYTES_PER_LINE]);  // the row padding stays zero

    uint8_t raw[HEADER_BYTES];
    for (size_t i = 0; i < W_COUNT; ++i) PutBig32(h[i], raw + 4 * i);
    if (CmnErr e = IfiSeek(s->file, 0, IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiWrite(raw, 1, HEADER_BYTES, s->file)) return e;
    if (CmnErr e = IfiWrite(s->name, 1, static_cast<uint16_t>(std::strlen(s->name) + 1), s->file)) return e;
    if (!out->hasCmap && out->grey) return WriteGreyRamp(s);
    return CMN_OK;
}

uint32_t MapValue(const XwdState* s, const void* map, size_t index) {
    if (s->bits > 8) {
        uint16_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(map) + index * 2, 2);
        return v;
    }
    return static_cast<const uint8_t*>(map)[index];
}

CmnErr XwdWtCm(void* state, const IffCmapRec* cmap) {
    XwdState* s = State(state);
    const uint32_t colours = s->hdr[W_COLOURS];
    if (colours == 0) return CMN_RAISE(ERR_CANNOT_CONVERT, FORMAT);
    const size_t perEntry = s->grey ? 1 : 3;
    auto entryOf = [&](uint32_t i, uint16_t rgb[3]) {
        for (size_t c = 0; c < 3; ++c)
            rgb[c] = Widen(MapValue(s, cmap->cmap, i * perEntry + (s->grey ? 0 : c)), s->bits);
    };
    uint16_t bw[2][3] = {};
    if (colours == 2) {
        // A 1-bit dump is StaticGray: the brighter entry becomes white. The
        // caller's map is left as it is.
        uint32_t sum[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            uint16_t rgb[3];
            entryOf(i, rgb);
            sum[i] = uint32_t{rgb[0]} + rgb[1] + rgb[2];
        }
        const uint32_t white = sum[1] >= sum[0] ? 1 : 0;
        for (int c = 0; c < 3; ++c) bw[white][c] = 0xFFFF;
    }
    if (CmnErr e = IfiSeek(s->file, static_cast<int32_t>(s->hdr[W_HEADER_SIZE]), IFI_SEEK_SET)) return e;
    for (uint32_t i = 0; i < colours; ++i) {
        uint16_t rgb[3];
        if (colours == 2) std::memcpy(rgb, bw[i], sizeof rgb);
        else entryOf(i, rgb);
        if (CmnErr e = WriteColourEntry(s, i, rgb)) return e;
    }
    return CMN_OK;
}

void PackRow(const XwdState* s, const uint8_t* in, uint8_t* row) {
    const auto& h = s->hdr;
    const uint32_t width = h[W_WIDTH];
    switch (h[W_BITS_PER_PIXEL]) {
        case 1: IfuMakeBits(static_cast<uint16_t>(width), in, row); break;
        case 8: std::memcpy(row, in, width); break;
        default: {
            const size_t n = static_cast<size_t>(width) * 3;
            if (s->bits < 8) {
                for (size_t i = 0; i < n; ++i) row[i] = IfuWidenTo8(in[i], s->bits);
            } else {
                std::memcpy(row, in, n);
            }
        }
    }
}

CmnErr XwdWtSc(void* state, const IffWtScRec* rec) {
    XwdState* s = State(state);
    const uint32_t bpl = s->hdr[W_BYTES_PER_LINE];
    PackRow(s, rec->buffer, s->outRow.get());
    const uint64_t offset = s->dataOffset + uint64_t{bpl} * rec->line;
    if (CmnErr e = IfiSeek(s->file, static_cast<int32_t>(offset), IFI_SEEK_SET)) return e;
    return IfiWriteBytes(s->outRow.get(), bpl, s->file);
}

CmnErr XwdClose(void** state) {
    if (!state || !*state) return CMN_RAISE(ERR_CANNOT_CONVERT, FORMAT);
    XwdState* s = State(*state);
    CmnErr e = s->file ? IfiClose(&s->file) : CMN_OK;
    delete s;
    *state = nullptr;
    return e;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {10, "XWD", "xwd", 0, "Enter XWD Output File Name : ", IFF_WRITE_PLAIN,
     IFF_CHOICES_ALL, false, false},
};
}  // namespace

extern const IffFormat IfdXwdFormat = {
    IFF_TYPE_XWD, "XWD", "Invalid X-Window Dump File : %s", {".xwd"},
    IfdOps{XwdOpen, XwdRdHd, XwdWtHd, XwdRdCm, XwdWtCm, XwdRdSc, XwdWtSc, XwdClose},
    /* writerSeeks */ true, kWriters,
};
