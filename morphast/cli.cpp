#include "cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clibatch.hpp"
#include "clibridge.hpp"
#include "cliresize.hpp"
#include "cmnlimits.hpp"
#include "iff.hpp"
#include "mainmenu.hpp"
#include "output.hpp"
#include "platexec.hpp"
#include "platout.hpp"
#include "platsys.hpp"
#include "settings.hpp"
#include "status.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersion = "morphast 1.0.0";

const char* const kColourNames[SET_COLOUR_CHOICES] = {"default", "2-grey", "16", "16-grey", "256", "256-grey", "rgb"};

// The --type names, in list order, one space between.
std::string TypeNames() {
    std::string names;
    for (const IffOutputKind& k : IffOutputKinds()) names += (names.empty() ? "" : " ") + std::string(k.writer->cliName);
    return names;
}

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: morphast [WORD]          (the interactive converter, on a terminal)\n"
                 "       morphast --convert IN OUT [options]\n"
                 "       morphast --convert IN... --output-dir DIR --type T [-j N] [options]\n"
                 "       morphast --convert --files-from LIST [--null] --output-dir DIR --type T [-j N]\n"
                 "       morphast --identify [--json] FILE...\n"
                 "       morphast --help | --version\n"
                 "\n"
                 "options:\n"
                 "  --type T        %s\n"
                 "                  (default: from OUT's extension)\n"
                 "  --colours C     default 2-grey 16 16-grey 256 256-grey rgb (default: default)\n"
                 "  --diffusion     intensity diffusion (error diffusion) when reducing colours\n"
                 "  --palette P     best (default): a palette chosen from the whole picture;\n"
                 "                  classic: the interactive program's one-pass palette\n"
                 "  --tiff-predictor P  horizontal (default for tiff-lzw) or none\n"
                 "  --filter F      resizing: cubic (default), linear or pick (nearest pixel);\n"
                 "                  colour-map indices are always picked\n"
                 "  --classic       write what the interactive program writes: classic palette,\n"
                 "                  no predictor, its own choice of resizing\n"
                 "  --crop X,Y,W,H  convert only this area of the input\n"
                 "  --scale F       resize by factor F (0.5 or 50%%); each side is rounded\n"
                 "  --size WxH      resize to exactly W x H pixels; Wx or xH keep the aspect;\n"
                 "                  WxH> fits inside W x H pictures larger than that\n"
                 "  --fit WxH       the largest size inside W x H that keeps the aspect\n"
                 "  -j N            convert N files at once (with --output-dir)\n"
                 "  --limit-memory SIZE  what a decoder may reserve for one picture\n"
                 "                  (bytes, or with K, M or G; default 1G)\n"
                 "  --files-from L  the batch's inputs, one name a line, from file L (- : standard input)\n"
                 "  --null          the names in L end with NUL bytes (find -print0)\n"
                 "  --json          --identify writes one JSON object a line\n"
                 "  -               as IN: standard input\n"
                 "  --quiet         no progress display\n"
                 "  --              every later word is a file name (for names beginning with -)\n",
                 TypeNames().c_str());
}

// A format that is read but never written: JPEG (lossy output suits no one
// converting legacy rasters), CAEDS.
std::string ReadOnlyRefusal(const IffFormat& f) {
    return std::string("writing ") + f.name + " is not offered (Morphast reads " + f.name + " files; write png or pnm)";
}

// A byte count: digits, then K, M or G (powers of 1024), or nothing.
bool CliParseByteSize(const std::string& text, uint64_t& bytes) {
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + uint64_t(text[digits++] - '0');
    }
    if (digits == 0) return false;
    const std::string unit = text.substr(digits);
    int shift = 0;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (!unit.empty()) return false;
    if (value > (UINT64_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}

int UsageError(const std::string& text) {
    std::fprintf(stderr, "morphast: %s\n", text.c_str());
    std::fprintf(stderr, "Try 'morphast --help'.\n");
    return CLI_USAGE;
}

// The last reason reported on this thread, for the --results line of the
// input the thread converts.
thread_local std::string lastReason;

void Report(const std::string& file, const std::string& message) {
    lastReason = message;
    std::fprintf(stderr, "morphast: %s: %s\n", file.c_str(), message.c_str());
}

struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string outputDir;
    int16_t type = -1;
    int16_t colour = 0;
    bool diffusion = false;
    bool crop = false;
    long cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    CliResize resize;  // --scale, --size, --fit
    long jobs = 1;
    uint64_t memoryLimit = 0;  // --limit-memory: what a decoder may reserve (0: the library's 1 GiB)
    bool quiet = false;
    std::string filesFrom;  // --files-from: the batch's names, one a line ("-": standard input)
    bool nulNames = false;  // --null: the list's names end with NUL bytes
    bool json = false;      // --identify --json
    CliTreeMode tree = CliTreeMode::Flat;  // --keep-tree: the input's directories kept under --output-dir
    bool skipExisting = false;             // --skip-existing: an up-to-date output is not made again
    std::optional<CliSlice> slice;         // --slice I/N: only the batch names of that slice
    std::string results;                   // --results json / --results-file: where the lines go
    // -1 until given; --classic changes what an unset choice means.
    int16_t palette = -1, predictor = -1, filter = -1;
    bool classic = false;
};

int16_t Chosen(int16_t given, bool classic, int16_t classicValue, int16_t defaultValue) {
    if (given >= 0) return given;
    return classic ? classicValue : defaultValue;
}

int16_t NamedValue(const std::string& name, std::initializer_list<std::pair<const char*, int16_t>> names) {
    for (const auto& [text, value] : names)
        if (strcasecmp(name.c_str(), text) == 0) return value;
    return -1;
}

bool ParseLong(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == 0;
}

bool ParseCrop(const std::string& text, Options& o) {
    long v[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', start);
        if ((i < 3) != (comma != std::string::npos)) return false;
        if (!ParseLong(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), v[i]))
            return false;
        start = comma + 1;
    }
    const long most = CMN_MAX_REQUEST_SIZE;
    if (v[0] < 0 || v[1] < 0 || v[2] < 1 || v[3] < 1 || v[0] > most || v[1] > most || v[2] > most || v[3] > most)
        return false;
    o.crop = true;
    o.cropX = v[0];
    o.cropY = v[1];
    o.cropW = v[2];
    o.cropH = v[3];
    return true;
}

// ---- progress on standard error ----

bool progressShown = false;
int lastPercent = -1;
uint32_t lastElapsed = ~0u;
int16_t lastPhase = 0;

void PrintClock(char* out, size_t size, uint32_t seconds) {
    std::snprintf(out, size, "%u:%02u", seconds / 60, seconds % 60);
}

void ShowProgress(const StatusFigures& f) {
    const int percent = static_cast<int>(f.percent);
    if (percent == lastPercent && f.elapsed == lastElapsed && f.phase == lastPhase) return;
    lastPercent = percent;
    lastElapsed = f.elapsed;
    lastPhase = f.phase;
    char bar[31];
    const int filled = std::clamp(percent * 30 / 100, 0, 30);
    for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
    bar[30] = 0;
    char elapsed[16], estimate[16];
    PrintClock(elapsed, sizeof(elapsed), f.elapsed);
    PrintClock(estimate, sizeof(estimate), f.estimate);
    std::fprintf(stderr, "\r%-30s [%s] %3d%%  elapsed %s  estimate %s ", f.title, bar, percent, elapsed, estimate);
    std::fflush(stderr);
    progressShown = true;
}

void EndProgress() {
    if (progressShown) std::fputs("\n", stderr);
    progressShown = false;
    lastPercent = -1;
    lastElapsed = ~0u;
    lastPhase = 0;
}

// ---- signals ----

// Every signal whose default would end the run without cleaning up stops
// the conversion at its next line instead (every conversion of a batch on
// threads); the run then cleans up and ends by the same signal.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ};

// Read by every thread of a batch; lock-free, so the handler may set it.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int sig) {
    int none = 0;
    caughtSignal.compare_exchange_strong(none, sig);
    OutRequestCancel();
    const int saved = errno;
    // Written straight through, nothing waits to be removed: the run ends
    // by the signal as soon as the handler returns, even from inside a
    // write that a stalled reader holds.
    if (PlatStreamOutputOpen()) {
        PlatRemoveStaging();
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = saved;
}

void InstallStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked open or write (a FIFO nobody reads) returns
    // and the conversion fails instead of waiting on.
    for (int sig : kStopSignals) {
        // A signal ignored by whoever started us stays ignored: nohup's
        // hang-up, a file size limit whose writes are to fail with "File
        // too large", a closed pipe whose writes are to fail. INT and QUIT
        // are taken all the same, as they always were: a shell ignores
        // them for every background job, and kill -INT must still stop it.
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (sig != SIGINT && sig != SIGQUIT && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// After the clean-up: the caller sees the run end by the signal it sent.
void EndBySignalIfCaught() {
    const int sig = caughtSignal;
    if (!sig) return;
    std::fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
}

// ---- one conversion ----

// Host paths stay what they are; relative names are made absolute, so that
// the library never takes them for DOS names of the current drive.
std::string Absolute(const std::string& path) {
    if (path.empty() || path.find('\\') != std::string::npos || (path.size() > 1 && path[1] == ':')) return path;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.string();
}

bool Describe(const std::string& path, Settings& s, std::string& message) {
    std::vector<char> text(path.size() + 512);
    InputInfo info;
    VfyInputOnThread(path.c_str(), text.data(), &info, text.size());
    if (text[0]) {
        message = text.data();
        return false;
    }
    s.input = info;
    return true;
}

// shownName: what messages call the input (standard input is read from a
// spool file of another name).
std::string ScratchDirectory();

// The output size of the resizing options. --classic --scale keeps the
// interactive program's sizes (the width truncated, the height from it);
// everything else rounds each side as ImageMagick does.
void SetOutputSize(const Options& o, Settings& s) {
    if (o.resize.kind == CliSizeKind::None) return;
    if (o.classic && o.resize.kind == CliSizeKind::Factor) {
        s.useFactor = true;
        s.factor = static_cast<float>(o.resize.factor);
        return;
    }
    const bool crop = s.areaSet != 0;
    ResampleSize size = CliOutputSize(o.resize, crop ? s.areaWidth : s.input.width, crop ? s.areaHeight : s.input.height);
    // A factor keeps the picture's shape: types without a pixel aspect
    // stretch it to square pixels, as they do unscaled.
    const uint16_t ax = s.input.aspectX, ay = s.input.aspectY;
    if (o.resize.kind == CliSizeKind::Factor && !OutType(s.outputType).writer->keepsAspect && ax && ay && ax != ay) {
        if (ay < ax) size.width = static_cast<uint32_t>(std::lround(static_cast<double>(ax) / ay * size.width));
        else size.height = static_cast<uint32_t>(std::lround(static_cast<double>(ay) / ax * size.height));
    }
    s.useSize = true;
    s.sizeWidth = size.width;
    s.sizeHeight = size.height;
}

// onThread: the conversion is one of a batch's on threads, stopped through
// that observer; otherwise it is the process's one (OutputImage).
int ConvertOne(const Options& o, const std::string& path, const std::string& output, int16_t type, bool progress,
               const char* shownName = nullptr, OutObserver* onThread = nullptr) {
    const std::string input = shownName ? shownName : path;
    Settings s;
    s.inputName = Absolute(path);
    const bool standardOutput = output == CLI_STDOUT_NAME;
    s.outputName = standardOutput ? output : Absolute(output);
    s.outputType = type;
    s.colourChoice = o.colour;
    s.diffusion = o.diffusion ? 1 : 0;
    s.paletteMethod = Chosen(o.palette, o.classic, OUT_PALETTE_CLASSIC, OUT_PALETTE_BEST);
    s.tiffPredictor = Chosen(o.predictor, o.classic, OUT_PREDICTOR_NONE, OUT_PREDICTOR_HORIZONTAL);
    s.filter = Chosen(o.filter, o.classic, OUT_FILTER_INTERACTIVE, OUT_FILTER_CUBIC);
    std::string message;
    if (!Describe(s.inputName, s, message)) {
        Report(input, message);
        return CLI_FAILED;
    }
    s.inputSelected = 1;
    if (o.crop) {
        if (o.cropX + o.cropW > s.input.width || o.cropY + o.cropH > s.input.height) {
            Report(input, "The Crop Area Does Not Lie Inside The Image");
            return CLI_FAILED;
        }
        s.areaSet = 1;
        s.areaX = static_cast<uint32_t>(o.cropX);
        s.areaY = static_cast<uint32_t>(o.cropY);
        s.areaWidth = static_cast<uint32_t>(o.cropW);
        s.areaHeight = static_cast<uint32_t>(o.cropH);
    }
    SetOutputSize(o, s);
    UpdateOutputSettings(s);
    if (s.outColours == 0) {
        Report(input, std::string("no colour choice of ") + OutType(type).writer->label + " output suits this input");
        return CLI_FAILED;
    }
    if (s.outWidth == 0 || s.outHeight == 0 || s.outWidth > CMN_MAX_REQUEST_SIZE || s.outHeight > CMN_MAX_REQUEST_SIZE) {
        Report(input, "The Output Size Is Invalid");
        return CLI_FAILED;
    }
    if (caughtSignal) {
        Report(input, "Conversion Cancelled");
        return CLI_FAILED;
    }
    OutputRequest request = BuildOutputRequest(s);
    request.toStandardOutput = standardOutput ? 1 : 0;
    request.memoryLimit = o.memoryLimit;
    OutOutcome outcome;
    if (onThread) {
        outcome = OutConvert(request, ScratchDirectory(), *onThread);
    } else {
        StatusReset();
        StatusSetObserver(progress ? ShowProgress : nullptr);
        char text[OUT_MESSAGE_SIZE];
        OutputImage(&request, &outcome.cancelled, text);
        StatusSetObserver(nullptr);
        EndProgress();
        CmnErrSetSink(nullptr);
        outcome.message = text;
        outcome.report = OutLastReport();
        outcome.completed = OutLastCompleted();
    }
    // A stop ends whatever the conversion was doing, an open interrupted
    // on the way included.
    if (outcome.cancelled || caughtSignal) {
        Report(input, "Conversion Cancelled");
        return CLI_FAILED;
    }
    if (!outcome.message.empty()) {
        // The file the problem concerns, as the user named it.
        const OutReport& why = outcome.report;
        Report(why.file == s.outputName ? output : input, why.reason.empty() ? outcome.message : why.reason);
        return CLI_FAILED;
    }
    if (!outcome.completed) {
        Report(input, "Conversion Stopped By A Warning");
        return CLI_FAILED;
    }
    return CLI_OK;
}

// The reorder file of every conversion goes to the temporary directory,
// unnamed, so that no conversion meets another's or a file of the user's.
std::string ScratchDirectory() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : dir.string();
}

// Whether standard error is where standard output goes (2>&1): then nothing
// but the picture may be written there.
bool StderrIsStdout() {
    struct stat out, err;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
           out.st_ino == err.st_ino;
}

// Progress never goes where the picture goes.
bool ProgressWanted(const Options& o) {
    if (o.quiet || !isatty(STDERR_FILENO)) return false;
    return !(o.output == CLI_STDOUT_NAME && StderrIsStdout());
}

int ConvertSingle(const Options& o) {
    int16_t type = o.type >= 0 ? o.type : CliTypeFromExtension(o.output);
    if (type < 0) {
        size_t dot = o.output.rfind('.');
        if (dot != std::string::npos) {
            if (const IffFormat* f = CliReadOnlyFormat(o.output.substr(dot))) return UsageError(ReadOnlyRefusal(*f));
        }
    }
    if (type < 0 && o.output == CLI_STDOUT_NAME) return UsageError("standard output needs --type");
    if (type < 0) return UsageError("cannot tell the output type from '" + o.output + "': give --type");
    if (o.output == CLI_STDOUT_NAME) {
        if (isatty(STDOUT_FILENO)) return UsageError("standard output is a terminal: a picture is not written there");
        // A reader that goes away makes the next write fail (and the run end
        // with a message and status 1) rather than end the process unseen.
        signal(SIGPIPE, SIG_IGN);
    }
    if (!SetChoiceAllowed(type, o.colour))
        return UsageError(std::string("colours '") + kColourNames[o.colour] + "' are not available for " +
                          OutType(type).writer->label + " output");
    if (o.inputs[0] == CLI_STDIN_NAME) {
        CliStdinSpool spool;
        std::string error;
        if (!spool.Fill(error, [] { return caughtSignal != 0; })) {
            Report(CLI_STDIN_NAME, error);
            return CLI_FAILED;
        }
        return ConvertOne(o, spool.Path(), o.output, type, ProgressWanted(o), CLI_STDIN_NAME);
    }
    return ConvertOne(o, o.inputs[0], o.output, type, ProgressWanted(o));
}

// A key that two spellings of one output share.
std::string OutputKey(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::path(path).lexically_normal().string() : p.string();
}

// The file a name stands for, when it exists.
std::optional<std::pair<dev_t, ino_t>> ExistingFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// A batch before any work: each input with its output, or the reason it is
// refused.
struct BatchPlan {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;  // empty where the input names no output
    std::vector<std::string> refusals;  // empty where the input goes ahead

    void Add(const std::string& input, const std::string& output, const std::string& refusal) {
        inputs.push_back(input);
        outputs.push_back(output);
        refusals.push_back(refusal);
    }
    bool Refused(size_t i) const { return !refusals[i].empty(); }
};

// Adds one input to the plan unless --slice gives it to another task.
void PlanInput(const Options& o, const std::string& input, BatchPlan& plan) {
    std::string why;
    const std::optional<std::string> relative = CliBatchOutputPath(input, o.type, o.tree, why);
    // A name without an output is still some slice's, so exactly one task
    // reports it.
    if (o.slice && !CliInSlice(relative ? *relative : input, *o.slice)) return;
    if (!relative) {
        plan.Add(input, "", why);
        return;
    }
    if (input == CLI_STDIN_NAME) {
        // Standard input is one picture, not a member of a batch.
        plan.Add(input, "", "standard input cannot be converted in a batch");
        return;
    }
    plan.Add(input, (fs::path(o.outputDir) / *relative).string(), "");
}

// The batch's names: the arguments, or the list of --files-from read name
// by name, so that with --slice only the slice's names are ever held.
bool PlanBatchInputs(const Options& o, const std::vector<std::string>& arguments, BatchPlan& plan) {
    if (o.filesFrom.empty()) {
        for (const auto& a : arguments) PlanInput(o, a, plan);
        return true;
    }
    CliNameList names;
    std::string error;
    if (!names.OpenList(o.filesFrom, o.nulNames, error)) {
        Report(o.filesFrom, error);
        return false;
    }
    for (std::string name; names.Next(name);) PlanInput(o, name, plan);
    if (names.Failed()) {
        Report(o.filesFrom, "cannot read the list of files");
        return false;
    }
    return true;
}

// Marks the inputs that cannot have their outputs, naming the other input
// involved: two that would write one output, and an output that is an input.
void RefuseCollisions(BatchPlan& plan) {
    std::map<std::string, std::vector<size_t>> byOutput;
    for (size_t i = 0; i < plan.inputs.size(); ++i)
        if (!plan.Refused(i)) byOutput[OutputKey(plan.outputs[i])].push_back(i);
    for (const auto& [key, users] : byOutput) {
        if (users.size() < 2) continue;
        for (size_t k = 0; k < users.size(); ++k) {
            const size_t i = users[k], other = users[k == 0 ? 1 : 0];
            plan.refusals[i] = "would write " + plan.outputs[i] + ", as " + plan.inputs[other] + " would: neither is converted";
        }
    }
    // Each input is looked up once among the outputs (the first input found
    // is named), so that a list of a million names is not compared pair by
    // pair.
    std::multimap<std::pair<dev_t, ino_t>, size_t> byFile;  // outputs that exist already
    for (const auto& [key, users] : byOutput) {
        if (users.size() != 1) continue;
        if (auto file = ExistingFile(plan.outputs[users[0]])) byFile.emplace(*file, users[0]);
    }
    auto refuse = [&](size_t i, size_t input) {
        if (plan.Refused(i)) return;
        plan.refusals[i] = "would write " + plan.outputs[i] + ", which is the input " + plan.inputs[input] + ": not converted";
    };
    for (size_t j = 0; j < plan.inputs.size(); ++j) {
        if (auto k = byOutput.find(OutputKey(plan.inputs[j])); k != byOutput.end())
            for (size_t i : k->second) refuse(i, j);
        if (auto file = ExistingFile(plan.inputs[j]))
            for (auto [f, end] = byFile.equal_range(*file); f != end; ++f) refuse(f->second, j);
    }
}

// Stops a batch's conversions on threads when a stop signal came.
class BatchObserver final : public OutObserver {
public:
    bool StopRequested() override { return caughtSignal != 0; }
};

// One input of a batch, from the up-to-date check to its results line.
CliResultStatus ConvertBatchMember(const Options& o, const std::string& input, const std::string& output, bool tell,
                                   OutObserver* onThread, CliResults& results) {
    const auto start = std::chrono::steady_clock::now();
    lastReason.clear();
    CliResultStatus status = CliResultStatus::Converted;
    std::string why;
    if (o.skipExisting && CliOutputUpToDate(input, output)) {
        status = CliResultStatus::Skipped;
    } else if (!CliMakeDirectories(fs::path(output).parent_path().string(), why)) {
        Report(output, "cannot make its directory: " + why);
        status = CliResultStatus::Failed;
    } else if (ConvertOne(o, input, output, o.type, tell, nullptr, onThread) != CLI_OK) {
        status = CliResultStatus::Failed;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (results.IsOpen()) results.Write(input, output, status, lastReason, seconds.count());
    return status;
}

int ConvertBatch(const Options& o, const std::vector<std::string>& arguments) {
    if (o.type < 0) return UsageError("--output-dir needs --type");
    if (!SetChoiceAllowed(o.type, o.colour))
        return UsageError(std::string("colours '") + kColourNames[o.colour] + "' are not available for " +
                          OutType(o.type).writer->label + " output");
    std::string why;
    if (!CliMakeDirectories(o.outputDir, why)) {
        Report(o.outputDir, "cannot make the output directory: " + why);
        return CLI_FAILED;
    }
    if (access(o.outputDir.c_str(), W_OK) != 0) {
        Report(o.outputDir, std::strerror(errno));
        return CLI_FAILED;
    }
    CliResults results;
    if (!o.results.empty() && !results.Open(o.results, why)) {
        Report(o.results, why);
        return CLI_FAILED;
    }
    // Every name first: inputs that cannot be converted are refused before
    // anything is written.
    BatchPlan plan;
    if (!PlanBatchInputs(o, arguments, plan)) return CLI_FAILED;
    RefuseCollisions(plan);
    int status = CLI_OK;
    size_t total = 0;
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        if (!plan.Refused(i)) {
            ++total;
            continue;
        }
        status = CLI_FAILED;
        Report(plan.inputs[i], plan.refusals[i]);
        if (results.IsOpen()) results.Write(plan.inputs[i], plan.outputs[i], CliResultStatus::Failed, plan.refusals[i], 0);
    }
    const bool tell = ProgressWanted(o);
    size_t done = 0, next = 0;
    auto finishOne = [&](CliResultStatus result, const std::string& input) {
        ++done;
        if (result == CliResultStatus::Failed) status = CLI_FAILED;
        if (tell) {
            const char* said = result == CliResultStatus::Failed ? " failed" : result == CliResultStatus::Skipped ? " up to date" : "";
            std::fprintf(stderr, "[%zu/%zu] %s%s\n", done, total, input.c_str(), said);
        }
    };
    if (o.jobs <= 1) {
        for (size_t i = 0; i < plan.inputs.size() && !caughtSignal; ++i) {
            if (plan.Refused(i)) continue;
            finishOne(ConvertBatchMember(o, plan.inputs[i], plan.outputs[i], tell, nullptr, results), plan.inputs[i]);
        }
    } else {
        // Several at once: one thread each, in this process (measured against
        // a process each in docs/performance.md). A stop signal stops them all
        // at their next line; each takes the next file until none is left.
        BatchObserver stop;
        std::mutex lock;  // next, the count and the lines that tell of each finished file
        auto work = [&] {
            for (;;) {
                size_t index;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    while (next < plan.inputs.size() && plan.Refused(next)) ++next;
                    if (next >= plan.inputs.size() || caughtSignal) return;
                    index = next++;
                }
                const CliResultStatus rc =
                    ConvertBatchMember(o, plan.inputs[index], plan.outputs[index], false, &stop, results);
                std::lock_guard<std::mutex> hold(lock);
                finishOne(rc, plan.inputs[index]);
            }
        };
        std::vector<std::thread> workers;
        const size_t wanted = std::min(static_cast<size_t>(o.jobs), total);
        try {
            while (workers.size() < wanted) workers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked (the system's limit): those there are
            // share the files; with none, this one converts them.
            if (workers.empty()) work();
        }
        for (auto& w : workers) w.join();
    }
    if (!results.Close()) {
        Report(o.results, "cannot write the results");
        status = CLI_FAILED;
    }
    return status;
}

std::string ColoursText(const Settings& s) {
    char text[64];
    if (s.input.grey) std::snprintf(text, sizeof(text), "%ld grey levels", static_cast<long>(s.input.colours));
    else if (s.input.colours >= 16777216) std::snprintf(text, sizeof(text), "24-bit RGB");
    else std::snprintf(text, sizeof(text), "%ld colours", static_cast<long>(s.input.colours));
    return text;
}

// What --identify says of one file; false (with the reason) when it cannot
// be read.
bool IdentifyOne(const std::string& path, const std::string& shown, CliIdentity& id, Settings& s) {
    id = CliIdentity{};
    id.file = shown;
    std::string message;
    if (!Describe(path, s, message)) {
        id.error = message;
        return false;
    }
    const bool hasMap = s.input.hasCmap != 0;
    id.ok = true;
    id.format = CliFileTypeName(s.input.fileType);
    id.width = s.input.width;
    id.height = s.input.height;
    id.colours = s.input.colours;
    id.kind = s.input.grey ? "grey" : hasMap ? "indexed" : "rgb";
    return true;
}

int Identify(const std::vector<std::string>& files, bool json) {
    int status = CLI_OK;
    std::optional<CliStdinSpool> spool;
    for (const auto& file : files) {
        std::string path = file;
        CliIdentity id;
        Settings s;
        bool ok = false;
        if (file == CLI_STDIN_NAME) {
            std::string error;
            if (spool) {
                id.file = file;
                id.error = "standard input was read already";
            } else if (!spool.emplace().Fill(error)) {
                id.file = file;
                id.error = error;
            } else {
                ok = IdentifyOne(spool->Path(), file, id, s);
            }
        } else {
            ok = IdentifyOne(path, file, id, s);
        }
        if (!ok) status = CLI_FAILED;
        if (json) {
            std::printf("%s\n", CliJsonLine(id).c_str());
            std::fflush(stdout);
            continue;
        }
        if (!ok) {
            Report(file, id.error);
            continue;
        }
        std::printf("%s: %s %ux%u, %s\n", file.c_str(), id.format.c_str(), s.input.width, s.input.height,
                    ColoursText(s).c_str());
    }
    return status;
}

}  // namespace

int16_t CliTypeFromName(const std::string& name) {
    for (int16_t i = 0; i < OutTypeCount(); ++i)
        if (strcasecmp(name.c_str(), OutType(i).writer->cliName) == 0) return i;
    // A format's extension names its first writer too: pgm, ppm, pam, tif.
    return IffOutputKindOfExtension(("." + name).c_str());
    return -1;
}

int16_t CliTypeFromExtension(const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return -1;
    return IffOutputKindOfExtension(path.substr(dot).c_str());
}

const IffFormat* CliReadOnlyFormat(const std::string& nameOrExtension) {
    std::string word = nameOrExtension;
    if (!word.empty() && word[0] == '.') word.erase(0, 1);
    for (const IffFormat* f : IffFormats()) {
        if (!f->writers.empty()) continue;
        bool named = strcasecmp(word.c_str(), f->name) == 0;
        for (const char* e : f->extensions)
            if (e && strcasecmp(word.c_str(), e + 1) == 0) named = true;
        if (named) return f;
    }
    return nullptr;
}

int16_t CliColourFromName(const std::string& name) {
    for (int16_t i = 0; i < SET_COLOUR_CHOICES; ++i)
        if (strcasecmp(name.c_str(), kColourNames[i]) == 0) return i;
    return -1;
}

const char* CliFileTypeName(int16_t fileType) {
    const IffFormat* format = IffFindFormat(fileType);
    return format ? format->name : "unknown";
}

namespace {

bool ExecInstead(const char* program, const char* const* args, bool) {
    std::vector<std::string> words;
    for (const char* const* a = args; *a; ++a) words.push_back(*a);
    return PlatExecReplace(program, words) == PLAT_EXEC_OK;
}

// The interactive converter: it needs a terminal for its screens and keys.
int Interactive(const std::vector<std::string>& args, const char* programPath) {
    PlatStart(PlatBackend::Auto);
    if (PlatCurrentBackend() != PlatBackend::Terminal) {
        std::fprintf(stderr, "morphast: the interactive converter needs a terminal\n");
        Usage(stderr);
        return CLI_USAGE;
    }
    // Argument zero as DOS gives it: the configuration record lives beside
    // the program and the launcher is looked for there.
    const std::string self = PlatProgramPath(programPath);
    std::vector<const char*> argv{self.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    MorphSetStarter(ExecInstead);
    argv.push_back(nullptr);
    const int status = MorphastMain(static_cast<int>(argv.size() - 1), argv.data());
    PlatShutdown();
    return status;
}

}  // namespace

// The interactive converter runs without arguments or with a first one
// that is no option: "vantor" from the launcher, or any other word, which
// starts it as a user would from the prompt. Options begin with '-'.
bool WantsInteractive(const std::vector<std::string>& args) {
    return args.empty() || args[0].empty() || args[0][0] != '-';
}

int CliMain(const std::vector<std::string>& args, const char* programPath) {
    if (WantsInteractive(args)) return Interactive(args, programPath ? programPath : "morphast");
    PlatStart(PlatBackend::Headless);
    StatusSetDrawing(false);
    CmnErrSetSink(nullptr);
    if (const char* debug = std::getenv("DEBUG")) CmnDebugLevel = static_cast<int16_t>(std::atoi(debug));
    Options o;
    enum class Mode { None, Convert, Identify } mode = Mode::None;
    std::vector<std::string> positional;
    bool optionsEnded = false;  // after "--" every word is a file name
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded) {
            positional.push_back(a);
            continue;
        }
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return CLI_OK;
        } else if (a == "--version") {
            std::printf("%s\n", kVersion);
            return CLI_OK;
        } else if (a == "--convert") {
            mode = Mode::Convert;
        } else if (a == "--identify") {
            mode = Mode::Identify;
        } else if (a == "--type") {
            if (!value(v)) return UsageError("--type needs a value");
            o.type = CliTypeFromName(v);
            if (o.type < 0) {
                if (const IffFormat* f = CliReadOnlyFormat(v)) return UsageError(ReadOnlyRefusal(*f));
            }
            if (o.type < 0) return UsageError("unknown output type '" + v + "'");
        } else if (a == "--colours" || a == "--colors") {
            if (!value(v)) return UsageError(a + " needs a value");
            o.colour = CliColourFromName(v);
            if (o.colour < 0) return UsageError("unknown colour choice '" + v + "'");
        } else if (a == "--diffusion") {
            o.diffusion = true;
        } else if (a == "--palette") {
            if (!value(v)) return UsageError("--palette needs best or classic");
            o.palette = NamedValue(v, {{"best", OUT_PALETTE_BEST}, {"classic", OUT_PALETTE_CLASSIC}});
            if (o.palette < 0) return UsageError("unknown palette '" + v + "': say best or classic");
        } else if (a == "--tiff-predictor") {
            if (!value(v)) return UsageError("--tiff-predictor needs horizontal or none");
            o.predictor = NamedValue(v, {{"horizontal", OUT_PREDICTOR_HORIZONTAL}, {"none", OUT_PREDICTOR_NONE}});
            if (o.predictor < 0) return UsageError("unknown TIFF predictor '" + v + "': say horizontal or none");
        } else if (a == "--filter") {
            if (!value(v)) return UsageError("--filter needs cubic, linear or pick");
            o.filter = NamedValue(v, {{"pick", OUT_FILTER_PICK}, {"linear", OUT_FILTER_LINEAR}, {"cubic", OUT_FILTER_CUBIC}});
            if (o.filter < 0) return UsageError("unknown filter '" + v + "': say cubic, linear or pick");
        } else if (a == "--classic") {
            o.classic = true;
        } else if (a == "--crop") {
            if (!value(v) || !ParseCrop(v, o)) return UsageError("--crop needs X,Y,W,H");
        } else if (a == "--scale" || a == "--size" || a == "--fit") {
            if (!value(v)) return UsageError(a + " needs a value");
            if (o.resize.kind != CliSizeKind::None) return UsageError("--scale, --size and --fit exclude each other");
            std::string why;
            if (!(a == "--scale" ? CliParseScale(v, o.resize, why) : CliParseSize(v, a == "--fit", o.resize, why)))
                return UsageError(why);
        } else if (a == "--limit-memory") {
            if (!value(v) || !CliParseByteSize(v, o.memoryLimit) || o.memoryLimit == 0)
                return UsageError("--limit-memory needs a size: bytes, or a number with K, M or G");
        } else if (a == "--output-dir") {
            if (!value(o.outputDir)) return UsageError("--output-dir needs a directory");
        } else if (a == "-j" || a == "--jobs") {
            if (!value(v) || !ParseLong(v, o.jobs) || o.jobs < 1 || o.jobs > PLAT_MAX_OUTPUTS_AT_ONCE)
                return UsageError("-j needs a number of jobs");
        } else if (a == "--quiet" || a == "-q") {
            o.quiet = true;
        } else if (a == "--files-from") {
            if (!value(o.filesFrom)) return UsageError("--files-from needs a file (or - for standard input)");
        } else if (a == "--null" || a == "-0") {
            o.nulNames = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--keep-tree" || a == "--parents") {
            o.tree = CliTreeMode::KeepTree;
        } else if (a == "--skip-existing") {
            o.skipExisting = true;
        } else if (a == "--slice") {
            CliSlice slice;
            if (!value(v) || !CliParseSlice(v, slice)) return UsageError("--slice needs I/N, 0 <= I < N");
            o.slice = slice;
        } else if (a == "--results") {
            if (!value(v) || v != "json") return UsageError("--results needs json");
            if (o.results.empty()) o.results = "-";
        } else if (a == "--results-file") {
            if (!value(o.results) || o.results.empty()) return UsageError("--results-file needs a file (or - for standard output)");
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return UsageError("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (o.nulNames && o.filesFrom.empty()) return UsageError("--null goes with --files-from");
    if (o.json && mode != Mode::Identify) return UsageError("--json goes with --identify");
    if (mode == Mode::Identify) {
        if (!o.filesFrom.empty()) return UsageError("--files-from goes with --convert --output-dir");
        if (positional.empty()) return UsageError("--identify needs files");
        return Identify(positional, o.json);
    }
    if (mode != Mode::Convert) return UsageError("say --convert or --identify");
    if (!o.filesFrom.empty() && o.outputDir.empty()) return UsageError("--files-from needs --output-dir");
    if (!o.filesFrom.empty() && !positional.empty()) return UsageError("--files-from takes the place of input files");
    const bool batchOnly = o.tree != CliTreeMode::Flat || o.skipExisting || o.slice || !o.results.empty();
    if (batchOnly && o.outputDir.empty())
        return UsageError("--keep-tree, --skip-existing, --slice and --results go with --output-dir");
    if (!o.outputDir.empty() && positional.empty() && o.filesFrom.empty()) return UsageError("--convert needs input files");
    if (o.outputDir.empty() && positional.size() != 2) return UsageError("--convert needs IN and OUT (or --output-dir)");
    InstallStopHandlers();
    OutClearCancel();
    OutSetScratchDirectory(ScratchDirectory());
    int status;
    if (!o.outputDir.empty()) {
        status = ConvertBatch(o, positional);
    } else {
        o.inputs = {positional[0]};
        o.output = positional[1];
        status = ConvertSingle(o);
    }
    PlatRemoveStaging();
    EndBySignalIfCaught();
    return status;
}
