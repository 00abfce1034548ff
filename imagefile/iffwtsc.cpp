#include "iff.hpp"
#include "cmnerrors.hpp"
#include "ifffailure.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwtsc";
}

CmnErr IffWtSc(IffCB* cb, uint32_t line, const uint8_t* buffer) {
    if (!cb) return CMN_RAISE(ERR_IFF_CB_NULL);
    if (!buffer) return CMN_RAISE(ERR_IFF_LINE_NULL);
    if (line >= cb->height) return CMN_RAISE(ERR_IFF_WRITE_LINE_RANGE);
    if (cb->state != IFF_STATE_WRITE_LINES) return CMN_RAISE(ERR_IFF_WTSC_SEQUENCE);
    IffWtScRec rec{line, buffer};
    return IffNoteFailure(cb, cb->ops.WtSc(cb->driverState, &rec), CmnPlace::Row, uint64_t(line) + 1);
}
