#include "iff.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwtcm";
}

CmnErr IffWtCm(IffCB* cb, const void* cmap) {
    if (!cb) return CMN_RAISE(0x05080007u);
    if (!cmap) return CMN_RAISE(0x05080017u);
    if (cb->mode != IFF_MODE_WRITE) return CMN_RAISE(0x05080008u);
    if (cb->state != IFF_STATE_WRITE_CMAP) return CMN_RAISE(0x05080015u);
    if (!cb->ops.WtCm) return CMN_RAISE(0x05080019u);
    IffCmapRec rec{const_cast<void*>(cmap)};
    if (CmnErr e = cb->ops.WtCm(cb->driverState, &rec)) return e;
    cb->state = IFF_STATE_WRITE_LINES;
    return CMN_OK;
}
