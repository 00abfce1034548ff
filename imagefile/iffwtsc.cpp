#include "iff.hpp"

namespace {
constexpr const char* CMN_TAG = "iffwtsc";
}

CmnErr IffWtSc(IffCB* cb, uint32_t line, const uint8_t* buffer) {
    if (!cb) return CMN_RAISE(0x05080007u);
    if (!buffer) return CMN_RAISE(0x0508001Au);
    if (line >= cb->height) return CMN_RAISE(0x0508001Du);
    if (cb->state != 6) return CMN_RAISE(0x0508001Eu);
    IffWtScRec rec{line, buffer};
    return cb->ops.WtSc(cb->driverState, &rec);
}
