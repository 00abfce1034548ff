/*
 * Checks the header of a picture to be written, hands it to the driver and sets the state and
 * height that the later calls rely on. IffWtHd takes loose integers, refuses those out of range
 * and builds the IffHeader for IffWriteHeader, which repeats the shared checks because it can also
 * be called directly. After success the colour map comes next if there is one, otherwise the
 * lines.
 */
#include "iff.hpp"
#include "cmnerrors.hpp"
#include "ifffailure.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwthd";
}

CmnErr IffCheckAspect(uint16_t ax, uint16_t ay);

CmnErr IffWriteHeader(IffCB* cb, const IffHeader& header) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_WRITE_HEADER) return CMN_RAISE(ERR_IFF_WTHD_SEQUENCE);
    if (header.width == 0 || header.height == 0 || header.aspectX == 0 || header.aspectY == 0 || header.bits > 16)
        return CMN_RAISE(ERR_IFF_WTHD_PARAMS);
    if (header.cmapSize != 0 && !header.hasCmap) return CMN_RAISE(ERR_IFF_CMAP_SIZE);
    if (!IffOrientationKnown(header.orientation)) return CMN_RAISE(ERR_IFF_ORIENTATION);
    // With verify set the aspect values go to the driver without this check; zeros have been
    // refused above either way.
    if (!cb->verify) {
        if (CmnErr e = IffCheckAspect(header.aspectX, header.aspectY)) return e;
    }
    IffHeader hdr = header;
    hdr.interlace = IFF_ONE_PASS;
    hdr.rgbaLines = false;
    if (cb->writeAlpha) hdr.alpha = IffAlpha::InLines;
    // Only alpha carried in the lines survives: any other kind becomes None.
    if (hdr.alpha != IffAlpha::InLines) hdr.alpha = IffAlpha::None;
    hdr.aspectInItsFields = header.aspectInItsFields || cb->aspectInItsFields;
    if (CmnErr e = cb->ops.WtHd(cb->driverState, &hdr)) return IffNoteFailure(cb, e, CmnPlace::Header);
    // Set only once the driver has succeeded, and read from hdr, not from the caller's header; the
    // height bounds the line numbers IffWtSc accepts.
    cb->hasCmap = hdr.hasCmap;
    cb->height = hdr.height;
    cb->state = hdr.hasCmap ? IFF_STATE_WRITE_CMAP : IFF_STATE_WRITE_LINES;
    return CMN_OK;
}

// The interactive layer's flags are words: a value other than 0 or 1 is
// refused before the header is built.
CmnErr IffWtHd(IffCB* cb, uint32_t width, uint32_t height, uint16_t aspectX, uint16_t aspectY, int16_t hasCmap,
               int16_t grey, uint16_t cmapSize, uint16_t bits, const int16_t* compression, int16_t orientation,
               int16_t mirrored, void* rawData) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_WRITE_HEADER) return CMN_RAISE(ERR_IFF_WTHD_SEQUENCE);
    if (width == 0 || height == 0 || aspectX == 0 || aspectY == 0 || bits > 16) return CMN_RAISE(ERR_IFF_WTHD_PARAMS);
    // Must come before the conversion to bool: a 2 would pass there as true.
    if (hasCmap != 0 && hasCmap != 1) return CMN_RAISE(ERR_IFF_HAS_CMAP);
    if (grey != 0 && grey != 1) return CMN_RAISE(ERR_IFF_CMAP);
    if (cmapSize != 0 && hasCmap == 0) return CMN_RAISE(ERR_IFF_CMAP_SIZE);
    if (orientation < 0 || orientation > 3) return CMN_RAISE(ERR_IFF_ORIENTATION);
    if (mirrored != 0 && mirrored != 1) return CMN_RAISE(ERR_IFF_MIRRORED);
    IffHeader hdr;
    hdr.width = width;
    hdr.height = height;
    hdr.aspectX = aspectX;
    hdr.aspectY = aspectY;
    hdr.hasCmap = hasCmap != 0;
    hdr.grey = grey != 0;
    hdr.cmapSize = cmapSize;
    hdr.bits = bits;
    // A null compression keeps the value IffHeader starts with; otherwise three entries are read.
    if (compression) hdr.compression = {compression[0], compression[1], compression[2]};
    hdr.orientation = static_cast<IffOrientation>(orientation);
    hdr.mirrored = mirrored != 0;
    hdr.rawData = rawData;
    return IffWriteHeader(cb, hdr);
}
