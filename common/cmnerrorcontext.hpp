// A failure as a value: the error's row of the message table together with
// what the layers it passed through know of it (the file, its format, the
// place in the file, the host's reason, a driver's words), and the one
// formatter that turns it into the user's message.
#pragma once

#include <cstdint>
#include <string>

#include "cmnerror.hpp"

// Where in a file a failure happened.
enum class CmnPlace : uint8_t {
    None = 0,
    Header = 1,
    ColourMap = 2,
    Row = 3,
};

struct CmnFailure {
    CmnErr value = CMN_OK;  // the row of the message table, without the reported flag
    std::string text;       // that row's text with the raise's arguments, no source tag
    std::string source;     // where it was raised ("ifi   429"), shown only when debugging
    // An end of file was met on the way up (the data ends early), whatever
    // the layers above it said of it afterwards.
    bool endOfData = false;
    bool writing = false;  // the failure is the output's, not the input's
    std::string file;      // the file as its user named it
    std::string format;    // the format's name ("TARGA")
    CmnPlace place = CmnPlace::None;
    uint64_t row = 0;   // CmnPlace::Row: the row, from 1,
    uint64_t rows = 0;  // of this many
    bool hasOffset = false;
    uint64_t offset = 0;     // a byte offset in the file a driver names
    std::string detail;      // a driver's own words ("strip 3", a library's message)
    std::string hostReason;  // the host's reason ("No space left on device")
    // The library call that failed has added its place: later raises (a
    // clean-up's) leave the record as it is.
    bool placed = false;

    bool Failed() const { return value != CMN_OK || !text.empty(); }
};

// While one lives, the errors the calling thread raises (and reports: held
// back ones are not failures) are recorded on failure; warnings are not
// failures and are left to the report hook. Scopes nest: the inner one
// records alone until it ends. Nothing of it outlives the scope.
class CmnFailureRecorder {
public:
    explicit CmnFailureRecorder(CmnFailure* failure);
    ~CmnFailureRecorder();
    CmnFailureRecorder(const CmnFailureRecorder&) = delete;
    CmnFailureRecorder& operator=(const CmnFailureRecorder&) = delete;

private:
    CmnFailure* previous_;
};

// The failure the calling thread records on (null: none).
CmnFailure* CmnRecordingFailure();

// The user's message, without the file's name (the caller's prefix):
// "TARGA: the data ends early at row 1234 of 2000",
// "PNG: Cannot write file: No space left on device". withSource adds where
// the error was raised ("(ifi   429)"), for debugging.
std::string CmnFailureMessage(const CmnFailure& failure, bool withSource);
