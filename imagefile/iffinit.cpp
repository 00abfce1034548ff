#include <new>

#include "ifd.hpp"
#include "iff.hpp"
#include "iffreg.hpp"

namespace {

constexpr const char* CMN_TAG = "iffinit";

CmnErr CheckInitArgs(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify) {
    if (*cb) return CMN_RAISE(0x05080002u);
    if (!file) return CMN_RAISE(0x05080003u);
    if ((file->fileName == nullptr) == (file->callbacks == nullptr)) return CMN_RAISE(0x00080001u);
    if (mode != IFF_MODE_READ && mode != IFF_MODE_WRITE) return CMN_RAISE(0x05080004u);
    if (verify != 0 && verify != 1) return CMN_RAISE(0x05080005u);
    if (fileType < IFF_TYPE_PROBE || fileType > IffLastTypeCode()) return CMN_RAISE(0x05080006u);
    return CMN_OK;
}

}  // namespace

CmnErr IffInit(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
               int16_t* foundType) {
    if (!cb || !foundType) return CMN_RAISE(0x00080001u);
    if (CmnErr e = CheckInitArgs(cb, mode, file, fileType, verify)) return e;

    IffCB* block = new (std::nothrow) IffCB{};
    if (!block) return CMN_RAISE(0x00040003u);
    *cb = block;
    block->mode = mode;
    block->fileType = fileType;
    block->verify = verify;
    block->file = *file;
    block->ops = IfdOps{};
    block->driverState = nullptr;

    IffOpenRec rec{file->fileName, file->callbacks, mode, 0};
    const bool probing = fileType == IFF_TYPE_PROBE;
    int16_t code = probing ? 1 : fileType;
    int16_t linked = 0;
    do {
        if (probing) ++code;
        if (CmnErr e = IfdSelect(code, &linked, &block->ops)) return e;
        if (linked) {
            if (CmnErr e = block->ops.Open(&block->driverState, &rec)) return e;
            if (probing && rec.recognized == 0) block->ops.Close(&block->driverState);
            if (block->ops.WtHd == nullptr && mode == IFF_MODE_WRITE) return CMN_RAISE(0x05080020u);
        }
    } while (probing && code < IffLastTypeCode() && rec.recognized != 1);

    if (!probing && !linked) return CMN_RAISE(0x0508001Fu);
    if (probing) *foundType = rec.recognized == 1 ? code : 0;
    else *foundType = rec.recognized == 1 ? fileType : 0;
    block->state = mode == IFF_MODE_READ ? 1 : 2;
    return CMN_OK;
}
