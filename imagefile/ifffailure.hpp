// What the image-file library's calls add to a failure: the format and the
// place in the file of the call that failed.
#pragma once

#include "iff.hpp"

// Notes e (when it is a failure) on the failure the control block's file
// records on, as a failure of format fileType at place (row from 1);
// returns e. The first call to fail places the failure.
CmnErr IffNoteFailureOf(const IffCB* cb, int16_t fileType, CmnErr e, CmnPlace place, uint64_t row = 0);
// The same for the control block's file type: the one its reader
// recognised, or the one its writer was named by.
inline CmnErr IffNoteFailure(const IffCB* cb, CmnErr e, CmnPlace place, uint64_t row = 0) {
    return cb ? IffNoteFailureOf(cb, cb->foundType ? cb->foundType : cb->fileType, e, place, row) : e;
}
