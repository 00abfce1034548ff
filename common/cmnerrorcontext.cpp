#include "cmnerrorcontext.hpp"

#include "cmnerrors.hpp"

namespace {

// The failure the calling thread's raises are recorded on, set only for
// the life of a CmnFailureRecorder.
thread_local CmnFailure* recording = nullptr;

// The words users read for the rows whose table text is meant for us.
const char* PlainPhrase(const CmnFailure& f) {
    if (f.endOfData || CmnSame(f.value, ERR_IFI_EOF)) return "the data ends early";
    return nullptr;
}

// After a plain phrase the place follows as words do ("the data ends early
// at row 3 of 48"); after a table's text, which is a sentence of its own,
// it is set off by a comma.
std::string Place(const CmnFailure& f, bool afterPhrase) {
    // Where an output's buffered bytes fail to reach the disk says nothing
    // of the row being written.
    if (f.writing) return "";
    const std::string lead = afterPhrase ? " " : ", ";
    switch (f.place) {
        case CmnPlace::Header: return lead + "in the header";
        case CmnPlace::ColourMap: return lead + "in the colour map";
        case CmnPlace::Row: return lead + "at row " + std::to_string(f.row) + " of " + std::to_string(f.rows);
        case CmnPlace::None: break;
    }
    return "";
}

}  // namespace

CmnFailureRecorder::CmnFailureRecorder(CmnFailure* failure) : previous_(recording) { recording = failure; }

CmnFailureRecorder::~CmnFailureRecorder() { recording = previous_; }

CmnFailure* CmnRecordingFailure() { return recording; }

std::string CmnFailureMessage(const CmnFailure& f, bool withSource) {
    std::string message;
    if (!f.format.empty()) message = f.format + ": ";
    const char* phrase = PlainPhrase(f);
    message += phrase ? phrase : f.text.empty() ? CmnErrMessage(f.value).c_str() : f.text.c_str();
    message += Place(f, phrase != nullptr);
    if (f.hasOffset) message += (f.place == CmnPlace::None ? " at byte " : ", byte ") + std::to_string(f.offset);
    if (!f.detail.empty()) message += " (" + f.detail + ")";
    if (!f.hostReason.empty()) message += ": " + f.hostReason;
    if (withSource && !f.source.empty()) message += " (" + f.source + ")";
    return message;
}
