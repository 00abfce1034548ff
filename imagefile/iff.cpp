#include <cstdio>
#include <cstring>

#include "iff.hpp"
#include "iffreg.hpp"
#include "ifi.hpp"

CmnErr IffTerm(IffCB** cb) {
    if (!cb || !*cb) return CMN_OK;
    IffCB* block = *cb;
    if (block->ops.Close && block->driverState) {
        if (CmnErr e = block->ops.Close(&block->driverState)) return e;
    }
    delete block;
    *cb = nullptr;
    return CMN_OK;
}

namespace {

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

void IffIdentify(const char* fileName, int16_t fileType, char* message, size_t messageSize, uint16_t* width,
                 uint16_t* height, uint16_t* aspectX, uint16_t* aspectY, int16_t* hasCmap, int16_t* grey,
                 uint16_t* cmapSize, uint16_t* bits, int16_t* orientation, int16_t* mirrored) {
    if (!message || messageSize == 0) return;
    message[0] = 0;
    if (!fileName) fileName = "";
    uint32_t w = 0, h = 0;
    IffCB* cb = nullptr;
    CmnErr err = CMN_OK;
    FILE* probe = std::fopen(IfiHostPath(fileName, false).c_str(), "rb");
    if (!probe) {
        SetMessage(message, messageSize, "Unable To Open File : %s", fileName);
    } else {
        std::fclose(probe);
        IffFileRef ref{fileName, nullptr};
        int16_t found = 0;
        err = IffInit(&cb, IFF_MODE_READ, &ref, fileType, fileType == IFF_TYPE_PROBE ? 0 : 1, &found);
        if (err == CMN_OK && found == 0) {
            if (const char* format = InvalidFileFormat(fileType)) SetMessage(message, messageSize, format, fileName);
        }
        if (err == CMN_OK && found != 0) {
            IffInterlace interlace{};
            err = IffRdHd(cb, &w, &h, aspectX, aspectY, hasCmap, grey, cmapSize, bits, orientation, mirrored,
                          &interlace, nullptr);
        }
    }
    *width = static_cast<uint16_t>(w);
    *height = static_cast<uint16_t>(h);
    if (err != CMN_OK && !CmnIsReported(err))
        std::snprintf(message, messageSize, "%s", CmnErrText(err, nullptr, nullptr));
    if (cb) IffTerm(&cb);
}
