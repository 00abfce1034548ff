#include "iff.hpp"
#include "cmnerrors.hpp"
#include "ifffailure.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwthd";
}

CmnErr IffCheckAspect(uint16_t ax, uint16_t ay);

CmnErr IffWtHd(IffCB* cb, uint32_t width, uint32_t height, uint16_t aspectX, uint16_t aspectY, int16_t hasCmap,
               int16_t grey, uint16_t cmapSize, uint16_t bits, const int16_t* compression, int16_t orientation,
               int16_t mirrored, void* rawData) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_WRITE_HEADER) return CMN_RAISE(ERR_IFF_WTHD_SEQUENCE);
    if (width == 0 || height == 0 || aspectX == 0 || aspectY == 0 || bits > 16) return CMN_RAISE(ERR_IFF_WTHD_PARAMS);
    if (hasCmap != 0 && hasCmap != 1) return CMN_RAISE(ERR_IFF_HAS_CMAP);
    if (grey != 0 && grey != 1) return CMN_RAISE(ERR_IFF_CMAP);
    if (cmapSize != 0 && hasCmap == 0) return CMN_RAISE(ERR_IFF_CMAP_SIZE);
    if (orientation < IFF_TURN_NONE || orientation > IFF_TURN_THREE_QUARTERS) return CMN_RAISE(ERR_IFF_ORIENTATION);
    if (mirrored != 0 && mirrored != 1) return CMN_RAISE(ERR_IFF_MIRRORED);
    if (cb->verify == 0) {
        if (CmnErr e = IffCheckAspect(aspectX, aspectY)) return e;
    }
    IffHdrOut hdr{};
    hdr.width = width;
    hdr.height = height;
    hdr.aspectX = aspectX;
    hdr.aspectY = aspectY;
    hdr.hasCmap = hasCmap;
    hdr.grey = grey;
    hdr.cmapSize = cmapSize;
    hdr.bits = bits;
    if (compression) {
        hdr.compression[0] = compression[0];
        hdr.compression[1] = compression[1];
        hdr.compression[2] = compression[2];
    }
    hdr.orientation = orientation;
    hdr.mirrored = mirrored;
    hdr.rawData = rawData;
    hdr.alpha = cb->writeAlpha ? 1 : 0;
    hdr.aspectInItsFields = cb->aspectInItsFields ? 1 : 0;
    if (CmnErr e = cb->ops.WtHd(cb->driverState, &hdr)) return IffNoteFailure(cb, e, CmnPlace::Header);
    cb->hasCmap = hasCmap;
    cb->height = height;
    cb->state = hasCmap ? IFF_STATE_WRITE_CMAP : IFF_STATE_WRITE_LINES;
    return CMN_OK;
}
