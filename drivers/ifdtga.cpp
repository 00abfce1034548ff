// TARGA files: colour-mapped, true-colour and grey images, plain or
// run-length encoded, read in either row order; written plain and bottom-up.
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

constexpr const char* CMN_TAG = "ifdtga";
constexpr const char* kFormat = "TARGA";


constexpr size_t kHeaderSize = 18;
constexpr size_t kLineFloor = 1024;
constexpr size_t kCarrySize = 512;
// Plain rows are read this many bytes of neighbouring rows at a time (at
// least one row): one seek and one read for a block instead of a seek and
// a buffered read or three for every row of a bottom-up file.
constexpr size_t kRowBlockBytes = 256 * 1024;
constexpr uint16_t kWrittenMapEntries = 256;
constexpr size_t kWrittenMapBytes = kWrittenMapEntries * 3;
constexpr uint64_t kMaxOffset = CMN_MAX_FILE_OFFSET;

// Header field offsets.
enum : size_t {
    kIdLength = 0,
    kCmapType = 1,
    kImageType = 2,
    kCmapFirst = 3,
    kCmapLength = 5,
    kCmapEntryBits = 7,
    kWidth = 12,
    kHeight = 14,
    kPixelBits = 16,
    kDescriptor = 17,
};
constexpr uint8_t kTopDown = 0x20;

struct TgaState {
    IfiFile* file = nullptr;
    uint8_t header[kHeaderSize] = {};
    std::unique_ptr<uint8_t[]> line;
    size_t lineSize = 0;
    std::unique_ptr<uint8_t[]> carry;  // decoded pixels that belong to the next row
    uint16_t pending = 0;              // pixels in the carry buffer
    uint16_t lastLine = 0;
    bool decoding = false;  // a run-length walk has started at line 0
    uint16_t bits = 0;
    bool opened = false;  // IfiOpen succeeded
    bool withAlpha = false;  // lines carry each pixel's alpha after its colour
    bool greyAlphaLines = false;  // writing: lines of grey and alpha, stored as 32-bit colour
    IfdReadAhead in;
    // Plain rows read ahead in the order the lines are asked for.
    std::unique_ptr<uint8_t[]> block;
    uint32_t blockCapacity = 0;  // rows the block holds at most
    uint32_t blockFirst = 0;     // file row of its first row
    uint32_t blockRows = 0;      // rows it holds now
    uint64_t fileSize = 0;       // found before the first block
};


uint8_t ImageType(const TgaState& s) { return s.header[kImageType]; }
uint16_t Width(const TgaState& s) { return IfuLe16(s.header + kWidth); }
uint16_t Height(const TgaState& s) { return IfuLe16(s.header + kHeight); }

// The image types of the header.
enum : uint8_t {
    kTypeNoImage = 0,
    kTypeMapped = 1,
    kTypeTrueColour = 2,
    kTypeGrey = 3,
    kTypeMappedRle = 9,
    kTypeTrueColourRle = 10,
    kTypeGreyRle = 11,
    kTypeMappedHuffman = 32,      // Huffman, delta and run-length coded: recognised, not read
    kTypeMappedHuffmanQuad = 33,  // the same in four-pass quadtree order
};

bool IsMapped(uint8_t type) {
    return type == kTypeMapped || type == kTypeMappedRle || type == kTypeMappedHuffman ||
           type == kTypeMappedHuffmanQuad;
}
bool IsGrey(uint8_t type) { return type == kTypeNoImage || type == kTypeGrey || type == kTypeGreyRle; }
bool IsRunLength(uint8_t type) {
    return type == kTypeMappedRle || type == kTypeTrueColourRle || type == kTypeGreyRle;
}
bool IsPlain(uint8_t type) { return type >= kTypeMapped && type <= kTypeGrey; }
bool IsHuffman(uint8_t type) { return type == kTypeMappedHuffman || type == kTypeMappedHuffmanQuad; }

// Bytes of a pixel or a colour-map entry of the given bit size.
uint16_t BytesFor(uint8_t bits) { return static_cast<uint16_t>((bits + 1) / 8); }
uint16_t PixelBytes(const TgaState& s) { return BytesFor(s.header[kPixelBits]); }
// A colour map of one byte an entry holds grey levels.
bool IsGreyMap(const uint8_t* h) { return h[kCmapType] == 1 && BytesFor(h[kCmapEntryBits]) == 1; }
// Grey of 16 bits is a grey byte and an alpha byte.
bool IsGreyAlpha(const uint8_t* h) { return IsGrey(h[kImageType]) && h[kPixelBits] == 16; }
constexpr uint8_t kAlphaBits = 0x0F;  // of the descriptor: attribute (alpha) bits of a pixel
// Alpha of a pixel: grey of 16 bits has its byte; 32- and 16-bit colour
// have it where the descriptor counts attribute bits.
IffAlpha AlphaOf(const uint8_t* h) {
    if (IsGreyAlpha(h)) return IFF_ALPHA_IN_LINES;
    const bool colour = h[kImageType] == kTypeTrueColour || h[kImageType] == kTypeTrueColourRle;
    const bool attribute = (h[kDescriptor] & kAlphaBits) != 0 && (h[kPixelBits] == 32 || h[kPixelBits] == 16);
    return colour && attribute ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
}
// Samples of one pixel as the library delivers it.
uint16_t OutBytes(const TgaState& s) {
    return static_cast<uint16_t>((PixelBytes(s) == 1 || IsGreyAlpha(s.header) ? 1 : 3) + (s.withAlpha ? 1 : 0));
}

bool Recognised(const uint8_t* h) {
    uint8_t cmapType = h[kCmapType];
    uint8_t type = h[kImageType];
    uint8_t entry = h[kCmapEntryBits];
    uint8_t depth = h[kPixelBits];
    if (cmapType > 1) return false;
    if (!IsPlain(type) && !IsRunLength(type) && !IsHuffman(type)) return false;
    // Maps of 8-bit entries are grey levels (netpbm's pamtotga -cmap writes them for grey pictures).
    if (cmapType == 1 && entry != 8 && entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
    return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

// Colour-mapped and grey images deliver one byte per pixel and true colour
// three; a file whose pixel size contradicts its type cannot be delivered in
// the form its header promises, and a colour-mapped image needs its map.
bool Deliverable(const uint8_t* h) {
    uint8_t type = h[kImageType];
    bool onePerPixel = BytesFor(h[kPixelBits]) == 1;
    if (IsMapped(type)) {
        uint32_t size = static_cast<uint32_t>(IfuLe16(h + kCmapFirst)) + IfuLe16(h + kCmapLength);
        return onePerPixel && h[kCmapType] == 1 && IfuLe16(h + kCmapLength) > 0 && size <= 0xFFFF;
    }
    if (IsGrey(type)) return onePerPixel || IsGreyAlpha(h);
    return !onePerPixel;
}

uint32_t MapStart(const TgaState& s) { return static_cast<uint32_t>(kHeaderSize) + s.header[kIdLength]; }

uint32_t MapBytes(const TgaState& s) {
    if (s.header[kCmapType] == 0) return 0;
    return static_cast<uint32_t>(IfuLe16(s.header + kCmapLength)) * BytesFor(s.header[kCmapEntryBits]);
}

uint32_t PixelStart(const TgaState& s) { return MapStart(s) + MapBytes(s); }
uint32_t RowBytes(const TgaState& s) { return static_cast<uint32_t>(Width(s)) * PixelBytes(s); }

// File pixels (or map entries) to the library's form: one byte copied, a
// 5:5:5 word split into its components, blue-green-red turned round.
void Transfer(const uint8_t* src, uint16_t bytes, size_t count, uint8_t* dst) {
    switch (bytes) {
        case 1: std::memcpy(dst, src, count); break;
        case 2:
            for (size_t i = 0; i < count; ++i, src += 2, dst += 3) {
                uint16_t w = IfuLe16(src);
                dst[0] = static_cast<uint8_t>((w >> 10) & 31);
                dst[1] = static_cast<uint8_t>((w >> 5) & 31);
                dst[2] = static_cast<uint8_t>(w & 31);
            }
            break;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        case 3:
            // A pixel a word: a byte swap turns it round, and the word's
            // fourth byte is the next pixel's, written again at once; the
            // last pixel goes below, so nothing is read or written past the row.
            for (; count > 1; --count, src += 3, dst += 3) {
                uint32_t w;
                std::memcpy(&w, src, sizeof w);
                w = __builtin_bswap32(w) >> 8;
                std::memcpy(dst, &w, sizeof w);
            }
            [[fallthrough]];
#endif
        default:
            for (size_t i = 0; i < count; ++i, src += bytes, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
            break;
    }
}

// File pixels of this image to the library's form; alpha, when asked for,
// follows each pixel's colour.
void TransferPixels(const TgaState& s, const uint8_t* src, size_t count, uint8_t* dst) {
    if (!s.withAlpha) {
        if (!IsGreyAlpha(s.header)) return Transfer(src, PixelBytes(s), count, dst);
        for (size_t i = 0; i < count; ++i) dst[i] = src[2 * i];
        return;
    }
    // With alpha: grey and its byte; the colour of a pixel, then its alpha
    // byte or attribute bit.
    const uint16_t bytes = PixelBytes(s);
    for (size_t i = 0; i < count; ++i, src += bytes) {
        if (IsGreyAlpha(s.header)) {
            *dst++ = src[0];
            *dst++ = src[1];
            continue;
        }
        Transfer(src, bytes, 1, dst);
        dst[3] = bytes == 4 ? src[3] : (IfuLe16(src) & 0x8000) ? 255 : 0;
        dst += 4;
    }
}

CmnErr AllocLine(TgaState& s, size_t bytes) {
    s.lineSize = std::max(kLineFloor, bytes);
    s.line = CmnMakeOwnedArray<uint8_t>(s.lineSize);
    if (!s.line) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// ---- reading ----

CmnErr TgaOpen(void** state, IffOpenRec* rec) {
    TgaState* s = CmnHandOver(*state, CmnMakeOwned<TgaState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    s->opened = true;
    if (rec->mode != IFF_MODE_READ) return CMN_OK;
    if (CmnErr e = IfiRead(s->header, 1, kHeaderSize, s->file)) return e;
    if (!Recognised(s->header)) return CMN_OK;
    rec->recognized = true;
    if (IsHuffman(ImageType(*s)) || !Deliverable(s->header))
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (IsRunLength(ImageType(*s))) {
        s->carry = CmnMakeOwnedArray<uint8_t>(kCarrySize);
        if (!s->carry) return CMN_RAISE(ERR_NO_MEMORY);
    }
    return CMN_OK;
}

CmnErr TgaRdHd(void* state, IffHeader* hdr) {
    TgaState& s = *static_cast<TgaState*>(state);
    uint8_t type = ImageType(s);
    bool mapped = IsMapped(type);
    bool grey = IsGrey(type);
    hdr->width = Width(s);
    hdr->height = Height(s);
    hdr->aspectX = hdr->aspectY = 1;
    hdr->hasCmap = mapped ? 1 : 0;
    hdr->grey = grey ? 1 : 0;
    hdr->cmapSize = mapped ? static_cast<uint16_t>(IfuLe16(s.header + kCmapFirst) + IfuLe16(s.header + kCmapLength)) : 0;
    if (grey) {
        hdr->bits = IsGreyAlpha(s.header) ? 8 : s.header[kPixelBits];
    } else {
        uint8_t size = mapped ? s.header[kCmapEntryBits] : s.header[kPixelBits];
        hdr->bits = mapped && IsGreyMap(s.header) ? 8 : static_cast<uint16_t>(std::min(size / 3, 8));
    }
    // Plain bottom-up rows are turned by seeking; run-length rows come in
    // file order, so their orientation is left to the caller.
    bool bottomUpRuns = IsRunLength(type) && !(s.header[kDescriptor] & kTopDown);
    hdr->orientation = bottomUpRuns ? IFF_TURN_HALF : IFF_TURN_NONE;
    hdr->mirrored = bottomUpRuns ? 1 : 0;
    hdr->interlace = IFF_ONE_PASS;
    hdr->alpha = AlphaOf(s.header);
    // Every plain row must be reachable by a seek.
    uint64_t end = static_cast<uint64_t>(PixelStart(s)) + static_cast<uint64_t>(RowBytes(s)) * Height(s);
    if (IsPlain(type) && end > kMaxOffset) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return AllocLine(s, RowBytes(s));
}

CmnErr TgaRdCm(void* state, IffCmapRec* cmap) {
    TgaState& s = *static_cast<TgaState*>(state);
    if (!IsMapped(ImageType(s))) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    uint16_t first = IfuLe16(s.header + kCmapFirst);
    uint16_t length = IfuLe16(s.header + kCmapLength);
    uint16_t entry = BytesFor(s.header[kCmapEntryBits]);
    uint32_t bytes = MapBytes(s);
    std::unique_ptr<uint8_t[]> raw = CmnMakeOwnedArray<uint8_t>(bytes);
    if (!raw) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiSeek(s.file, static_cast<int64_t>(MapStart(s)), IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiReadBytes(raw.get(), bytes, s.file)) return e;
    uint8_t* out = static_cast<uint8_t*>(cmap->cmap);
    // Entries below the first index are not in the file: deliver them black.
    std::memset(out, 0, static_cast<size_t>(first) * 3);
    uint8_t* entries = out + static_cast<size_t>(first) * 3;
    if (IsGreyMap(s.header)) {
        for (size_t i = 0; i < length; ++i) entries[3 * i] = entries[3 * i + 1] = entries[3 * i + 2] = raw[i];
        return CMN_OK;
    }
    Transfer(raw.get(), entry, length, entries);
    return CMN_OK;
}

// Reads the block of rows that starts at `row` in the order the lines go:
// the rows after it in a top-down file, the ones before it (read from the
// file's end back) in a bottom-up one. A block stops at the rows the file
// holds; a row beyond them is read alone and fails as it always did.
CmnErr ReadRowBlock(TgaState& s, uint32_t row, bool topDown) {
    const uint32_t rowBytes = RowBytes(s);
    if (!s.block) {
        s.blockCapacity = static_cast<uint32_t>(std::clamp<size_t>(kRowBlockBytes / rowBytes, 1, std::max<uint16_t>(Height(s), 1)));
        s.block = CmnMakeOwnedArray<uint8_t>(static_cast<size_t>(s.blockCapacity) * rowBytes);
        if (!s.block) return CMN_RAISE(ERR_NO_MEMORY);
        if (CmnErr e = IfiSize(s.file, &s.fileSize)) return e;
    }
    const uint64_t stored = s.fileSize > PixelStart(s) ? (s.fileSize - PixelStart(s)) / rowBytes : 0;
    uint32_t first = row, count = 1;
    if (row < stored) {
        if (topDown) {
            count = static_cast<uint32_t>(std::min<uint64_t>(s.blockCapacity, stored - row));
        } else {
            first = row + 1 >= s.blockCapacity ? row + 1 - s.blockCapacity : 0;
            count = row - first + 1;
        }
    }
    s.blockRows = 0;
    const uint64_t at = PixelStart(s) + static_cast<uint64_t>(first) * rowBytes;
    if (CmnErr e = IfiSeek(s.file, static_cast<int64_t>(at), IFI_SEEK_SET)) return e;
    if (CmnErr e = IfiReadBytes(s.block.get(), static_cast<size_t>(count) * rowBytes, s.file)) return e;
    s.blockFirst = first;
    s.blockRows = count;
    return CMN_OK;
}

CmnErr ReadPlainRow(TgaState& s, uint16_t line, uint8_t* out) {
    const uint32_t rowBytes = RowBytes(s);
    const bool topDown = (s.header[kDescriptor] & kTopDown) != 0;
    const uint32_t row = topDown ? line : static_cast<uint32_t>(Height(s) - 1 - line);
    if (rowBytes == 0) return CMN_OK;  // rows without pixels
    if (row < s.blockFirst || row - s.blockFirst >= s.blockRows)
        if (CmnErr e = ReadRowBlock(s, row, topDown)) return e;
    TransferPixels(s, s.block.get() + static_cast<size_t>(row - s.blockFirst) * rowBytes, Width(s), out);
    return CMN_OK;
}

// Places the pixels of one decoded packet: as many as the row still holds
// go to it, the rest wait in the carry buffer for the next row.
void PlacePacket(TgaState& s, const uint8_t* pixels, uint16_t count, uint8_t* out, uint16_t& filled) {
    uint16_t per = OutBytes(s);
    uint16_t fit = std::min<uint16_t>(count, static_cast<uint16_t>(Width(s) - filled));
    std::memcpy(out + static_cast<size_t>(filled) * per, pixels, static_cast<size_t>(fit) * per);
    filled = static_cast<uint16_t>(filled + fit);
    s.pending = static_cast<uint16_t>(count - fit);
    std::memcpy(s.carry.get(), pixels + static_cast<size_t>(fit) * per, static_cast<size_t>(s.pending) * per);
}

// Pixels carried over from earlier rows; on rows narrower than a packet
// they may fill several rows in turn.
void TakeCarried(TgaState& s, uint8_t* out, uint16_t& filled) {
    uint16_t per = OutBytes(s);
    uint16_t take = std::min(s.pending, Width(s));
    std::memcpy(out, s.carry.get(), static_cast<size_t>(take) * per);
    s.pending = static_cast<uint16_t>(s.pending - take);
    std::memmove(s.carry.get(), s.carry.get() + static_cast<size_t>(take) * per, static_cast<size_t>(s.pending) * per);
    filled = take;
}

CmnErr ReadRunLengthRow(TgaState& s, uint16_t line, uint8_t* out) {
    if (line == 0) {
        s.pending = 0;
        s.decoding = true;
        if (CmnErr e = s.in.Start(s.file, PixelStart(s))) return e;
    } else if (!s.decoding || line != s.lastLine + 1) {
        return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    }
    s.lastLine = line;
    // A failure mid-row leaves the walk where it cannot be trusted.
    s.decoding = false;
    uint16_t bytes = PixelBytes(s);
    uint16_t per = OutBytes(s);
    uint16_t filled = 0;
    TakeCarried(s, out, filled);
    // Decoded packet pixels, in library form; a packet holds at most 128.
    uint8_t decoded[128 * 4];
    uint8_t raw[128 * 4];
    while (filled < Width(s)) {
        uint8_t h = 0;
        if (CmnErr e = s.in.Byte(&h)) return e;
        uint16_t count = static_cast<uint16_t>((h & 0x7F) + 1);
        if (h & 0x80) {
            if (CmnErr e = s.in.Bytes(raw, bytes)) return e;
            TransferPixels(s, raw, 1, decoded);
            for (uint16_t i = 1; i < count; ++i) std::memcpy(decoded + i * per, decoded, per);
        } else {
            if (CmnErr e = s.in.Bytes(raw, static_cast<size_t>(count) * bytes)) return e;
            TransferPixels(s, raw, count, decoded);
        }
        PlacePacket(s, decoded, count, out, filled);
    }
    s.decoding = true;
    return CMN_OK;
}

CmnErr TgaRdSc(void* state, IffRdScRec* rec) {
    TgaState& s = *static_cast<TgaState*>(state);
    uint8_t type = ImageType(s);
    uint16_t line = static_cast<uint16_t>(rec->line);
    s.withAlpha = rec->withAlpha != 0 && AlphaOf(s.header) != IFF_ALPHA_NONE;
    if (IsPlain(type)) return ReadPlainRow(s, line, rec->buffer);
    if (IsRunLength(type)) return ReadRunLengthRow(s, line, rec->buffer);
    return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
}

// ---- writing ----

bool WritesMap(const TgaState& s) { return s.header[kCmapType] == 1; }

uint8_t ScaleUp(uint8_t v, uint16_t bits) { return IfuWidenTo8(v, bits); }

CmnErr TgaWtHd(void* state, const IffHeader* hdr) {
    TgaState& s = *static_cast<TgaState*>(state);
    bool mapped = hdr->hasCmap != 0;
    bool grey = hdr->grey != 0;
    if ((grey && mapped) || (mapped && hdr->cmapSize != kWrittenMapEntries) || (!mapped && hdr->cmapSize != 0) ||
        hdr->compression.method != IFF_COMP_NONE || hdr->bits > 8)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // The header holds 16-bit sizes; a larger image would be stored cut.
    if (hdr->width == 0 || hdr->height == 0) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (hdr->width > CMN_MAX_DIMENSION || hdr->height > CMN_MAX_DIMENSION)
        return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "16-bit sizes stop at 65535");
    std::memset(s.header, 0, sizeof(s.header));
    s.header[kCmapType] = mapped ? 1 : 0;
    // Grey with alpha is written as 32-bit colour: the 16-bit grey and
    // alpha form is one that other readers take for 5:5:5 colour or refuse.
    s.greyAlphaLines = grey && hdr->alpha == IffAlpha::InLines;
    if (s.greyAlphaLines) grey = false;
    s.header[kImageType] = grey ? kTypeGrey : mapped ? kTypeMapped : kTypeTrueColour;
    IfuPutLe16(s.header + kCmapLength, mapped ? kWrittenMapEntries : 0);
    s.header[kCmapEntryBits] = mapped ? 24 : 0;
    IfuPutLe16(s.header + kWidth, static_cast<uint16_t>(hdr->width));
    IfuPutLe16(s.header + kHeight, static_cast<uint16_t>(hdr->height));
    s.header[kPixelBits] = (grey || mapped) ? 8 : 24;
    // Alpha: 32-bit colour with 8 attribute bits.
    if (hdr->alpha == IffAlpha::InLines) {
        if (grey || mapped || hdr->bits != 8) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
        s.header[kPixelBits] = 32;
        s.header[kDescriptor] = 8;
    }
    s.bits = hdr->bits;
    if (CmnErr e = IfiWrite(s.header, 1, kHeaderSize, s.file)) return e;
    return AllocLine(s, RowBytes(s));
}

CmnErr TgaWtCm(void* state, const IffCmapRec* cmap) {
    TgaState& s = *static_cast<TgaState*>(state);
    if (!IsMapped(ImageType(s))) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    const uint8_t* in = static_cast<const uint8_t*>(cmap->cmap);
    uint8_t* out = s.line.get();
    for (size_t i = 0; i < kWrittenMapBytes; i += 3) {
        out[i] = ScaleUp(in[i + 2], s.bits);
        out[i + 1] = ScaleUp(in[i + 1], s.bits);
        out[i + 2] = ScaleUp(in[i], s.bits);
    }
    if (CmnErr e = IfiSeek(s.file, static_cast<int64_t>(kHeaderSize), IFI_SEEK_SET)) return e;
    return IfiWrite(out, 1, kWrittenMapBytes, s.file);
}

CmnErr TgaWtSc(void* state, const IffWtScRec* rec) {
    TgaState& s = *static_cast<TgaState*>(state);
    uint8_t type = ImageType(s);
    if (!IsPlain(type)) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    uint16_t width = Width(s);
    uint32_t rowBytes = RowBytes(s);
    uint32_t start = static_cast<uint32_t>(kHeaderSize) + (WritesMap(s) ? kWrittenMapBytes : 0);
    uint16_t row = static_cast<uint16_t>(Height(s) - 1 - rec->line);
    uint64_t at = start + static_cast<uint64_t>(row) * rowBytes;
    if (at > kMaxOffset) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    const uint8_t* in = rec->buffer;
    uint8_t* out = s.line.get();
    if (type == kTypeTrueColour && s.bits >= 8) {
        // The caller's line is left as it is; only the order of the samples
        // changes (alpha, where there is, stays last).
        const size_t per = PixelBytes(s), n = static_cast<size_t>(width) * per;
        for (size_t i = 0, k = 0; i < n && s.greyAlphaLines; i += per, k += 2) {
            out[i] = out[i + 1] = out[i + 2] = in[k];
            out[i + 3] = in[k + 1];
        }
        for (size_t i = 0; i < n && !s.greyAlphaLines; i += per) {
            const uint8_t r = in[i];
            out[i] = in[i + 2];
            out[i + 1] = in[i + 1];
            out[i + 2] = r;
            if (per == 4) out[i + 3] = in[i + 3];
        }
    } else if (type == kTypeTrueColour) {
        // The caller's line is left as it is; the precision is raised on the way.
        for (size_t i = 0; i < static_cast<size_t>(width) * 3; i += 3) {
            out[i] = ScaleUp(in[i + 2], s.bits);
            out[i + 1] = ScaleUp(in[i + 1], s.bits);
            out[i + 2] = ScaleUp(in[i], s.bits);
        }
    } else {
        std::memcpy(out, in, width);
    }
    if (CmnErr e = IfiSeek(s.file, static_cast<int64_t>(at), IFI_SEEK_SET)) return e;
    return IfiWriteBytes(out, rowBytes, s.file);
}

CmnErr TgaClose(void** state) {
    if (!state || !*state) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    std::unique_ptr<TgaState> s = CmnAdopt<TgaState>(*state);
    CmnErr e = IfiClose(&s->file);
    bool opened = s->opened;
    // A file that never opened has nothing to close; its error was told at Open.
    return opened ? e : CMN_OK;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {7, "TARGA", "targa", IFF_WRITE_PLAIN,
     IffChoices({IFF_CHOICE_COLOUR256, IFF_CHOICE_GREY256, IFF_CHOICE_RGB}), true, false},
};
}  // namespace

extern const IffFormat IfdTgaFormat = {
    IFF_TYPE_TARGA, "TARGA", "Invalid TARGA File : %s", {".tga"},
    IfdOps{TgaOpen, TgaRdHd, TgaWtHd, TgaRdCm, TgaWtCm, TgaRdSc, TgaWtSc, TgaClose},
    /* writerSeeks */ true, kWriters,
};
