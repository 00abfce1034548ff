#include "cli.hpp"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "clibatch.hpp"
#include "clibridge.hpp"
#include "cliresize.hpp"
#include "cmnlimits.hpp"
#include "dospath.hpp"
#include "iff.hpp"
#include "ifi.hpp"
#include "mainmenu.hpp"
#include "output.hpp"
#include "platexec.hpp"
#include "plathost.hpp"
#include "platout.hpp"
#include "platsys.hpp"
#include "settings.hpp"
#include "status.hpp"
#include "workqueue.hpp"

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
                 "  --colours C     default 2-grey 16 16-grey 256 256-grey rgb rgba grey-alpha\n"
                 "                  (default: default; rgba, grey-alpha and default keep an\n"
                 "                  input's alpha in PNG, TIFF, TARGA and PAM; a palette PNG\n"
                 "                  gives fully transparent pixels one transparent entry)\n"
                 "  --diffusion     intensity diffusion (error diffusion) when reducing colours\n"
                 "  --palette P     best (default): a palette chosen from the whole picture;\n"
                 "                  classic: the interactive program's one-pass palette\n"
                 "  --tiff-predictor P  horizontal (default for tiff-lzw) or none\n"
                 "  --filter F      resizing: cubic (Catmull-Rom; default when shrinking),\n"
                 "                  lanczos3 (default when enlarging), linear,\n"
                 "                  box (area average) or pick (nearest pixel);\n"
                 "                  colour-map indices are always picked\n"
                 "  --linear-light  resize in linear light (sRGB decoded, filtered, encoded)\n"
                 "  --classic       write what the interactive program writes: classic palette,\n"
                 "                  no predictor, its own choice of resizing and pixel stretch\n"
                 "  --square-pixels stretch pictures of non-square pixels to square ones (a\n"
                 "                  320x200 picture for a 4:3 screen becomes 320x240); without\n"
                 "                  it the pixels are kept and their aspect recorded where the\n"
                 "                  output format holds it (PNG, TIFF, QVM)\n"
                 "  --background C  what transparent parts are laid over: a colour (black,\n"
                 "                  the default; white, #RGB, #RRGGBB) or none (alpha dropped)\n"
                 "  --crop X,Y,W,H  convert only this area of the input\n"
                 "  --page N        the N-th image (from 1) of a multi-page TIFF or an animated GIF\n"
                 "  --scale F       resize by factor F (0.5 or 50%%); each side is rounded\n"
                 "  --size WxH      resize to exactly W x H pixels; Wx or xH keep the aspect;\n"
                 "                  WxH> fits inside W x H pictures larger than that\n"
                 "  --fit WxH       the largest size inside W x H that keeps the aspect\n"
                 "  -j N            convert N files at once (with --output-dir)\n"
                 "  --limit-memory SIZE  what a decoder may reserve for one picture\n"
                 "                  (bytes, or with K, M or G; default 1G)\n"
                 "  --files-from L  the batch's inputs, one name a line, from file L (- : standard input)\n"
                 "  --null          the names in L end with NUL bytes (find -print0)\n"
                 "  --keep-tree     with --output-dir: keep the input's directories (as rsync -R,\n"
                 "                  cp --parents; also --parents)\n"
                 "  --skip-existing leave outputs not older than their inputs\n"
                 "  --slice I/N     only the I-th of N fixed slices of the names (0 <= I < N)\n"
                 "  --results json  one JSON line per input on standard output\n"
                 "  --results-file F  the same lines into file F\n"
                 "  --json          --identify writes one JSON object a line\n"
                 "  -               as IN: standard input\n"
                 "  --quiet         no progress display\n"
                 "  --              every later word is a file name (for names beginning with -)\n"
                 "Options may follow the names; --name=value and -j4 as well; --colors, gray.\n",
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
    std::fprintf(stderr, "morphast: %s\n", PlatPrintableText(text).c_str());
    std::fprintf(stderr, "Try 'morphast --help'.\n");
    return CLI_USAGE;
}

// The last reason reported on this thread, for the --results line of the
// input the thread converts.
thread_local std::string lastReason;

// --debug or MORPH_DEBUG: messages keep the error library's source tags.
// Set once, before any conversion starts.
bool debugMessages = false;

std::string Absolute(const std::string& path);

// The file named once, by the line's prefix, not again at the end of the
// message.
std::string WithoutTrailingName(std::string message, const std::string& file) {
    for (const std::string& name : {Absolute(file), file}) {
        if (name.empty()) continue;
        for (const std::string& named : {" : " + name, ": " + name, " " + name}) {
            if (message.size() > named.size() && message.ends_with(named)) {
                message.erase(message.size() - named.size());
                return message;
            }
        }
    }
    return message;
}

// A message as users read it: the error library's source tag ("(ifi  405)")
// only when debugging, and the file named once.
std::string ForUsers(std::string message, const std::string& file) {
    static const std::regex sourceTag(R"( \([^()\n]+ +[0-9]+\)$)");
    if (!debugMessages) message = std::regex_replace(message, sourceTag, "");
    return WithoutTrailingName(std::move(message), file);
}

// A failure with its context, as the one formatter words it ("TARGA: the
// data ends early at row 12 of 48"); the source tag only when debugging.
std::string FailureForUsers(const CmnFailure& failure, const std::string& file) {
    return WithoutTrailingName(CmnFailureMessage(failure, debugMessages), file);
}

// Names and messages reach the terminal with their control characters
// escaped: a file name cannot drive it.
void PrintReason(const std::string& file, const std::string& reason) {
    lastReason = reason;
    std::fprintf(stderr, "morphast: %s: %s\n", PlatQuotedName(file).c_str(), PlatPrintableText(lastReason).c_str());
}

void Report(const std::string& file, const std::string& message) { PrintReason(file, ForUsers(message, file)); }

void ReportFailure(const std::string& file, const CmnFailure& failure) {
    PrintReason(file, FailureForUsers(failure, file));
}

// A warning: the file was converted, but not all of it as it asks. Not a
// failure, so the batch's results keep no reason for it.
void Warn(const std::string& file, const std::string& text) {
    std::fprintf(stderr, "morphast: %s: warning: %s\n", PlatQuotedName(file).c_str(), PlatPrintableText(text).c_str());
}

// A standard descriptor the shell closed was put onto /dev/null at start:
// reading it would see an empty picture, writing it would lose one.
bool RefuseClosedStandard(const std::string& name, int fd) {
    if (!PlatStandardDescriptorWasClosed(fd)) return false;
    Report(name, fd == STDIN_FILENO ? "standard input is closed" : "standard output is closed");
    return true;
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
    uint32_t page = 0;  // --page N: the N-th image of an input that holds several, from 0 here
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
    // Unset until given; --classic changes what an unset choice means.
    std::optional<OutPalette> palette;
    std::optional<OutPredictor> predictor;
    bool classic = false;
    bool squarePixels = false;  // --square-pixels
    // --background: what alpha is composited over (none: dropped).
    bool backgroundGiven = false, backgroundNone = false;
    bool rgba = false;       // --colours rgba: RGB with the input's alpha kept
    bool greyAlpha = false;  // --colours grey-alpha: 256 greys with the input's alpha kept
    uint8_t background[3] = {0, 0, 0};
};

// The formats whose files hold alpha: PNG, TARGA, TIFF, and PNM written as PAM.
bool HoldsAlpha(int16_t type, const std::string& outputName) {
    const int16_t code = OutType(type).format->fileType;
    if (code == IFF_TYPE_PNG || code == IFF_TYPE_TARGA || code == IFF_TYPE_TIFF) return true;
    const size_t n = outputName.size();
    return code == IFF_TYPE_PNM && n >= 4 && strcasecmp(outputName.c_str() + n - 4, ".pam") == 0;
}

// The --colours choice as it was given, for messages.
std::string ColourChoiceName(const Options& o) {
    return o.rgba ? "rgba" : o.greyAlpha ? "grey-alpha" : kColourNames[o.colour];
}

// What the default choice becomes for an input with alpha and an output
// that holds it: greys become grey and alpha, and a map that the format
// cannot give alpha (all but PNG's) becomes RGBA, as does a map whose
// alpha is each pixel's own (beside its index), which no map entry holds.
OutColours ColoursKeepingAlpha(int16_t type, OutColours chosen, IffAlpha inputAlpha) {
    if (chosen.grey) return OutColours{256, 1};
    if (chosen.colours <= 256 && (OutType(type).format->fileType != IFF_TYPE_PNG || inputAlpha == IFF_ALPHA_IN_LINES))
        return OutColours{16777216, 0};
    return chosen;
}

// A background colour: none, a name, #RGB or #RRGGBB.
bool ParseBackground(const std::string& v, Options& o) {
    static const std::pair<const char*, std::array<uint8_t, 3>> kNames[] = {
        {"black", {0, 0, 0}},   {"white", {255, 255, 255}}, {"grey", {128, 128, 128}}, {"gray", {128, 128, 128}},
        {"red", {255, 0, 0}},   {"green", {0, 128, 0}},     {"lime", {0, 255, 0}},     {"blue", {0, 0, 255}},
        {"yellow", {255, 255, 0}}, {"cyan", {0, 255, 255}}, {"magenta", {255, 0, 255}},
    };
    o.backgroundGiven = true;
    o.backgroundNone = v == "none";
    if (o.backgroundNone) return true;
    for (const auto& [name, rgb] : kNames)
        if (strcasecmp(v.c_str(), name) == 0) {
            std::copy(rgb.begin(), rgb.end(), o.background);
            return true;
        }
    const size_t digits = v.size() - 1;
    if (v.empty() || v[0] != '#' || (digits != 3 && digits != 6) ||
        v.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
        return false;
    const size_t each = digits / 3;
    for (size_t c = 0; c < 3; ++c) {
        const unsigned long value = std::stoul(v.substr(1 + c * each, each), nullptr, 16);
        o.background[c] = static_cast<uint8_t>(each == 1 ? value * 17 : value);
    }
    return true;
}

template <typename Choice>
Choice Chosen(std::optional<Choice> given, bool classic, Choice classicValue, Choice defaultValue) {
    if (given) return *given;
    return classic ? classicValue : defaultValue;
}

template <typename Choice>
std::optional<Choice> NamedValue(const std::string& name,
                                 std::initializer_list<std::pair<const char*, Choice>> names) {
    for (const auto& [text, value] : names)
        if (strcasecmp(name.c_str(), text) == 0) return value;
    return std::nullopt;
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

// The command line's names are host paths, as the shell gave them: a
// backslash or a colon is part of the name, never a DOS separator or drive.
// Made absolute, they are opened as they are.
std::string Absolute(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.string();
}

// Why an input cannot be opened, in the system's words ("" when it can):
// the reader's own message would name neither the reason nor a directory.
std::string UnopenableInput(const std::string& path) {
    struct stat st;
    int error = 0;
    if (::stat(path.c_str(), &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    else if (::access(path.c_str(), R_OK) != 0) error = errno;
    if (error == 0) return "";
    // (std::error_code's text: strerror's, and safe on any thread.)
    return "Unable To Open File: " + std::error_code(error, std::generic_category()).message();
}

// message: why the file cannot be described, in the words users read
// (the file named by the caller's prefix).
bool Describe(const std::string& path, InputInfo& info, std::string& message, uint32_t page) {
    message = UnopenableInput(path);
    if (!message.empty()) return false;
    std::vector<char> text(path.size() + 512);
    CmnFailure failure;
    VfyInputOnThread(path.c_str(), text.data(), &info, text.size(), page, &failure);
    if (!text[0]) return true;
    message = failure.Failed() ? FailureForUsers(failure, path) : ForUsers(text.data(), path);
    return false;
}

// shownName: what messages call the input (standard input is read from a
// spool file of another name).
std::string ScratchDirectory();

// How the command line treats a pixel aspect: pixels are kept as read and
// their aspect recorded, as other tools do, unless --square-pixels stretches
// them to squares or --classic stretches them as the interactive program
// does (only for types that keep no aspect).
OutAspect PixelAspectMode(const Options& o) {
    return o.squarePixels ? OUT_ASPECT_SQUARE : o.classic ? OUT_ASPECT_INTERACTIVE : OUT_ASPECT_KEPT;
}

// The output size of the resizing options, from the size of the source
// (the crop area or the whole picture). Without one the source size is kept;
// --classic --scale keeps the interactive program's sizes (the width
// truncated, the height from it) and stretches the pixels of types that
// keep no aspect to squares. --square-pixels stretches the source to
// square pixels first, for every type, and resizes that. Every other
// resize rounds each side as ImageMagick does.
void OutputSize(const Options& o, const InputInfo& in, int16_t type, uint32_t srcW, uint32_t srcH, uint32_t* w,
                uint32_t* h) {
    const uint16_t ax = in.aspectX, ay = in.aspectY;
    const OutAspect aspect = PixelAspectMode(o);
    if (aspect == OUT_ASPECT_SQUARE) OutStretchToSquare(ax, ay, &srcW, &srcH);
    if (o.resize.kind == CliSizeKind::None || (aspect == OUT_ASPECT_INTERACTIVE && o.resize.kind == CliSizeKind::Factor)) {
        *w = srcW;
        *h = srcH;
        if (o.resize.kind == CliSizeKind::Factor) OutFactorSize(srcW, srcH, static_cast<float>(o.resize.factor), w, h);
        if (aspect == OUT_ASPECT_INTERACTIVE) OutStretchForAspect(type, ax, ay, w, h);
        return;
    }
    const ResampleSize size = CliOutputSize(o.resize, srcW, srcH);
    *w = size.width;
    *h = size.height;
}

// The resampler, unless --classic without --filter asks for the interactive
// program's scaling. A batch already keeps the cores busy with its files.
void SetResampling(const Options& o, uint32_t srcW, uint32_t srcH, OutputRequest& request) {
    if (o.classic && !o.resize.filterGiven) return;
    const ResampleFilter filter =
        o.resize.filterGiven ? o.resize.filter
                             : ResampleDefaultFilter(srcW, srcH, static_cast<uint32_t>(request.width),
                                                     static_cast<uint32_t>(request.height));
    request.resample = static_cast<OutResample>(static_cast<int>(OutResample::Pick) + static_cast<int>(filter));
    request.linearLight = o.resize.linearLight;
    request.resampleThreads = o.jobs > 1 ? 1 : 0;
}

// Stops the single conversion on a signal; its progress goes through the
// status figures to standard error when wanted.
class CliObserver final : public OutObserver {
public:
    void Progress(int16_t phase, uint64_t done, uint64_t total) override {
        uint16_t shownDone = 0, shownTotal = 0;
        OutProgressForDisplay(done, total, &shownDone, &shownTotal);
        StatusProgress(phase, shownDone, shownTotal);
    }
    bool StopRequested() override { return WorkCancelRequested() || caughtSignal != 0; }
};

// onThread: the conversion is one of a batch's on threads, stopped through
// that observer; otherwise it is the process's one, with progress.
int ConvertOne(const Options& o, const std::string& path, const std::string& output, int16_t type, bool progress,
               const char* shownName = nullptr, OutObserver* onThread = nullptr) {
    const std::string input = shownName ? shownName : path;
    const std::string inputName = Absolute(path);
    const bool standardOutput = output == CLI_STDOUT_NAME;
    const std::string outputName = standardOutput ? output : Absolute(output);
    InputInfo in;
    std::string message;
    if (!Describe(inputName, in, message, o.page)) {
        PrintReason(input, message);
        return CLI_FAILED;
    }
    OutputRequest r{};
    r.inputPage = o.page;
    r.inputName = inputName.c_str();
    r.outputName = outputName.c_str();
    r.inputTypeIndex = 1;  // the probe, unless the description found the type
    r.inputFileType = in.fileType;
    r.inputSelected = 1;
    r.outputTypeIndex = type;
    r.toStandardOutput = standardOutput ? 1 : 0;
    r.noDiffusion = o.diffusion ? 0 : 1;
    r.mappingThreads = o.jobs > 1 ? 1 : 0;  // a batch keeps the cores busy with its files
    r.compressionIndex = OutType(type).writer->compression;
    r.paletteMethod = Chosen(o.palette, o.classic, OUT_PALETTE_CLASSIC, OUT_PALETTE_BEST);
    r.tiffPredictor = Chosen(o.predictor, o.classic, OUT_PREDICTOR_NONE, OUT_PREDICTOR_HORIZONTAL);
    r.filter = o.classic ? OUT_FILTER_INTERACTIVE : OUT_FILTER_CUBIC;
    r.pixelAspect = PixelAspectMode(o);
    if (o.crop) {
        if (o.cropX + o.cropW > in.width || o.cropY + o.cropH > in.height) {
            Report(input, "The Crop Area Does Not Lie Inside The Image");
            return CLI_FAILED;
        }
        r.areaSet = 1;
        r.areaX = static_cast<int32_t>(o.cropX);
        r.areaY = static_cast<int32_t>(o.cropY);
        r.areaWidth = static_cast<int32_t>(o.cropW);
        r.areaHeight = static_cast<int32_t>(o.cropH);
    }
    uint32_t w = 0, h = 0;
    const uint32_t srcW = o.crop ? static_cast<uint32_t>(o.cropW) : in.width;
    const uint32_t srcH = o.crop ? static_cast<uint32_t>(o.cropH) : in.height;
    OutputSize(o, in, type, srcW, srcH, &w, &h);
    OutColours colours = OutChoiceColours(type, o.colour, in.colours, in.grey);
    // Alpha is kept where the output holds it: asked for (rgba, grey-alpha),
    // or by default from an input that has it (not with --classic).
    const bool holdsAlpha = HoldsAlpha(type, outputName);
    if ((o.rgba || o.greyAlpha) && !holdsAlpha) {
        Report(input, "colours '" + ColourChoiceName(o) + "' are not available for " + OutType(type).writer->label +
                          " output");
        return CLI_FAILED;
    }
    const bool inputAlpha = in.alpha != IFF_ALPHA_NONE && !o.classic;
    const bool alphaByDefault = o.colour == 0 && inputAlpha && holdsAlpha;
    if (alphaByDefault) colours = ColoursKeepingAlpha(type, colours, in.alpha);
    if (colours.colours == 0) {
        Report(input, std::string("no colour choice of ") + OutType(type).writer->label + " output suits this input");
        return CLI_FAILED;
    }
    if (w == 0 || h == 0 || w > CMN_MAX_REQUEST_SIZE || h > CMN_MAX_REQUEST_SIZE) {
        Report(input, "The Output Size Is Invalid");
        return CLI_FAILED;
    }
    r.viewWidth = r.width = static_cast<int32_t>(w);
    r.viewHeight = r.height = static_cast<int32_t>(h);
    r.colours = OutColourFormFor(type, colours);
    if (caughtSignal) {
        Report(input, "Conversion Cancelled");
        return CLI_FAILED;
    }
    SetResampling(o, srcW, srcH, r);
    r.memoryLimit = o.memoryLimit;
    // Alpha goes over black unless told otherwise; --classic drops it, as
    // the interactive program does.
    r.compositeAlpha = (o.backgroundGiven ? !o.backgroundNone : !o.classic) ? 1 : 0;
    std::copy(o.background, o.background + 3, r.background);
    // Indexed PNG keeps a map's transparent entries, whatever number of
    // colours is asked for, and 16 greys give fully transparent pixels an
    // entry of their own.
    const bool indexedPng = OutType(type).format->fileType == IFF_TYPE_PNG && colours.colours <= 256 &&
                            (!colours.grey || colours.colours == 16);
    const bool wanted = o.rgba || o.greyAlpha || alphaByDefault || (indexedPng && inputAlpha);
    const bool form = colours.colours >= OUT_TRUE_COLOUR || (colours.grey && colours.colours == 256) || indexedPng;
    r.keepAlpha = holdsAlpha && wanted && form;
    // A batch flushes its directory once, at its end.
    if (!o.outputDir.empty()) r.directorySyncedLater = o.outputDir.c_str();
    OutOutcome outcome;
    if (onThread) {
        outcome = OutConvert(r, ScratchDirectory(), *onThread);
    } else {
        StatusReset();
        StatusSetObserver(progress ? ShowProgress : nullptr);
        CliObserver observer;
        outcome = OutConvert(r, ScratchDirectory(), observer);
        StatusSetObserver(nullptr);
        EndProgress();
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
        const std::string& file = why.file == outputName ? output : input;
        if (why.failure.Failed()) ReportFailure(file, why.failure);
        else Report(file, why.reason.empty() ? outcome.message : why.reason);
        return CLI_FAILED;
    }
    if (!outcome.completed) {
        Report(input, "Conversion Stopped By A Warning");
        return CLI_FAILED;
    }
    for (const std::string& w : outcome.warnings) Warn(input, w);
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
        if (RefuseClosedStandard(o.output, STDOUT_FILENO)) return CLI_FAILED;
        if (isatty(STDOUT_FILENO)) return UsageError("standard output is a terminal: a picture is not written there");
        // A reader that goes away makes the next write fail (and the run end
        // with a message and status 1) rather than end the process unseen.
        signal(SIGPIPE, SIG_IGN);
    }
    if (!OutChoiceAllowed(type, o.colour))
        return UsageError("colours '" + ColourChoiceName(o) + "' are not available for " +
                          OutType(type).writer->label + " output");
    if (o.inputs[0] == CLI_STDIN_NAME) {
        if (RefuseClosedStandard(CLI_STDIN_NAME, STDIN_FILENO)) return CLI_FAILED;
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
    if (o.filesFrom == CLI_STDIN_NAME && RefuseClosedStandard(o.filesFrom, STDIN_FILENO)) return false;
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
// Refuses the inputs of each run of neighbours in order (indices into the
// plan) that write one output, each naming another input of the run;
// same(j, k) compares the entries at positions j and k.
template <class Same>
void RefuseRuns(BatchPlan& plan, const std::vector<uint32_t>& order, Same same) {
    for (size_t start = 0; start < order.size();) {
        size_t end = start + 1;
        while (end < order.size() && same(start, end)) ++end;
        for (size_t k = start; end - start > 1 && k < end; ++k) {
            const size_t i = order[k], other = order[k == start ? start + 1 : start];
            if (plan.Refused(i)) continue;
            plan.refusals[i] = "would write " + plan.outputs[i] + ", as " + plan.inputs[other] + " would: neither is converted";
        }
        start = end;
    }
}

// An output that exists as a symbolic link: the output it leads to when
// that is another output of the batch (a position in order, sorted by
// name), else nullopt.
std::optional<size_t> LinkedOutput(const BatchPlan& plan, const std::vector<uint32_t>& order, size_t i,
                                   const fs::path& canonicalDir, const std::string& outputDir) {
    struct stat st;
    if (::lstat(plan.outputs[i].c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::absolute(plan.outputs[i], ec), ec);
    if (ec) return std::nullopt;
    const fs::path below = target.lexically_relative(canonicalDir);
    if (below.empty() || *below.begin() == "..") return std::nullopt;
    const std::string name = (fs::path(outputDir) / below).string();
    auto at = std::lower_bound(order.begin(), order.end(), name,
                               [&](uint32_t k, const std::string& n) { return plan.outputs[k] < n; });
    if (at == order.end() || plan.outputs[*at] != name || *at == i) return std::nullopt;
    return static_cast<size_t>(at - order.begin());
}

void RefuseCollisions(BatchPlan& plan, const std::string& outputDir) {
    auto collide = [&](size_t i, size_t other) {
        plan.refusals[i] = "would write " + plan.outputs[i] + ", as " + plan.inputs[other] + " would: neither is converted";
    };
    // Sorted indices, not maps of names: a million names cost a few bytes
    // each here, and a name is resolved through the file system only when
    // it is a link. Every output is the output directory joined with a
    // lexically normal path, so equal outputs are equal strings.
    std::vector<uint32_t> order;
    for (size_t i = 0; i < plan.inputs.size(); ++i)
        if (!plan.Refused(i)) order.push_back(static_cast<uint32_t>(i));
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return plan.outputs[a] < plan.outputs[b]; });
    for (size_t start = 0; start < order.size();) {
        size_t end = start + 1;
        while (end < order.size() && plan.outputs[order[start]] == plan.outputs[order[end]]) ++end;
        for (size_t k = start; end - start > 1 && k < end; ++k) collide(order[k], order[k == start ? start + 1 : start]);
        start = end;
    }
    // An output that is a link to another output meets it there.
    std::error_code ec;
    const fs::path canonicalDir = fs::canonical(outputDir, ec);
    for (size_t k = 0; !ec && k < order.size(); ++k) {
        const size_t i = order[k];
        if (auto other = LinkedOutput(plan, order, i, canonicalDir, outputDir)) {
            const size_t j = order[*other];
            collide(i, j);
            collide(j, i);
        }
    }
    // An output that is an input, by the file it is (a link, another
    // name): each input is looked up once among the outputs that exist.
    struct Existing {
        std::pair<dev_t, ino_t> file;
        uint32_t index;
    };
    std::vector<Existing> existing;
    for (uint32_t i : order)
        if (!plan.Refused(i))
            if (auto file = ExistingFile(plan.outputs[i])) existing.push_back({*file, i});
    auto byFile = [](const Existing& a, const Existing& b) { return a.file < b.file; };
    std::sort(existing.begin(), existing.end(), byFile);
    for (size_t j = 0; j < plan.inputs.size(); ++j) {
        const auto file = ExistingFile(plan.inputs[j]);
        if (!file) continue;
        const Existing key{*file, 0};
        for (auto [f, end] = std::equal_range(existing.begin(), existing.end(), key, byFile); f != end; ++f) {
            if (plan.Refused(f->index)) continue;
            plan.refusals[f->index] =
                "would write " + plan.outputs[f->index] + ", which is the input " + plan.inputs[j] + ": not converted";
        }
    }
}

// Stops a batch's conversions on threads when a stop signal came.
class BatchObserver final : public OutObserver {
public:
    bool StopRequested() override { return caughtSignal != 0; }
};

// The renames of a batch reach the disk with one flush of its directory,
// not one per file; a batch that reports success has its files there.
int SyncBatchDirectory(const Options& o, int status) {
    const int e = PlatSyncDirectory(o.outputDir);
    if (e == 0) return status;
    Report(o.outputDir, std::string("cannot flush the directory to the disk: ") + std::strerror(e));
    return CLI_FAILED;
}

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
    if (!OutChoiceAllowed(o.type, o.colour))
        return UsageError("colours '" + ColourChoiceName(o) + "' are not available for " +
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
    RefuseCollisions(plan, o.outputDir);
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
            std::fprintf(stderr, "[%zu/%zu] %s%s\n", done, total, PlatQuotedName(input).c_str(), said);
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
    return SyncBatchDirectory(o, status);
}

std::string ColoursText(const InputInfo& in) {
    char text[64];
    if (in.grey) std::snprintf(text, sizeof(text), "%ld grey levels", static_cast<long>(in.colours));
    else if (in.colours >= 16777216) std::snprintf(text, sizeof(text), "24-bit RGB");
    else std::snprintf(text, sizeof(text), "%ld colours", static_cast<long>(in.colours));
    return text;
}

// What --identify says of one file; false (with the reason) when it cannot
// be read.
bool IdentifyOne(const std::string& path, const std::string& shown, CliIdentity& id, InputInfo& in, uint32_t page) {
    id = CliIdentity{};
    id.file = shown;
    std::string message;
    if (!Describe(path, in, message, page)) {
        id.error = message;
        return false;
    }
    const bool hasMap = in.hasCmap != 0;
    id.ok = true;
    id.format = CliFileTypeName(in.fileType);
    id.width = in.width;
    id.height = in.height;
    id.colours = in.colours;
    id.kind = in.grey ? "grey" : hasMap ? "indexed" : "rgb";
    const IffFormat* format = IffFindFormat(in.fileType);
    id.described = format && format->describe;
    id.detail = in.kind;
    id.images = in.images;
    return true;
}

// " tiled LZW 16-bit RGB" after the size, ", 3 images" after the colours:
// what the format tells beyond its header.
std::string KindText(const InputInfo& in) { return in.kind.empty() ? std::string() : " " + in.kind; }
std::string ImagesText(const InputInfo& in) {
    return in.images > 1 ? ", " + std::to_string(in.images) + " images" : std::string();
}

int Identify(const std::vector<std::string>& files, bool json, uint32_t page) {
    int status = CLI_OK;
    std::optional<CliStdinSpool> spool;
    for (const auto& file : files) {
        std::string path = file;
        CliIdentity id;
        InputInfo in;
        bool ok = false;
        if (file == CLI_STDIN_NAME) {
            std::string error;
            if (PlatStandardDescriptorWasClosed(STDIN_FILENO)) {
                id.file = file;
                id.error = "standard input is closed";
            } else if (spool) {
                id.file = file;
                id.error = "standard input was read already";
            } else if (!spool.emplace().Fill(error)) {
                id.file = file;
                id.error = error;
            } else {
                ok = IdentifyOne(spool->Path(), file, id, in, page);
            }
        } else {
            ok = IdentifyOne(path, file, id, in, page);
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
        std::printf("%s: %s %ux%u%s, %s%s\n", PlatQuotedName(file).c_str(), id.format.c_str(), in.width, in.height,
                    KindText(in).c_str(), ColoursText(in).c_str(), ImagesText(in).c_str());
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
    // A .pbm file is netpbm's too: its writer makes it P4 when it is black
    // and white.
    if (strcasecmp(path.c_str() + dot, ".pbm") == 0) return IffOutputKindOfExtension(".pnm");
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

namespace {

// "gray", as US English spells it, is "grey".
std::string GreySpelledBritish(const std::string& name) {
    std::string spelled = name;
    for (size_t at = 0; (at = spelled.find_first_of("aA", at)) != std::string::npos; ++at)
        if (at > 0 && (spelled[at - 1] == 'r' || spelled[at - 1] == 'R')) spelled[at] = 'e';
    return spelled;
}

}  // namespace

bool CliNamesGreyAlpha(const std::string& name) {
    return strcasecmp(GreySpelledBritish(name).c_str(), "grey-alpha") == 0;
}

int16_t CliColourFromName(const std::string& name) {
    const std::string spelled = GreySpelledBritish(name);
    for (int16_t i = 0; i < SET_COLOUR_CHOICES; ++i)
        if (strcasecmp(spelled.c_str(), kColourNames[i]) == 0) return i;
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
        const char* why = PlatTerminalShortfall();
        std::fprintf(stderr, "morphast: the interactive converter needs a terminal%s%s%s\n", why ? " (" : "",
                     why ? why : "", why ? ")" : "");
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

// ---- the options ----

enum class Mode { None, Convert, Identify };

// What the command line asks for: the mode, the options, the file names.
struct CommandLine {
    Mode mode = Mode::None;
    Options o;
    std::vector<std::string> positional;
    bool answered = false;  // --help or --version: nothing more to do
};

// One option: its long name (with another spelling, US or the name other
// tools give it), its one-letter form, and what its value is ("" when it
// takes none). apply gives "" or what is wrong with the value.
struct OptionRule {
    const char* name;
    const char* alias;
    char letter;
    const char* value;
    std::string (*apply)(CommandLine& c, const std::string& value);
};

template <typename Choice>
std::string Named(std::optional<Choice>& out, const std::string& v, const char* what, const char* choices,
                  std::initializer_list<std::pair<const char*, Choice>> names) {
    out = NamedValue(v, names);
    return out ? "" : std::string("unknown ") + what + " '" + v + "': say " + choices;
}

std::string Resize(CommandLine& c, const std::string& option, const std::string& v) {
    if (c.o.resize.kind != CliSizeKind::None) return "--scale, --size and --fit exclude each other";
    std::string why;
    if (!(option == "--scale" ? CliParseScale(v, c.o.resize, why) : CliParseSize(v, option == "--fit", c.o.resize, why)))
        return why;
    return "";
}

const OptionRule kOptions[] = {
    {"convert", nullptr, 0, "", [](CommandLine& c, const std::string&) { c.mode = Mode::Convert; return std::string(); }},
    {"identify", nullptr, 0, "", [](CommandLine& c, const std::string&) { c.mode = Mode::Identify; return std::string(); }},
    {"help", nullptr, 'h', "",
     [](CommandLine& c, const std::string&) {
         Usage(stdout);
         c.answered = true;
         return std::string();
     }},
    {"version", nullptr, 'V', "",
     [](CommandLine& c, const std::string&) {
         // The interactive screens keep the suite's own numbering: both said.
         std::printf("%s (the interactive converter shows %s)\n", kVersion, MORPH_SCREEN_VERSION);
         c.answered = true;
         return std::string();
     }},
    {"type", nullptr, 0, "a type",
     [](CommandLine& c, const std::string& v) {
         c.o.type = CliTypeFromName(v);
         if (c.o.type >= 0) return std::string();
         if (const IffFormat* f = CliReadOnlyFormat(v)) return ReadOnlyRefusal(*f);
         return "unknown output type '" + v + "'";
     }},
    {"colours", "colors", 0, "a colour choice",
     [](CommandLine& c, const std::string& v) {
         c.o.rgba = strcasecmp(v.c_str(), "rgba") == 0;
         c.o.greyAlpha = CliNamesGreyAlpha(v);
         c.o.colour = c.o.rgba ? CliColourFromName("rgb") : c.o.greyAlpha ? CliColourFromName("256-grey") : CliColourFromName(v);
         return c.o.colour < 0 ? "unknown colour choice '" + v + "'" : std::string();
     }},
    {"diffusion", nullptr, 0, "", [](CommandLine& c, const std::string&) { c.o.diffusion = true; return std::string(); }},
    {"palette", nullptr, 0, "best or classic",
     [](CommandLine& c, const std::string& v) {
         return Named(c.o.palette, v, "palette", "best or classic",
                      {{"best", OUT_PALETTE_BEST}, {"classic", OUT_PALETTE_CLASSIC}});
     }},
    {"tiff-predictor", nullptr, 0, "horizontal or none",
     [](CommandLine& c, const std::string& v) {
         return Named(c.o.predictor, v, "TIFF predictor", "horizontal or none",
                      {{"horizontal", OUT_PREDICTOR_HORIZONTAL}, {"none", OUT_PREDICTOR_NONE}});
     }},
    {"filter", nullptr, 0, "lanczos3, cubic, linear, box or pick",
     [](CommandLine& c, const std::string& v) {
         std::string why;
         return CliParseFilter(v, c.o.resize, why) ? std::string() : why;
     }},
    {"linear-light", nullptr, 0, "",
     [](CommandLine& c, const std::string&) {
         c.o.resize.linearLight = true;
         return std::string();
     }},
    {"classic", nullptr, 0, "", [](CommandLine& c, const std::string&) { c.o.classic = true; return std::string(); }},
    {"square-pixels", nullptr, 0, "",
     [](CommandLine& c, const std::string&) {
         c.o.squarePixels = true;
         return std::string();
     }},
    {"background", nullptr, 0, "a colour or none",
     [](CommandLine& c, const std::string& v) {
         return ParseBackground(v, c.o) ? std::string()
                                        : "--background needs none, a colour name, #RGB or #RRGGBB, not '" + v + "'";
     }},
    {"page", nullptr, 0, "an image number, from 1",
     [](CommandLine& c, const std::string& v) {
         long n = 0;
         if (!ParseLong(v, n) || n < 1 || n > 0x7FFFFFFFL) return std::string("--page needs an image number, from 1");
         c.o.page = static_cast<uint32_t>(n - 1);
         return std::string();
     }},
    {"crop", nullptr, 0, "X,Y,W,H",
     [](CommandLine& c, const std::string& v) { return ParseCrop(v, c.o) ? std::string() : "--crop needs X,Y,W,H"; }},
    {"scale", nullptr, 0, "a factor", [](CommandLine& c, const std::string& v) { return Resize(c, "--scale", v); }},
    {"size", nullptr, 0, "WxH", [](CommandLine& c, const std::string& v) { return Resize(c, "--size", v); }},
    {"fit", nullptr, 0, "WxH", [](CommandLine& c, const std::string& v) { return Resize(c, "--fit", v); }},
    {"output-dir", nullptr, 0, "a directory",
     [](CommandLine& c, const std::string& v) {
         c.o.outputDir = v;
         return v.empty() ? "--output-dir needs a directory" : std::string();
     }},
    {"limit-memory", nullptr, 0, "a size",
     [](CommandLine& c, const std::string& v) {
         if (!CliParseByteSize(v, c.o.memoryLimit) || c.o.memoryLimit == 0)
             return std::string("--limit-memory needs a size: bytes, or a number with K, M or G");
         return std::string();
     }},
    {"jobs", nullptr, 'j', "a number of jobs",
     [](CommandLine& c, const std::string& v) {
         if (!ParseLong(v, c.o.jobs) || c.o.jobs < 1 || c.o.jobs > PLAT_MAX_OUTPUTS_AT_ONCE)
             return "-j needs a number of jobs from 1 to " + std::to_string(PLAT_MAX_OUTPUTS_AT_ONCE);
         return std::string();
     }},
    {"debug", nullptr, 0, "",
     [](CommandLine&, const std::string&) {
         debugMessages = true;
         return std::string();
     }},
    {"quiet", nullptr, 'q', "", [](CommandLine& c, const std::string&) { c.o.quiet = true; return std::string(); }},
    {"files-from", nullptr, 0, "a file (or - for standard input)",
     [](CommandLine& c, const std::string& v) {
         c.o.filesFrom = v;
         return v.empty() ? "--files-from needs a file (or - for standard input)" : std::string();
     }},
    {"null", nullptr, '0', "", [](CommandLine& c, const std::string&) { c.o.nulNames = true; return std::string(); }},
    {"json", nullptr, 0, "", [](CommandLine& c, const std::string&) { c.o.json = true; return std::string(); }},
    {"keep-tree", "parents", 0, "",
     [](CommandLine& c, const std::string&) {
         c.o.tree = CliTreeMode::KeepTree;
         return std::string();
     }},
    {"skip-existing", nullptr, 0, "",
     [](CommandLine& c, const std::string&) {
         c.o.skipExisting = true;
         return std::string();
     }},
    {"slice", nullptr, 0, "I/N",
     [](CommandLine& c, const std::string& v) {
         CliSlice slice;
         if (!CliParseSlice(v, slice)) return std::string("--slice needs I/N, 0 <= I < N");
         c.o.slice = slice;
         return std::string();
     }},
    {"results", nullptr, 0, "json",
     [](CommandLine& c, const std::string& v) {
         if (strcasecmp(v.c_str(), "json") != 0) return std::string("--results needs json");
         if (c.o.results.empty()) c.o.results = "-";
         return std::string();
     }},
    {"results-file", nullptr, 0, "a file (or - for standard output)",
     [](CommandLine& c, const std::string& v) {
         c.o.results = v;
         return v.empty() ? "--results-file needs a file (or - for standard output)" : std::string();
     }},
};

const OptionRule* FindLong(const std::string& name) {
    for (const OptionRule& rule : kOptions)
        if (name == rule.name || (rule.alias && name == rule.alias)) return &rule;
    return nullptr;
}

const OptionRule* FindLetter(char letter) {
    for (const OptionRule& rule : kOptions)
        if (rule.letter && letter == rule.letter) return &rule;
    return nullptr;
}

// Edits (insertions, deletions, substitutions) from one word to another.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option a mistyped name most likely meant ("" when none is near): a
// name it begins, or one a few edits away.
std::string NearestOption(const std::string& name) {
    std::string best;
    size_t bestDistance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const OptionRule& rule : kOptions) {
        for (const char* candidate : {rule.name, rule.alias}) {
            if (!candidate) continue;
            const std::string word = candidate;
            const size_t distance = name.size() >= 3 && word.rfind(name, 0) == 0 ? 1 : EditDistance(name, word);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = rule.name;
            }
        }
    }
    return best;
}

std::string UnknownOption(const std::string& given, const std::string& name) {
    const std::string nearest = NearestOption(name);
    return "unknown option '" + given + "'" + (nearest.empty() ? "" : " (did you mean --" + nearest + "?)");
}

// Reads the words as getopt_long does: "--name value" and "--name=value",
// "-j 4", "-j4" and "-qj4", options before and after the file names, and
// every word after "--" a file name. "" or the usage error.
std::string ParseWords(const std::vector<std::string>& args, CommandLine& c) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size() && !c.answered; ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            c.positional.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a[1] == '-') {
            const size_t equals = a.find('=');
            const std::string name = a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const OptionRule* rule = FindLong(name);
            if (!rule) return UnknownOption(a.substr(0, equals), name);
            const std::string spelled = "--" + name;
            std::string value;
            if (!*rule->value) {
                if (equals != std::string::npos) return spelled + " takes no value";
            } else if (equals != std::string::npos) {
                value = a.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return spelled + " needs " + rule->value;
            }
            if (std::string why = rule->apply(c, value); !why.empty()) return why;
        } else {
            // One or more letters; a letter that takes a value takes the
            // rest of the word, or the next word.
            for (size_t k = 1; k < a.size() && !c.answered; ++k) {
                const OptionRule* rule = FindLetter(a[k]);
                if (!rule) return UnknownOption(std::string("-") + a[k], std::string(1, a[k]));
                std::string value;
                if (*rule->value) {
                    if (k + 1 < a.size()) value = a.substr(k + 1);
                    else if (i + 1 < args.size()) value = args[++i];
                    else return std::string("-") + a[k] + " needs " + rule->value;
                    k = a.size();
                }
                if (std::string why = rule->apply(c, value); !why.empty()) return why;
            }
        }
    }
    return "";
}

}  // namespace

// The interactive converter runs without arguments or with a first one
// that is no option: "vantor" from the launcher, or any other word, which
// starts it as a user would from the prompt. Options begin with '-'.
bool WantsInteractive(const std::vector<std::string>& args) {
    return args.empty() || args[0].empty() || args[0][0] != '-';
}

int CliMain(const std::vector<std::string>& args, const char* programPath) {
    if (WantsInteractive(args)) {
        // The interactive program names image files as DOS does: drive
        // letters, backslashes, case-blind. The command line's names are
        // host paths and are opened as given.
        IfiSetPathResolver(PlatHostPath);
        return Interactive(args, programPath ? programPath : "morphast");
    }
    PlatStart(PlatBackend::Headless);
    StatusSetDrawing(false);
    CmnErrSetSink(nullptr);
    if (const char* debug = std::getenv("DEBUG")) CmnDebugLevel = static_cast<int16_t>(std::atoi(debug));
    if (const char* debug = std::getenv("MORPH_DEBUG")) debugMessages = *debug && std::strcmp(debug, "0") != 0;
    CommandLine c;
    if (std::string why = ParseWords(args, c); !why.empty()) return UsageError(why);
    if (c.answered) return CLI_OK;
    Options& o = c.o;
    const Mode mode = c.mode;
    std::vector<std::string>& positional = c.positional;
    if (o.nulNames && o.filesFrom.empty()) return UsageError("--null goes with --files-from");
    if (o.json && mode != Mode::Identify) return UsageError("--json goes with --identify");
    if (mode == Mode::Identify) {
        if (!o.filesFrom.empty()) return UsageError("--files-from goes with --convert --output-dir");
        if (positional.empty()) return UsageError("--identify needs files");
        return Identify(positional, o.json, o.page);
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
