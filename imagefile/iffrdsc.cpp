#include "iff.hpp"

namespace {
constexpr const char* CMN_TAG = "iffrdsc";
}

CmnErr IffRdSc(IffCB* cb, uint16_t pass, uint32_t line, uint8_t* buffer) {
    if (!cb) return CMN_RAISE(0x05080007u);
    if (!buffer) return CMN_RAISE(0x0508001Au);
    if (line >= cb->height) return CMN_RAISE(0x0508001Bu);
    if (cb->state != IFF_STATE_READ_LINES) return CMN_RAISE(0x0508001Cu);
    IffRdScRec rec{pass, line, buffer};
    return cb->ops.RdSc(cb->driverState, &rec);
}
