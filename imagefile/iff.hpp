// The format-independent face of the image-file library: control blocks,
// the records exchanged with drivers and the application calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmnerror.hpp"
#include "cmnerrorcontext.hpp"

// File type codes.
enum : int16_t {
    IFF_TYPE_PROBE = 1,
    IFF_TYPE_QVM = 2,
    IFF_TYPE_TARGA = 3,
    IFF_TYPE_TIFF = 4,
    IFF_TYPE_PCX = 5,
    IFF_TYPE_GIF = 6,
    IFF_TYPE_RESERVED = 7,
    IFF_TYPE_SGI = 8,
    IFF_TYPE_XWD = 9,
    IFF_TYPE_SUN = 10,
    IFF_TYPE_STARBASE = 11,
    IFF_TYPE_CATIA = 12,
    IFF_TYPE_CAEDS1 = 13,
    IFF_TYPE_CAEDS2 = 14,
    // The formats of today's tools, probed after every legacy format.
    IFF_TYPE_PNG = 15,
    IFF_TYPE_JPEG = 16,
    IFF_TYPE_PNM = 17,
    // TIFF files our own TIFF reader leaves, through libtiff.
    IFF_TYPE_LIBTIFF = 18,
};

// Whether a control block or a driver reads or writes its file. The values
// are the I/O layer's (IfiOpen) and the interactive layer's (IffInit).
enum IffMode : int16_t { IFF_MODE_READ = 0, IFF_MODE_WRITE = 1 };

// Where a control block stands: the call it expects next.
enum IffState : int16_t {
    IFF_STATE_READ_HEADER = 1,
    IFF_STATE_WRITE_HEADER = 2,
    IFF_STATE_READ_CMAP = 3,
    IFF_STATE_WRITE_CMAP = 4,
    IFF_STATE_READ_LINES = 5,
    IFF_STATE_WRITE_LINES = 6,
};

// A header's orientation: quarter turns of the stored picture (with
// mirrored, the eight ways to lay out rows and columns). Half a turn and a
// mirror is the bottom-up row order. The values are the interactive
// layer's (IffRdHd, IffWtHd); a driver that takes one from its file
// (QVM) may hand over any value, which the header checks refuse.
enum class IffOrientation : int16_t {
    Upright = 0,
    QuarterTurn = 1,
    HalfTurn = 2,
    ThreeQuarterTurns = 3,
};
inline constexpr IffOrientation IFF_TURN_NONE = IffOrientation::Upright;
inline constexpr IffOrientation IFF_TURN_QUARTER = IffOrientation::QuarterTurn;
inline constexpr IffOrientation IFF_TURN_HALF = IffOrientation::HalfTurn;
inline constexpr IffOrientation IFF_TURN_THREE_QUARTERS = IffOrientation::ThreeQuarterTurns;
constexpr bool IffOrientationKnown(IffOrientation o) {
    return o >= IffOrientation::Upright && o <= IffOrientation::ThreeQuarterTurns;
}

// Compression codes (first word of the compression description).
enum : int16_t {
    IFF_COMP_NONE = 0,
    IFF_COMP_LZW = 1,
    IFF_COMP_RLE = 2,
    IFF_COMP_CCITT_MH = 3,
    IFF_COMP_CCITT_G3 = 8,
    IFF_COMP_CCITT_G4 = 9,
};

// The TIFF writer codes 8-bit grey and RGB LZW lines as differences from
// their left neighbour (IffCompression::predictor).
constexpr int16_t IFF_PREDICTOR_HORIZONTAL = 2;

// How an output is compressed. The interactive layer (IffWtHd) passes it
// as three words in this order.
struct IffCompression {
    int16_t method = IFF_COMP_NONE;  // IFF_COMP_*
    int16_t encoding = 0;            // CATIA's text: 1 ASCII, 2 EBCDIC
    int16_t predictor = 0;           // 0 or IFF_PREDICTOR_HORIZONTAL
};

struct IfiCallbacks;

struct IffOpenRec {
    const char* fileName;
    const IfiCallbacks* callbacks;
    IffMode mode;
    bool recognized;  // the driver knows the file as one of its format's
    // A named file being read is opened once, by IffInit, and lent to every
    // driver that looks at it: IfiOpen rewinds this stream instead of
    // opening the file again. Null: IfiOpen opens the name itself.
    FILE* sharedStream = nullptr;
    int hostFd = -1;  // see IffFileRef
    std::atomic<int>* hostError = nullptr;  // see IffFileRef
    uint32_t page = 0;  // see IffFileRef
    // IffInit is probing: a driver that knows the file but would refuse it
    // may leave it to the drivers probed after it.
    bool probing = false;
    uint64_t memoryLimit = 0;  // see IffFileRef
    std::vector<std::string>* warnings = nullptr;  // see IffFileRef
    CmnFailure* failure = nullptr;                 // see IffFileRef
    bool flushedWhenDone = false;                  // see IffFileRef
};

// What a decoder may reserve for one picture when its caller says nothing
// (IffFileRef::memoryLimit 0): 1 GiB.
constexpr uint64_t IFF_DEFAULT_MEMORY_LIMIT = uint64_t(1) << 30;
inline uint64_t IffMemoryLimit(const IffOpenRec* rec) {
    return rec && rec->memoryLimit ? rec->memoryLimit : IFF_DEFAULT_MEMORY_LIMIT;
}

constexpr int IFF_MAX_PASSES = 10;

struct IffInterlace {
    uint16_t passes;
    uint16_t start[IFF_MAX_PASSES];
    uint16_t step[IFF_MAX_PASSES];
};

// Rows stored top to bottom in one pass, as most formats keep them.
inline constexpr IffInterlace IFF_ONE_PASS = {1, {0}, {1}};

// The alpha of an image's lines or map. Reading, what the input holds (a
// driver hands it over only when asked: IffRdScRec::withAlpha,
// IffCmapRec::alpha); writing, InLines says the lines carry it. Alpha
// samples are 8-bit whatever the precision of the colours.
enum class IffAlpha : int16_t {
    None = 0,
    InLines = 1,  // one sample after the colour samples of each pixel
    InMap = 2,    // one value for each colour-map entry
};
inline constexpr IffAlpha IFF_ALPHA_NONE = IffAlpha::None;
inline constexpr IffAlpha IFF_ALPHA_IN_LINES = IffAlpha::InLines;
inline constexpr IffAlpha IFF_ALPHA_IN_MAP = IffAlpha::InMap;

// An image's header: what a driver's RdHd fills and its WtHd is given, and
// what the library's callers read (IffReadHeader) and write
// (IffWriteHeader). The interactive layer's calls (IffRdHd, IffWtHd,
// IffIdentify) pass the same fields one by one.
struct IffHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    // The pixel's height over its width as two numbers. A driver that
    // leaves them 0 gets the 4:3 screen's pixels for the classic display
    // sizes, square ones otherwise.
    uint16_t aspectX = 1;
    uint16_t aspectY = 1;
    bool hasCmap = false;
    bool grey = false;
    uint16_t cmapSize = 0;
    uint16_t bits = 0;
    IffOrientation orientation = IffOrientation::Upright;
    bool mirrored = false;
    IffInterlace interlace{};  // a driver says how its rows are stored
    // Writing: how the output is compressed.
    IffCompression compression{};
    // Reading, what the input holds, also when it is composited; writing,
    // InLines: the lines carry an alpha sample after red, green and blue.
    IffAlpha alpha = IffAlpha::None;
    // Reading, for the caller: the alpha is kept and the lines are red,
    // green, blue, alpha (IffKeepAlpha).
    bool rgbaLines = false;
    // Writing: the pixel aspect goes only where the format has a field for
    // it (PNG pHYs, TIFF resolutions without a unit), a reserved byte stays
    // 0 (IffWriteAspectInItsFields); false: as the interactive program writes.
    bool aspectInItsFields = false;
    // A driver's own header bytes, where the caller asks for them (SGI).
    void* rawData = nullptr;
};

struct IffCmapRec {
    void* cmap;
    uint8_t* alpha = nullptr;  // reading a map with IFF_ALPHA_IN_MAP: an alpha value for each entry
};

struct IffRdScRec {
    uint16_t pass;
    uint32_t line;
    uint8_t* buffer;
    bool withAlpha = false;  // each pixel's alpha sample follows its colour samples
};

struct IffWtScRec {
    uint32_t line;
    const uint8_t* buffer;
};

// Driver operation table, in slot order.
struct IfdOps {
    CmnErr (*Open)(void** state, IffOpenRec* rec);
    CmnErr (*RdHd)(void* state, IffHeader* hdr);
    CmnErr (*WtHd)(void* state, const IffHeader* hdr);
    CmnErr (*RdCm)(void* state, IffCmapRec* cmap);
    CmnErr (*WtCm)(void* state, const IffCmapRec* cmap);
    CmnErr (*RdSc)(void* state, IffRdScRec* line);
    CmnErr (*WtSc)(void* state, const IffWtScRec* line);
    CmnErr (*Close)(void** state);
};

// Exactly one of the two is non-null. A file being written may come as a
// host descriptor the caller opened (a staged output, a device, a FIFO):
// the named file is then written through it, and the driver still sees
// the name.
// hostError, when given, receives the host's errno of a failed open, write,
// seek or close of the named file: the reason behind an error value such as
// "Cannot write file". It belongs to the caller (one a conversion), so that
// conversions on other threads never see or clear each other's reasons.
// memoryLimit bounds what a decoder may reserve for the picture (a
// progressive JPEG's coefficients, a TIFF row): a file that needs more is
// refused with a message naming the limit. 0: IFF_DEFAULT_MEMORY_LIMIT.
struct IffFileRef {
    const char* fileName;
    const IfiCallbacks* callbacks;
    int hostFd = -1;
    std::atomic<int>* hostError = nullptr;
    // Reading a file that holds several images (TIFF pages, GIF frames):
    // which one, from 0. A driver of a one-image format ignores it.
    uint32_t page = 0;
    uint64_t memoryLimit = 0;
    // Where a reader says what it did not read as the file asks (a limit it
    // stopped at), for the caller to tell the user; null: nobody asks.
    std::vector<std::string>* warnings = nullptr;
    // Where a failure of a call on this file gets its context: the library
    // adds the format and the place, a driver what it knows (IfdFailDetail);
    // null: nobody asks.
    CmnFailure* failure = nullptr;
    // A file being written that the caller flushes to the disk once it is
    // whole (a staged output, renamed into place after): its bytes are
    // handed to the disk as they come and its size may be reserved up
    // front (IfiReserve). Left false for a file the caller leaves to the
    // system's own write-back, such as standard output sent to a file.
    bool flushedWhenDone = false;
};

struct IffCB {
    IffMode mode;
    void* driverState;
    IfdOps ops;
    IffFileRef file;
    int16_t fileType;
    bool verify;  // the header is taken as the driver gives it, without the plausibility checks
    IffState state;
    bool hasCmap;
    uint32_t height;
    FILE* sharedStream;  // a named input, opened once for all its drivers; IffTerm closes it
    // An input with alpha composited over a background as it is read
    // (IffSetBackground): what the driver gives and what the caller sees.
    bool composite = false;
    uint8_t background[3] = {};
    IffAlpha alpha = IffAlpha::None;
    bool driverGrey = false;  // the driver's lines and map are grey
    bool greyToColour = false;  // grey over a colour background: the caller gets RGB
    uint16_t bits = 8, cmapSize = 0;
    uint32_t width = 0;
    std::vector<uint8_t> alphaLine;  // a line as the driver gives it, alpha included
    // An input whose alpha is kept (IffKeepAlpha): handed over as RGBA,
    // but for a colour map of at most mapKeptUpTo entries whose alpha is in
    // the map (IffKeepAlphaBeyondMaps), which is read as it is.
    bool keepAlpha = false;
    uint16_t mapKeptUpTo = 0;
    bool expanding = false;           // the lines are made RGBA here
    // Lines of map indices, each with its alpha sample: composited through
    // the map here, the caller gets grey or RGB samples and no map.
    bool indicesWithAlpha = false;
    bool compositingIndices = false;
    std::vector<uint8_t> map, mapAlpha;  // a colour-mapped input's map, as RGB, and its alpha
    // Writing: lines carry alpha (IffWriteAlpha).
    bool writeAlpha = false;
    bool aspectInItsFields = false;  // IffWriteAspectInItsFields
    int16_t foundType = 0;  // the driver's file type, once IffInit chose it
};

CmnErr IffInit(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
               int16_t* foundType);
// IffInit for a named input the caller has opened already (fopen "rb" of its
// host path): the control block takes the stream over, also on failure.
CmnErr IffInitOpened(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
                     int16_t* foundType, FILE* opened);
// Reads the header into the record (left as it was on failure).
// IffRdHd is the same call with one pointer for each field.
CmnErr IffReadHeader(IffCB* cb, IffHeader* header, void* rawData = nullptr);
// Writes the header of an output. Its alpha and aspectInItsFields are
// also set by IffWriteAlpha and IffWriteAspectInItsFields; rgbaLines and
// interlace are not a writer's. IffWtHd is the same call with one argument
// for each field.
CmnErr IffWriteHeader(IffCB* cb, const IffHeader& header);
CmnErr IffRdHd(IffCB* cb, uint32_t* width, uint32_t* height, uint16_t* aspectX, uint16_t* aspectY,
               int16_t* hasCmap, int16_t* grey, uint16_t* cmapSize, uint16_t* bits, int16_t* orientation,
               int16_t* mirrored, IffInterlace* interlace, void* rawData);
CmnErr IffWtHd(IffCB* cb, uint32_t width, uint32_t height, uint16_t aspectX, uint16_t aspectY, int16_t hasCmap,
               int16_t grey, uint16_t cmapSize, uint16_t bits, const int16_t* compression, int16_t orientation,
               int16_t mirrored, void* rawData);
CmnErr IffRdCm(IffCB* cb, void* cmap);
CmnErr IffWtCm(IffCB* cb, const void* cmap);
CmnErr IffRdSc(IffCB* cb, uint16_t pass, uint32_t line, uint8_t* buffer);
// Before the header of an input: its alpha, if it has any, is composited
// over rgb (8-bit red, green, blue) as its map and lines are read, so that
// the caller sees an opaque picture; a grey input over a colour that is not
// grey is given as RGB. Without the call alpha is dropped.
CmnErr IffSetBackground(IffCB* cb, const uint8_t* rgb);
// Before the header of an input: one with alpha (at 8 bits) is handed over
// as RGBA lines, a colour-mapped one through its map (IffHeader::rgbaLines
// says so; there is no map to read then). One without is read as it is.
CmnErr IffKeepAlpha(IffCB* cb);
// The same, but a colour map of at most mapEntries entries with its alpha
// in the map is read as it is, its entries' alpha through IffRdCmAlpha: for
// an output that keeps such a map and reduces anything else.
CmnErr IffKeepAlphaBeyondMaps(IffCB* cb, uint16_t mapEntries);
// Before the header of an output: its lines carry alpha after red, green
// and blue; only writers of formats that hold alpha take it.
CmnErr IffWriteAlpha(IffCB* cb);
// The map of an input whose alpha is in its map (IFF_ALPHA_IN_MAP), with an
// alpha value for each entry into alpha (left as it is for other inputs),
// never composited; and a map written with its entries' alpha, which only
// writers of formats that hold it keep (PNG's tRNS).
CmnErr IffRdCmAlpha(IffCB* cb, void* cmap, uint8_t* alpha);
CmnErr IffWtCmAlpha(IffCB* cb, const void* cmap, const uint8_t* alpha);
// Before the header of an output: the header's pixel aspect is recorded only
// in a field the format defines for it (PNG pHYs, TIFF resolutions with no
// unit), and a byte the format reserves (GIF87a's aspect byte) stays 0.
// Without the call writers record it as the interactive program always has.
CmnErr IffWriteAspectInItsFields(IffCB* cb);
CmnErr IffWtSc(IffCB* cb, uint32_t line, const uint8_t* buffer);
CmnErr IffTerm(IffCB** cb);

constexpr size_t IFF_KIND_TEXT_SIZE = 96;

// What IffIdentifyFile finds: the file type (0 when none recognised the
// file) and the header (as it was when not read).
struct IffIdentity {
    int16_t fileType = 0;
    IffHeader header;
    // What the format adds (IffFormat::describe): the kind in words and
    // the number of images; one image and no words for the others.
    char kind[IFF_KIND_TEXT_SIZE] = {};
    uint32_t images = 1;
    // Why the file cannot be described, with its context (message says it
    // in the interactive program's words).
    CmnFailure failure;
};

// Describes a named file, opening it once; message is empty on success.
// The message buffer holds messageSize bytes and is always terminated.
// page: the image of a file that holds several, from 0 (a page beyond
// the last is refused, naming how many there are).
void IffIdentifyFile(const char* fileName, int16_t fileType, char* message, size_t messageSize,
                     IffIdentity* identity, uint32_t page = 0);
// The same with one pointer for each field (width and height cut to 16 bits).
void IffIdentify(const char* fileName, int16_t fileType, char* message, size_t messageSize, uint16_t* width,
                 uint16_t* height, uint16_t* aspectX, uint16_t* aspectY, int16_t* hasCmap, int16_t* grey,
                 uint16_t* cmapSize, uint16_t* bits, int16_t* orientation, int16_t* mirrored);

// Bytes of one colour-map entry set for a map of the given form.
constexpr size_t IffCmapBytes(uint16_t size, int16_t grey, uint16_t bits) {
    return static_cast<size_t>(size) * (grey ? 1 : 3) * (bits > 8 ? 2 : 1);
}
