/*
 * Reads one line of a pass once the header and any map are done, through the alpha code where it
 * applies and straight from the driver otherwise.
 */
#include "iff.hpp"
#include "iffalpha.hpp"
#include "ifffailure.hpp"
#include "cmnerrors.hpp"

namespace {
constexpr const char* CMN_TAG = "iffrdsc";
}

CmnErr IffRdSc(IffCB* cb, uint16_t pass, uint32_t line, uint8_t* buffer) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (!buffer) return CMN_RAISE(ERR_IFF_LINE_NULL);
    if (line >= cb->height) return CMN_RAISE(ERR_IFF_READ_LINE_RANGE);
    if (cb->state != IFF_STATE_READ_LINES) return CMN_RAISE(ERR_IFF_RDSC_SEQUENCE);
    IffRdScRec rec{pass, line, buffer};
    CmnErr composited = CMN_OK;
    const CmnErr e = IffAlphaReadLine(cb, &rec, &composited) ? composited : cb->ops.RdSc(cb->driverState, &rec);
    return IffNoteFailure(cb, e, CmnPlace::Row, uint64_t(line) + 1);
}
