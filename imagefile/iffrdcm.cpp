/*
 * Reads the colour map through the driver, either with its alpha kept apart or blended over the
 * background. Both calls need the state a header with a map leaves, and move on to the lines only
 * after success.
 */
#include "iff.hpp"
#include "iffalpha.hpp"
#include "ifffailure.hpp"
#include "cmnerrors.hpp"

namespace {
constexpr const char* CMN_TAG = "iffrdcm";
}

CmnErr IffRdCmAlpha(IffCB* cb, void* cmap, uint8_t* alpha) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (!cmap || !alpha) return CMN_RAISE(ERR_IFF_CMAP_NULL);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_READ_CMAP) return CMN_RAISE(ERR_IFF_RDCM_SEQUENCE);
    if (!cb->ops.RdCm) return CMN_RAISE(ERR_IFF_NO_CMAP_TO_READ);
    // Where the alpha is not in the map the driver gets null, and the caller's alpha array is not
    // filled.
    IffCmapRec rec{cmap, cb->alpha == IFF_ALPHA_IN_MAP ? alpha : nullptr};
    if (CmnErr e = cb->ops.RdCm(cb->driverState, &rec)) return IffNoteFailure(cb, e, CmnPlace::ColourMap);
    cb->state = IFF_STATE_READ_LINES;
    return CMN_OK;
}

CmnErr IffRdCm(IffCB* cb, void* cmap) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (!cmap) return CMN_RAISE(ERR_IFF_CMAP_NULL);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_READ_CMAP) return CMN_RAISE(ERR_IFF_RDCM_SEQUENCE);
    if (!cb->ops.RdCm) return CMN_RAISE(ERR_IFF_NO_CMAP_TO_READ);
    CmnErr composited = CMN_OK;
    // True covers failures too, so the driver is not asked a second time after one.
    if (IffAlphaReadMap(cb, cmap, &composited)) {
        if (composited) return IffNoteFailure(cb, composited, CmnPlace::ColourMap);
        cb->state = IFF_STATE_READ_LINES;
        return CMN_OK;
    }
    IffCmapRec rec{cmap};
    if (CmnErr e = cb->ops.RdCm(cb->driverState, &rec)) return IffNoteFailure(cb, e, CmnPlace::ColourMap);
    cb->state = IFF_STATE_READ_LINES;
    return CMN_OK;
}
