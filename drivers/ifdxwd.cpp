// X Window System window dumps (file version 7). Reads Z and XY pixmaps of
// any visual class; writes Z pixmaps, most significant byte and bit first.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cmnlimits.hpp"
#include "cmnowned.hpp"
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdxwd";
constexpr const char* kFormat = "XWD";


constexpr uint32_t kHeaderBytes = 100;
constexpr uint32_t kColourEntryBytes = 12;
constexpr uint32_t kLineBufferBytes = 10000;
constexpr uint32_t kFileVersion = 7;
constexpr uint64_t kMaxOffset = CMN_MAX_FILE_OFFSET;  // where the I/O layer seeks to
constexpr uint32_t kMaxWidth = 0xFFFFu;       // the pixel helpers count 16-bit

// The 25 big-endian words of the header, in file order.
enum XwdWord : size_t {
    kWordHeaderSize, kWordVersion, kWordFormat, kWordDepth, kWordWidth, kWordHeight, kWordXOffset, kWordByteOrder, kWordUnit,
    kWordBitOrder, kWordPad, kWordBitsPerPixel, kWordBytesPerLine, kWordVisual, kWordRedMask, kWordGreenMask, kWordBlueMask,
    kWordBitsPerRgb, kWordCmapEntries, kWordColours, kWordWindowWidth, kWordWindowHeight, kWordWindowX, kWordWindowY,
    kWordBorderWidth, kWordCount
};

enum : uint32_t { kFmtXyBitmap = 0, kFmtXyPixmap = 1, kFmtZPixmap = 2 };
enum : uint32_t { kVisStaticGray = 0, kVisGrayScale = 1, kVisPseudoColor = 3, kVisTrueColor = 4,
                  kVisDirectColor = 5 };
enum : uint32_t { kOrderLsbFirst = 0, kOrderMsbFirst = 1 };

// How a stored row becomes a scan line.
enum class RowKind {
    None,     // XY bitmap: refused when a row is read
    Bits,     // Z, 1 bit per pixel
    Fields,   // Z, 2 or 4 bits per pixel
    Bytes,    // Z, 8-bit colour-map index or grey level
    Wide,     // Z, 16/24/32-bit pixel holding a colour-map index
    Decompose,// Z, TrueColor / DirectColor
    Planes,   // XY pixmap
    PlaneColour,  // XY pixmap, TrueColor / DirectColor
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
    std::array<uint32_t, kWordCount> hdr{};
    uint32_t dataOffset = 0;  // first pixel byte
    uint32_t rowBytes = 0;    // packed pixel bytes of a row (of one plane for XY)
    uint32_t readBytes = 0;   // bytes read per row or plane row: rowBytes, or whole bitmap units
    bool viaLine = false;     // the row is read into the line buffer, not the caller's
    RowKind kind = RowKind::None;
    Component comp[3];
    std::vector<uint8_t> colourTable;  // DirectColor look-up, colour-map entries x 3
    std::vector<uint32_t> values;      // XY pixmap: the pixel values of a row, built a plane at a time
    std::array<uint8_t, kLineBufferBytes> line{};
    // Writing.
    uint16_t bits = 8;
    int16_t grey = 0;
    std::unique_ptr<uint8_t[]> outRow;
};

XwdState* State(void* state) { return static_cast<XwdState*>(state); }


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
CmnErr FileLength(IfiFile* file, uint64_t* length) {
    if (CmnErr e = IfiSize(file, length)) return e;
    return IfiSeek(file, 0, IFI_SEEK_SET);
}

bool IsRecognised(const std::array<uint32_t, kWordCount>& h) {
    auto unitOk = [](uint32_t u) { return u == 8 || u == 16 || u == 32; };
    return h[kWordHeaderSize] >= kHeaderBytes && h[kWordFormat] <= kFmtZPixmap && h[kWordVisual] <= kVisDirectColor &&
           h[kWordDepth] <= 64 && h[kWordByteOrder] <= 1 && unitOk(h[kWordUnit]) && h[kWordBitOrder] <= 1 &&
           unitOk(h[kWordPad]);
}

bool IsTrueColour(uint32_t visual) { return visual == kVisTrueColor || visual == kVisDirectColor; }

bool OneOf(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t x : set)
        if (v == x) return true;
    return false;
}

// The 16-bit-era test of the format's fields, plus what a row decoder needs
// to stay inside its buffers.
bool DepthSupported(const std::array<uint32_t, kWordCount>& h) {
    if (OneOf(h[kWordDepth], {1, 2, 4, 6, 8, 24, 32})) return true;
    // 15-, 16- and 30-bit TrueColor screens decompose like the others.
    return IsTrueColour(h[kWordVisual]) && OneOf(h[kWordDepth], {15, 16, 30});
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
    const uint32_t width = h[kWordWidth], height = h[kWordHeight], bpp = h[kWordBitsPerPixel];
    const uint32_t unitBytes = h[kWordUnit] / 8;
    const bool trueColour = IsTrueColour(h[kWordVisual]);
    const uint64_t d = static_cast<uint64_t>(h[kWordHeaderSize]) + uint64_t{kColourEntryBytes} * h[kWordColours];
    uint64_t planes = 1;
    const auto setUpComponents = [&] {
        return SetUpComponent(h[kWordRedMask], s->comp[0]) && SetUpComponent(h[kWordGreenMask], s->comp[1]) &&
               SetUpComponent(h[kWordBlueMask], s->comp[2]);
    };
    if (width > kMaxWidth || d > kMaxOffset) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    s->dataOffset = static_cast<uint32_t>(d);
    if (h[kWordFormat] == kFmtXyBitmap) {
        s->kind = RowKind::None;
        return CMN_OK;
    }
    bool unitSwap = h[kWordByteOrder] != h[kWordBitOrder] && unitBytes > 1;
    if (h[kWordFormat] == kFmtXyPixmap) {
        // One plane a bit of the pixel value: a true-colour dump has one per bit of its depth.
        const uint32_t deepest = trueColour ? 32 : 8;
        if (h[kWordDepth] > deepest || h[kWordDepth] == 0) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
        if (trueColour && !setUpComponents()) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
        s->kind = trueColour ? RowKind::PlaneColour : RowKind::Planes;
        s->rowBytes = (width + 7) / 8;
        planes = h[kWordDepth];
        try {
            s->values.assign(width, 0);
        } catch (const std::bad_alloc&) {
            return CMN_RAISE(ERR_NO_MEMORY);
        }
    } else {
        if (!OneOf(bpp, {1, 2, 4, 8, 16, 24, 32}) || h[kWordDepth] > bpp) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
        s->rowBytes = static_cast<uint32_t>((uint64_t{bpp} * width + 7) / 8);
        if (trueColour) {
            if (bpp < 8) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
            if (!setUpComponents()) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
            s->kind = RowKind::Decompose;
            s->viaLine = bpp == 32;
        } else {
            if (h[kWordDepth] > 8) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
            s->kind = bpp == 1 ? RowKind::Bits : bpp < 8 ? RowKind::Fields : bpp == 8 ? RowKind::Bytes : RowKind::Wide;
            s->viaLine = bpp == 1 || bpp > 8;
        }
        unitSwap = unitSwap && bpp == 1;
    }
    // Bitmaps in other bit orders are put right a whole unit at a time.
    s->readBytes = unitSwap ? (s->rowBytes + unitBytes - 1) / unitBytes * unitBytes : s->rowBytes;
    // Planes are read one at a time into the line buffer.
    if (planes > 1 || s->kind == RowKind::Planes || s->kind == RowKind::PlaneColour) s->viaLine = true;
    if (h[kWordBytesPerLine] < s->readBytes) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (s->viaLine && s->readBytes > kLineBufferBytes) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (d + uint64_t{h[kWordBytesPerLine]} * height * planes > kMaxOffset) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return CMN_OK;
}

CmnErr CheckSupport(XwdState* s) {
    const auto& h = s->hdr;
    // Bits per colour value only describes the server's colour maps (10 on a
    // 30-bit screen); any value up to 16, or 24, is taken.
    const uint32_t bitsPerRgb = h[kWordBitsPerRgb];
    const bool bitsPerRgbOk = (bitsPerRgb >= 1 && bitsPerRgb <= 16) || bitsPerRgb == 24;
    if (h[kWordVersion] != kFileVersion || !DepthSupported(h) || !bitsPerRgbOk ||
        h[kWordCmapEntries] < h[kWordColours] || h[kWordCmapEntries] > 0xFFFFu)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return PlanRows(s);
}

// Colour entries into a map of colour-map entries x 3 bytes (high bytes of
// the 16-bit values). An entry whose pixel value is off the map lands in the
// slot of its position in the list.
CmnErr ReadColourEntries(XwdState* s, uint8_t* map) {
    const uint32_t colours = s->hdr[kWordColours], entries = s->hdr[kWordCmapEntries];
    if (colours == 0) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(s->hdr[kWordHeaderSize]), IFI_SEEK_SET)) return e;
    std::memset(map, 0, static_cast<size_t>(entries) * 3);
    uint8_t entry[kColourEntryBytes];
    for (uint32_t i = 0; i < colours; ++i) {
        if (CmnErr e = IfiRead(entry, 1, kColourEntryBytes, s->file)) return e;
        const uint32_t pixel = IfuBe32(entry);
        uint8_t* slot = map + static_cast<size_t>(pixel < entries ? pixel : i) * 3;
        for (int c = 0; c < 3; ++c) slot[c] = static_cast<uint8_t>(IfuBe16(entry + 4 + 2 * c) >> 8);
    }
    return CMN_OK;
}

CmnErr LoadColourTable(XwdState* s) {
    try {
        s->colourTable.assign(static_cast<size_t>(s->hdr[kWordCmapEntries]) * 3, 0);
    } catch (const std::bad_alloc&) {
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    return ReadColourEntries(s, s->colourTable.data());
}

CmnErr XwdOpen(void** state, IffOpenRec* rec) {
    std::unique_ptr<XwdState> owned = CmnMakeOwned<XwdState>();
    if (!owned) return CMN_RAISE(ERR_NO_MEMORY);
    XwdState* s = CmnHandOver(*state, std::move(owned));
    s->mode = rec->mode;
    SetWindowName(s, rec->fileName);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode != IFF_MODE_READ) return CMN_OK;

    uint64_t length = 0;
    if (CmnErr e = FileLength(s->file, &length)) return e;
    if (length < kHeaderBytes) return CMN_OK;
    uint8_t raw[kHeaderBytes];
    if (CmnErr e = IfiRead(raw, 1, kHeaderBytes, s->file)) return e;
    for (size_t i = 0; i < kWordCount; ++i) s->hdr[i] = IfuBe32(raw + 4 * i);
    if (!IsRecognised(s->hdr)) return CMN_OK;
    rec->recognized = true;
    if (CmnErr e = CheckSupport(s)) return e;
    if (IsTrueColour(s->hdr[kWordVisual]) && s->hdr[kWordColours] != 0) return LoadColourTable(s);
    return CMN_OK;
}

// Without colour entries a colour-mapped dump has nothing to map through:
// its pixel values are delivered as grey levels of its depth.
bool HasColourMap(const XwdState* s) { return !IsTrueColour(s->hdr[kWordVisual]) && s->hdr[kWordColours] != 0; }

CmnErr XwdRdHd(void* state, IffHeader* hdr) {
    XwdState* s = State(state);
    const bool mapped = HasColourMap(s);
    hdr->width = s->hdr[kWordWidth];
    hdr->height = s->hdr[kWordHeight];
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    hdr->hasCmap = mapped ? 1 : 0;
    hdr->grey = (!mapped && !IsTrueColour(s->hdr[kWordVisual])) ? 1 : 0;
    hdr->cmapSize = mapped ? static_cast<uint16_t>(s->hdr[kWordCmapEntries]) : 0;
    hdr->bits = hdr->grey && s->hdr[kWordDepth] < 8 ? static_cast<uint16_t>(s->hdr[kWordDepth]) : 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    return CMN_OK;
}

CmnErr XwdRdCm(void* state, IffCmapRec* cmap) {
    return ReadColourEntries(State(state), static_cast<uint8_t*>(cmap->cmap));
}

// Puts a bitmap row into most significant byte and bit first order.
void NormaliseBitmap(const XwdState* s, uint8_t* row) {
    const auto& h = s->hdr;
    const uint16_t n = static_cast<uint16_t>(s->readBytes);
    if (h[kWordByteOrder] != h[kWordBitOrder]) {
        if (h[kWordUnit] == 16) IfuSwapShorts(row, n);
        if (h[kWordUnit] == 32) IfuSwapLongs(row, n);
    }
    if (h[kWordBitOrder] == kOrderLsbFirst) IfuFlipBits(row, n);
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

// A TrueColor or DirectColor pixel value to red, green and blue.
void DecomposePixel(const XwdState* s, uint32_t v, uint8_t* rgb) {
    const bool lookUp = s->hdr[kWordVisual] == kVisDirectColor && !s->colourTable.empty();
    const size_t slots = s->colourTable.size() / 3;
    for (int c = 0; c < 3; ++c) {
        uint32_t raw = 0;
        rgb[c] = ComponentOf(s->comp[c], v, &raw);
        if (lookUp && raw < slots) rgb[c] = s->colourTable[raw * 3 + c];
    }
}

// Works from the last pixel down, so that the packed pixels at the start of
// the caller's buffer are read before they are overwritten.
void DecomposeRow(const XwdState* s, const uint8_t* row, uint8_t* out) {
    const uint32_t width = s->hdr[kWordWidth], bytes = s->hdr[kWordBitsPerPixel] / 8;
    const bool msb = s->hdr[kWordByteOrder] == kOrderMsbFirst;
    for (uint32_t i = width; i-- > 0;)
        DecomposePixel(s, PixelValue(row + static_cast<size_t>(i) * bytes, bytes, msb), out + static_cast<size_t>(i) * 3);
}

CmnErr ReadAt(XwdState* s, uint64_t offset, uint8_t* into) {
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(offset), IFI_SEEK_SET)) return e;
    return IfiReadBytes(into, s->readBytes, s->file);
}

// Builds a row's pixel values a plane at a time; the first plane holds the
// most significant bit.
CmnErr ReadPlanes(XwdState* s, uint32_t line, uint8_t* out) {
    const auto& h = s->hdr;
    const uint32_t depth = h[kWordDepth], width = h[kWordWidth];
    uint32_t* values = s->values.data();
    std::fill(s->values.begin(), s->values.end(), 0u);
    uint8_t* plane = s->line.data();
    for (uint32_t p = 0; p < depth; ++p) {
        const uint64_t offset = s->dataOffset + (uint64_t{line} + uint64_t{p} * h[kWordHeight]) * h[kWordBytesPerLine];
        if (CmnErr e = ReadAt(s, offset, plane)) return e;
        NormaliseBitmap(s, plane);
        for (uint32_t x = 0; x < width; ++x) values[x] = values[x] << 1 | ((plane[x >> 3] >> (7 - (x & 7))) & 1u);
    }
    if (s->kind == RowKind::PlaneColour) {
        for (uint32_t x = 0; x < width; ++x) DecomposePixel(s, values[x], out + static_cast<size_t>(x) * 3);
        return CMN_OK;
    }
    for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(values[x]);
    return CMN_OK;
}

CmnErr XwdRdSc(void* state, IffRdScRec* rec) {
    XwdState* s = State(state);
    const auto& h = s->hdr;
    const uint32_t width = h[kWordWidth];
    uint8_t* out = rec->buffer;
    if (s->kind == RowKind::None) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (s->kind == RowKind::Planes || s->kind == RowKind::PlaneColour) return ReadPlanes(s, rec->line, out);

    uint8_t* row = s->viaLine ? s->line.data() : out;
    if (CmnErr e = ReadAt(s, s->dataOffset + uint64_t{h[kWordBytesPerLine]} * rec->line, row)) return e;
    const int16_t lowFirst = h[kWordByteOrder] == kOrderLsbFirst ? 1 : 0;
    switch (s->kind) {
        case RowKind::Bits:
            NormaliseBitmap(s, row);
            IfuConvBits(static_cast<uint16_t>(width), row, out);
            break;
        case RowKind::Fields:
            if (h[kWordBitsPerPixel] == 4) IfuExpandNibbles(out, static_cast<uint16_t>(width), lowFirst);
            else IfuExpandPairs(out, static_cast<uint16_t>(width), lowFirst);
            break;
        case RowKind::Wide: {
            const uint32_t bytes = h[kWordBitsPerPixel] / 8;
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

void BuildHeader(XwdState* s, const IffHeader* out) {
    auto& h = s->hdr;
    h = {};
    uint32_t depth = 24, visual = kVisTrueColor, entries = 0, bitsPerRgb = 24;
    if (out->hasCmap && out->cmapSize == 2) {
        depth = 1, visual = kVisStaticGray, entries = 2, bitsPerRgb = 1;
    } else if (out->hasCmap) {
        // Map indices are bytes whatever the precision of the map's values.
        depth = 8, visual = kVisPseudoColor, entries = out->cmapSize, bitsPerRgb = 8;
    } else if (out->grey) {
        // Grey levels go through a ramp of 2^bits entries, written at once.
        // Readers take a deep StaticGray dump's values as intensities and
        // some refuse it, so the ramp is a PseudoColor map.
        depth = 8, visual = kVisPseudoColor, entries = 1u << out->bits, bitsPerRgb = 8;
    }
    h[kWordHeaderSize] = kHeaderBytes + static_cast<uint32_t>(std::strlen(s->name)) + 1;
    h[kWordVersion] = kFileVersion;
    h[kWordFormat] = kFmtZPixmap;
    h[kWordDepth] = depth;
    h[kWordWidth] = out->width;
    h[kWordHeight] = out->height;
    h[kWordByteOrder] = kOrderMsbFirst;
    h[kWordUnit] = 32;
    h[kWordBitOrder] = kOrderMsbFirst;
    h[kWordPad] = 32;
    h[kWordBitsPerPixel] = depth;
    h[kWordBytesPerLine] = BytesPerLine(depth, out->width);
    h[kWordVisual] = visual;
    if (visual == kVisTrueColor) {
        h[kWordRedMask] = 0xFF0000u;
        h[kWordGreenMask] = 0xFF00u;
        h[kWordBlueMask] = 0xFFu;
    }
    h[kWordBitsPerRgb] = bitsPerRgb;
    h[kWordCmapEntries] = entries;
    h[kWordColours] = entries;
    h[kWordWindowWidth] = out->width;
    h[kWordWindowHeight] = out->height;
    s->dataOffset = h[kWordHeaderSize] + kColourEntryBytes * entries;
}

CmnErr WriteColourEntry(XwdState* s, uint32_t pixel, const uint16_t rgb[3]) {
    uint8_t entry[kColourEntryBytes];
    IfuPutBe32(entry, pixel);
    for (int c = 0; c < 3; ++c) IfuPutBe16(entry + 4 + 2 * c, rgb[c]);
    entry[10] = 7;  // red, green and blue are all set
    entry[11] = 0;
    return IfiWrite(entry, 1, kColourEntryBytes, s->file);
}

// Colour values are 16-bit fractions of full intensity: a value of fewer
// bits is spread over the whole range, so that its maximum is 0xFFFF.
uint16_t Widen(uint32_t value, uint16_t bits) {
    const uint32_t max = (1u << bits) - 1;
    if (value > max) value = max;
    return static_cast<uint16_t>((value * 0xFFFFu + max / 2) / max);
}

CmnErr WriteGreyRamp(XwdState* s) {
    const uint32_t levels = s->hdr[kWordColours];
    for (uint32_t i = 0; i < levels; ++i) {
        const uint16_t v = Widen(i, s->bits);
        const uint16_t rgb[3] = {v, v, v};
        if (CmnErr e = WriteColourEntry(s, i, rgb)) return e;
    }
    return CMN_OK;
}

CmnErr XwdWtHd(void* state, const IffHeader* out) {
    XwdState* s = State(state);
    const bool badMap = out->hasCmap ? out->cmapSize == 0 : out->cmapSize != 0;
    // Samples without a map are bytes: a precision above 8 bits has no room.
    const bool badBits = out->bits == 0 || out->bits > 16 || (!out->hasCmap && out->bits > 8);
    if (badMap || out->compression.method != IFF_COMP_NONE || badBits || out->width > kMaxWidth)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    BuildHeader(s, out);
    const auto& h = s->hdr;
    if (uint64_t{s->dataOffset} + uint64_t{h[kWordBytesPerLine]} * out->height > kMaxOffset)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    s->bits = out->bits;
    s->grey = out->grey;
    s->outRow = CmnMakeOwnedArray<uint8_t>(h[kWordBytesPerLine]);
    if (!s->outRow) return CMN_RAISE(ERR_NO_MEMORY);
    std::memset(s->outRow.get(), 0, h[kWordBytesPerLine]);  // the row padding stays zero

    uint8_t raw[kHeaderBytes];
    for (size_t i = 0; i < kWordCount; ++i) IfuPutBe32(raw + 4 * i, h[i]);
    if (CmnErr e = IfiSeek(s->file, 0, IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiWrite(raw, 1, kHeaderBytes, s->file)) return e;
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
    const uint32_t colours = s->hdr[kWordColours];
    if (colours == 0) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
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
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(s->hdr[kWordHeaderSize]), IFI_SEEK_SET)) return e;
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
    const uint32_t width = h[kWordWidth];
    switch (h[kWordBitsPerPixel]) {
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
    const uint32_t bpl = s->hdr[kWordBytesPerLine];
    PackRow(s, rec->buffer, s->outRow.get());
    const uint64_t offset = s->dataOffset + uint64_t{bpl} * rec->line;
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(offset), IFI_SEEK_SET)) return e;
    return IfiWriteBytes(s->outRow.get(), bpl, s->file);
}

CmnErr XwdClose(void** state) {
    if (!state || !*state) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    std::unique_ptr<XwdState> s = CmnAdopt<XwdState>(*state);
    CmnErr e = s->file ? IfiClose(&s->file) : CMN_OK;
    return e;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {10, "XWD", "xwd", IFF_WRITE_PLAIN,
     IFF_CHOICES_ALL, false, false},
};
}  // namespace

extern const IffFormat IfdXwdFormat = {
    IFF_TYPE_XWD, "XWD", "Invalid X-Window Dump File : %s", {".xwd"},
    IfdOps{XwdOpen, XwdRdHd, XwdWtHd, XwdRdCm, XwdWtCm, XwdRdSc, XwdWtSc, XwdClose},
    /* writerSeeks */ true, kWriters,
};
