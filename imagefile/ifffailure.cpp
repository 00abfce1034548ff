#include "ifffailure.hpp"

#include "iffreg.hpp"

CmnErr IffNoteFailureOf(const IffCB* cb, int16_t fileType, CmnErr e, CmnPlace place, uint64_t row) {
    if (e == CMN_OK || !cb || !cb->file.failure) return e;
    CmnFailure& f = *cb->file.failure;
    if (f.placed) return e;
    // A value nobody reported (it was held back, or returned without a
    // raise) is the failure itself, not the last one the thread reported.
    if (!f.Failed() || (!CmnIsReported(e) && !CmnSame(f.value, e))) {
        f.value = CmnUnreported(e);
        f.text.clear();
        f.source.clear();
    }
    if (const IffFormat* format = fileType > IFF_TYPE_PROBE ? IffFindFormat(fileType) : nullptr)
        f.format = format->name;
    f.writing = cb->mode == IFF_MODE_WRITE;
    f.place = place;
    f.row = row;
    f.rows = cb->height;
    f.placed = true;
    return e;
}
