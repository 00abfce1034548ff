// GIF87a and GIF89a: the first image of a file, always with a colour map of 2
// to 256 entries (the image's own map, else the global one, else a default
// map), whose transparent index (its graphic control's) is handed over as
// the alpha of that entry when asked. The header reader walks the records up to the first image; the lines
// come from a second pass that walks them again and decodes the image onto
// the background at its offsets. A later image (IffOpenRec::page) is read as
// a browser shows it, composed with the frames before it on the logical
// screen, in RGB (gifframes.cpp). Writing is GIF87a.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmnowned.hpp"
#include "gifcodec.hpp"
#include "gifframes.hpp"
#include "cmnerrors.hpp"
#include "iffreg.hpp"
#include "ifdrdbuf.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"
#include "ifu.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* CMN_TAG = "ifdgif";

constexpr char kSignature[] = "GIF87a";
constexpr char kSignature89a[] = "GIF89a";
constexpr size_t kSignatureSize = 6;
constexpr size_t kScreenSize = 7;
constexpr size_t kHeaderSize = kSignatureSize + kScreenSize;
constexpr size_t kDescriptorSize = 9;  // after the ","
constexpr uint8_t kRecordImage = ',';
constexpr uint8_t kRecordExtension = '!';
constexpr uint8_t kRecordEnd = ';';
constexpr uint8_t kGraphicControl = 0xF9;  // the extension that says an image's transparent index
constexpr uint8_t kFlagTransparent = 0x01;  // graphic control: the index is transparent
constexpr uint8_t kMaxMinCodeSize = 11;
constexpr uint8_t kFlagMap = 0x80;        // packed byte: a colour map follows
constexpr uint8_t kFlagInterlaced = 0x40;  // image descriptor: rows in four passes
constexpr size_t kMaxMapBytes = 3 * 256;

bool KnownSignature(const uint8_t* p) {
    return std::memcmp(p, kSignature, kSignatureSize) == 0 || std::memcmp(p, kSignature89a, kSignatureSize) == 0;
}

uint16_t MapEntries(uint8_t packed) { return static_cast<uint16_t>(1u << ((packed & 7) + 1)); }

// Where each image row lies in the file's order of rows: for an interlaced
// image the rows of each pass (every 8th from 0, every 8th from 4, every 4th
// from 2, every 2nd from 1) come one pass after the other.
uint32_t FileOrderOf(uint32_t row, uint32_t height, bool interlaced) {
    if (!interlaced) return row;
    const uint32_t pass1 = (height + 7) / 8, pass2 = (height + 3) / 8, pass3 = (height + 1) / 4;
    if (row % 8 == 0) return row / 8;
    if (row % 8 == 4) return pass1 + row / 8;
    if (row % 4 == 2) return pass1 + pass2 + row / 4;
    return pass1 + pass2 + pass3 + row / 2;
}

// The header's passes for an interlaced image with its top row at `top`: the
// same four passes, each shifted so that it meets the image's rows.
constexpr uint16_t kPassStart[4] = {0, 4, 2, 1}, kPassStep[4] = {8, 8, 4, 2};
uint16_t PassStart(int pass, uint16_t top) { return static_cast<uint16_t>((top + kPassStart[pass]) % kPassStep[pass]); }

// The screen line of the n-th line delivered: lines come in the order of the
// passes the header announced, whatever line number a caller gives.
uint32_t ScreenLineOf(uint32_t n, uint32_t height, bool interlaced, uint16_t top) {
    if (!interlaced) return n;
    for (int p = 0; p < 4; ++p) {
        const uint32_t start = PassStart(p, top), step = kPassStep[p];
        const uint32_t lines = start < height ? (height - start + step - 1) / step : 0;
        if (n < lines) return start + n * step;
        n -= lines;
    }
    return height;
}

// Coding on a thread of its own: the caller hands runs of lines over, one
// worker codes them in order with the one string table (each run goes on
// from where the last one ended), and the caller writes each run's
// sub-blocks as it comes back, so the file is the one coding in line makes.
struct GifCodingJob {
    std::vector<uint8_t> pixels, coded;
    uint32_t lines = 0;
    bool last = false;  // the image's last run: the end code follows
};

std::atomic<uint64_t> codingThreadFrom{WorkUsableProcessors() > 1 ? GIF_THREADED_PIXELS : UINT64_MAX};

struct GifCoder {
    static constexpr size_t kJobPixels = size_t(1) << 16;  // of lines, so that wide lines keep memory bounded
    static constexpr size_t kJobs = 4;

    static uint32_t LinesFor(uint16_t width) {
        return static_cast<uint32_t>(std::max<size_t>(1, kJobPixels / std::max<uint16_t>(width, 1)));
    }

    GifCoder(GifLzwEncoder& encoder, uint16_t width)
        : lines(LinesFor(width)),
          queue(kJobs, WorkHelp::None, IFI_CANCELLED,
                [&encoder, width](GifCodingJob& job, size_t) { return Code(encoder, job, width); }) {}

    // Not raised here (see workqueue.hpp): the caller raises what comes back.
    static uint32_t Code(GifLzwEncoder& encoder, GifCodingJob& job, uint16_t width) {
        job.coded.clear();
        encoder.SetSink(&job.coded);
        try {
            for (uint32_t k = 0; k < job.lines; ++k) encoder.Put(job.pixels.data() + size_t(k) * width, width);
            if (job.last) encoder.Finish();
        } catch (const std::bad_alloc&) {
            return ERR_NO_MEMORY;
        }
        return 0;
    }

    const uint32_t lines;
    WorkQueue<GifCodingJob> queue;
};

struct GifState {
    IfiFile* file = nullptr;
    int16_t mode = IFF_MODE_READ;
    std::string fileName;
    FILE* sharedStream = nullptr;  // IffInit's stream, when it lent one
    const IfiCallbacks* callbacks = nullptr;
    uint8_t header[kHeaderSize] = {};
    uint8_t bitsPerPixel = 0;
    uint16_t cmapSize = 0;
    uint32_t lineCount = 0;
    // The map the picture is shown with: read at mapOffset, or the default.
    bool defaultMap = false;
    uint32_t mapOffset = 0;
    uint32_t firstLine = 0;  // of the first pass
    // The first image's graphic control: its pixels of this index are transparent.
    bool transparent = false;
    uint8_t transparentIndex = 0;

    // Reading.
    bool decoding = false;
    IfdReadAhead reader;
    GifLzwDecoder decoder;
    uint16_t screenWidth = 0, screenHeight = 0;
    uint8_t background = 0;
    uint16_t left = 0, top = 0, imageWidth = 0, imageHeight = 0;
    bool interlaced = false;
    uint16_t rowsLeft = 0;   // image rows not yet decoded
    uint32_t nextRow = 0;    // the file-order place of the next row to decode
    uint16_t linesLeft = 0;  // lines of the screen still to deliver
    IfdBuffer scratch;       // an image row that the screen clips

    bool imageStarted = false;

    // A later frame: the screen composed up to it, delivered as RGB lines.
    uint32_t page = 0;
    uint64_t memoryLimit = IFF_DEFAULT_MEMORY_LIMIT;
    GifScreen composed;

    // Writing.
    bool opened = false;
    GifLzwEncoder encoder;
    bool encoding = false;
    uint16_t width = 0, height = 0;
    uint16_t cmapBits = 0;
    uint8_t aspect = 0;
    uint8_t minCodeSize = 0;
    IfdBuffer cmap;
    // After the encoder, which its worker uses: it stops first.
    std::unique_ptr<GifCoder> coder;
    CmnErr failed = CMN_OK;  // the coder's first failure or cancel, for every later call
};

CmnErr Skip(IfdReadAhead& in, size_t n) {
    uint8_t sink[256];
    while (n > 0) {
        size_t k = n < sizeof(sink) ? n : sizeof(sink);
        if (CmnErr e = in.Bytes(sink, k)) return e;
        n -= k;
    }
    return CMN_OK;
}


CmnErr OpenForWriting(GifState* s, IffOpenRec* rec) {
    if (IfiOpen(rec, IFF_MODE_WRITE, &s->file) != CMN_OK) return CMN_RAISE(ERR_CANNOT_OPEN);
    if (IfiWrite(kSignature, 1, kSignatureSize, s->file) != CMN_OK) return CMN_RAISE(ERR_CANNOT_OPEN);
    if (!s->encoder.Allocate()) return CMN_RAISE(ERR_CANNOT_OPEN);
    s->opened = true;
    return CMN_OK;
}

CmnErr GifOpen(void** state, IffOpenRec* rec) {
    GifState* s = CmnHandOver(*state, CmnMakeOwned<GifState>());
    if (!s) return CMN_RAISE(ERR_NO_MEMORY);
    s->mode = rec->mode;
    if (rec->fileName) s->fileName = rec->fileName;
    s->sharedStream = rec->sharedStream;
    s->callbacks = rec->callbacks;
    if (rec->mode == IFF_MODE_WRITE) return OpenForWriting(s, rec);
    s->page = rec->page;
    s->memoryLimit = IffMemoryLimit(rec);
    if (CmnErr e = IfiOpen(rec, IFF_MODE_READ, &s->file)) return e;
    if (CmnErr e = IfiRead(s->header, 1, kHeaderSize, s->file)) return e;
    if (KnownSignature(s->header)) rec->recognized = true;
    return CMN_OK;
}

CmnErr SkipSubBlocks(IfdReadAhead& in, uint32_t* consumed) {
    for (;;) {
        uint8_t count;
        if (CmnErr e = in.Byte(&count)) return e;
        *consumed += 1u + count;
        if (count == 0) return CMN_OK;
        if (CmnErr e = Skip(in, count)) return e;
    }
}

// What the header needs of the first image descriptor, and of the graphic
// control before it.
struct FirstImage {
    bool found = false;
    uint16_t top = 0;
    uint8_t packed = 0;
    uint8_t minCodeSize = 0;
    uint32_t localMapOffset = 0;
    bool transparent = false;
    uint8_t transparentIndex = 0;
};

// An extension's sub-blocks after its label; a graphic control's first
// block says whether the next image has a transparent index (the last such
// extension before the image is the one that holds).
CmnErr ReadExtensionBlocks(IfdReadAhead& in, uint8_t label, uint32_t* consumed, FirstImage* first) {
    if (label != kGraphicControl) return SkipSubBlocks(in, consumed);
    uint8_t count;
    if (CmnErr e = in.Byte(&count)) return e;
    *consumed += 1u + count;
    if (count == 0) return CMN_OK;
    uint8_t block[255];
    if (CmnErr e = in.Bytes(block, count)) return e;
    first->transparent = count >= 4 && (block[0] & kFlagTransparent) != 0;
    first->transparentIndex = count >= 4 ? block[3] : 0;
    return SkipSubBlocks(in, consumed);
}

// Walks the records from the end of the global map to the first image,
// skipping every extension, as the line reader does.
FirstImage FindFirstImage(GifState* s, uint32_t offset) {
    FirstImage first;
    if (s->reader.Start(s->file, offset) != CMN_OK) return first;
    for (;;) {
        uint8_t record, function;
        if (s->reader.Byte(&record) != CMN_OK) return first;
        ++offset;
        if (record == kRecordExtension) {
            if (s->reader.Byte(&function) != CMN_OK ||
                ReadExtensionBlocks(s->reader, function, &offset, &first) != CMN_OK)
                return first;
            ++offset;
            continue;
        }
        if (record != kRecordImage) return first;
        break;
    }
    uint8_t d[kDescriptorSize];
    if (s->reader.Bytes(d, sizeof(d)) != CMN_OK) return first;
    first.found = true;
    first.top = IfuLe16(d + 2);
    first.packed = d[8];
    first.localMapOffset = offset + kDescriptorSize;
    const uint32_t mapBytes = (d[8] & kFlagMap) ? 3u * MapEntries(d[8]) : 0;
    if (Skip(s->reader, mapBytes) == CMN_OK) s->reader.Byte(&first.minCodeSize);
    return first;
}

// The first image's own map, else the global one. With neither, a default
// map of the size the header gives (at least what the code size can index):
// black, white, then greys evenly between them.
void ChooseMap(GifState* s, const FirstImage& first) {
    const uint8_t globalPacked = s->header[10];
    s->defaultMap = false;
    if (first.found && (first.packed & kFlagMap)) {
        s->cmapSize = MapEntries(first.packed);
        s->mapOffset = first.localMapOffset;
    } else if (globalPacked & kFlagMap) {
        s->cmapSize = MapEntries(globalPacked);
        s->mapOffset = kHeaderSize;
    } else {
        s->defaultMap = true;
        s->cmapSize = MapEntries(globalPacked);
        const uint8_t codeBits = first.minCodeSize > 8 ? 8 : first.minCodeSize;
        if (codeBits > 0 && (1u << codeBits) > s->cmapSize) s->cmapSize = static_cast<uint16_t>(1u << codeBits);
    }
    uint8_t bits = 1;
    while ((1u << bits) < s->cmapSize) ++bits;
    s->bitsPerPixel = bits;
}

void FillDefaultMap(uint16_t entries, uint8_t* map) {
    for (uint16_t i = 0; i < entries; ++i) {
        uint32_t grey = i == 0 ? 0 : i == 1 ? 255 : (255u * (i - 1) + (entries - 1) / 2) / (entries - 1);
        map[3 * i] = map[3 * i + 1] = map[3 * i + 2] = static_cast<uint8_t>(grey);
    }
}

// The pixel aspect the screen descriptor records.
void ScreenAspect(const uint8_t* h, IffHeader* hdr) {
    if (uint8_t n = h[12]) {
        // GIF89a defines the byte as the pixel's width over its height,
        // (n + 15) / 64. In GIF87a it is reserved, and the files we write
        // there carry the height over the width, n / 64.
        const bool gif89 = std::memcmp(h + 3, "89a", 3) == 0;
        hdr->aspectX = gif89 ? static_cast<uint16_t>(100u * (n + 15u) / 64) : 100;
        hdr->aspectY = gif89 ? 100 : static_cast<uint16_t>(100u * n / 64);
    } else {
        IfdScreenAspect(hdr->width, hdr->height, &hdr->aspectX, &hdr->aspectY);
    }
}

// A later frame: composed now, whole, and told as an RGB picture.
CmnErr ComposedHeader(GifState* s, IffHeader* hdr) {
    if (CmnErr e = GifComposePage(s->file, s->page, s->memoryLimit, &s->composed)) return e;
    hdr->width = s->composed.width;
    hdr->height = s->composed.height;
    ScreenAspect(s->header, hdr);
    hdr->hasCmap = 0;
    hdr->grey = 0;
    hdr->cmapSize = 0;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IFF_ONE_PASS;
    return CMN_OK;
}

CmnErr GifRdHd(void* state, IffHeader* hdr) {
    auto* s = static_cast<GifState*>(state);
    if (s->page != 0) return ComposedHeader(s, hdr);
    const uint8_t* h = s->header;
    s->screenWidth = IfuLe16(h + 6);
    s->screenHeight = IfuLe16(h + 8);
    // A broken record walk leaves the picture without an interlace flag or
    // local map; the line reader reports what is wrong with the file.
    CmnErrSuppress(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    const uint32_t afterGlobal = static_cast<uint32_t>(kHeaderSize) + ((h[10] & kFlagMap) ? 3u * MapEntries(h[10]) : 0);
    const FirstImage first = FindFirstImage(s, afterGlobal);
    CmnErrResume(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    ChooseMap(s, first);
    // A transparent index the map does not hold makes nothing transparent.
    s->transparent = first.found && first.transparent && first.transparentIndex < s->cmapSize;
    s->transparentIndex = first.transparentIndex;
    hdr->alpha = s->transparent ? IFF_ALPHA_IN_MAP : IFF_ALPHA_NONE;
    hdr->width = s->screenWidth;
    hdr->height = s->screenHeight;
    ScreenAspect(h, hdr);
    hdr->hasCmap = 1;
    hdr->grey = 0;
    hdr->cmapSize = s->cmapSize;
    hdr->bits = 8;
    hdr->orientation = IffOrientation::Upright;
    hdr->mirrored = false;
    hdr->interlace = IffInterlace{};
    if (first.found && (first.packed & kFlagInterlaced)) {
        hdr->interlace.passes = 4;
        for (int p = 0; p < 4; ++p) {
            hdr->interlace.start[p] = PassStart(p, first.top);
            hdr->interlace.step[p] = kPassStep[p];
        }
        s->firstLine = hdr->interlace.start[0];
    } else {
        hdr->interlace = IFF_ONE_PASS;
    }
    return CMN_OK;
}

CmnErr GifRdCm(void* state, IffCmapRec* rec) {
    auto* s = static_cast<GifState*>(state);
    auto* map = static_cast<uint8_t*>(rec->cmap);
    if (rec->alpha)
        for (uint16_t i = 0; i < s->cmapSize; ++i) rec->alpha[i] = s->transparent && i == s->transparentIndex ? 0 : 255;
    if (s->defaultMap) {
        FillDefaultMap(s->cmapSize, map);
        return CMN_OK;
    }
    if (CmnErr e = IfiSeek(s->file, static_cast<int64_t>(s->mapOffset), IFI_SEEK_SET)) return e;
    return IfiRead(map, 1, static_cast<uint16_t>(3 * s->cmapSize), s->file);
}

// Opens the file a second time and reads up to the first record.
CmnErr StartDecoding(GifState* s) {
    s->decoding = false;
    s->imageStarted = false;
    IfdCloseFile(&s->file);
    s->rowsLeft = s->linesLeft = 0;
    IffOpenRec rec{s->callbacks ? nullptr : s->fileName.c_str(), s->callbacks, IFF_MODE_READ, 0, s->sharedStream};
    uint8_t head[kHeaderSize];
    if (IfiOpen(&rec, IFF_MODE_READ, &s->file) != CMN_OK || s->reader.Start(s->file, 0) != CMN_OK ||
        s->reader.Bytes(head, kHeaderSize) != CMN_OK || !KnownSignature(head))
        return CMN_RAISE(ERR_CANNOT_OPEN);
    s->background = head[11];
    if ((head[10] & kFlagMap) && Skip(s->reader, 3u * MapEntries(head[10])) != CMN_OK) return CMN_RAISE(ERR_CANNOT_OPEN);
    if (!s->decoder.Allocate()) return CMN_RAISE(ERR_NO_MEMORY);
    s->decoding = true;
    return CMN_OK;
}

CmnErr SkipExtension(GifState* s) {
    uint8_t function;
    if (CmnErr e = s->reader.Byte(&function)) return e;
    for (;;) {
        uint8_t count;
        if (CmnErr e = s->reader.Byte(&count)) return e;
        if (count == 0) return CMN_OK;
        if (CmnErr e = Skip(s->reader, count)) return e;
    }
}

// Walks the records up to the next image and sets up its decompression.
CmnErr StartImage(GifState* s) {
    // What is left of an earlier image is dropped only now, so that a file
    // cut short after its last pixel still reads.
    if (s->imageStarted && s->decoder.SkipRest() != GifLzwDecoder::Status::Ok) return s->decoder.IoError();
    for (;;) {
        uint8_t record;
        if (CmnErr e = s->reader.Byte(&record)) return e;
        if (record == kRecordImage) break;
        if (record == kRecordExtension) {
            if (CmnErr e = SkipExtension(s)) return e;
            continue;
        }
        // The terminator before any image leaves nothing to read.
        if (record == kRecordEnd) return CMN_RAISE(ERR_IFD_GIF_DESCRIPTOR);
        return CMN_RAISE(ERR_IFD_GIF_RECORD);
    }
    uint8_t d[kDescriptorSize];
    if (CmnErr e = s->reader.Bytes(d, sizeof(d))) return e;
    s->left = IfuLe16(d);
    s->top = IfuLe16(d + 2);
    s->imageWidth = IfuLe16(d + 4);
    s->imageHeight = IfuLe16(d + 6);
    s->interlaced = (d[8] & kFlagInterlaced) != 0;
    if (d[8] & kFlagMap) {
        if (CmnErr e = Skip(s->reader, 3u * MapEntries(d[8]))) return e;
    }
    uint8_t minCodeSize;
    if (CmnErr e = s->reader.Byte(&minCodeSize)) return e;
    if (minCodeSize > kMaxMinCodeSize) return CMN_RAISE(ERR_IFD_GIF_DESCRIPTOR);
    if (!s->scratch.Allocate(s->imageWidth)) return CMN_RAISE(ERR_NO_MEMORY);
    s->decoder.Start(&s->reader, minCodeSize, static_cast<uint32_t>(s->imageWidth) * s->imageHeight);
    s->rowsLeft = s->imageHeight;
    s->nextRow = 0;
    s->linesLeft = s->screenHeight;
    s->imageStarted = true;
    return CMN_OK;
}

CmnErr DecodeRow(GifState* s, uint8_t* target) {
    switch (s->decoder.Decode(target, s->imageWidth)) {
        case GifLzwDecoder::Status::Ok: break;
        case GifLzwDecoder::Status::Io: return s->decoder.IoError();
        case GifLzwDecoder::Status::Corrupt: return CMN_RAISE(ERR_IFD_GIF_DECOMPRESS);
    }
    --s->rowsLeft;
    ++s->nextRow;
    return CMN_OK;
}

// One screen line: the background around the image, and on the lines the
// image covers its row at the left offset, cut at the screen's right edge.
// Rows the screen cuts off, or that a caller skips, are decoded and dropped
// on the way.
CmnErr DeliverLine(GifState* s, uint8_t* out) {
    const uint16_t w = s->screenWidth;
    const uint32_t line = ScreenLineOf(s->screenHeight - s->linesLeft, s->screenHeight, s->interlaced, s->top);
    const bool covered = line >= s->top && line - s->top < s->imageHeight;
    if (!covered || s->rowsLeft == 0 || s->imageWidth == 0) {
        std::memset(out, s->background, w);
        return CMN_OK;
    }
    const uint32_t wanted = FileOrderOf(line - s->top, s->imageHeight, s->interlaced);
    while (s->nextRow < wanted && s->rowsLeft > 1) {
        if (CmnErr e = DecodeRow(s, s->scratch.data())) return e;
    }
    const uint16_t start = s->left < w ? s->left : w;
    const uint16_t room = static_cast<uint16_t>(w - start);
    const uint16_t shown = s->imageWidth < room ? s->imageWidth : room;
    std::memset(out, s->background, start);
    std::memset(out + start + shown, s->background, w - start - shown);
    uint8_t* target = shown == s->imageWidth ? out + start : s->scratch.data();
    if (CmnErr e = DecodeRow(s, target)) return e;
    if (target != out + start) std::memcpy(out + start, target, shown);
    return CMN_OK;
}

CmnErr GifRdSc(void* state, IffRdScRec* rec) {
    auto* s = static_cast<GifState*>(state);
    if (s->page != 0) {
        if (rec->pass != 1 || rec->line >= s->composed.height) return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
        const size_t rowBytes = size_t(s->composed.width) * 3;
        std::memcpy(rec->buffer, s->composed.rgb.data() + rec->line * rowBytes, rowBytes);
        return CMN_OK;
    }
    // The first line of the first pass starts the file again; callers count
    // it as 0 or as the pass's first screen line.
    if (rec->pass == 1 && (rec->line == 0 || rec->line == s->firstLine)) {
        if (CmnErr e = StartDecoding(s)) return e;
    } else if (!s->decoding) {
        return CMN_RAISE(ERR_IFD_READ_SEQUENCE);
    }
    if (s->linesLeft == 0) {
        if (CmnErr e = StartImage(s)) return e;
    }
    if (CmnErr e = DeliverLine(s, rec->buffer)) return e;
    ++s->lineCount;
    --s->linesLeft;
    return CMN_OK;
}

bool PowerOfTwo(uint16_t n, uint8_t* log2) {
    for (uint8_t b = 1; b <= 8; ++b) {
        if (n == (1u << b)) {
            *log2 = b;
            return true;
        }
    }
    return false;
}

CmnErr GifWtHd(void* state, const IffHeader* hdr) {
    auto* s = static_cast<GifState*>(state);
    if (hdr->hasCmap != 1) return CMN_RAISE(ERR_IFD_WANTS_CMAP);
    if (hdr->grey != 0) return CMN_RAISE(ERR_IFD_WANTS_RGB);
    if (hdr->compression.method != IFF_COMP_LZW) return CMN_RAISE(ERR_IFD_WANTS_LZW);
    uint8_t bpp = 0;
    if (!PowerOfTwo(hdr->cmapSize, &bpp)) return CMN_RAISE(ERR_IFD_CMAP_SIZE);
    // The screen descriptor holds 16-bit sizes; a larger image cannot be stored.
    if (hdr->width > 0xFFFFu || hdr->height > 0xFFFFu) return CMN_RAISE(ERR_IFD_TOO_LARGE, "GIF", "16-bit sizes stop at 65535");
    s->width = static_cast<uint16_t>(hdr->width);
    s->height = static_cast<uint16_t>(hdr->height);
    s->bitsPerPixel = bpp;
    s->cmapSize = hdr->cmapSize;
    s->cmapBits = hdr->bits;
    s->minCodeSize = bpp < 2 ? 2 : bpp;
    // The file is GIF87a, whose screen descriptor reserves its last byte:
    // only the interactive program's files keep an aspect there.
    s->aspect = hdr->aspectInItsFields || !hdr->aspectX
                    ? 0
                    : static_cast<uint8_t>(static_cast<uint32_t>(hdr->aspectY) * 64u / hdr->aspectX);
    return CMN_OK;
}

CmnErr GifWtCm(void* state, const IffCmapRec* rec) {
    auto* s = static_cast<GifState*>(state);
    const size_t mapBytes = 3u * s->cmapSize;
    // Screen descriptor, global map, image descriptor and code size in one piece.
    if (!s->cmap.Allocate(kScreenSize + mapBytes + 1 + kDescriptorSize + 1)) return CMN_RAISE(ERR_NO_MEMORY);
    uint8_t* p = s->cmap.data();
    IfuPutLe16(p, s->width);
    IfuPutLe16(p + 2, s->height);
    p[4] = static_cast<uint8_t>(0x80 | 0x70 | (s->bitsPerPixel - 1));
    p[5] = 0;
    p[6] = s->aspect;
    if (CmnErr e = IfdMapTo8(rec->cmap, static_cast<uint16_t>(mapBytes), s->cmapBits, p + kScreenSize)) return e;
    uint8_t* d = p + kScreenSize + mapBytes;
    d[0] = kRecordImage;
    IfuPutLe16(d + 1, 0);
    IfuPutLe16(d + 3, 0);
    IfuPutLe16(d + 5, s->width);
    IfuPutLe16(d + 7, s->height);
    d[9] = static_cast<uint8_t>(s->bitsPerPixel - 1);
    d[10] = s->minCodeSize;
    if (CmnErr e = IfiWrite(p, 1, static_cast<uint16_t>(s->cmap.size()), s->file)) return e;
    if (CmnErr e = s->encoder.Start(s->file, s->minCodeSize)) return e;
    s->encoding = true;
    return CMN_OK;
}

// Room for a run's codes: at most 12 bits a pixel, a count byte every
// 255, the end code and the block ends; the worker never grows them.
void StartCoder(GifState* s) {
    if (uint64_t(s->width) * s->height < codingThreadFrom.load()) return;
    std::unique_ptr<GifCoder> c;
    try {
        c = std::make_unique<GifCoder>(s->encoder, s->width);
        const size_t pixels = size_t(c->lines) * s->width;
        for (size_t i = 0; i < c->queue.Depth(); ++i) {
            GifCodingJob& job = c->queue.JobAt(i);
            job.pixels.resize(pixels);
            job.coded.reserve(pixels * 3 / 2 + pixels / 255 + 16);
        }
    } catch (const std::bad_alloc&) {
        return;  // the lines are coded in line
    }
    if (c->queue.Start(1) == 1) s->coder = std::move(c);
}

// Writes the oldest run if it is coded, waiting for it when asked; *wrote
// says whether one went out. A failure or cancel stays with the file.
CmnErr WriteOldest(GifState* s, bool wait, bool* wrote = nullptr) {
    if (wrote) *wrote = false;
    if (s->failed) return s->failed;
    WorkQueue<GifCodingJob>& q = s->coder->queue;
    GifCodingJob* job = nullptr;
    if (uint32_t e = q.Take(&job, wait)) return s->failed = CMN_RAISE(e);
    if (!job) return CMN_OK;
    CmnErr e = job->coded.empty() ? CMN_OK : IfiWriteBytes(job->coded.data(), job->coded.size(), s->file);
    job->lines = 0;
    job->last = false;
    q.Release();
    if (e) s->failed = e;
    if (wrote) *wrote = true;
    return e;
}

// Codes and writes every line given so far.
CmnErr FlushCoder(GifState* s) {
    if (!s->coder) return s->failed;
    WorkQueue<GifCodingJob>& q = s->coder->queue;
    if (!q.Full() && q.Slot().lines) q.Submit();
    while (!s->failed && !q.Empty()) WriteOldest(s, true);
    return s->failed;
}

CmnErr CodeOnThread(GifState* s, const uint8_t* line) {
    if (s->failed) return s->failed;
    WorkQueue<GifCodingJob>& q = s->coder->queue;
    if (q.Full())
        if (CmnErr e = WriteOldest(s, true)) return e;
    GifCodingJob& job = q.Slot();
    std::memcpy(job.pixels.data() + size_t(job.lines) * s->width, line, s->width);
    const bool last = s->lineCount == s->height;
    if (++job.lines == s->coder->lines || last) {
        job.last = last;
        q.Submit();
        for (bool wrote = true; wrote;)
            if (CmnErr e = WriteOldest(s, false, &wrote)) return e;
    }
    // The runs still in flight after the last line go out at the close,
    // whose wait a converter makes without asking for keys: keys typed
    // once the picture is read are for what comes after it.
    return CMN_OK;
}

CmnErr GifWtSc(void* state, const IffWtScRec* rec) {
    auto* s = static_cast<GifState*>(state);
    if (!s->encoding || rec->line != s->lineCount) return CMN_RAISE(ERR_IFD_WRITE_SEQUENCE);
    if (s->lineCount == 0 && !s->coder) StartCoder(s);
    ++s->lineCount;
    if (s->coder) return CodeOnThread(s, rec->buffer);
    if (CmnErr e = s->encoder.Put(rec->buffer, s->width)) return e;
    if (s->lineCount == s->height) return s->encoder.Finish();
    return CMN_OK;
}

// How many images the file holds.
bool GifDescribe(IffOpenRec* rec, IffDescription* out) {
    IffOpenRec probe = *rec;
    IfiFile* file = nullptr;
    CmnErrSuppress(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    uint32_t images = 0;
    const bool ok = IfiOpen(&probe, IFF_MODE_READ, &file) == CMN_OK && GifCountImages(file, &images);
    IfdCloseFile(&file);
    CmnErrResume(CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL);
    if (!ok) return false;
    out->pages = images > 0 ? images : 1;
    return true;
}

CmnErr GifClose(void** state) {
    std::unique_ptr<GifState> s = CmnAdopt<GifState>(*state);
    CmnErr e = CMN_OK;
    if (s) {
        if (s->mode == IFF_MODE_WRITE && s->opened) {
            // Lines of a file closed early still go out, as they would
            // have without the coding thread.
            const CmnErr pending = s->coder ? FlushCoder(s.get()) : CMN_OK;
            s->coder.reset();
            if (pending) {
                IfdCloseFile(&s->file);
                return pending;
            }
            static const uint8_t trailer = kRecordEnd;
            IfiWrite(&trailer, 1, 1, s->file);
            if (IfdCloseFile(&s->file) != CMN_OK) e = CMN_RAISE(ERR_IFD_GIF_CLOSE);
        } else if (s->decoding) {
            if (IfdCloseFile(&s->file) != CMN_OK) e = CMN_RAISE(ERR_IFD_GIF_CLOSE);
        }
        IfdCloseFile(&s->file);
    }
    return e;
}

}  // namespace

namespace {
// The output types this driver writes: {list position, label, --type name,
// hotkey, prompt, compression, colour choices, grey capable, keeps aspect}.
constexpr IffWriterKind kWriters[] = {
    {2, "GIF", "gif", IFF_WRITE_LZW,
     IFF_CHOICES_MAPPED, false, true},
};
}  // namespace

void GifSetCodingThreadFrom(uint64_t pixels) { codingThreadFrom.store(pixels); }
uint64_t GifCodingThreadFrom() { return codingThreadFrom.load(); }

extern const IffFormat IfdGifFormat = {
    IFF_TYPE_GIF, "GIF", "Invalid GIF File : %s", {".gif"},
    IfdOps{GifOpen, GifRdHd, GifWtHd, GifRdCm, GifWtCm, GifRdSc, GifWtSc, GifClose},
    /* writerSeeks */ false, kWriters, GifDescribe,
};
