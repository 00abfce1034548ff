#include "ifd.hpp"

#include <cstring>

namespace {

constexpr const char* CMN_TAG = "ifd";

struct TestBinding {
    bool active = false;
    bool linked = false;
    IfdOps ops{};
};
TestBinding testBindings[IFF_TYPE_LAST + 1];

}  // namespace

void IfdSetTestBinding(int16_t fileType, const IfdOps* ops) {
    if (fileType < 0 || fileType > IFF_TYPE_LAST) return;
    testBindings[fileType].active = true;
    testBindings[fileType].linked = ops != nullptr;
    if (ops) testBindings[fileType].ops = *ops;
}

void IfdClearTestBindings() {
    for (auto& b : testBindings) b = TestBinding{};
}

CmnErr IfdSelect(int16_t fileType, int16_t* linked, IfdOps* ops) {
    if (fileType < 2 || fileType > IFF_TYPE_LAST) return CMN_RAISE(0x0004000Au);
    ops->WtHd = nullptr;
    ops->WtCm = nullptr;
    ops->WtSc = nullptr;
    bool bound = false;
    if (testBindings[fileType].active) {
        if (testBindings[fileType].linked) *ops = testBindings[fileType].ops;
        *linked = testBindings[fileType].linked ? 1 : 0;
        return CMN_OK;
    }
    switch (fileType) {
        case IFF_TYPE_QVM: bound = IfdBindQvm(ops); break;
        case IFF_TYPE_TARGA: bound = IfdBindTga(ops); break;
        case IFF_TYPE_TIFF: bound = IfdBindTiff(ops); break;
        case IFF_TYPE_PCX: bound = IfdBindPcx(ops); break;
        case IFF_TYPE_GIF: bound = IfdBindGif(ops); break;
        case IFF_TYPE_RESERVED: bound = false; break;
        case IFF_TYPE_SGI: bound = IfdBindSgi(ops); break;
        case IFF_TYPE_XWD: bound = IfdBindXwd(ops); break;
        case IFF_TYPE_SUN: bound = IfdBindSun(ops); break;
        case IFF_TYPE_STARBASE: bound = IfdBindStarb(ops); break;
        case IFF_TYPE_CATIA: bound = IfdBindCat(ops); break;
        case IFF_TYPE_CAEDS1:
        case IFF_TYPE_CAEDS2:
            bound = IfdBindCaeds(fileType, ops);
            if (bound) {
                // Import only: whatever the driver offers, these stay empty.
                ops->RdCm = nullptr;
                ops->WtHd = nullptr;
                ops->WtCm = nullptr;
                ops->WtSc = nullptr;
            }
            break;
        case IFF_TYPE_PNG: bound = IfdBindPng(ops); break;
        case IFF_TYPE_JPEG: bound = IfdBindJpeg(ops); break;
        case IFF_TYPE_PNM: bound = IfdBindPnm(ops); break;
        default: break;
    }
    *linked = bound ? 1 : 0;
    return CMN_OK;
}
