// The command line's links to scripts and pipelines: batch name lists read
// from a file or a pipe, standard input as a picture, and identify's JSON
// lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The names of a batch read from a list file (or standard input, "-"), one
// a line or NUL-ended: no argument-list limit applies.
class CliNameList {
public:
    CliNameList() = default;
    CliNameList(const CliNameList&) = delete;
    CliNameList& operator=(const CliNameList&) = delete;
    ~CliNameList();

    // Reads the names from path ("-": standard input); false with a reason
    // when it cannot be opened.
    bool OpenList(const std::string& path, bool nulSeparated, std::string& error);
    // The next name; false at the end (or when reading the list failed: see
    // Failed). Empty lines are skipped.
    bool Next(std::string& name);
    bool Failed() const { return failed_; }

private:
    FILE* list_ = nullptr;
    bool ownsList_ = false;
    bool nul_ = false;
    bool failed_ = false;
};

// Standard input copied into a temporary file that has no name (it vanishes
// with the process; where the file system has no unnamed files, one made
// under a name and unlinked at once): the converter opens its input more
// than once (to describe it, to probe it, for a second pass), which a pipe
// cannot give.
class CliStdinSpool {
public:
    CliStdinSpool() = default;
    CliStdinSpool(const CliStdinSpool&) = delete;
    CliStdinSpool& operator=(const CliStdinSpool&) = delete;
    ~CliStdinSpool();
    // Copies all of standard input; false with a reason on failure. A
    // signal that interrupts a read ends the copy when stopped says so (a
    // stop while the input is still being waited for).
    bool Fill(std::string& error, bool (*stopped)() = nullptr);
    // A name that opens the spooled bytes.
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The names of standard input (as IN) and standard output (as OUT).
constexpr const char* CLI_STDIN_NAME = "-";
constexpr const char* CLI_STDOUT_NAME = "-";

// One --identify --json line: every field present, null where unknown.
struct CliIdentity {
    std::string file;
    bool ok = false;
    std::string format;
    uint32_t width = 0, height = 0;
    int64_t colours = 0;
    const char* kind = "rgb";  // "indexed", "grey" or "rgb"
    // What a format that describes itself (TIFF, GIF) adds: its kind in
    // words and its number of images; told only when described.
    bool described = false;
    std::string detail;
    uint32_t images = 1;
    std::string error;
};
std::string CliJsonLine(const CliIdentity& id);
// A JSON string literal. Bytes that are not UTF-8 become \udcXX escapes (the
// form Python's surrogateescape reads back), so that every name survives.
std::string CliJsonString(const std::string& text);
