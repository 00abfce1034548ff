// Starbase bitmap files: a 256-byte big-endian header, a colour map of IEEE
// single-precision red, green, blue triples, and the bitmap as one bit
// plane, several bit planes (least significant bit first) or byte banks.
#include <algorithm>
#include <cmath>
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

// Open, header, map, row and close entry points share one StarbState, and each direction depends
// on being called in that order. Reading parses and checks the 256-byte header, takes the map from
// the bytes right behind it, then picks a row reader by bitmap mode. Writing picks a layout from
// the map size, puts out header and map, then stores rows packed, as one byte bank or as three
// banks. Both directions insist on consecutive lines, because some layouts simply continue from
// the current file position and the bank cache is refilled at fixed line numbers.
constexpr const char* CMN_TAG = "ifdstarb";
constexpr const char* kFormat = "STARBASE";

constexpr char kMagic[] = "Bitmapfile";  // with its terminating zero: 11 bytes
constexpr size_t kMagicBytes = sizeof(kMagic);
constexpr size_t kMagicField = 16;
constexpr uint16_t kHeaderBytes = 256;
// One map entry is three four-byte floats. The largest map, 256 entries, takes 3072 bytes, so the
// casts to 16-bit counts around the map transfers lose nothing.
constexpr uint32_t kEntryBytes = 12;
constexpr uint16_t kMaxEntries = 256;
constexpr uint16_t kWriteBufferBytes = 12000;
constexpr char kComment[] = "Image Converted To StarBase Using QVM Software";
constexpr size_t kOffComment = 192;
constexpr size_t kCommentField = 64;

// Word offsets of the header's keys.
constexpr size_t kOffFirstWord = 16;
constexpr size_t kOffBmLoc = 36;
constexpr size_t kOffEndLoc = 40;
constexpr size_t kOffXStart = 44;
constexpr size_t kOffYStart = 48;
constexpr size_t kOffXLen = 52;
constexpr size_t kOffYLen = 56;
constexpr size_t kOffBmMode = 60;
constexpr size_t kOffDepth = 64;
constexpr size_t kOffPixelAlign = 68;
constexpr size_t kOffNumBanks = 72;
constexpr size_t kOffPlaneMask = 76;
constexpr size_t kOffCmapMode = 80;
constexpr size_t kOffCsize = 84;
constexpr size_t kOffBackIndex = 88;

// HeaderIsValid also lets positive modes through. LayoutIsReadable has no case for them, so such
// an image is refused at its first line rather than at the header.
enum : int32_t { kModeOnePlane = 0, kModeBanks = -1, kModePlanes = -2 };

// Three-bank images are read ten rows per bank at a time.
constexpr uint32_t kCacheRows = 10;
constexpr int32_t kMaxBanks = 3;
constexpr int32_t kMaxWidth = CMN_MAX_DIMENSION;

// The words are signed so that the negative mode codes compare directly and sizes or offsets above
// 2 GiB show up as negatives, which HeaderIsValid rejects. Reading fills this from the file;
// writing fills it in StarbWtHd before BuildHeader serialises it.
struct StarbHeader {
    int32_t bmLoc = 0;
    int32_t endLoc = 0;
    int32_t xStart = 0;
    int32_t yStart = 0;
    int32_t xLen = 0;
    int32_t yLen = 0;
    int32_t bmMode = 0;
    int32_t depth = 0;
    int32_t pixelAlign = 0;
    int32_t numBanks = 0;
    int32_t planeMask = 0;
    int32_t cmapMode = 0;
    int32_t csize = 0;
    int32_t backIndex = 0;
};

struct StarbState {
    IfiFile* file = nullptr;
    bool writing = false;
    bool opened = false;
    StarbHeader h;
    // The line number that the next row call must carry, counted from 0 in either direction.
    uint32_t nextLine = 0;
    // Precision of the map values: 1 to 8 from the plane mask when reading, the caller's own
    // precision when writing.
    uint16_t bits = 0;
    uint32_t rowBytes = 0;  // bytes of one packed plane row
    // The map as stored in the file, big-endian floats. It stays null when there are no entries,
    // and the map functions return before touching it.
    std::unique_ptr<uint8_t[]> cmap;
    // Reading keeps ten rows of each bank here; writing keeps one row of each of the three banks.
    std::unique_ptr<uint8_t[]> banks;
    // Packed bit rows: one per plane for the several-planes mode, otherwise a single one.
    std::unique_ptr<uint8_t[]> planes;
};

StarbState* State(void* state) { return static_cast<StarbState*>(state); }

// Assigning the new array frees whatever the buffer held before. Failure is returned as false, and
// the callers turn it into ERR_NO_MEMORY.
bool Allocate(std::unique_ptr<uint8_t[]>& buffer, size_t bytes) {
    buffer = CmnMakeOwnedArray<uint8_t>(bytes);
    return buffer != nullptr;
}


// Positions arrive as 64 bits so that products of header values can be checked before they are
// narrowed. A header of 65535 by 65535 puts its third bank more than 8 billion bytes in, which is
// refused here instead of wrapping round.
CmnErr SeekTo(IfiFile* file, uint64_t position) {
    if (position > INT32_MAX) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    return IfiSeek(file, static_cast<int64_t>(position), IFI_SEEK_SET);
}

// --- Open and Close -------------------------------------------------------

CmnErr StarbOpen(void** state, IffOpenRec* rec) {
    std::unique_ptr<StarbState> owned = CmnMakeOwned<StarbState>();
    if (!owned) return CMN_RAISE(ERR_NO_MEMORY);
    // The object belongs to the caller's handle before the file is opened, so after an error
    // further down StarbClose can still find and release it.
    StarbState* s = CmnHandOver(*state, std::move(owned));
    s->writing = rec->mode == IFF_MODE_WRITE;
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    // Set after IfiOpen has succeeded, so that StarbClose does not report a close error for a file
    // that was never opened.
    s->opened = true;
    if (s->writing) return IfiSetBuf(s->file, nullptr, IFI_BUF_FULL, kWriteBufferBytes);
    uint8_t magic[kMagicField];
    if (CmnErr e = IfiRead(magic, 1, sizeof(magic), s->file)) return e;
    // StarbRdHd reads all 256 bytes from the start, so the bytes used for recognition have to be
    // given back.
    if (CmnErr e = IfiSeek(s->file, 0, IFI_SEEK_SET)) return e;
    // The comparison includes the zero at byte 10, so a file starting with "Bitmapfile2" does not
    // match; bytes 11 to 15 are ignored. A mismatch is no error: recognized is just left as it
    // was.
    if (std::memcmp(magic, kMagic, kMagicBytes) == 0) rec->recognized = true;
    return CMN_OK;
}

// A null handle counts as already closed. Otherwise the state is adopted into a local owner, which
// frees it and its buffers on return, whatever IfiClose answers.
CmnErr StarbClose(void** state) {
    if (!state || !*state) return CMN_OK;
    std::unique_ptr<StarbState> s = CmnAdopt<StarbState>(*state);
    CmnErr e = IfiClose(&s->file);
    // A written file whose last buffer cannot be flushed is lost: say so.
    bool report = s->writing && s->opened;
    return report ? e : CMN_OK;
}

// --- Reading --------------------------------------------------------------

StarbHeader ParseHeader(const uint8_t* raw) {
    StarbHeader h;
    h.bmLoc = static_cast<int32_t>(IfuBe32(raw + kOffBmLoc));
    h.endLoc = static_cast<int32_t>(IfuBe32(raw + kOffEndLoc));
    h.xStart = static_cast<int32_t>(IfuBe32(raw + kOffXStart));
    h.yStart = static_cast<int32_t>(IfuBe32(raw + kOffYStart));
    h.xLen = static_cast<int32_t>(IfuBe32(raw + kOffXLen));
    h.yLen = static_cast<int32_t>(IfuBe32(raw + kOffYLen));
    // The cast brings back the negative codes: a stored 0xFFFFFFFF becomes -1, byte banks, and
    // 0xFFFFFFFE becomes -2, several planes.
    h.bmMode = static_cast<int32_t>(IfuBe32(raw + kOffBmMode));
    h.depth = static_cast<int32_t>(IfuBe32(raw + kOffDepth));
    h.pixelAlign = static_cast<int32_t>(IfuBe32(raw + kOffPixelAlign));
    h.numBanks = static_cast<int32_t>(IfuBe32(raw + kOffNumBanks));
    h.planeMask = static_cast<int32_t>(IfuBe32(raw + kOffPlaneMask));
    h.cmapMode = static_cast<int32_t>(IfuBe32(raw + kOffCmapMode));
    h.csize = static_cast<int32_t>(IfuBe32(raw + kOffCsize));
    h.backIndex = static_cast<int32_t>(IfuBe32(raw + kOffBackIndex));
    return h;
}

// These bounds carry later code: the entry limit caps the map buffer, the bank limit caps the row
// cache, and positive lengths keep the row arithmetic meaningful. The bank count is checked for
// bank mode alone. Whether mode and depth fit together is left to LayoutIsReadable.
bool HeaderIsValid(const StarbHeader& h) {
    bool depthOk = h.depth == 1 || h.depth == 4 || h.depth == 8 || h.depth == 24;
    bool modeOk = h.bmMode == kModePlanes || h.bmMode == kModeBanks || h.bmMode >= 0;
    bool banksOk = h.bmMode != kModeBanks || (h.numBanks >= 1 && h.numBanks <= kMaxBanks);
    bool cmapModeOk = h.cmapMode == 0 || h.cmapMode == 1 || h.cmapMode == 4;
    return h.bmLoc >= kHeaderBytes && h.endLoc > h.bmLoc && h.xStart >= 0 && h.yStart >= 0 && h.xLen > 0 &&
           h.yLen > 0 && modeOk && h.csize >= 0 && h.csize <= kMaxEntries && depthOk && h.backIndex >= 0 &&
           (h.pixelAlign == 1 || h.pixelAlign == 8) && banksOk && cmapModeOk;
}

// Pixels of eight bits or fewer are indices; without map entries they
// would point nowhere. The widths of the shared pixel helpers are 16-bit.
bool HeaderIsReadable(const StarbHeader& h) { return h.xLen <= kMaxWidth && (h.depth > 8 || h.csize > 0); }

// The position of the highest significant plane among the low eight; a
// mask without any of them says nothing, and the values are taken as bytes.
uint16_t BitsFromPlaneMask(int32_t planeMask) {
    // Testing from the top finds the highest set bit: mask 0x0F fails at 8, 7, 6 and 5 and returns
    // 4. Gaps do not matter, so 0x05 returns 3, and 0x100 has none of the low eight and ends at
    // the fallback of 8.
    for (uint16_t bit = 8; bit > 0; --bit)
        if (planeMask & (1 << (bit - 1))) return bit;
    return 8;
}

// A single bank already holds one index per pixel and is read straight into the caller's line.
// AllocateReadBuffers and StarbRdSc both ask this function, so the cache exists whenever
// ReadBanksRow runs.
bool UsesBankCache(const StarbHeader& h) { return h.bmMode == kModeBanks && h.numBanks > 1; }

CmnErr AllocateReadBuffers(StarbState* s) {
    const StarbHeader& h = s->h;
    if (h.csize > 0 && !Allocate(s->cmap, static_cast<size_t>(h.csize) * kEntryBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    if (UsesBankCache(h)) {
        // Ten full rows per bank, even if the image is shorter: three banks of width 100 take 3 *
        // 10 * 100 = 3000 bytes. The fixed spacing is what ReadBanksRow computes its bank pointers
        // from.
        size_t bytes = static_cast<size_t>(h.numBanks) * kCacheRows * static_cast<size_t>(h.xLen);
        if (!Allocate(s->banks, bytes)) return CMN_RAISE(ERR_NO_MEMORY);
        return CMN_OK;
    }
    size_t planeRows = h.bmMode == kModePlanes ? static_cast<size_t>(h.depth) : 1;
    if (!Allocate(s->planes, planeRows * s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// Must run before the map and row readers, which rely on the parsed header and the buffers set up
// here. It leaves the file position at byte 256, where StarbRdCm goes on reading.
CmnErr StarbRdHd(void* state, IffHeader* hdr) {
    StarbState* s = State(state);
    uint8_t raw[kHeaderBytes];
    if (CmnErr e = IfiRead(raw, 1, kHeaderBytes, s->file)) return e;
    s->h = ParseHeader(raw);
    const StarbHeader& h = s->h;
    if (!HeaderIsValid(h) || !HeaderIsReadable(h)) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    // Rounded up to whole bytes, so a row of 9 pixels takes (9 + 7) / 8 = 2 bytes.
    s->rowBytes = (static_cast<uint32_t>(h.xLen) + 7) / 8;
    s->bits = BitsFromPlaneMask(h.planeMask);

    hdr->width = static_cast<uint32_t>(h.xLen);
    hdr->height = static_cast<uint32_t>(h.yLen);
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    // Depths 1, 4 and 8 deliver indices and need the map; depth 24 delivers colours directly and
    // announces no entries.
    hdr->hasCmap = h.depth < 9 ? 1 : 0;
    hdr->grey = 0;
    hdr->cmapSize = hdr->hasCmap ? static_cast<uint16_t>(h.csize) : 0;
    // This is the precision of the map values, not the pixel depth. StarbRdCm scales to the same
    // number, so the two must stay in step.
    hdr->bits = s->bits;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    return AllocateReadBuffers(s);
}

// Map values come out with the precision the header announces, so that
// they never exceed its range; with eight bits this is trunc(v * 255).
uint8_t MapValue(float v, uint16_t bits) {
    // For bits = 4 the top is 15, and a stored 0.5 gives 7.5, truncated to 7. Values of 1.0 and
    // above end at 15. Since bits is at most 8 when reading, the result fits a byte.
    double top = static_cast<double>((1u << bits) - 1);
    double scaled = static_cast<double>(v) * top;
    if (!(scaled > 0.0)) return 0;  // negative or not a number
    if (scaled >= top) return static_cast<uint8_t>(top);
    return static_cast<uint8_t>(scaled);
}

// There is no seek here: the entries are taken from the current position, so this has to follow
// StarbRdHd directly, before a row has been read.
CmnErr StarbRdCm(void* state, IffCmapRec* rec) {
    StarbState* s = State(state);
    uint32_t count = static_cast<uint32_t>(s->h.csize);
    if (count == 0) return CMN_OK;
    uint8_t* raw = s->cmap.get();
    if (CmnErr e = IfiRead(raw, 1, static_cast<uint16_t>(count * kEntryBytes), s->file)) return e;
    auto* out = static_cast<uint8_t*>(rec->cmap);
    for (uint32_t i = 0; i < 3 * count; ++i) {
        const uint8_t* p = raw + 4 * i;
        // The loop counts components, not entries: i = 4 is the green of entry 1, at byte 16. The
        // word is first brought into host order, then its bits are copied into the float, as a
        // pointer cast would break the aliasing rules.
        uint32_t word = IfuBe32(p);
        float v;
        std::memcpy(&v, &word, sizeof(v));
        out[i] = MapValue(v, s->bits);
    }
    return CMN_OK;
}

// Which layouts the scan-line form can take: an index per pixel for depths
// up to 8, an RGB triple for depth 24.
bool LayoutIsReadable(const StarbHeader& h) {
    // One plane yields a single bit per pixel whatever the depth says, so it cannot supply an RGB
    // triple. Banks must number exactly three for depth 24 and one for the index depths, which
    // also rules out two banks.
    switch (h.bmMode) {
        case kModeOnePlane: return h.depth != 24;
        case kModePlanes: return h.depth != 1;
        case kModeBanks: return h.depth == 24 ? h.numBanks == 3 : h.numBanks == 1;
        default: return false;
    }
}

CmnErr ReadOnePlaneRow(StarbState* s, uint32_t line, uint8_t* out) {
    // Only the first line seeks. Later rows follow each other in the file without gaps, which
    // works because StarbRdSc admits lines strictly in order.
    if (line == 0) {
        if (CmnErr e = SeekTo(s->file, static_cast<uint32_t>(s->h.bmLoc))) return e;
    }
    if (CmnErr e = IfiRead(s->planes.get(), 1, static_cast<uint16_t>(s->rowBytes), s->file)) return e;
    return IfuConvBits(static_cast<uint16_t>(s->h.xLen), s->planes.get(), out);
}

// The planes are stored whole, one after another, so one line is gathered with a seek and a read
// per plane before its bits are combined.
CmnErr ReadPlanesRow(StarbState* s, uint32_t line, uint8_t* out) {
    const StarbHeader& h = s->h;
    const uint64_t planeBytes = static_cast<uint64_t>(s->rowBytes) * static_cast<uint32_t>(h.yLen);
    const uint32_t depth = static_cast<uint32_t>(h.depth);
    for (uint32_t k = 0; k < depth; ++k) {
        uint64_t at = static_cast<uint32_t>(h.bmLoc) + static_cast<uint64_t>(line) * s->rowBytes + k * planeBytes;
        if (CmnErr e = SeekTo(s->file, at)) return e;
        if (CmnErr e = IfiRead(s->planes.get() + k * s->rowBytes, 1, static_cast<uint16_t>(s->rowBytes), s->file))
            return e;
    }
    // Plane k gives bit k of the value; with 24 planes each group of eight
    // makes one byte of the pixel.
    const uint32_t width = static_cast<uint32_t>(h.xLen);
    const uint32_t stride = depth == 24 ? 3 : 1;
    // The loop below only ORs bits in, so leftovers in the caller's buffer would show through
    // without this.
    std::memset(out, 0, static_cast<size_t>(width) * stride);
    for (uint32_t k = 0; k < depth; ++k) {
        const uint8_t* plane = s->planes.get() + k * s->rowBytes;
        // Plane 10 goes to byte 1 of the pixel as bit 2. Within a packed byte the lowest bit is
        // the leftmost pixel, so pixel 9 is bit 1 of plane byte 1. For depths up to 8 the byte
        // offset is 0.
        uint8_t* target = out + (k >> 3);
        const uint32_t shift = k & 7;
        for (uint32_t i = 0; i < width; ++i)
            target[i * stride] |= static_cast<uint8_t>(((plane[i >> 3] >> (i & 7)) & 1) << shift);
    }
    return CMN_OK;
}

CmnErr FillBankCache(StarbState* s, uint32_t line) {
    const StarbHeader& h = s->h;
    const uint32_t width = static_cast<uint32_t>(h.xLen);
    const uint32_t height = static_cast<uint32_t>(h.yLen);
    const uint32_t rows = std::min(kCacheRows, height - line);
    for (int32_t b = 0; b < h.numBanks; ++b) {
        uint64_t at = static_cast<uint32_t>(h.bmLoc) + static_cast<uint64_t>(line) * width +
                      static_cast<uint64_t>(b) * width * height;
        if (CmnErr e = SeekTo(s->file, at)) return e;
        // Banks sit a full ten rows apart even after a short fill, so the pointers in ReadBanksRow
        // hold for the last rows too.
        uint8_t* bank = s->banks.get() + static_cast<size_t>(b) * kCacheRows * width;
        if (CmnErr e = IfiReadBytes(bank, static_cast<size_t>(rows) * width, s->file)) return e;
    }
    return CMN_OK;
}

CmnErr ReadBanksRow(StarbState* s, uint32_t line, uint8_t* out) {
    const uint32_t width = static_cast<uint32_t>(s->h.xLen);
    if (line >= static_cast<uint32_t>(s->h.yLen)) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    uint32_t row = line % kCacheRows;
    if (row == 0) {
        if (CmnErr e = FillBankCache(s, line)) return e;
    }
    const size_t bankBytes = static_cast<size_t>(kCacheRows) * width;
    // The file stores the blue bank first, then green, then red, while the caller gets red, green,
    // blue.
    const uint8_t* blue = s->banks.get() + static_cast<size_t>(row) * width;
    const uint8_t* green = blue + bankBytes;
    const uint8_t* red = green + bankBytes;
    for (uint32_t i = 0; i < width; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
    return CMN_OK;
}

CmnErr ReadOneBankRow(StarbState* s, uint32_t line, uint8_t* out) {
    if (line == 0) {
        if (CmnErr e = SeekTo(s->file, static_cast<uint32_t>(s->h.bmLoc))) return e;
    }
    return IfiReadBytes(out, static_cast<size_t>(s->h.xLen), s->file);
}

CmnErr StarbRdSc(void* state, IffRdScRec* rec) {
    StarbState* s = State(state);
    // The counter moves on before the layout check and the read, so a line that fails cannot be
    // asked for again.
    if (rec->pass != 1 || rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    ++s->nextLine;
    if (!LayoutIsReadable(s->h)) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    switch (s->h.bmMode) {
        case kModeOnePlane: return ReadOnePlaneRow(s, rec->line, rec->buffer);
        case kModePlanes: return ReadPlanesRow(s, rec->line, rec->buffer);
        default:
            if (UsesBankCache(s->h)) return ReadBanksRow(s, rec->line, rec->buffer);
            return ReadOneBankRow(s, rec->line, rec->buffer);
    }
}

// --- Writing --------------------------------------------------------------

struct WriteLayout {
    int32_t bmMode;
    int32_t depth;
    int32_t pixelAlign;
    int32_t numBanks;
    int32_t cmapMode;
};

// Maps of other sizes up to 256 entries go into one byte bank, which the
// header describes completely.
WriteLayout LayoutForMap(uint16_t cmapSize) {
    // No map means RGB in three banks, and two entries mean one packed bit plane. The case of 16
    // differs from the default in its last value alone, the colour map mode.
    switch (cmapSize) {
        case 0: return {kModeBanks, 24, 8, 3, 4};
        case 2: return {kModeOnePlane, 1, 1, 0, 1};
        case 16: return {kModeBanks, 8, 8, 1, 0};
        default: return {kModeBanks, 8, 8, 1, 4};
    }
}

void BuildHeader(const StarbHeader& h, uint8_t* raw) {
    // Clearing first gives defined zeros to the bytes no key covers and to the rest of the comment
    // field.
    std::memset(raw, 0, kHeaderBytes);
    std::memcpy(raw, kMagic, kMagicBytes);
    IfuPutBe32(raw + kOffFirstWord, static_cast<uint32_t>(1));
    IfuPutBe32(raw + kOffBmLoc, static_cast<uint32_t>(h.bmLoc));
    IfuPutBe32(raw + kOffEndLoc, static_cast<uint32_t>(h.endLoc));
    IfuPutBe32(raw + kOffXStart, static_cast<uint32_t>(0));
    IfuPutBe32(raw + kOffYStart, static_cast<uint32_t>(0));
    IfuPutBe32(raw + kOffXLen, static_cast<uint32_t>(h.xLen));
    IfuPutBe32(raw + kOffYLen, static_cast<uint32_t>(h.yLen));
    IfuPutBe32(raw + kOffBmMode, static_cast<uint32_t>(h.bmMode));
    IfuPutBe32(raw + kOffDepth, static_cast<uint32_t>(h.depth));
    IfuPutBe32(raw + kOffPixelAlign, static_cast<uint32_t>(h.pixelAlign));
    IfuPutBe32(raw + kOffNumBanks, static_cast<uint32_t>(h.numBanks));
    IfuPutBe32(raw + kOffPlaneMask, static_cast<uint32_t>(h.planeMask));
    IfuPutBe32(raw + kOffCmapMode, static_cast<uint32_t>(h.cmapMode));
    IfuPutBe32(raw + kOffCsize, static_cast<uint32_t>(h.csize));
    IfuPutBe32(raw + kOffBackIndex, static_cast<uint32_t>(0));
    static_assert(sizeof(kComment) <= kCommentField);
    // The text is copied without its terminator; the cleared field supplies one. The assertion
    // above guarantees that at least one zero byte remains within the 64.
    std::memcpy(raw + kOffComment, kComment, sizeof(kComment) - 1);
}

// All checks on the caller's header come before the first write, so a refused image leaves no
// partial header behind.
CmnErr StarbWtHd(void* state, const IffHeader* hdr) {
    StarbState* s = State(state);
    if (hdr->grey) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    if (hdr->compression.method != IFF_COMP_NONE) return CMN_RAISE(ERR_IFD_COMPRESSION);
    // Lines carry indices whenever there is a map: a map needs entries.
    if (hdr->cmapSize > kMaxEntries || (hdr->hasCmap && hdr->cmapSize == 0)) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    // Map values are scaled by their announced range, which must exist.
    if (hdr->cmapSize > 0 && hdr->bits == 0) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);

    WriteLayout layout = LayoutForMap(hdr->cmapSize);
    // The bitmap starts right behind the map: 16 entries give 256 + 12 * 16 = 448. Rows that are
    // written without a seek depend on StarbWtCm ending exactly there.
    uint64_t bmLoc = kHeaderBytes + static_cast<uint64_t>(kEntryBytes) * hdr->cmapSize;
    uint64_t endLoc = bmLoc + static_cast<uint64_t>(hdr->width) * (hdr->cmapSize ? 1 : 3) * hdr->height;
    // Every offset the header and the bank seeks need must fit its word.
    if (hdr->width > static_cast<uint32_t>(kMaxWidth))
        return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "rows stop at 65535 pixels");
    if (endLoc > INT32_MAX)
        return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "signed 32-bit offsets stop at 2 GiB");

    StarbHeader& h = s->h;
    // Both values have been tested against INT32_MAX, bmLoc by way of the larger or equal endLoc,
    // so the casts keep them intact.
    h.bmLoc = static_cast<int32_t>(bmLoc);
    h.endLoc = static_cast<int32_t>(endLoc);
    h.xLen = static_cast<int32_t>(hdr->width);
    h.yLen = static_cast<int32_t>(hdr->height);
    h.bmMode = layout.bmMode;
    h.depth = layout.depth;
    h.pixelAlign = layout.pixelAlign;
    h.numBanks = layout.numBanks;
    // All eight low planes count as significant, so BitsFromPlaneMask gives 8 when the file is
    // read back.
    h.planeMask = 255;
    h.cmapMode = layout.cmapMode;
    h.csize = hdr->cmapSize;
    s->bits = hdr->bits;
    s->rowBytes = (hdr->width + 7) / 8;

    uint8_t raw[kHeaderBytes];
    BuildHeader(h, raw);
    if (CmnErr e = IfiWrite(raw, 1, kHeaderBytes, s->file)) return e;
    if (h.csize > 0 && !Allocate(s->cmap, static_cast<size_t>(h.csize) * kEntryBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    // One row for each bank, used to split the caller's interleaved pixels. Index rows are written
    // from the caller's buffer and need no copy.
    if (h.depth == 24 && !Allocate(s->banks, 3 * static_cast<size_t>(h.xLen))) return CMN_RAISE(ERR_NO_MEMORY);
    // The caller's line is left alone: 2-colour rows are packed here.
    if (h.depth == 1 && !Allocate(s->planes, s->rowBytes)) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// The reverse of the conversion in StarbRdCm: the float's bits are taken as an integer and stored
// high byte first, so 1.0 becomes 3F 80 00 00 on any host with IEEE floats.
void PutFloat(uint8_t* p, float v) {
    uint32_t word;
    std::memcpy(&word, &v, sizeof(word));
    IfuPutBe32(p, word);
}

// Has to come between StarbWtHd and the first line, since it writes at the current position, and
// index and bit rows carry on from its end.
CmnErr StarbWtCm(void* state, const IffCmapRec* rec) {
    StarbState* s = State(state);
    uint32_t count = static_cast<uint32_t>(s->h.csize);
    if (count == 0) return CMN_OK;
    // The largest value at the caller's precision, 15 for 4 bits, held at 65535 from 16 bits up.
    // StarbWtHd refuses a map with 0 bits, which would make this zero and the division below
    // meaningless.
    const uint32_t top = s->bits >= 16 ? 0xFFFFu : (1u << s->bits) - 1;
    uint8_t* raw = s->cmap.get();
    for (uint32_t i = 0; i < 3 * count; ++i) {
        uint32_t v;
        if (s->bits > 8) {
            // Above 8 bits the map is an array of 16-bit words in host order. Copying the bytes
            // avoids assuming that the caller's pointer is aligned for them.
            uint16_t word;
            std::memcpy(&word, static_cast<const uint8_t*>(rec->cmap) + 2 * i, sizeof(word));
            v = word;
        } else {
            v = static_cast<const uint8_t*>(rec->cmap)[i];
        }
        // Clamping keeps the stored fraction at or below 1.0. At 4 bits a value of 5 is stored as
        // 5 / 15, about 0.333, and 20 is treated as 15.
        v = std::min(v, top);
        PutFloat(raw + 4 * i, static_cast<float>(static_cast<double>(v) / top));
    }
    return IfiWrite(raw, 1, static_cast<uint16_t>(count * kEntryBytes), s->file);
}

// Splits one RGB line into its three banks, blue first, to match what ReadBanksRow expects.
CmnErr WriteBanksRow(StarbState* s, uint32_t line, const uint8_t* rgb) {
    const uint32_t width = static_cast<uint32_t>(s->h.xLen);
    const uint32_t height = static_cast<uint32_t>(s->h.yLen);
    uint8_t* blue = s->banks.get();
    uint8_t* green = blue + width;
    uint8_t* red = green + width;
    for (uint32_t i = 0; i < width; ++i) {
        red[i] = rgb[3 * i];
        green[i] = rgb[3 * i + 1];
        blue[i] = rgb[3 * i + 2];
    }
    for (uint32_t b = 0; b < 3; ++b) {
        uint64_t at = static_cast<uint32_t>(s->h.bmLoc) + static_cast<uint64_t>(line) * width +
                      static_cast<uint64_t>(b) * width * height;
        if (CmnErr e = SeekTo(s->file, at)) return e;
        if (CmnErr e = IfiWriteBytes(s->banks.get() + static_cast<size_t>(b) * width, width, s->file)) return e;
    }
    return CMN_OK;
}

CmnErr StarbWtSc(void* state, const IffWtScRec* rec) {
    StarbState* s = State(state);
    if (rec->line != s->nextLine) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    ++s->nextLine;
    // The depth alone identifies the layout here, because LayoutForMap yields just 1, 8 and 24.
    // The first and last branches append at the current position, so lines out of order would land
    // in the wrong rows.
    switch (s->h.depth) {
        case 1:
            IfuMakeBits(static_cast<uint16_t>(s->h.xLen), rec->buffer, s->planes.get());
            return IfiWrite(s->planes.get(), 1, static_cast<uint16_t>(s->rowBytes), s->file);
        case 24: return WriteBanksRow(s, rec->line, rec->buffer);
        default: return IfiWriteBytes(rec->buffer, static_cast<size_t>(s->h.xLen), s->file);
    }
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {5, "STARBASE", "starbase", IFF_WRITE_PLAIN,
     IffChoices({IFF_CHOICE_COLOUR256, IFF_CHOICE_GREY256, IFF_CHOICE_RGB}), false, false},
};
}  // namespace

// The extern matters on the definition too: a const object at namespace scope otherwise has
// internal linkage unless declared extern earlier. The operations are matched by position, with
// each read function ahead of its write counterpart.
extern const IffFormat IfdStarbFormat = {
    IFF_TYPE_STARBASE, "STARBASE", nullptr, {".stb"},
    IfdOps{StarbOpen, StarbRdHd, StarbWtHd, StarbRdCm, StarbWtCm, StarbRdSc, StarbWtSc, StarbClose},
    /* writerSeeks */ true, kWriters,
};
