/*
 * Reads the header through the driver, fills in a missing pixel aspect, lets the alpha code adjust
 * what the caller sees, and checks the result. The three public calls share ReadHeader and differ
 * in what they hand back when a check refuses the header. Success moves the control block on to
 * the colour map or the lines.
 */
#include "iff.hpp"
#include "iffalpha.hpp"
#include "ifffailure.hpp"
#include "cmnerrors.hpp"

namespace {

constexpr const char* CMN_TAG = "iffrdhd";

// The pixels of a 4:3 screen for the classic display sizes.
void ApplyDefaultAspect(uint32_t width, uint32_t height, uint16_t* ax, uint16_t* ay) {
    // A single zero is enough to replace both values.
    if (*ax != 0 && *ay != 0) return;
    // 320 by 200 gives 800:960, pixels taller than wide; 640 by 480 gives 1920:1920, which is
    // square.
    const bool screen = (width >> 16) == 0 && (height >> 16) == 0 &&
                        ((width == 320 && height == 200) || (width == 360 && height == 480) ||
                         (width == 640 && height == 200) || (width == 640 && height == 480) ||
                         (width == 640 && height == 350) || (width == 640 && height == 400));
    if (screen) {
        *ax = static_cast<uint16_t>(4 * height);
        *ay = static_cast<uint16_t>(3 * width);
    } else {
        *ax = 1;
        *ay = 1;
    }
}

}  // namespace

CmnErr IffCheckAspect(uint16_t ax, uint16_t ay) {
    float ratio = static_cast<float>(ax) / static_cast<float>(ay);
    // Ratios from 1:10 to 10:1 pass, both ends included. ReadHeader refuses a zero ay before it
    // calls this.
    if (ratio > 10.0f || ratio < 0.1f) return CMN_RAISE(ERR_IFF_ASPECT);
    return CMN_OK;
}

namespace {

// Reads the header into h; filled says whether the driver gave one (the
// checks after it may still refuse it).
CmnErr ReadHeader(IffCB* cb, IffHeader* h, void* rawData, bool* filled) {
    *filled = false;
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_READ_HEADER) return CMN_RAISE(ERR_IFF_RDHD_SEQUENCE);

    // A driver that records no pixel aspect leaves it 0 for the default below.
    IffHeader hdr;
    hdr.aspectX = 0;
    hdr.aspectY = 0;
    hdr.rawData = rawData;
    if (CmnErr e = cb->ops.RdHd(cb->driverState, &hdr)) return e;

    *filled = true;
    *h = hdr;
    // Clears what the driver may have left here. It has to come before IffAlphaNoteHeader, which
    // may set rgbaLines.
    h->compression = {};
    h->rgbaLines = false;
    h->aspectInItsFields = false;
    ApplyDefaultAspect(hdr.width, hdr.height, &h->aspectX, &h->aspectY);
    // hdr keeps the driver's layout while h becomes the caller's view, so the two can differ from
    // here on.
    IffAlphaNoteHeader(cb, hdr, h);

    // These checks hold with verify set too; the ones below are then skipped.
    if (hdr.width == 0 || hdr.height == 0 || h->aspectX == 0 || h->aspectY == 0 || hdr.interlace.passes < 1 ||
        hdr.interlace.passes > IFF_MAX_PASSES || hdr.bits > 16)
        return CMN_RAISE(ERR_IFF_BAD_HEADER);
    if (!cb->verify) {
        if (CmnErr e = IffCheckAspect(h->aspectX, h->aspectY)) return e;
        if (hdr.cmapSize != 0 && !hdr.hasCmap) return CMN_RAISE(ERR_IFF_CMAP_SIZE);
        if (!IffOrientationKnown(hdr.orientation)) return CMN_RAISE(ERR_IFF_ORIENTATION);
    }
    cb->hasCmap = hdr.hasCmap;
    cb->height = hdr.height;
    // Taken from hdr, not h: a map hidden from the caller must still put the state at READ_CMAP,
    // or IffAlphaAfterHeader would not read it.
    cb->state = hdr.hasCmap ? IFF_STATE_READ_CMAP : IFF_STATE_READ_LINES;
    return IffAlphaAfterHeader(cb);
}

}  // namespace

CmnErr IffReadHeader(IffCB* cb, IffHeader* header, void* rawData) {
    if (!header) return CMN_RAISE(ERR_ARGUMENT);
    IffHeader h;
    bool filled = false;
    const CmnErr e = IffNoteFailure(cb, ReadHeader(cb, &h, rawData, &filled), CmnPlace::Header);
    // On failure the caller's header is left untouched.
    if (e == CMN_OK) *header = h;
    return e;
}

CmnErr IffReadHeaderAsGiven(IffCB* cb, IffHeader* header) {
    if (!header) return CMN_RAISE(ERR_ARGUMENT);
    IffHeader h;
    bool filled = false;
    const CmnErr e = IffNoteFailure(cb, ReadHeader(cb, &h, nullptr, &filled), CmnPlace::Header);
    // Also hands over a header that a later check refused, along with the error.
    if (filled) *header = h;
    return e;
}

CmnErr IffRdHd(IffCB* cb, uint32_t* width, uint32_t* height, uint16_t* aspectX, uint16_t* aspectY,
               int16_t* hasCmap, int16_t* grey, uint16_t* cmapSize, uint16_t* bits, int16_t* orientation,
               int16_t* mirrored, IffInterlace* interlace, void* rawData) {
    // Pointers are checked only when the mode and state are right; otherwise ReadHeader reports
    // its own error and leaves filled false, so none of them is written through.
    if (cb && cb->mode == IFF_MODE_READ && cb->state == IFF_STATE_READ_HEADER &&
        (!width || !height || !aspectX || !aspectY || !hasCmap || !grey || !cmapSize || !bits || !orientation ||
         !mirrored || !interlace))
        return CMN_RAISE(ERR_ARGUMENT);
    IffHeader h;
    bool filled = false;
    const CmnErr e = IffNoteFailure(cb, ReadHeader(cb, &h, rawData, &filled), CmnPlace::Header);
    if (filled) {
        *width = h.width;
        *height = h.height;
        *aspectX = h.aspectX;
        *aspectY = h.aspectY;
        *hasCmap = h.hasCmap ? 1 : 0;
        *grey = h.grey ? 1 : 0;
        *cmapSize = h.cmapSize;
        *bits = h.bits;
        *orientation = static_cast<int16_t>(h.orientation);
        *mirrored = h.mirrored ? 1 : 0;
        *interlace = h.interlace;
    }
    return e;
}
