#include <cstdio>
#include <new>

#include "ifd.hpp"
#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "iff.hpp"
#include "ifffailure.hpp"
#include "iffreg.hpp"
#include "ifi.hpp"

namespace {

constexpr const char* CMN_TAG = "iffinit";

CmnErr CheckInitArgs(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify) {
    if (*cb) return CMN_RAISE(ERR_IFF_CB_NOT_NULL);
    if (!file) return CMN_RAISE(ERR_IFF_NO_FILE);
    if ((file->fileName == nullptr) == (file->callbacks == nullptr)) return CMN_RAISE(ERR_ARGUMENT);
    if (mode != IFF_MODE_READ && mode != IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_MODE);
    if (verify != 0 && verify != 1) return CMN_RAISE(ERR_IFF_VERIFY);
    if (fileType < IFF_TYPE_PROBE || fileType > IffLastTypeCode()) return CMN_RAISE(ERR_IFF_FILE_TYPE);
    return CMN_OK;
}

constexpr uint32_t ALL_SEVERITIES = CMN_SEV_INFO | CMN_SEV_WARNING | CMN_SEV_ERROR | CMN_SEV_INTERNAL;

// While probing, a driver whose header read meets the end of a short file
// has not recognised it: the next drivers still get their turn. Any other
// failure, or one of a driver that did recognise the file, is opened again
// with reports on, so that it is reported as it happened.
CmnErr ProbeOpen(IffCB* block, IffOpenRec* rec, bool* tryNext) {
    *tryNext = false;
    CmnErrSuppress(ALL_SEVERITIES);
    CmnErr e = block->ops.Open(&block->driverState, rec);
    CmnErrResume(ALL_SEVERITIES);
    if (e == CMN_OK) return CMN_OK;
    const bool shortAndUnknown = !rec->recognized && CmnSame(e, ERR_IFI_EOF);
    block->ops.Close(&block->driverState);
    rec->recognized = false;
    if (shortAndUnknown) {
        *tryNext = true;
        return CMN_OK;
    }
    return block->ops.Open(&block->driverState, rec);
}

}  // namespace

CmnErr IffInit(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
               int16_t* foundType) {
    return IffInitOpened(cb, mode, file, fileType, verify, foundType, nullptr);
}

CmnErr IffInitOpened(IffCB** cb, int16_t mode, const IffFileRef* file, int16_t fileType, int16_t verify,
                     int16_t* foundType, FILE* opened) {
    if (!cb || !foundType) {
        if (opened) std::fclose(opened);
        return CMN_RAISE(ERR_ARGUMENT);
    }
    if (CmnErr e = CheckInitArgs(cb, mode, file, fileType, verify)) {
        if (opened) std::fclose(opened);
        return e;
    }

    std::unique_ptr<IffCB> owned = CmnMakeOwned<IffCB>();
    if (!owned) {
        if (opened) std::fclose(opened);
        return CMN_RAISE(ERR_NO_MEMORY);
    }
    IffCB* block = CmnHandOver(*cb, std::move(owned));
    // A named input is opened once here and lent to every driver probed or
    // named; a name that cannot be opened is left to the driver to report.
    if (mode == IFF_MODE_READ && file->fileName)
        block->sharedStream = opened ? opened : std::fopen(IfiHostPath(file->fileName, false).c_str(), "rb");
    block->mode = static_cast<IffMode>(mode);
    block->fileType = fileType;
    block->verify = verify != 0;
    block->file = *file;
    block->ops = IfdOps{};
    block->driverState = nullptr;

    IffOpenRec rec{file->fileName, file->callbacks, block->mode, false, block->sharedStream, file->hostFd,
                   file->hostError, file->page};
    rec.memoryLimit = file->memoryLimit;
    rec.warnings = file->warnings;
    rec.failure = file->failure;
    rec.flushedWhenDone = file->flushedWhenDone;
    const bool probing = fileType == IFF_TYPE_PROBE;
    rec.probing = probing;
    int16_t code = probing ? 1 : fileType;
    int16_t linked = 0;
    do {
        if (probing) ++code;
        if (CmnErr e = IfdSelect(code, &linked, &block->ops)) return e;
        // A driver that fails to open the file fails on its header.
        if (linked && probing) {
            bool tryNext = false;
            if (CmnErr e = ProbeOpen(block, &rec, &tryNext)) return IffNoteFailureOf(block, code, e, CmnPlace::Header);
            if (!tryNext && !rec.recognized) block->ops.Close(&block->driverState);
        } else if (linked) {
            if (CmnErr e = block->ops.Open(&block->driverState, &rec))
                return IffNoteFailureOf(block, code, e, CmnPlace::Header);
        }
        if (linked && block->ops.WtHd == nullptr && mode == IFF_MODE_WRITE) return CMN_RAISE(ERR_IFF_IMPORT_ONLY);
    } while (probing && code < IffLastTypeCode() && !rec.recognized);

    if (!probing && !linked) return CMN_RAISE(ERR_IFF_NOT_LINKED);
    if (probing) *foundType = rec.recognized ? code : 0;
    else *foundType = rec.recognized ? fileType : 0;
    block->foundType = *foundType;
    block->state = mode == IFF_MODE_READ ? IFF_STATE_READ_HEADER : IFF_STATE_WRITE_HEADER;
    return CMN_OK;
}
