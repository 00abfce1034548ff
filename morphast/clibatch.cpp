/*
 * Works out where each file of a batch conversion is written, which share of the batch a task
 * takes, whether an output is already fresh, and how results are reported as lines of JSON. The
 * path, slice and directory helpers keep no state: they take strings, and a refusal comes back as
 * false or nullopt, in some of them with the reason in why. The results writer is the stateful
 * part, holding one stream behind a mutex. It has to be opened before writes have any effect, and
 * closing it gives the verdict on all of them.
 */
#include "clibatch.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "clibridge.hpp"
#include "output.hpp"

namespace fs = std::filesystem;

namespace {

// The name without its last extension, with the type's extension in lower
// case. A leading dot starts a hidden name, not an extension.
std::string RenamedForType(std::string name, int16_t outputType) {
    std::string extension = OutType(outputType).format->extensions[0];
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the last dot counts: "a.tar.gz" keeps "a.tar", while ".hidden" keeps its whole name
    // because its dot is at 0.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name + extension;
}

// What KeepTree keeps of a name: what follows its first "/./" (rsync -R's
// marker of where the kept part begins), without a leading "/".
std::string KeptPart(const std::string& input) {
    std::string kept = input;
    // "/data/./a/b.tif" keeps "a/b.tif"; without the marker, "/data/a/b.tif" keeps "data/a/b.tif".
    const size_t marker = kept.find("/./");
    if (marker != std::string::npos) kept.erase(0, marker + 3);
    return fs::path(kept).relative_path().lexically_normal().string();
}

}  // namespace

// The result is relative, for the caller to place below its output directory. Flat mode drops the
// directories, so inputs of the same name from different directories get the same output path.
std::optional<std::string> CliBatchOutputPath(const std::string& input, int16_t outputType, CliTreeMode mode,
                                              std::string& why) {
    const fs::path given(input);
    if (mode == CliTreeMode::Flat) {
        const std::string name = given.filename().string();
        if (name.empty() || name == "." || name == "..") {
            why = "names no file";
            return std::nullopt;
        }
        return RenamedForType(name, outputType);
    }
    const fs::path kept(KeptPart(input));
    const std::string name = kept.filename().string();
    if (kept.empty() || name.empty() || name == "." || name == "..") {
        why = "names no file";
        return std::nullopt;
    }
    // Normalising has already folded "a/../b" into "b", so a ".." that is left can only stand at
    // the front, and testing the first component is enough.
    if (*kept.begin() == "..") {
        why = "climbs above where it starts (..): its tree cannot be kept below the output directory";
        return std::nullopt;
    }
    return (kept.parent_path() / RenamedForType(name, outputType)).string();
}

// Reads "index/count" with the index from zero: "0/4" to "3/4" pass, "4/4" does not. The caller's
// slice is left untouched on failure.
bool CliParseSlice(const std::string& text, CliSlice& slice) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return false;
    auto number = [](const std::string& digits, uint64_t& value) {
        // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow.
        if (digits.empty() || digits.size() > 18) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        value = std::strtoull(digits.c_str(), nullptr, 10);
        return true;
    };
    CliSlice s;
    if (!number(text.substr(0, slash), s.index) || !number(text.substr(slash + 1), s.count)) return false;
    // A count of zero must not get through, since CliInSlice divides by it.
    if (s.count == 0 || s.index >= s.count) return false;
    slice = s;
    return true;
}

// For a given count, each name belongs to exactly one index, so tasks can split a batch without
// talking to each other. Inputs that share an output name fall to the same task.
bool CliInSlice(const std::string& relativeOutput, const CliSlice& slice) {
    // FNV-1a, 64 bits: the same on every machine and in every release, so a
    // task re-run later takes the same names.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : relativeOutput) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash % slice.count == slice.index;
}

bool CliOutputUpToDate(const std::string& input, const std::string& output) {
    struct stat in, out;
    if (::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return false;
    if (::stat(input.c_str(), &in) != 0) return false;  // the conversion says why
    // Whole seconds decide unless they are equal; then nanoseconds do, and an exact tie counts as
    // up to date.
    if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
    return out.st_mtim.tv_nsec >= in.st_mtim.tv_nsec;
}

bool CliMakeDirectories(const std::string& path, std::string& why) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        why = std::strerror(ENOTDIR);
        return false;
    }
    const fs::path p(path);
    const fs::path parent = p.parent_path();
    // Parents come first: "a/b/c" makes "a", then "a/b", then itself. The test against p ends the
    // recursion at the root, which is its own parent.
    if (!parent.empty() && parent != p && !CliMakeDirectories(parent.string(), why)) return false;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Made meanwhile by another conversion of the batch, or another task.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why = std::strerror(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

// ---- results ----

namespace {

const char* StatusName(CliResultStatus status) {
    switch (status) {
        case CliResultStatus::Converted: return "converted";
        case CliResultStatus::Skipped: return "skipped";
        case CliResultStatus::Failed: break;
    }
    return "failed";
}

}  // namespace

std::string CliResultLine(const std::string& input, const std::string& output, CliResultStatus status,
                          const std::string& error, double seconds) {
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", seconds);
    return "{\"input\":" + CliJsonString(input) + ",\"output\":" + (output.empty() ? "null" : CliJsonString(output)) +
           ",\"status\":\"" + StatusName(status) + "\",\"error\":" +
           (status == CliResultStatus::Failed ? CliJsonString(error) : "null") + ",\"seconds\":" + time + "}";
}

// The verdict of Close is lost here, so a caller who needs it must call Close first.
CliResults::~CliResults() { Close(); }

bool CliResults::Open(const std::string& path, std::string& why) {
    if (path == "-") {
        out_ = stdout;
        owns_ = false;
        return true;
    }
    out_ = std::fopen(path.c_str(), "w");
    if (!out_) {
        why = std::strerror(errno);
        return false;
    }
    owns_ = true;
    return true;
}

void CliResults::Write(const std::string& input, const std::string& output, CliResultStatus status,
                       const std::string& error, double seconds) {
    // The line is built before the lock is taken, so threads wait only for the writing itself.
    const std::string line = CliResultLine(input, output, status, error, seconds) + "\n";
    std::lock_guard<std::mutex> hold(lock_);
    if (!out_) return;
    // Whole lines at once, so that a reader following the file (or a pipe)
    // never sees half of one.
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) failed_ = true;
}

bool CliResults::Close() {
    std::lock_guard<std::mutex> hold(lock_);
    // A repeated Close touches no stream and returns the remembered verdict, which lets the
    // destructor follow an explicit call.
    if (!out_) return !failed_;
    if (owns_) {
        // Buffered data may only fail to reach the disk at this point, so the result of closing
        // counts too. Standard output is flushed but left open for the rest of the program.
        if (std::fclose(out_) != 0) failed_ = true;
    } else if (std::fflush(out_) != 0) {
        failed_ = true;
    }
    out_ = nullptr;
    return !failed_;
}
