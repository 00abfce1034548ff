/*
 * Passes a colour map, with or without alpha, to the driver between the header and the lines of a
 * picture being written; success moves the state on to the lines, so a second map is then refused
 * as out of sequence.
 */
#include "iff.hpp"
#include "cmnerrors.hpp"
#include "ifffailure.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwtcm";
}

CmnErr IffWtCm(IffCB* cb, const void* cmap) { return IffWtCmAlpha(cb, cmap, nullptr); }

CmnErr IffWtCmAlpha(IffCB* cb, const void* cmap, const uint8_t* alpha) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (!cmap) return CMN_RAISE(ERR_IFF_CMAP_NULL);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_SERVICE);
    if (cb->state != IFF_STATE_WRITE_CMAP) return CMN_RAISE(ERR_IFF_WTCM_SEQUENCE);
    if (!cb->ops.WtCm) return CMN_RAISE(ERR_IFF_NO_CMAP_TO_WRITE);
    IffCmapRec rec{const_cast<void*>(cmap), const_cast<uint8_t*>(alpha)};
    if (CmnErr e = cb->ops.WtCm(cb->driverState, &rec)) return IffNoteFailure(cb, e, CmnPlace::ColourMap);
    cb->state = IFF_STATE_WRITE_LINES;
    return CMN_OK;
}
