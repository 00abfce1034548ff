#include "convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <new>
#include <vector>

#include "bestpal.hpp"
#include "cmnowned.hpp"
#include "ifi.hpp"
#include "iff.hpp"
#include "ifu.hpp"
#include "palette.hpp"
#include "platout.hpp"
#include "prcmem.hpp"
#include "resample.hpp"
#include "scale.hpp"
#include "workqueue.hpp"

namespace {

constexpr const char* kTempName = "INTELACE.TMP";
constexpr uint16_t kLineImageSize = 644;
constexpr uint64_t kBufferLimit = 0xFFFFFFFFu;  // every line buffer is a 32-bit quantity
constexpr uint32_t kPaletteRowLimit = 0xFFFF;    // the one-pass palette's rows are 16-bit counts
constexpr size_t kBandBytes = size_t(1) << 20;  // display lines of a quarter-turned picture held at once
// Lines mapped to the best palette on worker threads: about this many
// pixels a job (a millisecond's work, far above the cost of handing it
// over), two jobs in flight a lane, and threads only for a picture whose
// mapping takes longer than starting them.
constexpr size_t kMappingJobPixels = size_t(1) << 14;
constexpr size_t kMappingJobsALane = 2;
constexpr unsigned kMappingMaxLanes = 16;
constexpr uint64_t kMappingThreadedPixels = uint64_t(1) << 19;
constexpr uint32_t kMappingCancelled = 1;  // the queue's value for a wait ended by a cancel
// The palette pass's counting thread: runs of about this many pixels, a
// few in flight.
constexpr size_t kCountingJobPixels = size_t(1) << 15;
constexpr size_t kCountingJobs = 4;

// A buffer that could not be had, by the number users quote.
constexpr const char* kTooLarge = "The Image Is Too Large For The Line Buffers";
constexpr const char* kNoLineImage = "Memory Allocation Error 10001";
constexpr const char* kNoInputLine = "Memory Allocation Error 10002";
constexpr const char* kNoOutputLine = "Memory Allocation Error 10003";
constexpr const char* kNoColourTable = "Memory Allocation Error 10004";
constexpr const char* kNoPalette = "Memory Allocation Error 10005";
constexpr const char* kNoScreenPalette = "Memory Allocation Error 10006";

void CopyText(char* to, size_t size, const char* from) {
    std::snprintf(to, size, "%s", from ? from : "");
}

bool SameNameIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Fixed palettes of the colour plan.
void TwoLevelPalette(uint8_t* palette, uint16_t* locks) {
    static const uint8_t two[6] = {0, 0, 0, 255, 255, 255};
    std::memcpy(palette, two, sizeof(two));
    locks[0] = locks[1] = 1;
}

void GreyPalette256(uint8_t* palette, uint16_t* locks) {
    for (int i = 0; i < 256; ++i) {
        palette[i * 3] = palette[i * 3 + 1] = palette[i * 3 + 2] = static_cast<uint8_t>(i);
        locks[i] = 1;
    }
}

class Conversion;
// The conversion running on this thread, which its thread's error sink
// records on.
thread_local Conversion* runningHere = nullptr;

class Conversion {
public:
    Conversion(const OutputRequest& request, const std::string& tempDir, OutObserver& observer)
        : rq_(request), tempDir_(tempDir), observer_(observer) {}

    OutOutcome Run() {
        Conversion* const outer = runningHere;
        runningHere = this;
        const CmnReportHook outerSink = CmnErrSetThreadSink(RecordError);
        const CmnFailureRecorder recorder(&failure_);
        Start();
        // The observer is asked in waits on a writer's thread while lines
        // are made, as between lines. The close's last wait is bounded by
        // the writer's buffers and leaves the keys alone: they are typed
        // ahead for what comes after the conversion. A cancel request still
        // ends it.
        const WorkCancelHook outerCheck = WorkSetCancelCheck({StopWhileWaiting, this});
        completed_ = Prepare() && Body();
        WorkSetCancelCheck(outerCheck);
        CleanUp();
        Report();
        CmnErrSetThreadSink(outerSink);
        runningHere = outer;
        outcome_.cancelled = cancelled_;
        outcome_.message = message_;
        outcome_.completed = completed_ && !cancelled_ && !message_[0];
        outcome_.lastError = errorText_;
        // Reading twice (a palette pass, then the conversion) says a
        // warning twice: each is told once.
        for (std::string& w : warnings_)
            if (std::find(outcome_.warnings.begin(), outcome_.warnings.end(), w) == outcome_.warnings.end())
                outcome_.warnings.push_back(std::move(w));
        return outcome_;
    }

private:
    // A warning is told to the caller in the outcome's list; it neither
    // fails the conversion nor takes the place of the last error's text.
    static void RecordError(CmnErr value) {
        if (!runningHere) return;
        if (CmnIsNotice(value)) {
            try {
                runningHere->warnings_.push_back(CmnErrMessage(value));
            } catch (const std::bad_alloc&) {
            }
            return;
        }
        CopyText(runningHere->errorText_, sizeof(runningHere->errorText_), CmnErrText(value, nullptr, nullptr));
    }

    // ---- request-derived values ----
    OutputRequest rq_;
    std::string tempDir_;  // empty: the reorder file goes into the current directory
    OutObserver& observer_;
    bool cancelled_ = false;
    bool stopSeenInWait_ = false;  // a wait on a writer's thread ended on Esc or a stop
    char message_[OUT_MESSAGE_SIZE] = {};
    char errorText_[OUT_LAST_ERROR_SIZE] = {};  // the last library message raised
    std::vector<std::string> warnings_;        // the input's reader's, for the outcome
    CmnFailure failure_;                       // the library's failure, with its context
    bool messageFromLibrary_ = false;          // message_ is the last library error's text
    OutOutcome outcome_;
    bool toScreen_ = false;
    uint16_t n_ = 0;
    bool trueColour_ = false;
    OutGrey greyMode_ = OutGrey::Colour;
    bool mapFlag_ = false;
    uint16_t outMapSize_ = 0;
    bool checksPassed_ = false;
    bool completed_ = false;  // every line written

    // ---- input header ----
    IffCB* in_ = nullptr;
    IffCB* out_ = nullptr;
    int16_t inCode_ = 1, outCode_ = 0, compCode_ = 0;
    uint32_t w_ = 0, h_ = 0;  // the picture upright: the size of its display lines
    // As stored: a quarter-turned picture stores its columns as lines.
    uint32_t storedW_ = 0, storedH_ = 0;
    bool turned_ = false;     // stored lines are display columns (quarter turns)
    bool flipLines_ = false;  // each line read runs right to left
    uint16_t ax_ = 1, ay_ = 1, mapSize_ = 0, bits_ = 8;
    bool hasMap_ = false, grey_ = false, mirrored_ = false;
    IffOrientation orientation_ = IffOrientation::Upright;
    IffInterlace il_{};
    bool alpha_ = false;     // the input's lines are RGBA, and the output keeps the alpha
    bool greyAlpha_ = false; // the output is grey and alpha: the lines' luma and their alpha
    // An indexed output of RGBA lines: the pixels are composited over the
    // background and reduced, and (clearEntry_) the fully transparent ones
    // take entry 0, which the map marks transparent.
    bool reducesAlpha_ = false;
    bool clearEntry_ = false;
    std::vector<uint8_t> clearPixels_;  // the line being mapped: 1 where a pixel takes entry 0
    IffAlpha inAlpha_ = IffAlpha::None;
    // The input's map goes out as it is with its entries' alpha.
    bool mapAlpha_ = false;
    std::vector<uint8_t> mapAlphas_;
    uint16_t compsIn_ = 1;   // bytes per pixel of a stored input line
    uint16_t compsWork_ = 1; // bytes per pixel handed to the scaling engine
    bool rgbViaMap_ = false; // an indexed input with a map too large to keep: treated as RGB
    uint32_t srcX_ = 0, srcY_ = 0, srcW_ = 0, srcH_ = 0;
    bool scaling_ = false;
    bool reorder_ = false;
    bool readsTemp_ = false;

    // ---- colour plan ----
    uint16_t tableSize_ = 0;  // S
    bool reduction_ = false;
    bool paletteMapping_ = false;
    bool expandForOutput_ = false;
    bool greyFromMap_ = false;
    // Colour pixels put on grey levels by their brightness.
    std::unique_ptr<BestPalette> greyMapper_;
    uint16_t greyLevels_ = 256;  // levels the grey-from-map rule quantises to
    bool greyFixUp_ = false;
    bool twoEntryGrey_ = false;
    uint8_t twoEntryTop_ = 255;
    bool optimalPass_ = false;
    std::unique_ptr<BestPalette> best_;  // the best palette, in place of the one-pass one
    // Reducing RGBA lines: one entry fewer, for a picture that turns out to
    // have fully transparent pixels.
    std::unique_ptr<BestPalette> bestBesideClear_;
    std::vector<uint8_t> compositeRow_;  // the palette pass: a line composited
    bool bestPass_ = false;              // its histogram pass is still to come
    // Lines to the best palette on worker threads, without diffusion: each
    // job a run of output lines (RGB, mapped in place to one index a pixel)
    // with the pixels that take the transparent entry, and the output lines
    // each one is written as; the caller writes them in order as jobs come
    // back. Declared after best_, whose look-up the workers use: it stops
    // them first.
    struct OutputLines {
        uint32_t first = 0, count = 0;
    };
    struct MappingJob {
        std::vector<uint8_t> pixels, clear;
        std::vector<OutputLines> writes;
        uint32_t lines = 0;
    };
    std::unique_ptr<WorkQueue<MappingJob>> mapping_;
    uint32_t linesAJob_ = 1;
    uint32_t countingLines_ = 1;  // lines a run of the palette pass's counting thread

    std::vector<uint8_t> inLine_;
    // A quarter-turned picture: bandCount_ display lines from bandFirst_
    // (as stored pixel indices), every stored line's share side by side.
    std::vector<uint8_t> band_;
    uint32_t bandFirst_ = 0, bandCount_ = 0;
    std::vector<uint8_t> expanded_;  // rgbViaMap: the input line through its map
    std::vector<uint8_t> outLine_;
    // The resampler's row when it is written as it is (no colour mapping):
    // valid until its next row is asked for; null: outLine_ is written.
    const uint8_t* resampledLine_ = nullptr;
    std::vector<uint8_t> table_;
    std::vector<uint8_t> mapTable_;  // rgbViaMap: the input map, kept for expanding lines
    std::vector<uint8_t> palette_;
    std::vector<uint16_t> locks_;
    SclBlock* scl_ = nullptr;
    std::unique_ptr<Resampler> resampler_;  // the command line's, in place of scl_
    uint16_t indexTop_ = 255;               // the resampler's largest value: a grey map's last index
    bool lineMade_ = false;                 // ProduceLine made an output line
    PalBlock* pal_ = nullptr;
    FILE* temp_ = nullptr;
    PlatOutput target_;
    std::string outputHostPath_;
    bool outputFailed_ = false;  // the message concerns the output, not the input
    std::string reason_;         // the whole reason, when it differs from the message

    // ---- screen ----
    std::vector<uint8_t> lineImage_;
    uint16_t paletteLoaded_ = 0;
    uint16_t visibleWidth_ = 0;

    // ---- main loop counters ----
    uint32_t nextWanted_ = 0, produced_ = 0, written_ = 0;
    bool finished_ = false;
    // The host's reason for a failed call on this conversion's output; the
    // output's writer thread may store it.
    std::atomic<int> hostError_{0};

    bool Fail(const char* text) {
        CopyText(message_, OUT_MESSAGE_SIZE, text);
        return false;
    }

    // A problem of the output: the screen's message names the file, the
    // command line's report names it as its subject and gives the reason.
    bool FailOutput(const char* what, const std::string& reason) {
        char text[OUT_MESSAGE_SIZE];
        std::snprintf(text, sizeof(text), "%s %s: %s", what, rq_.outputName, reason.c_str());
        CopyText(message_, OUT_MESSAGE_SIZE, text);
        outputFailed_ = true;
        reason_ = std::string(what) + ": " + reason;
        OutputFailure(what, reason);
        return false;
    }

    // A call on the output control block; a failure is the output's.
    bool OutputCall(CmnErr e) {
        if (e != CMN_OK) outputFailed_ = true;
        return e == CMN_OK;
    }

    void Report() {
        OutReport& report = outcome_.report;
        report = OutReport{};
        if (!message_[0]) return;
        report.file = outputFailed_ ? (rq_.outputName ? rq_.outputName : "") : (rq_.inputName ? rq_.inputName : "");
        // The host's reason behind a failed write ("No space left on device").
        const int host = hostError_.load();
        const std::string hostReason = outputFailed_ && host != 0 ? std::strerror(host) : "";
        if (!reason_.empty()) {
            report.reason = reason_;
        } else {
            report.reason = message_;
            if (!hostReason.empty()) report.reason += ": " + hostReason;
        }
        if (!messageFromLibrary_) return;
        report.failure = failure_;
        report.failure.file = report.file;
        report.failure.writing = outputFailed_;
        if (report.failure.hostReason.empty()) report.failure.hostReason = hostReason;
    }

    // A failure of the output found by the engine itself, in the form the
    // library's failures take: the output's format, what failed, the
    // host's reason.
    void OutputFailure(const char* what, const std::string& reason) {
        CmnFailure& f = failure_;
        f = CmnFailure{};
        f.text = what;
        f.hostReason = reason;
        f.writing = true;
        if (!toScreen_ && rq_.outputTypeIndex >= 0 && rq_.outputTypeIndex < OutTypeCount())
            f.format = OutType(rq_.outputTypeIndex).format->name;
        f.placed = true;
        messageFromLibrary_ = true;
    }

    // Fills a buffer with count values; false when the memory is not there
    // (or the allocation hook of the tests refuses it), so that the caller
    // can say which buffer it was instead of ending the program.
    template <typename T>
    static bool Take(std::vector<T>& buffer, size_t count, T value = 0) {
        if (!PrcAllocAllowed(count * sizeof(T))) return false;
        try {
            buffer.assign(count, value);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    void Start() {
        cancelled_ = false;
        stopSeenInWait_ = false;
        message_[0] = 0;
        errorText_[0] = 0;
        hostError_.store(0);
        toScreen_ = rq_.toScreen;
        trueColour_ = rq_.colours.trueColour;
        n_ = trueColour_ ? 0 : rq_.colours.count;
        // Two entries are black and white, whatever grey form was asked.
        greyMode_ = !trueColour_ && n_ == 2 ? OutGrey::Colour : rq_.colours.grey;
        if (toScreen_ && n_ == 16 && rq_.viewWidth == 640 && rq_.width % 8 != 0) {
            rq_.width = static_cast<int16_t>((rq_.width + 7) / 8 * 8);
            rq_.viewX = static_cast<int16_t>((640 - rq_.width) / 2);
        }
        mapFlag_ = !trueColour_ && n_ <= 256 && greyMode_ != OutGrey::Grey;
        outMapSize_ = mapFlag_ ? n_ : 0;
    }

    bool Prepare() {
        return CheckNames() && OpenInput() && OpenOutput() && ReadHeader() && CheckSizes() && WriteHeader() &&
               SetUpScaling() && SetUpScreen() && AllocateLines() && PlanColours();
    }

    // ---- checks: names, files open, sizes ----

    bool CheckNames() {
        if (!rq_.inputSelected) return Fail("The Input File Has Not Been Selected");
        if (!toScreen_) {
            if (!rq_.outputName || !rq_.outputName[0]) return Fail("The Output File Name Has Not Been Specified");
            if (!rq_.inputName || SameNameIgnoringCase(rq_.outputName, rq_.inputName) ||
                observer_.NamesConflict(rq_.inputName, rq_.outputName) || SameFileOnDisk())
                return Fail("The Output File Name Conflicts With The Input File Name");
        }
        checksPassed_ = true;
        return true;
    }

    static bool IsFile(const struct stat& held, const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
    }

    // The same file under another name: a link, "./", another spelling.
    bool SameFileOnDisk() const {
        struct stat a, b;
        std::string inPath = IfiHostPath(rq_.inputName, false);
        std::string outPath = IfiHostPath(rq_.outputName, false);
        if (::stat(inPath.c_str(), &a) != 0 || ::stat(outPath.c_str(), &b) != 0) return false;
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // The driver the input is opened with: the type found when the input was
    // described, else the request's input type (which may be the probe).
    int16_t InputCode() const { return rq_.inputFileType > IFF_TYPE_PROBE ? rq_.inputFileType : inCode_; }
    // A probed input keeps the probe's plausibility checks when it is opened
    // again by the type the probe found.
    int16_t InputVerify() const { return inCode_ == IFF_TYPE_PROBE ? 0 : 1; }

    bool OpenInput() {
        OutInputFileType(rq_.inputTypeIndex, &inCode_, message_);
        if (message_[0]) return false;
        IffFileRef ref{rq_.inputName, nullptr};
        ref.memoryLimit = rq_.memoryLimit;
        ref.page = rq_.inputPage;
        ref.warnings = &warnings_;
        ref.failure = &failure_;
        int16_t found = 0;
        CmnErr e = IffInit(&in_, IFF_MODE_READ, &ref, InputCode(), InputVerify(), &found);
        if (found == 0) return Fail("File Was Not Verified");
        return e == CMN_OK && SetBackground();
    }

    // An input's alpha is composited over the request's background, or
    // dropped; an output that keeps it takes the lines as RGBA.
    bool SetBackground() {
        if (rq_.compositeAlpha && IffSetBackground(in_, rq_.background) != CMN_OK) return false;
        if (!rq_.keepAlpha || toScreen_) return true;
        if (trueColour_ || GreyAlphaAsked()) return IffKeepAlpha(in_) == CMN_OK;
        // A map that fits is kept with its entries' alpha; anything else
        // comes as RGBA for a palette with one transparent entry.
        if (ClearEntryAsked()) return IffKeepAlphaBeyondMaps(in_, n_) == CMN_OK;
        return true;
    }

    // Alpha kept in a colour map made by the best palette, or in a map of
    // 16 greys chosen from the picture: one entry for the fully
    // transparent pixels.
    bool ClearEntryAsked() const {
        const bool map = greyMode_ == OutGrey::Colour || (greyMode_ == OutGrey::GreyMap && n_ == 16);
        return rq_.keepAlpha && !toScreen_ && !trueColour_ && n_ >= 16 && n_ <= 256 && map &&
               rq_.paletteMethod == OUT_PALETTE_BEST;
    }

    // Alpha kept with 256 greys: grey and alpha samples, no map.
    bool GreyAlphaAsked() const {
        return rq_.keepAlpha && !toScreen_ && !trueColour_ && n_ == 256 && greyMode_ != OutGrey::Colour;
    }

    bool OpenOutput() {
        if (toScreen_) return true;
        OutOutputFileType(rq_.outputTypeIndex, &outCode_, message_);
        if (message_[0]) return false;
        OutCompressionCode(rq_.compressionIndex, &compCode_, message_);
        if (message_[0]) return false;
        // Everything that can refuse the output is asked before any work.
        const bool standardOutput = rq_.toStandardOutput;
        if (standardOutput ? !target_.AdoptStream(STDOUT_FILENO) : !target_.Examine(rq_.outputName))
            return FailOutput("Cannot write file", target_.Reason());
        if (rq_.directorySyncedLater) target_.SyncDirectoryLater(rq_.directorySyncedLater);
        const IffOutputKind& kind = OutType(rq_.outputTypeIndex);
        if (target_.Kind() == PlatOutKind::Stream && kind.format->writerSeeks) {
            const int inherited = target_.InheritedDescriptor();
            const std::string where = standardOutput || inherited == STDOUT_FILENO ? "standard output"
                                      : inherited >= 0 ? "descriptor " + std::to_string(inherited)
                                                       : "a device or FIFO";
            const std::string why = std::string(kind.writer->label) + " is written with seeks and cannot go to " + where;
            return FailOutput("Cannot write file", why);
        }
        if (!target_.Open()) return FailOutput("Cannot open file", target_.Reason());
        outputHostPath_ = target_.Target();
        // The driver sees the output's own name (XWD stores it) and writes
        // through the staged file or the device.
        IffFileRef ref{outputHostPath_.c_str(), nullptr, target_.Fd(), &hostError_};
        ref.failure = &failure_;
        ref.flushedWhenDone = target_.Kind() == PlatOutKind::Replace;  // Commit flushes it before the rename
        int16_t found = 0;
        return OutputCall(IffInit(&out_, IFF_MODE_WRITE, &ref, outCode_, 1, &found));
    }

    // ---- header: read the input, write the output ----

    bool ReadHeader() {
        IffHeader h;
        if (IffReadHeader(in_, &h) != CMN_OK) return false;
        w_ = h.width, h_ = h.height, ax_ = h.aspectX, ay_ = h.aspectY, hasMap_ = h.hasCmap, grey_ = h.grey;
        mapSize_ = h.cmapSize, bits_ = h.bits, orientation_ = h.orientation, mirrored_ = h.mirrored;
        il_ = h.interlace;
        alpha_ = h.rgbaLines;
        inAlpha_ = h.alpha;
        greyAlpha_ = alpha_ && GreyAlphaAsked();
        reducesAlpha_ = alpha_ && ClearEntryAsked();
        if (greyAlpha_) {
            greyMode_ = OutGrey::Grey;
            mapFlag_ = false;
            outMapSize_ = 0;
        }
        SetUpOrientation();
        compsIn_ = alpha_ ? 4 : (hasMap_ || grey_) ? 1 : 3;
        rgbViaMap_ = hasMap_ && !grey_ && mapSize_ > 256 && !trueColour_ && n_ == 256 && greyMode_ == OutGrey::Colour;
        compsWork_ = rgbViaMap_ ? 3 : compsIn_;
        return true;
    }

    // The picture is put upright whatever the output: a quarter-turned one
    // goes through the reorder file, read a column at a time; a mirrored
    // line is turned round as it is read. A half turn reverses the order
    // of the lines and of the pixels, so a mirrored half turn (bottom-up
    // rows) keeps its pixel order.
    void SetUpOrientation() {
        storedW_ = w_;
        storedH_ = h_;
        turned_ = orientation_ == IFF_TURN_QUARTER || orientation_ == IFF_TURN_THREE_QUARTERS;
        if (turned_) {
            std::swap(w_, h_);
            std::swap(ax_, ay_);
        }
        flipLines_ = !turned_ && ((orientation_ == IFF_TURN_HALF) != (mirrored_ != 0));
    }

    bool CheckSizes() {
        if (rq_.areaSet) {
            if (rq_.areaX < 0 || rq_.areaY < 0 || rq_.areaWidth < 1 || rq_.areaHeight < 1 ||
                static_cast<uint32_t>(rq_.areaX) + static_cast<uint32_t>(rq_.areaWidth) > w_ ||
                static_cast<uint32_t>(rq_.areaY) + static_cast<uint32_t>(rq_.areaHeight) > h_)
                return Fail("The Crop Area Does Not Lie Inside The Image");
            srcX_ = static_cast<uint32_t>(rq_.areaX);
            srcY_ = static_cast<uint32_t>(rq_.areaY);
            srcW_ = static_cast<uint32_t>(rq_.areaWidth);
            srcH_ = static_cast<uint32_t>(rq_.areaHeight);
        } else {
            srcW_ = w_;
            srcH_ = h_;
        }
        // A file's header size is the size its lines are scaled to: a driver
        // takes a header width of pixels from every line and expects a
        // header height of lines.
        if (rq_.width < 1 || rq_.height < 1 ||
            (!toScreen_ && (rq_.viewWidth != rq_.width || rq_.viewHeight != rq_.height)))
            return Fail("The Output Size Is Invalid");
        // Lines are held whole: a line buffer, and each row of the scaling
        // engine, is a 32-bit size.
        const uint64_t widest = std::max<uint64_t>(std::max(w_, storedW_), static_cast<uint32_t>(rq_.width));
        if ((widest + 15) * (alpha_ ? 4 : 3) + 10 > kBufferLimit) return Fail(kTooLarge);
        return true;
    }

    // The one-pass palette block counts the pixels of a row in 16 bits.
    bool PaletteRowFits(uint32_t width) {
        if (width > kPaletteRowLimit) return Fail(kTooLarge);
        return true;
    }

    bool WriteHeader() {
        reorder_ = turned_ || ((il_.passes > 1 || orientation_ == IFF_TURN_HALF) &&
                               (!toScreen_ || rq_.areaSet || (il_.passes > 1 && NeedsScaling())));
        if (toScreen_) return true;
        uint16_t outBits = (greyMode_ == OutGrey::Grey && outCode_ == IFF_TYPE_TIFF && n_ == 16 && !trueColour_) ? 4 : 8;
        greyFixUp_ = greyMode_ == OutGrey::Grey && n_ == 256 && !trueColour_ && mapSize_ == 16 && grey_ == 1;
        const bool square = rq_.pixelAspect == OUT_ASPECT_SQUARE;
        IffHeader out;
        out.width = static_cast<uint32_t>(rq_.viewWidth);
        out.height = static_cast<uint32_t>(rq_.viewHeight);
        out.aspectX = square ? uint16_t{1} : ax_;
        out.aspectY = square ? uint16_t{1} : ay_;
        out.hasCmap = mapFlag_;
        out.grey = greyMode_ == OutGrey::Grey;
        out.cmapSize = outMapSize_;
        out.bits = outBits;
        // CATIA's text in ASCII; the TIFF writer's horizontal predictor when asked.
        out.compression = {compCode_, 1,
                           rq_.tiffPredictor == OUT_PREDICTOR_HORIZONTAL ? IFF_PREDICTOR_HORIZONTAL : int16_t{0}};
        out.orientation = IffOrientation::Upright;  // every line written is upright
        out.alpha = alpha_ && (trueColour_ || greyAlpha_) ? IffAlpha::InLines : IffAlpha::None;
        out.aspectInItsFields = rq_.pixelAspect != OUT_ASPECT_INTERACTIVE;
        return OutputCall(IffWriteHeader(out_, out));
    }

    // ---- scaling ----

    bool NeedsScaling() const {
        return static_cast<uint32_t>(rq_.width) != srcW_ || static_cast<uint32_t>(rq_.height) != srcH_;
    }

    bool SetUpScaling() {
        scaling_ = NeedsScaling();
        if (!scaling_) return true;
        const bool keepsIndices = trueColour_ || mapSize_ <= n_;
        const bool greyAgrees = (grey_ == 0 && greyMode_ == OutGrey::Colour) || (grey_ == 1 && greyMode_ != OutGrey::Colour);
        // Blending is for samples. The midpoint of two colour-map indices is
        // a third entry of unrelated colour, so a colour map is always
        // scaled by picking pixels; a grey map runs in order, so its indices
        // may be blended like grey levels.
        const bool colourIndices = hasMap_ && !grey_ && !rgbViaMap_;
        const bool indices = colourIndices || (hasMap_ && !rgbViaMap_ && keepsIndices && greyAgrees);
        if (rq_.resample != OUT_RESAMPLE_NONE && !toScreen_) return SetUpResampler(indices);
        uint16_t level = indices ? 0 : 4;
        // A filter asked for blends samples only: indices are always picked.
        if (rq_.filter == OUT_FILTER_PICK) level = 0;
        else if (rq_.filter == OUT_FILTER_LINEAR && !indices) level = 4;
        else if (rq_.filter == OUT_FILTER_CUBIC && !indices) level = 6;
        return SclInit(&scl_, srcW_, srcH_, static_cast<uint32_t>(rq_.width), static_cast<uint32_t>(rq_.height),
                       compsWork_, 1, level, level) == CMN_OK;
    }

    // Indices are picked; a grey map's indices, in order, are filtered like
    // levels but kept within the map, and only real samples are decoded to
    // linear light.
    bool SetUpResampler(bool indices) {
        ResampleRequest request;
        request.inWidth = srcW_;
        request.inHeight = srcH_;
        request.outWidth = static_cast<uint32_t>(rq_.width);
        request.outHeight = static_cast<uint32_t>(rq_.height);
        request.components = compsWork_;
        const bool samples = !hasMap_ || rgbViaMap_;
        const OutResample chosen = std::clamp(rq_.resample, OutResample::Pick, OutResample::Lanczos3);
        request.filter = indices ? ResampleFilter::Pick
                                 : static_cast<ResampleFilter>(static_cast<int>(chosen) - static_cast<int>(OutResample::Pick));
        request.linearLight = rq_.linearLight && samples;
        if (!samples && mapSize_ >= 1) indexTop_ = static_cast<uint16_t>(std::min<uint16_t>(mapSize_, 256) - 1);
        request.threads = rq_.resampleThreads > 0 ? static_cast<unsigned>(rq_.resampleThreads) : ResampleThreadsFor(request);
        return ResampleCreate(resampler_, request) == CMN_OK;
    }

    // ---- screen set-up ----

    bool SetUpScreen() {
        if (!toScreen_) return true;
        observer_.ScreenMode(n_ == 16 ? 16 : 256);
        if (!Take<uint8_t>(lineImage_, kLineImageSize)) return Fail(kNoLineImage);
        // No row is wider than the screen: the line image holds one screen
        // row, whatever width and view width a caller passes.
        const int32_t screenWidth = n_ == 16 ? 640 : 320;
        visibleWidth_ = static_cast<uint16_t>(std::max<int32_t>(0, std::min<int32_t>({rq_.width, rq_.viewWidth, screenWidth})));
        uint16_t headerWidth = n_ == 16 ? visibleWidth_ : static_cast<uint16_t>(visibleWidth_ * 8);
        IfuPutShort(headerWidth, &lineImage_[0], &lineImage_[1]);
        IfuPutShort(1, &lineImage_[2], &lineImage_[3]);
        return true;
    }

    bool AllocateLines() {
        const uint32_t widest = std::max<uint32_t>(w_, static_cast<uint32_t>(rq_.width));
        const uint32_t longest = std::max(w_, storedW_);
        if (!Take<uint8_t>(inLine_, std::max<uint32_t>(100, (longest + 15) * compsIn_))) return Fail(kNoInputLine);
        if (!Take<uint8_t>(outLine_, size_t(alpha_ ? 4 : 3) * widest + 10)) return Fail(kNoOutputLine);
        if (rgbViaMap_ && !Take<uint8_t>(expanded_, static_cast<size_t>(w_) * 3 + 30)) return Fail(kNoInputLine);
        return true;
    }

    // ---- colour plan ----

    bool PlanColours() {
        if (hasMap_ || grey_) {
            if (!ReadColourTable()) return false;
            if (rgbViaMap_) {
                mapTable_ = std::move(table_);
                table_.clear();
                return PlanRgb();
            }
            return PlanIndexed();
        }
        return PlanRgb();
    }

    // The input map as 8-bit RGB triples (or a grey ramp for grey inputs).
    bool ReadColourTable() {
        uint16_t s = hasMap_ ? mapSize_ : 256;
        if (s > 16 && s < 256) s = 256;
        tableSize_ = s;
        // A map kept as it is keeps its entries' alpha where asked.
        mapAlpha_ = rq_.keepAlpha && !toScreen_ && !trueColour_ && hasMap_ && !grey_ && inAlpha_ == IFF_ALPHA_IN_MAP &&
                    greyMode_ == OutGrey::Colour && s <= n_ && mapSize_ <= 256;
        const uint16_t entries = std::max<uint16_t>(std::max<uint16_t>(s, n_ <= 256 ? n_ : 0), 16);
        const size_t values = hasMap_ ? static_cast<size_t>(mapSize_) * (grey_ ? 1 : 3) : 0;
        if (!Take<uint8_t>(table_, static_cast<size_t>(entries) * 3 * (bits_ > 8 ? 2 : 1))) return Fail(kNoColourTable);
        if (hasMap_ && mapAlpha_) {
            mapAlphas_.assign(256, 255);
            if (IffRdCmAlpha(in_, table_.data(), mapAlphas_.data()) != CMN_OK) return false;
        } else if (hasMap_) {
            if (IffRdCm(in_, table_.data()) != CMN_OK) return false;
            if (bits_ > 8) {
                for (size_t k = 0; k < values; ++k) {
                    uint16_t v;
                    std::memcpy(&v, &table_[k * 2], 2);
                    table_[k] = static_cast<uint8_t>(v >> (bits_ - 8));
                }
                std::fill(table_.begin() + static_cast<std::ptrdiff_t>(values), table_.end(), 0);
            } else if (bits_ < 8) {
                for (size_t k = 0; k < values; ++k) table_[k] = IfuWidenTo8(table_[k], bits_);
            }
        } else {
            for (uint16_t i = 0; i < s; ++i) table_[i] = static_cast<uint8_t>(i);
        }
        table_.resize(static_cast<size_t>(entries) * 3);
        if (grey_) {
            for (size_t i = entries; i-- > 0;) table_[i * 3] = table_[i * 3 + 1] = table_[i * 3 + 2] = table_[i];
        }
        return true;
    }

    bool PlanIndexed() {
        const uint16_t s = tableSize_;
        expandForOutput_ = trueColour_ || n_ > 256;
        reduction_ = !trueColour_ && n_ <= 256 && (n_ < s || (greyMode_ == OutGrey::GreyMap && grey_ == 0));
        paletteMapping_ = !trueColour_ && s > n_;
        twoEntryGrey_ = !toScreen_ && s == 2 && ((n_ == 256 && greyMode_ == OutGrey::Grey) || (n_ == 16 && greyMode_ == OutGrey::GreyMap));
        twoEntryTop_ = n_ == 256 ? 255 : 15;
        // Indices left where grey levels are written get the grey of their
        // entry. A grey map needs it too when no map is written (grey mode
        // 1): its indices are not its greys, a zero-is-white map inverts
        // them, and a 16-entry map need not be an even ramp.
        greyFromMap_ = hasMap_ && !paletteMapping_ && !expandForOutput_ && !twoEntryGrey_ &&
                       (grey_ ? greyMode_ == OutGrey::Grey : greyMode_ != OutGrey::Colour);
        if (greyFromMap_ && grey_) greyFixUp_ = false;
        greyLevels_ = n_ == 16 ? 16 : 256;
        // Colour entries that end as greys go by their brightness.
        // Two colours are two greys, black and white: a colour goes to the
        // one nearer its luma, as it does for every other grey output.
        const bool greyMapped = paletteMapping_ && !grey_ && (greyMode_ != OutGrey::Colour || n_ == 2) && !toScreen_;
        if (greyMapped && !SetUpGreyLevels(n_)) return false;
        if (greyFromMap_ && !grey_ && !SetUpGreyLevels(greyLevels_)) return false;
        if (reduction_) {
            if (!Take<uint8_t>(palette_, 256 * 3) || !Take<uint16_t>(locks_, 256)) return Fail(kNoPalette);
            if (n_ == 2) TwoLevelPalette(palette_.data(), locks_.data());
            else if (n_ == 16) OutFixedPalette16(toScreen_ ? (grey_ == 0) : (greyMode_ == OutGrey::Colour), palette_.data(), locks_.data());
            else GreyPalette256(palette_.data(), locks_.data());
            if (!toScreen_) {
                observer_.ClearPanel();
                if (n_ > 100) observer_.Notice(false, "Setting The Palette");
            }
            if (!PaletteRowFits(static_cast<uint32_t>(rq_.width))) return false;
            CmnErr e = PalInit(&pal_, static_cast<uint16_t>(rq_.width), static_cast<uint16_t>(rq_.height), 3, 8, n_, 0,
                               palette_.data(), locks_.data(), 0, rq_.noDiffusion == 0 ? 1 : 0);
            observer_.NoticeClear(toScreen_);
            if (e) return false;
            return WriteMap(palette_.data(), n_);
        }
        if (!trueColour_ && n_ <= 256) {
            // Two entries spread to the ends of the output's grey levels:
            // the map is the ramp of those levels, not the input's two.
            if (twoEntryGrey_) {
                std::vector<uint8_t> ramp(static_cast<size_t>(n_) * 3);
                for (uint16_t i = 0; i < n_; ++i)
                    std::memset(&ramp[i * 3u], static_cast<int>(i * 255u / (n_ - 1u)), 3);
                return WriteMap(ramp.data(), n_);
            }
            if (mapAlpha_) return greyMode_ == OutGrey::Grey || OutputCall(IffWtCmAlpha(out_, table_.data(), mapAlphas_.data()));
            return WriteMap(table_.data(), toScreen_ ? s : n_);
        }
        return true;
    }

    // Greys of colour pixels go to the nearest of the output's even grey
    // levels by their luma; the palette block's walk finds a near entry by
    // the sum of component differences, by which pure red, green and blue
    // are all nearest to black.
    bool SetUpGreyLevels(uint16_t levels) {
        return BestPalette::Create(greyMapper_, static_cast<uint32_t>(rq_.width), levels, BestKind::GreyRamp,
                                   rq_.noDiffusion == 0) ==
               CMN_OK;
    }

    bool WriteMap(uint8_t* map, uint16_t count) {
        if (toScreen_) {
            std::array<uint8_t, 256 * 3> copy{};
            std::memcpy(copy.data(), map, std::min<size_t>(copy.size(), static_cast<size_t>(count) * 3));
            observer_.ScreenPalette(copy.data(), count >= 256 ? 256 : 16);
            return true;
        }
        if (greyMode_ == OutGrey::Grey) return true;
        return OutputCall(IffWtCm(out_, map));
    }

    bool PlanRgb() {
        if (toScreen_) {
            const uint16_t entries = n_ == 16 ? 16 : 256;
            if (!Take<uint8_t>(table_, static_cast<size_t>(entries) * 3) ||
                !Take<uint8_t>(palette_, static_cast<size_t>(entries) * 3) || !Take<uint16_t>(locks_, entries))
                return Fail(kNoScreenPalette);
            OutFixedPalette16(1, palette_.data(), locks_.data());
            n_ = entries;
            paletteMapping_ = true;
            return PalInit(&pal_, static_cast<uint16_t>(rq_.width), static_cast<uint16_t>(rq_.height), 3, 8, n_,
                           rq_.noDiffusion ? 13 : 21, palette_.data(), locks_.data(), 0,
                           rq_.noDiffusion == 0 ? 1 : 0) == CMN_OK;
        }
        if (trueColour_ || n_ > 256 || greyAlpha_) return true;
        paletteMapping_ = true;
        if (!Take<uint8_t>(table_, static_cast<size_t>(n_) * 3)) return Fail(kNoColourTable);
        uint8_t percentage = 0;
        if (n_ <= 16 || greyMode_ != OutGrey::Colour) {
            if (!Take<uint8_t>(palette_, static_cast<size_t>(n_) * 3) || !Take<uint16_t>(locks_, n_))
                return Fail(kNoPalette);
            if (n_ == 2) TwoLevelPalette(palette_.data(), locks_.data());
            else if (n_ == 16) OutFixedPalette16(greyMode_ == OutGrey::Colour, palette_.data(), locks_.data());
            else GreyPalette256(palette_.data(), locks_.data());
        } else {
            if (!Take<uint8_t>(palette_, 256 * 3) || !Take<uint16_t>(locks_, 256)) return Fail(kNoPalette);
            OutFixedPalette16(1, palette_.data(), locks_.data());
            percentage = rq_.noDiffusion ? 10 : 20;
            optimalPass_ = true;
        }
        // Grey outputs of either method, two colours among them, put each
        // pixel's brightness on the grey ramp.
        if (rq_.paletteMethod == OUT_PALETTE_BEST || greyMode_ != OutGrey::Colour || n_ == 2) return PlanBest();
        observer_.ClearPanel();
        if (n_ > 100) observer_.Notice(false, "Setting The Palette");
        const bool outputSize = n_ < 256 || greyMode_ != OutGrey::Colour;
        if (!PaletteRowFits(outputSize ? static_cast<uint32_t>(rq_.width) : srcW_)) return false;
        CmnErr e = PalInit(&pal_, static_cast<uint16_t>(outputSize ? static_cast<uint32_t>(rq_.width) : srcW_),
                           static_cast<uint16_t>(outputSize ? static_cast<uint32_t>(rq_.height) : srcH_), 3, 8, n_,
                           percentage, palette_.data(), locks_.data(), 0, rq_.noDiffusion == 0 ? 1 : 0);
        observer_.NoticeClear(false);
        locks_.clear();
        if (e) return false;
        if (optimalPass_) return true;
        return WriteMap(palette_.data(), n_);
    }

    // The best palette, and the grey levels of both methods. Two colours
    // are black and white, and grey levels written as samples (no map) and
    // those of the classic method an even ramp: the luma of each pixel is
    // mapped onto them. With the best palette a map of fewer grey levels
    // takes levels chosen from the picture's lumas, and colour outputs
    // their entries chosen from its colours, each in a first pass over the
    // picture.
    bool PlanBest() {
        optimalPass_ = false;
        locks_.clear();
        BestKind kind = BestKind::Colour;
        if (n_ == 2 || greyMode_ == OutGrey::Grey || (greyMode_ != OutGrey::Colour && n_ >= 256)) kind = BestKind::GreyRamp;
        else if (greyMode_ != OutGrey::Colour)
            kind = rq_.paletteMethod == OUT_PALETTE_BEST ? BestKind::GreyChosen : BestKind::GreyRamp;
        if (BestPalette::Create(best_, static_cast<uint32_t>(rq_.width), n_, kind, rq_.noDiffusion == 0) != CMN_OK)
            return false;
        if (reducesAlpha_ && (BestPalette::Create(bestBesideClear_, static_cast<uint32_t>(rq_.width), n_ - 1, kind,
                                                  rq_.noDiffusion == 0) != CMN_OK ||
                              !Take<uint8_t>(compositeRow_, static_cast<size_t>(srcW_) * 3)))
            return false;
        if (!best_->NeedsPixels()) {
            if (!best_->Choose(palette_.data())) return Fail(kNoPalette);
            return WriteMap(palette_.data(), n_);
        }
        bestPass_ = true;
        return true;
    }

    // The palette pass's counting on a thread of its own: runs of the
    // lines read, counted in the order they were read by one worker (the
    // histogram, its halvings and the sample are those of counting in
    // line), while the caller reads the next ones.
    struct CountingJob {
        std::vector<uint8_t> pixels, composite;
        uint32_t lines = 0;
        bool sawClear = false;  // a fully transparent pixel
    };

    void CountLine(const uint8_t* line, uint8_t* composite, bool* sawClear) {
        if (reducesAlpha_) *sawClear |= CountAlphaPixels(line, composite);
        else best_->AddPixels(line, srcW_);
    }

    std::unique_ptr<WorkQueue<CountingJob>> StartCounting(uint32_t lines) {
        const size_t lineBytes = static_cast<size_t>(srcW_) * (reducesAlpha_ ? 4 : 3);
        const uint32_t linesAJob = static_cast<uint32_t>(std::max<size_t>(1, kCountingJobPixels / srcW_));
        const uint64_t pixels = static_cast<uint64_t>(srcW_) * lines;
        const bool wanted = rq_.mappingThreads > 0 ? rq_.mappingThreads > 1
                                                   : pixels >= kMappingThreadedPixels && WorkUsableProcessors() > 1;
        if (!wanted || lines <= linesAJob) return nullptr;
        auto work = [this, lineBytes](CountingJob& job, size_t) -> uint32_t {
            for (uint32_t k = 0; k < job.lines; ++k) CountLine(job.pixels.data() + k * lineBytes, job.composite.data(), &job.sawClear);
            return 0;
        };
        std::unique_ptr<WorkQueue<CountingJob>> queue;
        try {
            queue = std::make_unique<WorkQueue<CountingJob>>(kCountingJobs, WorkHelp::None, kMappingCancelled, work);
            for (size_t i = 0; i < queue->Depth(); ++i) {
                queue->JobAt(i).pixels.resize(linesAJob * lineBytes);
                if (reducesAlpha_) queue->JobAt(i).composite.resize(static_cast<size_t>(srcW_) * 3);
            }
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (queue->Start(1) != 1) return nullptr;
        countingLines_ = linesAJob;
        return queue;
    }

    // Takes back the runs counted (every one with `all`, else as many as
    // free a slot); false on a cancel.
    bool TakeCounted(WorkQueue<CountingJob>& q, bool all) {
        for (;;) {
            CountingJob* done = nullptr;
            if (q.Take(&done, all || q.Full()) != 0) {
                cancelled_ = true;
                return false;
            }
            if (!done) return true;
            clearEntry_ |= done->sawClear;
            done->sawClear = false;
            done->lines = 0;
            q.Release();
        }
    }

    bool CountOnThread(WorkQueue<CountingJob>& q, const uint8_t* line, bool lastLine) {
        const size_t lineBytes = static_cast<size_t>(srcW_) * (reducesAlpha_ ? 4 : 3);
        CountingJob& job = q.Slot();
        std::memcpy(job.pixels.data() + job.lines * lineBytes, line, lineBytes);
        if (++job.lines < countingLines_ && !lastLine) return true;
        q.Submit();
        return TakeCounted(q, false);
    }

    bool BestPalettePass() {
        const uint32_t limit = rq_.areaSet ? srcY_ + srcH_ : h_;
        std::unique_ptr<WorkQueue<CountingJob>> counting = StartCounting(limit - srcY_);
        bool sawClear = false;
        for (uint32_t i = 0; i < limit; ++i) {
            if (!ReadLine(1, i)) return false;
            if (i >= srcY_) {
                const uint8_t* line = WorkingLine() + static_cast<size_t>(srcX_) * (reducesAlpha_ ? 4 : 3);
                if (!counting) CountLine(line, compositeRow_.data(), &sawClear);
                else if (!CountOnThread(*counting, line, i + 1 == limit)) return false;
            }
            if (EscPressed()) return false;
            Progress(OUT_PHASE_PALETTE, i + 1, limit);
        }
        if (counting && !TakeCounted(*counting, true)) return false;
        counting.reset();
        clearEntry_ |= sawClear;
        table_.assign(static_cast<size_t>(n_) * 3, 0);
        if (!clearEntry_) {
            bestBesideClear_.reset();
            if (!best_->Choose(table_.data())) return Fail(kNoPalette);
            best_->ForgetPixels();
            if (!WriteMap(table_.data(), n_)) return false;
        } else if (!WriteMapWithClearEntry()) {
            return false;
        }
        // The reorder file holds the picture still; the input is opened
        // again otherwise.
        return readsTemp_ || ReopenInput();
    }

    // A pixel of an RGBA line over the background, as compositing when
    // the input is read gives it (or its colour as stored where alpha is
    // dropped).
    void Composite(const uint8_t* rgba, uint8_t* rgb) const {
        const uint32_t a = rgba[3];
        for (int c = 0; c < 3; ++c) {
            const uint32_t under = rq_.compositeAlpha ? rq_.background[c] : rgba[c];
            rgb[c] = static_cast<uint8_t>((rgba[c] * a + under * (255 - a) + 127) / 255);
        }
    }

    // The palette pass over an RGBA line (composited into rgb): the pixels
    // that are not fully transparent count for both palettes; whether any
    // is fully transparent (returned) decides which one is used.
    bool CountAlphaPixels(const uint8_t* rgba, uint8_t* rgb) {
        bool sawClear = false;
        for (uint32_t x = 0; x < srcW_; ++x) Composite(rgba + x * 4, rgb + x * 3);
        for (uint32_t x = 0; x < srcW_;) {
            if (rgba[x * 4 + 3] == 0) {
                sawClear = true;
                ++x;
                continue;
            }
            uint32_t end = x;
            while (end < srcW_ && rgba[end * 4 + 3] != 0) ++end;
            best_->AddPixels(rgb + x * 3, end - x);
            bestBesideClear_->AddPixels(rgb + x * 3, end - x);
            x = end;
        }
        return sawClear;
    }

    // Entry 0 is transparent, in the background's colour (what a reader
    // that ignores the transparency shows; its luma in a map of greys);
    // the others are chosen from the rest of the picture.
    bool WriteMapWithClearEntry() {
        best_ = std::move(bestBesideClear_);
        if (!Take<uint8_t>(clearPixels_, static_cast<size_t>(rq_.width))) return Fail(kNoOutputLine);
        for (int c = 0; c < 3; ++c) table_[c] = rq_.compositeAlpha ? rq_.background[c] : 0;
        if (greyMode_ != OutGrey::Colour) std::memset(table_.data(), BestPalette::Luma(table_[0], table_[1], table_[2]), 3);
        if (!best_->Choose(table_.data() + 3)) return Fail(kNoPalette);
        best_->ForgetPixels();
        mapAlphas_.assign(256, 255);
        mapAlphas_[0] = 0;
        return OutputCall(IffWtCmAlpha(out_, table_.data(), mapAlphas_.data()));
    }

    // An RGBA output line to RGB in place, composited, noting which pixels
    // take the transparent entry.
    void CompositeOutputLine() {
        uint8_t* line = outLine_.data();
        for (size_t x = 0; x < static_cast<size_t>(rq_.width); ++x) {
            if (clearEntry_) clearPixels_[x] = line[x * 4 + 3] == 0;
            uint8_t rgb[3];
            Composite(line + x * 4, rgb);
            std::memcpy(line + x * 3, rgb, 3);
        }
    }

    // ---- the work ----

    bool Body() {
        // A quarter-turned picture is stored turned before anything reads
        // its lines upright, the palette passes included.
        if (turned_ && !ReorderPass()) return false;
        if (optimalPass_ && !OptimalPalettePass()) return false;
        if (bestPass_ && !BestPalettePass()) return false;
        if (reorder_ && !turned_ && !ReorderPass()) return false;
        if (rq_.areaSet && !SkipAboveCrop()) return false;
        if (!StartMapping()) return false;
        if (!MainLoop() || !FinishMapping()) return false;
        if (toScreen_) Beep();
        return true;
    }

    // The check the threaded writers run while the conversion waits on
    // them, so that Esc or a stop ends a conversion that a slow disk holds
    // up. Other keys are swallowed, as between lines.
    static bool StopWhileWaiting(void* self) {
        auto* c = static_cast<Conversion*>(self);
        if (!c->stopSeenInWait_) c->stopSeenInWait_ = c->observer_.StopRequested() || c->observer_.EscPressed();
        return c->stopSeenInWait_;
    }

    bool CancelSeen() const { return WorkCancelRequested() || stopSeenInWait_; }

    void Progress(int16_t phase, uint64_t done, uint64_t total) { observer_.Progress(phase, done, total); }

    bool EscPressed() {
        if (CancelSeen() || observer_.StopRequested() || observer_.EscPressed()) {
            cancelled_ = true;
            return true;
        }
        return false;
    }

    // Raises samples of fewer than 8 bits to the working precision the way
    // map values are raised: the top value becomes 255, so that the white
    // of a bilevel or 4-bit grey picture stays white instead of turning
    // into 128 or 240.
    void PromoteSamples(uint8_t* line) const {
        if (hasMap_ || bits_ >= 8) return;
        const size_t count = static_cast<size_t>(w_) * compsIn_;
        for (size_t k = 0; k < count; ++k) line[k] = IfuWidenTo8(line[k], bits_);
    }

    // Indices beyond the input's own map take colour 0.
    void ClampIndices(uint8_t* line) const {
        if (!hasMap_) return;
        for (uint32_t x = 0; x < w_; ++x)
            if (line[x] >= mapSize_) line[x] = 0;
    }

    // The line the scaling engine sees: as read, or through the map.
    const uint8_t* WorkingLine() {
        ClampIndices(inLine_.data());
        if (!rgbViaMap_) return inLine_.data();
        for (uint32_t x = 0; x < w_; ++x) std::memcpy(&expanded_[x * 3], &mapTable_[inLine_[x] * 3u], 3);
        return expanded_.data();
    }

    // The next line of the picture upright, its samples at 8 bits.
    bool ReadLine(uint16_t pass, uint32_t line) {
        if (!ReadInput(pass, line)) return false;
        PromoteSamples(inLine_.data());
        if (flipLines_) FlipLine(inLine_.data());
        return true;
    }

    void FlipLine(uint8_t* line) const {
        if (compsIn_ == 1) {
            std::reverse(line, line + w_);
            return;
        }
        const size_t n = compsIn_;
        for (uint32_t a = 0, b = w_ - 1; a < b; ++a, --b) std::swap_ranges(line + a * n, line + a * n + n, line + b * n);
    }

    // Display line y of a quarter-turned picture: one pixel of every stored
    // line. The reorder file is read in bands of display lines, each band
    // one read per stored line, so that memory stays bounded whatever the
    // picture's size.
    bool ReadTurnedLine(uint32_t y) {
        const size_t comps = compsIn_, storedLength = static_cast<size_t>(storedW_) * comps;
        // Stored pixel p of display line y: a quarter turn runs down from
        // the top, three quarters up from the bottom.
        const bool quarter = orientation_ == IFF_TURN_QUARTER;
        const uint32_t p = quarter ? y : storedW_ - 1 - y;
        if (band_.empty() || p < bandFirst_ || p >= bandFirst_ + bandCount_) {
            const size_t perLine = static_cast<size_t>(storedH_) * comps;
            bandCount_ = static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(1, kBandBytes / perLine), storedW_));
            bandFirst_ = quarter ? std::min(p, storedW_ - bandCount_) : (p + 1 >= bandCount_ ? p + 1 - bandCount_ : 0);
            if (band_.empty() && !Take<uint8_t>(band_, static_cast<size_t>(bandCount_) * perLine)) return Fail(kNoInputLine);
            const size_t bytes = static_cast<size_t>(bandCount_) * comps;
            for (uint32_t line = 0; line < storedH_; ++line) {
                const off_t at = static_cast<off_t>(line * storedLength + static_cast<size_t>(bandFirst_) * comps);
                if (::pread(::fileno(temp_), &band_[line * bytes], bytes, at) != static_cast<ssize_t>(bytes))
                    return Fail("Cannot Read From Temporary Interlace File");
            }
        }
        // Display column x is stored line x, or counted from the last line
        // where the turn and the mirror do not cancel.
        const bool fromLast = quarter != (mirrored_ != 0);
        const size_t bytes = static_cast<size_t>(bandCount_) * comps, offset = static_cast<size_t>(p - bandFirst_) * comps;
        for (uint32_t x = 0; x < w_; ++x) {
            const size_t line = fromLast ? storedH_ - 1 - x : x;
            std::memcpy(&inLine_[x * comps], &band_[line * bytes + offset], comps);
        }
        return true;
    }

    bool ReadInput(uint16_t pass, uint32_t line) {
        if (readsTemp_ && turned_) return ReadTurnedLine(line);
        if (readsTemp_) {
            const size_t length = static_cast<size_t>(w_) * compsIn_;
            if (std::fread(inLine_.data(), 1, length, temp_) != length)
                return Fail("Cannot Read From Temporary Interlace File");
            return true;
        }
        return IffRdSc(in_, pass, line, inLine_.data()) == CMN_OK;
    }

    bool OptimalPalettePass() {
        const uint32_t limit = rq_.areaSet ? srcY_ + srcH_ : h_;
        for (uint32_t i = 0; i < limit; ++i) {
            if (!ReadLine(1, i)) return false;
            if (i >= srcY_) {
                uint8_t* row = const_cast<uint8_t*>(WorkingLine()) + static_cast<size_t>(srcX_) * 3;
                PalMap(pal_, row, row, 1, nullptr);
            }
            if (EscPressed()) return false;
            // This pass only builds the map (the mapping pass starts again
            // from the map alone): once it is full, later rows change nothing.
            const bool settled = i >= srcY_ && PalMapSettled(pal_);
            Progress(OUT_PHASE_PALETTE, settled ? limit : i + 1, limit);
            if (settled) break;
        }
        if (PalGetCmap(pal_, table_.data(), nullptr) != CMN_OK) return false;
        if (!OutputCall(IffWtCm(out_, table_.data()))) return false;
        PalTerm(&pal_);
        if (!Take<uint16_t>(locks_, n_, 1)) return Fail(kNoPalette);
        observer_.Notice(false, "Setting The Palette");
        if (!PaletteRowFits(static_cast<uint32_t>(rq_.width))) return false;
        CmnErr e = PalInit(&pal_, static_cast<uint16_t>(rq_.width), static_cast<uint16_t>(rq_.height), 3, 8, n_,
                           rq_.noDiffusion ? 15 : 23, table_.data(), locks_.data(), 0, rq_.noDiffusion == 0 ? 1 : 0);
        observer_.NoticeClear(false);
        if (e) return false;
        // The reorder file holds the picture still; the input is opened
        // again otherwise.
        return readsTemp_ || ReopenInput();
    }

    bool ReopenInput() {
        IffTerm(&in_);
        IffFileRef ref{rq_.inputName, nullptr};
        ref.memoryLimit = rq_.memoryLimit;
        ref.page = rq_.inputPage;
        ref.warnings = &warnings_;
        ref.failure = &failure_;
        int16_t found = 0;
        if (IffInit(&in_, IFF_MODE_READ, &ref, InputCode(), InputVerify(), &found) != CMN_OK) return false;
        if (found == 0) return Fail("File Was Not Verified");
        if (!SetBackground()) return false;
        IffHeader again;
        if (IffReadHeader(in_, &again) != CMN_OK) return false;
        if (again.width != storedW_ || again.height != storedH_ || again.hasCmap != hasMap_ || again.grey != grey_)
            return Fail("File Was Not Verified");
        if (hasMap_) {
            std::vector<uint8_t> map;
            if (!Take<uint8_t>(map, IffCmapBytes(mapSize_, grey_, bits_))) return Fail(kNoColourTable);
            if (IffRdCm(in_, map.data()) != CMN_OK) return false;
        }
        return true;
    }

    // The reorder file has no name where the file system allows it, so
    // that nothing is left behind whatever ends the run. Elsewhere it is
    // made under a name and unlinked at once: the command line's scratch
    // directory gets a unique name, the current directory INTELACE.TMP.
    bool CreateTemp() {
        const std::string dir = tempDir_.empty() ? "." : tempDir_;
        int fd = PlatUnnamedFile(dir);
        if (fd < 0 && PlatNoUnnamedFiles(errno)) fd = tempDir_.empty() ? CreateNamedTemp() : PlatScratchFile(dir);
        if (fd < 0) return false;
        temp_ = ::fdopen(fd, "w+b");
        if (!temp_) {
            ::close(fd);
            return false;
        }
        return true;
    }

    // INTELACE.TMP is created afresh and never through a link, so a planted
    // one can redirect nothing. Whatever holds the name already (a link,
    // or a file left by a run that was killed) is removed first: unlinking
    // a name leaves the file's other names and a link's target alone, and
    // the name would otherwise block every reorder in this directory. Only
    // the input or the output themselves are never removed.
    int CreateNamedTemp() {
        struct stat held;
        if (::lstat(kTempName, &held) == 0) {
            if (!S_ISLNK(held.st_mode) && (IsFile(held, IfiHostPath(rq_.inputName, false)) ||
                                           (!toScreen_ && IsFile(held, outputHostPath_))))
                return -1;
            ::unlink(kTempName);
        }
        PlatSignalsHeld signalsHeld;
        int fd = ::open(kTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::unlink(kTempName);
        return fd;
    }

    bool ReorderPass() {
        if (!CreateTemp()) return Fail("Cannot Create Temporary Interlace File");
        const size_t length = static_cast<size_t>(storedW_) * compsIn_;
        const uint32_t h = storedH_;
        const uint16_t passes = il_.passes;
        for (uint16_t p = 0; p < passes; ++p) {
            const uint32_t start = passes > 1 ? il_.start[p] : 0;
            const uint32_t step = passes > 1 ? std::max<uint16_t>(il_.step[p], 1) : 1;
            const uint32_t lines = passes > 1 ? (h + step > start + 1 ? (h + step - start - 1) / step : 0) : h;
            for (uint32_t i = 0; i < lines; ++i) {
                if (EscPressed()) return false;
                if (IffRdSc(in_, static_cast<uint16_t>(p + 1), i, inLine_.data()) != CMN_OK) return false;
                const uint32_t row = orientation_ == IFF_TURN_HALF ? h - 1 - i : start + i * step;
                if (row >= h) continue;
                if (std::fseek(temp_, static_cast<long>(row * length), SEEK_SET) != 0 ||
                    std::fwrite(inLine_.data(), 1, length, temp_) != length)
                    return Fail("Cannot Write To Temporary Interlace File");
                if (!toScreen_)
                    Progress(OUT_PHASE_REORDER, lines * p + i + 1, lines * passes);
            }
        }
        il_ = IffInterlace{};
        il_.passes = 1;
        il_.step[0] = 1;
        if (!turned_) orientation_ = IffOrientation::Upright;
        if (std::fflush(temp_) != 0) return Fail("Cannot Write To Temporary Interlace File");
        std::rewind(temp_);
        readsTemp_ = true;
        return true;
    }

    bool SkipAboveCrop() {
        for (uint32_t line = 0; line < srcY_; ++line) {
            if (!ReadLine(1, line)) return false;
            if (!toScreen_) Progress(OUT_PHASE_CROP, line + 1, srcY_);
        }
        return true;
    }

    bool MainLoop() {
        const uint32_t limit = rq_.areaSet ? srcH_ : h_;
        for (uint16_t p = 0; p < il_.passes; ++p) {
            const uint32_t start = il_.passes > 1 ? il_.start[p] : 0;
            const uint32_t step = il_.passes > 1 ? std::max<uint16_t>(il_.step[p], 1) : 1;
            nextWanted_ = 0;
            produced_ = 0;
            written_ = 0;
            finished_ = false;
            for (uint32_t i = 0; start + i * step < limit; ++i) {
                if (EscPressed()) return false;
                if (!ReadLine(static_cast<uint16_t>(p + 1), rq_.areaSet ? srcY_ + i : i)) return false;
                if (!toScreen_) Progress(OUT_PHASE_CONVERT, i + 1, limit);
                if (i != nextWanted_ || finished_) continue;
                const uint8_t* source = WorkingLine() + static_cast<size_t>(srcX_) * compsWork_;
                while (i == nextWanted_ && !finished_) {
                    if (!ProduceLine(source, i, limit)) return false;
                    if (!lineMade_) continue;
                    if (!MapColours()) return false;
                    if (!SendOutput(start, step, i)) return false;
                }
            }
        }
        return true;
    }

    bool ProduceLine(const uint8_t* source, uint32_t i, uint32_t limit) {
        lineMade_ = true;
        resampledLine_ = nullptr;
        if (resampler_) return ResampleLine(source, i);
        if (scaling_) {
            uint16_t repeat = 0, fin = 0;
            uint32_t nextIn = 0, nextOut = 0;
            if (SclLine(scl_, i, written_, source, outLine_.data(), &repeat, &nextIn, &nextOut, &fin) != CMN_OK)
                return false;
            nextWanted_ = nextIn;
            produced_ = nextOut;
            finished_ = fin != 0;
            return true;
        }
        std::memcpy(outLine_.data(), source, static_cast<size_t>(rq_.width) * compsWork_);
        nextWanted_ = i + 1;
        produced_ += 1;
        finished_ = i + 1 == limit;
        return true;
    }

    // Input line i goes in once; each call takes out one output line it
    // completed, and asks for the next input line when there is none.
    bool ResampleLine(const uint8_t* source, uint32_t i) {
        if (resampler_->RowsPut() == i && resampler_->PutRow(source) != CMN_OK) return false;
        CmnErr failure = CMN_OK;
        const uint8_t* row = resampler_->NextRow(&failure);
        if (failure != CMN_OK) return false;
        finished_ = resampler_->RowsOut() == static_cast<uint32_t>(rq_.height);
        lineMade_ = row != nullptr;
        if (!row) {
            nextWanted_ = i + 1;
            return true;
        }
        produced_ = written_ + 1;
        if (indexTop_ >= 255 && !MapsColours()) {
            // Written as the resampler made it, from its own row.
            resampledLine_ = row;
            return true;
        }
        const size_t count = static_cast<size_t>(rq_.width) * compsWork_;
        std::memcpy(outLine_.data(), row, count);
        if (indexTop_ < 255)
            for (size_t x = 0; x < count; ++x) outLine_[x] = std::min<uint8_t>(outLine_[x], static_cast<uint8_t>(indexTop_));
        return true;
    }

    // MapColours changes the line written to a file (keep in step with it).
    bool MapsColours() const {
        return greyAlpha_ || paletteMapping_ || (expandForOutput_ && compsWork_ == 1) || greyFromMap_ || greyFixUp_ ||
               twoEntryGrey_;
    }

    // ---- colour mapping ----

    void ExpandThroughTable() {
        for (size_t x = static_cast<size_t>(rq_.width); x-- > 0;) {
            const uint8_t* c = &table_[outLine_[x] * 3u];
            uint8_t* o = &outLine_[x * 3];
            o[2] = c[2];
            o[1] = c[1];
            o[0] = c[0];
        }
    }

    // RGBA lines to grey and alpha pairs, in place.
    void ToGreyAndAlpha() {
        uint8_t* line = outLine_.data();
        for (size_t x = 0; x < static_cast<size_t>(rq_.width); ++x) {
            const uint8_t* p = line + x * 4;
            const uint8_t grey = BestPalette::Luma(p[0], p[1], p[2]), alpha = p[3];
            line[x * 2] = grey;
            line[x * 2 + 1] = alpha;
        }
    }

    bool MapColours() {
        const size_t count = static_cast<size_t>(rq_.width);
        if (greyAlpha_) {
            ToGreyAndAlpha();
            return true;
        }
        if (paletteMapping_) {
            if (compsWork_ == 1) ExpandThroughTable();
            uint16_t used = 0;
            if (reducesAlpha_) CompositeOutputLine();
            if (best_) {
                if (mapping_) return true;  // on a worker, as the line is queued for output
                best_->MapRow(outLine_.data(), outLine_.data());
                for (size_t x = 0; x < count && clearEntry_; ++x)
                    outLine_[x] = clearPixels_[x] ? 0 : static_cast<uint8_t>(outLine_[x] + 1);
                return true;
            }
            if (greyMapper_) greyMapper_->MapRow(outLine_.data(), outLine_.data());
            else PalMap(pal_, outLine_.data(), outLine_.data(), 1, &used);
            // Only an RGB picture grows its palette on the way. A grey input
            // has no map either, but its palette is fixed and already
            // loaded, and its colour table is the ramp its lines are
            // expanded through: the palette must not overwrite it.
            const bool rgbInput = (!hasMap_ && !grey_) || rgbViaMap_;
            if (toScreen_ && rgbInput && !UpdateScreenPalette(used)) return false;
        } else if (expandForOutput_ && compsWork_ == 1) {
            ExpandThroughTable();
        } else if (greyFromMap_ && grey_) {
            for (size_t x = 0; x < count; ++x) {
                const unsigned grey = table_[outLine_[x] * 3u];
                outLine_[x] = static_cast<uint8_t>(greyLevels_ == 16 ? (grey * 15 + 127) / 255 : grey);
            }
        } else if (greyFromMap_) {
            ExpandThroughTable();
            greyMapper_->MapRow(outLine_.data(), outLine_.data());
        }
        if (toScreen_) return true;
        if (greyFixUp_)
            for (size_t x = 0; x < count; ++x) outLine_[x] = static_cast<uint8_t>(outLine_[x] << 4);
        if (twoEntryGrey_) {
            const bool secondBrighter = table_[4] > table_[0];
            for (size_t x = 0; x < count; ++x) {
                if (secondBrighter) outLine_[x] = outLine_[x] == 1 ? twoEntryTop_ : outLine_[x];
                else outLine_[x] = outLine_[x] == 1 ? 0 : twoEntryTop_;
            }
        }
        return true;
    }

    bool UpdateScreenPalette(uint16_t used) {
        const bool grew = used > paletteLoaded_ + 10;
        const bool settled = used != paletteLoaded_ && (used >= n_ || finished_);
        if (!grew && !settled) return true;
        if (PalGetCmap(pal_, table_.data(), nullptr) != CMN_OK) return false;
        paletteLoaded_ = used;
        std::array<uint8_t, 256 * 3> copy{};
        std::memcpy(copy.data(), table_.data(), std::min<size_t>(copy.size(), static_cast<size_t>(n_) * 3));
        observer_.ScreenPalette(copy.data(), n_);
        return true;
    }

    // ---- the best palette's mapping on worker threads ----

    unsigned MappingLanes() const {
        if (rq_.mappingThreads > 0) return std::min<unsigned>(static_cast<unsigned>(rq_.mappingThreads), kMappingMaxLanes);
        const uint64_t pixels = static_cast<uint64_t>(rq_.width) * static_cast<uint64_t>(rq_.height);
        if (pixels < kMappingThreadedPixels) return 1;
        return std::clamp(WorkUsableProcessors(), 1u, kMappingMaxLanes);
    }

    // Without diffusion each line's indices depend on its own pixels alone,
    // so lines are mapped on workers, the caller helping when it would
    // wait. With one lane, or when the threads or their buffers cannot be
    // had, the lines are mapped in line as before: the same bytes.
    bool StartMapping() {
        if (!best_ || rq_.noDiffusion == 0 || toScreen_) return true;
        const unsigned lanes = MappingLanes();
        if (lanes < 2 || !best_->ShareLookUp()) return true;
        const size_t width = static_cast<size_t>(rq_.width);
        linesAJob_ = static_cast<uint32_t>(std::max<size_t>(1, kMappingJobPixels / width));
        BestPalette* best = best_.get();
        const bool clear = clearEntry_;
        auto work = [best, width, clear](MappingJob& job, size_t) -> uint32_t {
            for (uint32_t k = 0; k < job.lines; ++k) {
                uint8_t* line = job.pixels.data() + k * width * 3;
                best->MapRow(line, line);
                if (!clear) continue;
                const uint8_t* takesClear = job.clear.data() + k * width;
                for (size_t x = 0; x < width; ++x) line[x] = takesClear[x] ? 0 : static_cast<uint8_t>(line[x] + 1);
            }
            return 0;
        };
        std::unique_ptr<WorkQueue<MappingJob>> queue;
        try {
            queue = std::make_unique<WorkQueue<MappingJob>>(kMappingJobsALane * lanes, WorkHelp::Caller,
                                                            kMappingCancelled, work);
            for (size_t i = 0; i < queue->Depth(); ++i) {
                MappingJob& job = queue->JobAt(i);
                job.pixels.resize(linesAJob_ * width * 3);
                if (clear) job.clear.resize(linesAJob_ * width);
                job.writes.resize(linesAJob_);
            }
        } catch (const std::bad_alloc&) {
            return true;
        }
        if (queue->Start(lanes - 1) == 0) return true;
        mapping_ = std::move(queue);
        return true;
    }

    // The output line made last goes into the job being filled, with the
    // output lines it stands for; a full job goes to the workers.
    bool QueueForMapping() {
        if (written_ == produced_) return true;
        MappingJob& job = mapping_->Slot();
        const size_t width = static_cast<size_t>(rq_.width);
        std::memcpy(job.pixels.data() + job.lines * width * 3, outLine_.data(), width * 3);
        if (clearEntry_) std::memcpy(job.clear.data() + job.lines * width, clearPixels_.data(), width);
        job.writes[job.lines] = {written_, produced_ - written_};
        written_ = produced_;
        if (++job.lines < linesAJob_) return true;
        mapping_->Submit();
        return WriteMappedJobs(false);
    }

    // Writes the jobs that came back, in order: every one with `all`,
    // else those done and as many more as it takes to free a slot.
    bool WriteMappedJobs(bool all) {
        for (;;) {
            MappingJob* done = nullptr;
            const uint32_t e = mapping_->Take(&done, all || mapping_->Full());
            if (e) {
                cancelled_ = true;
                return false;
            }
            if (!done) return true;
            const size_t width = static_cast<size_t>(rq_.width);
            for (uint32_t k = 0; k < done->lines; ++k) {
                const OutputLines& w = done->writes[k];
                for (uint32_t n = 0; n < w.count; ++n)
                    if (!OutputCall(IffWtSc(out_, w.first + n, done->pixels.data() + k * width * 3))) return false;
            }
            done->lines = 0;
            mapping_->Release();
        }
    }

    // The last lines, after the main loop; the workers stop. The wait
    // leaves the keys alone, as the close's does: once the last line is
    // read, keys typed are for what comes after the conversion (a cancel
    // request still ends it).
    bool FinishMapping() {
        if (!mapping_) return true;
        if (mapping_->Slot().lines > 0) mapping_->Submit();
        const WorkCancelHook asked = WorkSetCancelCheck({});
        const bool written = WriteMappedJobs(true);
        WorkSetCancelCheck(asked);
        if (!written) return false;
        mapping_.reset();
        return true;
    }

    // ---- output ----

    bool SendOutput(uint32_t passStart, uint32_t step, uint32_t inputIndex) {
        if (mapping_) return QueueForMapping();
        if (!toScreen_) {
            const uint8_t* line = resampledLine_ ? resampledLine_ : outLine_.data();
            for (; written_ < produced_; ++written_)
                if (!OutputCall(IffWtSc(out_, written_, line))) return false;
            return true;
        }
        if (n_ == 16) {
            IfuMake4Planes(visibleWidth_, outLine_.data(), &lineImage_[4]);
        } else {
            std::memcpy(&lineImage_[4], outLine_.data(), visibleWidth_);
        }
        const uint32_t rowOffset = passStart + inputIndex * (step - 1);
        for (; written_ < produced_; ++written_) {
            const uint32_t k = written_;
            if (k >= static_cast<uint32_t>(rq_.viewHeight)) continue;
            int32_t y = orientation_ == IFF_TURN_HALF ? rq_.viewY + rq_.height - 1 - static_cast<int32_t>(k)
                                          : rq_.viewY + static_cast<int32_t>(rowOffset + k);
            observer_.ScreenLine(rq_.viewX, y, lineImage_.data());
        }
        return true;
    }

    void Beep() {
        if (cancelled_ || message_[0]) return;
        observer_.ScreenDone();
    }

    // ---- clean-up ----

    // The last library error's text is the message, when nothing else is.
    void MessageFromLibrary() {
        if (message_[0] || !errorText_[0]) return;
        CopyText(message_, OUT_MESSAGE_SIZE, errorText_);
        messageFromLibrary_ = true;
    }

    void CleanUp() {
        MessageFromLibrary();
        // A run stopped by a held-back warning has no message either, but its
        // output is only a part of the picture: it must not replace anything.
        bool outputOk = completed_ && !cancelled_ && !message_[0];
        if (in_) IffTerm(&in_);
        if (out_) {
            if (!OutputCall(IffTerm(&out_))) {
                outputOk = false;
                MessageFromLibrary();
                CmnFreeOwned<IffCB>(out_);  // Close failed twice over: nothing more can be saved
            }
        }
        // A cancel that ended a wait on a writer's thread comes back as a
        // failed call: it is the cancel, with no message. A stop asked for
        // after the last line still keeps the old file.
        if (CancelSeen() || observer_.StopRequested()) {
            cancelled_ = true;
            message_[0] = 0;
            outputOk = false;
        }
        if (pal_) PalTerm(&pal_);
        if (scl_) SclTerm(&scl_);
        if (temp_) {
            std::fclose(temp_);
            temp_ = nullptr;
        }
        if (toScreen_) return;
        if (outputOk && checksPassed_) {
            if (!target_.Commit()) FailOutput("Cannot write file", target_.Reason());
        } else {
            target_.Discard();
        }
    }
};

}  // namespace

int16_t OutTypeCount() { return static_cast<int16_t>(IffOutputKinds().size()); }


const IffOutputKind& OutType(int16_t index) { return IffOutputKinds()[static_cast<size_t>(index)]; }

OutOutcome OutConvert(const OutputRequest& request, const std::string& tempDir, OutObserver& observer) {
    return Conversion(request, tempDir, observer).Run();
}

bool OutChoiceAllowed(int16_t type, int16_t choice) {
    if (type < 0 || type >= OutTypeCount() || choice < 0 || choice >= IFF_CHOICE_COUNT) return false;
    return (OutType(type).writer->colourChoices >> choice) & 1;
}

namespace {

constexpr OutColours kChoiceColours[IFF_CHOICE_COUNT] = {
    {0, false}, {2, true}, {16, false}, {16, true}, {256, false}, {256, true}, {OUT_TRUE_COLOUR, false},
};

bool GreyRules(int16_t t, int32_t colours, OutColours& out) {
    if (colours == 2 && OutChoiceAllowed(t, IFF_CHOICE_GREY2)) out.colours = 2;
    else if (colours <= 16 && OutChoiceAllowed(t, IFF_CHOICE_GREY16)) out.colours = 16;
    else if (OutChoiceAllowed(t, IFF_CHOICE_GREY256)) out.colours = 256;
    else return false;
    out.grey = true;
    return true;
}

bool ColourRules(int16_t t, int32_t colours, OutColours& out) {
    if (colours <= 16 && OutChoiceAllowed(t, IFF_CHOICE_COLOUR16)) out.colours = 16;
    else if (colours <= 256 && OutChoiceAllowed(t, IFF_CHOICE_COLOUR256)) out.colours = 256;
    else if (colours > 256 && OutChoiceAllowed(t, IFF_CHOICE_RGB)) out.colours = OUT_TRUE_COLOUR;
    else if (OutChoiceAllowed(t, IFF_CHOICE_COLOUR256)) out.colours = 256;
    else return false;
    out.grey = false;
    return true;
}

}  // namespace

OutColours OutChoiceColours(int16_t type, int16_t choice, int32_t inputColours, bool inputGrey) {
    if (choice >= 1 && choice < IFF_CHOICE_COUNT) return kChoiceColours[choice];
    OutColours c;
    if (inputGrey || inputColours == 2) {
        if (!GreyRules(type, inputColours, c)) ColourRules(type, inputColours, c);
    } else {
        if (!ColourRules(type, inputColours, c)) GreyRules(type, inputColours, c);
    }
    return c;
}

OutColourForm OutColourFormFor(int16_t type, const OutColours& c) {
    OutColourForm form;
    form.trueColour = c.colours >= OUT_TRUE_COLOUR;
    form.count = form.trueColour ? 0 : static_cast<uint16_t>(c.colours);
    if (c.grey) form.grey = !OutType(type).writer->greyCapable || c.colours == 2 ? OutGrey::GreyMap : OutGrey::Grey;
    return form;
}

void OutProgressForDisplay(uint64_t done, uint64_t total, uint16_t* shownDone, uint16_t* shownTotal) {
    if (total > 0xFFFF) {
        done = done * 0xFFFF / total;
        total = 0xFFFF;
    }
    *shownDone = static_cast<uint16_t>(done);
    *shownTotal = static_cast<uint16_t>(total);
}

void OutFactorSize(uint32_t width, uint32_t height, float factor, uint32_t* outWidth, uint32_t* outHeight) {
    *outWidth = static_cast<uint32_t>(std::trunc(static_cast<float>(width) * factor));
    const float ratio = width ? static_cast<float>(height) / static_cast<float>(width) : 1.0f;
    *outHeight = static_cast<uint32_t>(std::trunc(static_cast<float>(*outWidth) * ratio));
}

void OutStretchForAspect(int16_t type, uint16_t ax, uint16_t ay, uint32_t* width, uint32_t* height) {
    if (!OutType(type).writer->keepsAspect) OutStretchToSquare(ax, ay, width, height);
}

void OutStretchToSquare(uint16_t ax, uint16_t ay, uint32_t* width, uint32_t* height) {
    if (ay < ax && ay) *width = static_cast<uint32_t>(std::trunc(static_cast<float>(ax) / ay * *width));
    else if (ay > ax && ax) *height = static_cast<uint32_t>(std::trunc(static_cast<float>(ay) / ax * *height));
}

void OutInputFileType(int16_t index, int16_t* code, char* message) {
    // The input-type list of the interactive program's first release, kept
    // for callers that still pass its index; 1 probes.
    static const int16_t codes[] = {IFF_TYPE_QVM, IFF_TYPE_PROBE, IFF_TYPE_CATIA, IFF_TYPE_GIF, IFF_TYPE_PCX,
                                    IFF_TYPE_SGI, IFF_TYPE_SUN,   IFF_TYPE_TARGA, IFF_TYPE_TIFF, IFF_TYPE_XWD};
    message[0] = 0;
    if (index < 0 || index >= static_cast<int16_t>(sizeof(codes) / sizeof(codes[0]))) {
        CopyText(message, OUT_MESSAGE_SIZE, "Invalid File Type");
        return;
    }
    *code = codes[index];
}

void OutOutputFileType(int16_t index, int16_t* code, char* message) {
    message[0] = 0;
    if (index < 0 || index >= OutTypeCount()) {
        CopyText(message, OUT_MESSAGE_SIZE, "Invalid Output File Type");
        return;
    }
    *code = OutType(index).format->fileType;
}

void OutCompressionCode(int16_t index, int16_t* code, char* message) {
    static const int16_t codes[] = {IFF_COMP_NONE, IFF_COMP_RLE, IFF_COMP_LZW};
    message[0] = 0;
    if (index < 0 || index > 2) {
        CopyText(message, OUT_MESSAGE_SIZE, "Invalid Compression Mode");
        return;
    }
    *code = codes[index];
}

void OutFixedPalette16(int16_t colour, uint8_t* palette, uint16_t* locks) {
    static const uint8_t standard[16][3] = {
        {0, 0, 0},     {0, 0, 168},    {0, 168, 0},    {0, 168, 168},  {168, 0, 0},    {168, 0, 168},
        {168, 168, 0}, {168, 168, 168}, {84, 84, 84},   {84, 84, 255},  {84, 255, 84},  {84, 255, 255},
        {255, 84, 84}, {255, 84, 255},  {255, 255, 84}, {255, 255, 255},
    };
    for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c)
            palette[i * 3 + c] = colour ? standard[i][c] : static_cast<uint8_t>(i == 15 ? 255 : 17 * i);
        locks[i] = 1;
    }
}

void OutRequestCancel() { WorkRequestCancel(); }
void OutClearCancel() { WorkClearCancel(); }

