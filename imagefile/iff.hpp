// The format-independent face of the image-file library: control blocks,
// the records exchanged with drivers and the application calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmnerror.hpp"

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
};

enum : int16_t { IFF_MODE_READ = 0, IFF_MODE_WRITE = 1 };

// Compression codes (first word of the compression description).
enum : int16_t {
    IFF_COMP_NONE = 0,
    IFF_COMP_LZW = 1,
    IFF_COMP_RLE = 2,
    IFF_COMP_CCITT_MH = 3,
    IFF_COMP_CCITT_G3 = 8,
    IFF_COMP_CCITT_G4 = 9,
};

struct IfiCallbacks;

struct IffOpenRec {
    const char* fileName;
    const IfiCallbacks* callbacks;
    int16_t mode;
    int16_t recognized;
    int hostFd = -1;  // see IffFileRef
};

constexpr int IFF_MAX_PASSES = 10;

struct IffInterlace {
    uint16_t passes;
    uint16_t start[IFF_MAX_PASSES];
    uint16_t step[IFF_MAX_PASSES];
};

struct IffHdrIn {
    int16_t reserved0;
    int16_t reserved1;
    uint32_t width;
    uint32_t height;
    uint16_t aspectX;
    uint16_t aspectY;
    int16_t hasCmap;
    int16_t grey;
    uint16_t cmapSize;
    uint16_t bits;
    int16_t orientation;
    int16_t mirrored;
    IffInterlace interlace;
    void* rawData;
};

struct IffHdrOut {
    uint32_t width;
    uint32_t height;
    uint16_t aspectX;
    uint16_t aspectY;
    int16_t hasCmap;
    int16_t grey;
    uint16_t cmapSize;
    uint16_t bits;
    int16_t compression[3];
    int16_t orientation;
    int16_t mirrored;
    void* rawData;
};

struct IffCmapRec {
    void* cmap;
};

struct IffRdScRec {
    uint16_t pass;
    uint32_t line;
    uint8_t* buffer;
};

struct IffWtScRec {
    uint32_t line;
    const uint8_t* buffer;
};

// Driver operation table, in slot order.
struct IfdOps {
    CmnErr (*Open)(void** state, IffOpenRec* rec);
    CmnErr (*RdHd)(void* state, IffHdrIn* hdr);
    CmnErr (*WtHd)(void* state, const IffHdrOut* hdr);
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
struct IffFileRef {
    const char* fileName;
    const IfiCallbacks* callbacks;
    int hostFd = -1;
};

struct IffCB {
    int16_t mode;
    void* driverState;
    IfdOps ops;
    IffFileRef file;
    int16_t fileType;
    int16_t verify;
    int16_t state;
    int16_t hasCmap;
    uint32_t height;
};

CmnErr IffInit(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
               int16_t* foundType);
CmnErr IffRdHd(IffCB* cb, uint32_t* width, uint32_t* height, uint16_t* aspectX, uint16_t* aspectY,
               int16_t* hasCmap, int16_t* grey, uint16_t* cmapSize, uint16_t* bits, int16_t* orientation,
               int16_t* mirrored, IffInterlace* interlace, void* rawData);
CmnErr IffWtHd(IffCB* cb, uint32_t width, uint32_t height, uint16_t aspectX, uint16_t aspectY, int16_t hasCmap,
               int16_t grey, uint16_t cmapSize, uint16_t bits, const int16_t* compression, int16_t orientation,
               int16_t mirrored, void* rawData);
CmnErr IffRdCm(IffCB* cb, void* cmap);
CmnErr IffWtCm(IffCB* cb, const void* cmap);
CmnErr IffRdSc(IffCB* cb, uint16_t pass, uint32_t line, uint8_t* buffer);
CmnErr IffWtSc(IffCB* cb, uint32_t line, const uint8_t* buffer);
CmnErr IffTerm(IffCB** cb);

// Describes a named file; message is empty on success. The message buffer
// holds messageSize bytes and is always terminated.
void IffIdentify(const char* fileName, int16_t fileType, char* message, size_t messageSize, uint16_t* width,
                 uint16_t* height, uint16_t* aspectX, uint16_t* aspectY, int16_t* hasCmap, int16_t* grey,
                 uint16_t* cmapSize, uint16_t* bits, int16_t* orientation, int16_t* mirrored);

// Bytes of one colour-map entry set for a map of the given form.
constexpr size_t IffCmapBytes(uint16_t size, int16_t grey, uint16_t bits) {
    return static_cast<size_t>(size) * (grey ? 1 : 3) * (bits > 8 ? 2 : 1);
}
