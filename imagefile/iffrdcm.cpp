#include "iff.hpp"

namespace {
constexpr const char* CMN_TAG = "iffrdcm";
}

CmnErr IffRdCm(IffCB* cb, void* cmap) {
    if (!cb) return CMN_RAISE(0x05080007u);
    if (!cmap) return CMN_RAISE(0x05080017u);
    if (cb->mode != IFF_MODE_READ) return CMN_RAISE(0x05080008u);
    if (cb->state != IFF_STATE_READ_CMAP) return CMN_RAISE(0x05080014u);
    if (!cb->ops.RdCm) return CMN_RAISE(0x05080018u);
    IffCmapRec rec{cmap};
    if (CmnErr e = cb->ops.RdCm(cb->driverState, &rec)) return e;
    cb->state = IFF_STATE_READ_LINES;
    return CMN_OK;
}
