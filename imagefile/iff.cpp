#include <cstdio>
#include <cstring>

#include "cmnerrors.hpp"
#include "cmnowned.hpp"
#include "iff.hpp"
#include "ifffailure.hpp"
#include "iffreg.hpp"
#include "ifi.hpp"

CmnErr IffTerm(IffCB** cb) {
    if (!cb || !*cb) return CMN_OK;
    IffCB* block = *cb;
    CmnErr closed = CMN_OK;
    if (block->ops.Close && block->driverState) closed = block->ops.Close(&block->driverState);
    // The input is no driver's to read once its close was asked, so a close
    // that fails still gives the shared stream back: a caller that frees the
    // kept block afterwards leaks no descriptor.
    if (block->sharedStream) {
        std::fclose(block->sharedStream);
        block->sharedStream = nullptr;
    }
    if (closed) return IffNoteFailure(block, closed, CmnPlace::None);
    CmnFreeOwned<IffCB>(*cb);
    return CMN_OK;
}

namespace {

// May return null, in which case the caller leaves the message empty.
const char* InvalidFileFormat(int16_t fileType) {
    if (fileType == IFF_TYPE_PROBE) return "Invalid Image File : %s";
    const IffFormat* format = IffFindFormat(fileType);
    return format ? format->invalidMessage : nullptr;
}

void SetMessage(char* message, size_t size, const char* format, const char* name) {
    const CmnArg arg(name);
    CmnFormat(message, size, format, &arg, 1);
}

}  // namespace

// IffReadHeader, with the record taking the driver's header even when the
// checks after it refuse it (what --identify shows of a file it refuses).
CmnErr IffReadHeaderAsGiven(IffCB* cb, IffHeader* header);

namespace {

constexpr const char* CMN_TAG = "iff";

// The format's own words of the file and its number of images; a page
// beyond the last is refused here for every format. The file is read
// through the stream it was opened with, not opened again.
CmnErr DescribeFound(const char* fileName, uint32_t page, FILE* stream, IffIdentity* identity) {
    const IffFormat* format = IffFindFormat(identity->fileType);
    if (format && format->describe) {
        IffOpenRec rec{fileName, nullptr, IFF_MODE_READ, false, stream};
        rec.page = page;
        IffDescription d;
        if (format->describe(&rec, &d)) {
            std::snprintf(identity->kind, sizeof(identity->kind), "%s", d.kind);
            identity->images = d.pages;
        }
    }
    if (page >= identity->images) return CMN_RAISE(ERR_IFD_NO_PAGE, page + 1u, identity->images);
    return CMN_OK;
}

}  // namespace

void IffIdentifyFile(const char* fileName, int16_t fileType, char* message, size_t messageSize,
                     IffIdentity* identity, uint32_t page) {
    if (!message || messageSize == 0 || !identity) return;
    message[0] = 0;
    identity->fileType = 0;
    if (!fileName) fileName = "";
    identity->failure = CmnFailure{};
    const CmnFailureRecorder recorder(&identity->failure);
    IffCB* cb = nullptr;
    CmnErr err = CMN_OK;
    FILE* opened = std::fopen(IfiHostPath(fileName, false).c_str(), "rb");
    if (!opened) {
        SetMessage(message, messageSize, "Unable To Open File : %s", fileName);
    } else {
        IffFileRef ref{fileName, nullptr};
        ref.page = page;
        ref.failure = &identity->failure;
        int16_t found = 0;
        err = IffInitOpened(&cb, IFF_MODE_READ, &ref, fileType, fileType == IFF_TYPE_PROBE ? 0 : 1, &found, opened);
        if (err == CMN_OK && found == 0) {
            if (const char* format = InvalidFileFormat(fileType)) SetMessage(message, messageSize, format, fileName);
        }
        if (err == CMN_OK && found != 0) {
            identity->fileType = found;
            err = IffReadHeaderAsGiven(cb, &identity->header);
            identity->header.alpha = cb->alpha;
            if (err == CMN_OK) err = IffNoteFailure(cb, DescribeFound(fileName, page, cb->sharedStream, identity), CmnPlace::None);
        }
    }
    if (err != CMN_OK && !CmnIsReported(err))
        std::snprintf(message, messageSize, "%s", CmnErrText(err, nullptr, nullptr));
    if (cb) IffTerm(&cb);
    // A refusal of the library's own (no file, not a known format) is the
    // failure's text as the message says it.
    CmnFailure& failure = identity->failure;
    if (message[0] && !failure.Failed()) failure.text = message;
    failure.file = fileName;
}

void IffIdentify(const char* fileName, int16_t fileType, char* message, size_t messageSize, uint16_t* width,
                 uint16_t* height, uint16_t* aspectX, uint16_t* aspectY, int16_t* hasCmap, int16_t* grey,
                 uint16_t* cmapSize, uint16_t* bits, int16_t* orientation, int16_t* mirrored) {
    if (!message || messageSize == 0) return;
    // The fields of a header that was not read keep what the caller had.
    IffIdentity id;
    IffHeader& h = id.header;
    h.width = 0;
    h.height = 0;
    h.aspectX = *aspectX;
    h.aspectY = *aspectY;
    h.hasCmap = *hasCmap != 0;
    h.grey = *grey != 0;
    h.cmapSize = *cmapSize;
    h.bits = *bits;
    h.orientation = static_cast<IffOrientation>(*orientation);
    h.mirrored = *mirrored != 0;
    IffIdentifyFile(fileName, fileType, message, messageSize, &id);
    *width = static_cast<uint16_t>(h.width);
    *height = static_cast<uint16_t>(h.height);
    *aspectX = h.aspectX;
    *aspectY = h.aspectY;
    *hasCmap = h.hasCmap ? 1 : 0;
    *grey = h.grey ? 1 : 0;
    *cmapSize = h.cmapSize;
    *bits = h.bits;
    *orientation = static_cast<int16_t>(h.orientation);
    *mirrored = h.mirrored ? 1 : 0;
}
