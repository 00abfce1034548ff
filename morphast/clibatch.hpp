// The command line's large batches: where each output goes under the output
// directory (flat, or keeping the input's tree), which fixed slice of a list
// a name belongs to, whether an output is already up to date, the output
// directories made on the way, and the one JSON line a batch writes per
// input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

// How batch outputs are named below the output directory.
enum class CliTreeMode {
    Flat,      // DIR/NAME.ext: the input's file name alone
    KeepTree,  // DIR/PATH/NAME.ext: the input's path as given, as rsync -R and cp --parents keep it
};

// The output's path relative to the output directory for one input, with
// the output type's lower-case extension in place of the input's last one
// (the name keeps its case). With KeepTree the input's directories are kept
// ("/" at the start is dropped, and only what follows a "/./" in the name is
// kept, as rsync -R does); a name that climbs above its start ("..") cannot
// be kept below the output directory: nullopt, with the reason.
std::optional<std::string> CliBatchOutputPath(const std::string& input, int16_t outputType, CliTreeMode mode,
                                              std::string& why);

// --slice I/N: slice number and count, 0 <= index < count.
struct CliSlice {
    uint64_t index = 0;
    uint64_t count = 1;
};
// Parses "I/N"; false when it is no slice.
bool CliParseSlice(const std::string& text, CliSlice& slice);
// Whether an output's relative path falls in the slice. A name's slice
// follows from its output alone (a hash of it): the slices are the same
// whatever else runs, need no count of the list, and two names that would
// write one output always meet in the same slice, where they are refused.
bool CliInSlice(const std::string& relativeOutput, const CliSlice& slice);

// Whether output exists and is not older than input (make's rule): a
// --skip-existing run leaves it alone.
bool CliOutputUpToDate(const std::string& input, const std::string& output);

// Makes a directory and its missing parents (mkdir -p); false with the
// system's reason. Safe when another thread or process makes the same ones.
bool CliMakeDirectories(const std::string& path, std::string& why);

// What became of one input of a batch.
enum class CliResultStatus { Converted, Skipped, Failed };

// The --results json lines: one per input, written as each finishes, from
// any thread of a batch.
class CliResults {
public:
    CliResults() = default;
    CliResults(const CliResults&) = delete;
    CliResults& operator=(const CliResults&) = delete;
    ~CliResults();
    // To standard output ("-") or to a file made anew; false with the reason.
    bool Open(const std::string& path, std::string& why);
    bool IsOpen() const { return out_ != nullptr; }
    void Write(const std::string& input, const std::string& output, CliResultStatus status, const std::string& error,
               double seconds);
    // False when a line could not be written (a full disk, a closed pipe).
    bool Close();

private:
    std::mutex lock_;
    FILE* out_ = nullptr;
    bool owns_ = false;
    bool failed_ = false;
};

// The JSON line for one input: every field present, error null on success.
std::string CliResultLine(const std::string& input, const std::string& output, CliResultStatus status,
                          const std::string& error, double seconds);
