// Silicon Graphics images: channels one after another, rows from the bottom
// up, verbatim or run-length, in either byte order. Written verbatim with
// the big-endian header the format defines, one byte per sample.
#include "iffreg.hpp"
#include "cmnerrors.hpp"
#include "ifdsgi.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cmnlimits.hpp"
#include "cmnowned.hpp"
#include "ifi.hpp"
#include "ifu.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdsgi";
constexpr const char* kFormat = "SGI";


constexpr uint16_t kMagic = 474;
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kFieldBytes = 108;         // the header fields the driver uses
constexpr uint32_t kMaxTableEntries = 16383;  // rows x channels of the run-length tables
constexpr uint64_t kMaxOffset = CMN_MAX_FILE_OFFSET;  // where the I/O layer seeks to
constexpr uint32_t kWriteMaxSample = 255;  // the range of one-byte samples

enum : uint8_t { kStorageVerbatim = 0, kStorageRle = 1 };

struct SgiState {
    IfiFile* file = nullptr;
    int16_t mode = IFF_MODE_READ;
    bool bigEndian = true;  // byte order of the file's multi-byte fields and samples
    uint8_t storage = 0, bytesPerSample = 1;
    uint16_t dimension = 0, xSize = 0, ySize = 0, zSize = 0;
    uint32_t channels = 1;  // channels delivered: 3 for colour, 1 for grey
    std::vector<uint32_t> rowStart, rowLength;
    std::vector<uint8_t> rowBuffer;  // one stored row, packed
    std::vector<uint16_t> samples[4];  // a row of each channel delivered, alpha after the colours
    uint32_t alphaChannel = 0;         // the alpha channel's number (1 or 3); 0: none
    uint16_t bits = 8;  // writing: precision of the caller's samples
};

SgiState* State(void* state) { return static_cast<SgiState*>(state); }


template <class T>
bool Allocate(std::vector<T>& v, size_t n) {
    try {
        // Sizes and zeroes the vector in one step. Running out of memory becomes a plain false,
        // which the callers turn into a CmnErr.
        v.assign(n, T{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The row buffer holds the worst case of a run-length row.
size_t RowBufferBytes(uint16_t xSize) { return 4u * xSize + 4u * (xSize / 64u); }

CmnErr SgiOpen(void** state, IffOpenRec* rec) {
    std::unique_ptr<SgiState> owned = CmnMakeOwned<SgiState>();
    if (!owned) return CMN_RAISE(ERR_NO_MEMORY);
    SgiState* s = CmnHandOver(*state, std::move(owned));
    s->mode = rec->mode;
    if (CmnErr e = IfiOpen(rec, rec->mode, &s->file)) return e;
    if (rec->mode != IFF_MODE_READ) return CMN_OK;

    // The magic alone decides, so that short files of other formats are
    // passed on to the next driver.
    uint8_t raw[kFieldBytes];
    if (CmnErr e = IfiRead(raw, 1, 2, s->file)) return e;
    if (IfuGet16(raw, true) == kMagic) s->bigEndian = true;
    else if (IfuGet16(raw, false) == kMagic) s->bigEndian = false;
    else return CMN_OK;
    rec->recognized = true;
    if (CmnErr e = IfiRead(raw + 2, 1, kFieldBytes - 2, s->file)) return e;
    const bool big = s->bigEndian;
    const uint16_t storageBpc = IfuGet16(raw + 2, big);
    s->storage = static_cast<uint8_t>(storageBpc >> 8);
    s->bytesPerSample = static_cast<uint8_t>(storageBpc & 0x7F);
    s->dimension = IfuGet16(raw + 4, big);
    s->xSize = IfuGet16(raw + 6, big);
    s->ySize = IfuGet16(raw + 8, big);
    s->zSize = IfuGet16(raw + 10, big);
    return CMN_OK;
}

// The caller sizes the table first; that size decides how many four-byte values are read from the
// current file position.
CmnErr ReadTable(SgiState* s, std::vector<uint32_t>& table) {
    std::vector<uint8_t> raw;
    if (!Allocate(raw, table.size() * 4)) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiReadBytes(raw.data(), raw.size(), s->file)) return e;
    for (size_t i = 0; i < table.size(); ++i) table[i] = IfuGet32(&raw[i * 4], s->bigEndian);
    return CMN_OK;
}

CmnErr ReadRowTables(SgiState* s) {
    const size_t entries = size_t{s->ySize} * s->zSize;
    if (entries > kMaxTableEntries) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (!Allocate(s->rowStart, entries) || !Allocate(s->rowLength, entries)) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(kHeaderBytes), IFI_SEEK_SET)) return e;
    if (CmnErr e = ReadTable(s, s->rowStart)) return e;
    return ReadTable(s, s->rowLength);
}

CmnErr SgiRdHd(void* state, IffHeader* hdr) {
    SgiState* s = State(state);
    if ((s->storage != kStorageVerbatim && s->storage != kStorageRle) ||
        (s->bytesPerSample != 1 && s->bytesPerSample != 2) || s->zSize == 0)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (s->storage == kStorageRle)
        if (CmnErr e = ReadRowTables(s)) return e;
    // A third dimension of fewer than three channels is grey (with alpha).
    s->channels = s->dimension == 3 && s->zSize >= 3 ? 3 : 1;
    // The channel after the colour ones, of grey and alpha or RGBA, is alpha.
    s->alphaChannel = s->dimension == 3 && (s->zSize == 2 || s->zSize == 4) ? s->zSize - 1u : 0;
    hdr->width = s->xSize;
    hdr->height = s->ySize;
    hdr->aspectX = 1;
    hdr->aspectY = 1;
    hdr->hasCmap = 0;
    hdr->cmapSize = 0;
    hdr->grey = s->channels == 1 ? 1 : 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    hdr->alpha = s->alphaChannel ? IFF_ALPHA_IN_LINES : IFF_ALPHA_NONE;
    if (hdr->rawData && s->storage == kStorageVerbatim && s->bytesPerSample == 1) {
        auto* raw = static_cast<IfdSgiRawData*>(hdr->rawData);
        raw->stream = s->file->stream;
        raw->kind = s->dimension == 3 ? 2 : 0;
        raw->offset = s->file->dataOrigin + kHeaderBytes;
    }
    if (!Allocate(s->rowBuffer, RowBufferBytes(s->xSize))) return CMN_RAISE(ERR_NO_MEMORY);
    for (auto& channel : s->samples)
        if (!Allocate(channel, size_t{s->xSize} + 8)) return CMN_RAISE(ERR_NO_MEMORY);
    return CMN_OK;
}

// Maps are ruled out in both directions: SgiRdHd announces none and SgiWtHd refuses them.
CmnErr SgiRdCm(void*, IffCmapRec*) { return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat); }
CmnErr SgiWtCm(void*, const IffCmapRec*) { return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat); }

CmnErr SeekTo(SgiState* s, uint64_t offset) {
    if (offset > kMaxOffset) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    return IfiSeek(s->file, static_cast<int64_t>(offset), IFI_SEEK_SET);
}

CmnErr ReadVerbatimRow(SgiState* s, uint32_t z, uint32_t y, uint16_t* out) {
    const uint32_t bpc = s->bytesPerSample, width = s->xSize;
    // Whole channels follow one another, so channel 1, row 49 of a 100 x 50 one-byte image starts
    // at 512 + 100 * (50 + 49) = 10412. The 64-bit terms keep the product from wrapping.
    const uint64_t offset = kHeaderBytes + uint64_t{bpc} * width * (uint64_t{s->ySize} * z + y);
    if (CmnErr e = SeekTo(s, offset)) return e;
    uint8_t* raw = s->rowBuffer.data();
    if (CmnErr e = IfiReadBytes(raw, size_t{bpc} * width, s->file)) return e;
    if (bpc == 1) {
        for (uint32_t i = 0; i < width; ++i) out[i] = raw[i];
    } else {
        for (uint32_t i = 0; i < width; ++i) out[i] = IfuGet16(raw + 2 * i, s->bigEndian);
    }
    return CMN_OK;
}

// Expands the packets of one stored row. Samples beyond the width are
// dropped; a packet that runs past the stored bytes is a damaged row.
template <class Next>
bool ExpandPackets(Next next, size_t units, uint16_t* out, uint32_t width) {
    // A unit is one byte or one 16-bit word, as next delivers it. The low seven bits of a count
    // give the length, zero ends the row, and bit 7 marks literal samples: 0x83 1 2 3 0x02 9 0x00
    // expands to 1 2 3 9 9.
    size_t in = 0;
    uint32_t produced = 0;
    auto put = [&](uint16_t v) {
        if (produced < width) out[produced] = v;
        ++produced;
    };
    while (in < units) {
        const uint16_t count = next(in++);
        const uint16_t n = count & 0x7F;
        if (n == 0) break;
        if (count & 0x80) {
            // The position does not exceed units here, so the subtraction cannot wrap.
            if (units - in < n) return false;
            for (uint16_t k = 0; k < n; ++k) put(next(in++));
        } else {
            if (in >= units) return false;
            const uint16_t v = next(in++);
            for (uint16_t k = 0; k < n; ++k) put(v);
        }
    }
    return true;
}

CmnErr ReadRunLengthRow(SgiState* s, uint32_t z, uint32_t y, uint16_t* out) {
    const size_t index = y + size_t{z} * s->ySize;
    const uint32_t start = s->rowStart[index], length = s->rowLength[index];
    // The buffer was sized from the width, and a longer stored row would overrun it.
    if ((length & 0xFFFFu) == 0xFFFFu || length > s->rowBuffer.size()) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    if (CmnErr e = SeekTo(s, start)) return e;
    const uint8_t* raw = s->rowBuffer.data();
    if (CmnErr e = IfiReadBytes(s->rowBuffer.data(), length, s->file)) return e;
    // Packets may stop before the width is reached; clearing first makes the rest of such a row
    // zero instead of leftovers from the previous one.
    std::fill(out, out + s->xSize, uint16_t{0});
    bool whole;
    if (s->bytesPerSample == 1) {
        whole = ExpandPackets([raw](size_t i) { return uint16_t{raw[i]}; }, length, out, s->xSize);
    } else {
        const bool big = s->bigEndian;
        // Units are samples here, so the byte length is halved and an odd last byte is ignored.
        whole = ExpandPackets([raw, big](size_t i) { return IfuGet16(raw + 2 * i, big); }, length / 2, out, s->xSize);
    }
    if (!whole) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    return CMN_OK;
}

CmnErr ReadChannelRow(SgiState* s, uint32_t z, uint32_t y) {
    uint16_t* out = s->samples[z].data();
    if (s->storage == kStorageRle) return ReadRunLengthRow(s, z, y, out);
    return ReadVerbatimRow(s, z, y, out);
}

// Two-byte samples keep their high byte.
uint8_t To8(const SgiState* s, uint16_t v) { return static_cast<uint8_t>(s->bytesPerSample == 2 ? v >> 8 : v); }

CmnErr SgiRdSc(void* state, IffRdScRec* rec) {
    SgiState* s = State(state);
    if (s->dimension != 2 && s->dimension != 3) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (rec->line >= s->ySize) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    const uint32_t y = s->ySize - 1u - rec->line;  // stored from the bottom up
    const bool withAlpha = rec->withAlpha && s->alphaChannel;
    for (uint32_t z = 0; z < s->channels; ++z)
        if (CmnErr e = ReadChannelRow(s, z, y)) return e;
    // The alpha channel's number is the one after the colour channels.
    if (withAlpha)
        if (CmnErr e = ReadChannelRow(s, s->alphaChannel, y)) return e;
    uint8_t* out = rec->buffer;
    const uint32_t width = s->xSize, step = s->channels + (withAlpha ? 1 : 0);
    for (uint32_t c = 0; c < step; ++c) {
        const uint16_t* v = s->samples[c].data();
        for (uint32_t i = 0; i < width; ++i) out[step * i + c] = To8(s, v[i]);
    }
    return CMN_OK;
}

CmnErr SgiWtHd(void* state, const IffHeader* hdr) {
    SgiState* s = State(state);
    const uint32_t channels = hdr->grey ? 1 : 3;
    if (hdr->compression.method != IFF_COMP_NONE || hdr->hasCmap || hdr->cmapSize != 0 || hdr->bits == 0 ||
        hdr->bits > 16 || hdr->aspectX == 0 || hdr->aspectY == 0)
        return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (hdr->width > 0xFFFFu || hdr->height > 0xFFFFu) return CMN_RAISE(ERR_IFD_TOO_LARGE, kFormat, "16-bit sizes stop at 65535");
    s->bits = hdr->bits;
    s->storage = kStorageVerbatim;
    s->bytesPerSample = 1;
    s->dimension = hdr->grey ? 2 : 3;
    s->zSize = static_cast<uint16_t>(channels);
    s->channels = channels;
    s->xSize = static_cast<uint16_t>(hdr->width);
    s->ySize = static_cast<uint16_t>(hdr->height);

    uint8_t raw[kHeaderBytes] = {};
    IfuPutBe16(raw, kMagic);
    raw[2] = kStorageVerbatim;
    raw[3] = s->bytesPerSample;
    IfuPutBe16(raw + 4, s->dimension);
    IfuPutBe16(raw + 6, s->xSize);
    IfuPutBe16(raw + 8, s->ySize);
    IfuPutBe16(raw + 10, s->zSize);
    // Readers scale by the header's sample range, so it is the full range of
    // a byte (minimum 0) rather than a placeholder.
    IfuPutBe32(raw + 16, kWriteMaxSample);
    std::memcpy(raw + 24, "no name", 8);
    if (!Allocate(s->rowBuffer, s->xSize)) return CMN_RAISE(ERR_NO_MEMORY);
    if (CmnErr e = IfiSeek(s->file, 0, IFI_SEEK_SET)) return e;
    return IfiWrite(raw, 1, kHeaderBytes, s->file);
}

CmnErr SgiWtSc(void* state, const IffWtScRec* rec) {
    SgiState* s = State(state);
    // The dimension stays 0 until SgiWtHd accepts a header, so lines sent before it are refused.
    if (s->dimension != 2 && s->dimension != 3) return CMN_RAISE(ERR_IFD_UNSUPPORTED, kFormat);
    if (rec->line >= s->ySize) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    const uint32_t y = s->ySize - 1u - rec->line, width = s->xSize, channels = s->channels;
    uint8_t* row = s->rowBuffer.data();
    for (uint32_t z = 0; z < channels; ++z) {
        // Picks channel z out of the interleaved line: with three channels, green of pixel 2 is at
        // index 2 * 3 + 1 = 7.
        for (uint32_t i = 0; i < width; ++i) row[i] = IfuWidenTo8(rec->buffer[i * channels + z], s->bits);
        // For a 100 x 50 RGB image the top line is row 49, and its third channel goes to 512 + 100
        // * (100 + 49) = 15412.
        const uint64_t offset = kHeaderBytes + uint64_t{width} * (uint64_t{s->ySize} * z + y);
        if (CmnErr e = SeekTo(s, offset)) return e;
        if (CmnErr e = IfiWriteBytes(row, width, s->file)) return e;
    }
    return CMN_OK;
}

CmnErr SgiClose(void** state) {
    if (!state || !*state) return CMN_RAISE(ERR_IFD_CANNOT_CONVERT, kFormat);
    // Takes ownership back, so the state is freed on return even if closing the file fails.
    std::unique_ptr<SgiState> s = CmnAdopt<SgiState>(*state);
    CmnErr e = s->file ? IfiClose(&s->file) : CMN_OK;
    return e;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {4, "SGI", "sgi", IFF_WRITE_PLAIN,
     IffChoices({IFF_CHOICE_GREY256, IFF_CHOICE_RGB}), true, false},
};
}  // namespace

// A const object has internal linkage by default; extern makes this one visible to other source
// files. SgiWtSc seeks for each channel, hence writerSeeks.
extern const IffFormat IfdSgiFormat = {
    IFF_TYPE_SGI, "SGI", "Invalid Silicon Graphics Dump File : %s", {".sgi", ".rgb", ".bw"},
    IfdOps{SgiOpen, SgiRdHd, SgiWtHd, SgiRdCm, SgiWtCm, SgiRdSc, SgiWtSc, SgiClose},
    /* writerSeeks */ true, kWriters,
};
