// The conversion engine: turns an image file into another file (or into
// display lines for a screen), one scan line at a time, through the
// image-file library, the scaling engine and the palette. It keeps no state
// of its own between conversions and draws nothing itself: whoever runs a
// conversion hears of it, and shows it, through an OutObserver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmnerror.hpp"
#include "cmnerrorcontext.hpp"
#include "iffreg.hpp"

enum class OutPalette : int16_t {
    Classic = 0,  // the one-pass palette
    Best = 1,     // a histogram, a variance-minimising cut, a nearest-colour map
};
inline constexpr OutPalette OUT_PALETTE_CLASSIC = OutPalette::Classic;
inline constexpr OutPalette OUT_PALETTE_BEST = OutPalette::Best;

// The pixel aspect an output records.
enum class OutAspect : int16_t {
    // The input's aspect, recorded as the interactive program does (GIF's
    // reserved byte included); the sizes decide whether pixels were stretched.
    Interactive = 0,
    // The pixels are the input's: their aspect goes into the fields the
    // output format defines for it, where it has one.
    Kept = 1,
    // The pixels were made square by the sizes: 1:1, in those fields.
    Square = 2,
};
inline constexpr OutAspect OUT_ASPECT_INTERACTIVE = OutAspect::Interactive;
inline constexpr OutAspect OUT_ASPECT_KEPT = OutAspect::Kept;
inline constexpr OutAspect OUT_ASPECT_SQUARE = OutAspect::Square;

// TIFF LZW output of 8-bit grey and RGB lines.
enum class OutPredictor : int16_t { None = 0, Horizontal = 1 };
inline constexpr OutPredictor OUT_PREDICTOR_NONE = OutPredictor::None;
inline constexpr OutPredictor OUT_PREDICTOR_HORIZONTAL = OutPredictor::Horizontal;

// The scaling engine's levels.
enum class OutFilter : int16_t {
    Interactive = 0,  // picking for colour indices, midpoint passes otherwise
    Pick = 1,         // level 0: nearest pixel
    Linear = 2,       // level 4: midpoint doubling passes
    Cubic = 3,        // level 6: a cubic curve through four samples
};
inline constexpr OutFilter OUT_FILTER_INTERACTIVE = OutFilter::Interactive;
inline constexpr OutFilter OUT_FILTER_PICK = OutFilter::Pick;
inline constexpr OutFilter OUT_FILTER_LINEAR = OutFilter::Linear;
inline constexpr OutFilter OUT_FILTER_CUBIC = OutFilter::Cubic;

// The resampler's filters (processing/resample.hpp), one more than its own
// numbers; colour-map indices are always picked.
enum class OutResample : int16_t {
    None = 0,  // the scaling engine and its filter
    Pick = 1,
    Box = 2,
    Linear = 3,
    Cubic = 4,
    Lanczos3 = 5,
};
inline constexpr OutResample OUT_RESAMPLE_NONE = OutResample::None;
inline constexpr OutResample OUT_RESAMPLE_PICK = OutResample::Pick;
inline constexpr OutResample OUT_RESAMPLE_BOX = OutResample::Box;
inline constexpr OutResample OUT_RESAMPLE_LINEAR = OutResample::Linear;
inline constexpr OutResample OUT_RESAMPLE_CUBIC = OutResample::Cubic;
inline constexpr OutResample OUT_RESAMPLE_LANCZOS3 = OutResample::Lanczos3;

// How an output's colours are grey.
enum class OutGrey : int16_t {
    Colour = 0,   // the colours as they come
    Grey = 1,     // grey levels, written as grey (a writer that holds grey)
    GreyMap = 2,  // grey levels through a colour map
};

// The count the rules and the menus give true colour (OutColours::colours).
constexpr int32_t OUT_TRUE_COLOUR = 16777216;

// The colours of an output: a map of count entries, or true colour.
struct OutColourForm {
    uint16_t count = 0;       // 2, 16 or 256 entries; 0 with trueColour
    bool trueColour = false;  // 24-bit RGB (with alpha where kept), no map
    OutGrey grey = OutGrey::Colour;
};

struct OutputRequest {
    const char* inputName;
    const char* outputName;  // may be null when toScreen is set
    int16_t inputTypeIndex;
    int16_t outputTypeIndex;
    bool noDiffusion;
    bool toScreen;
    // Sizes and positions are 32-bit: what limits them is the output
    // format's own header fields.
    int32_t viewWidth;
    int32_t viewHeight;
    int32_t width;
    int32_t height;
    int32_t viewX;
    int32_t viewY;
    OutColourForm colours;
    int16_t compressionIndex;
    bool inputSelected;
    bool areaSet;
    int32_t areaX;
    int32_t areaY;
    int32_t areaWidth;
    int32_t areaHeight;
    // The input's file type when it is known already (from VfyInput): the
    // input is opened with that driver alone instead of probing; 0 follows
    // inputTypeIndex.
    int16_t inputFileType;
    // The image of an input that holds several (TIFF pages, GIF frames), from 0.
    uint32_t inputPage;
    // The output is the process's standard output (outputName is what
    // messages call it), written straight through like a FIFO.
    bool toStandardOutput;
    // Choices of the command line; the first value of each is what the
    // interactive program does.
    OutPalette paletteMethod;
    OutPredictor tiffPredictor;
    OutFilter filter;
    // The command line's resampler in place of the scaling engine (written
    // to a file only): OutResample::None keeps the engine and filter above.
    OutResample resample = OutResample::None;
    bool linearLight = false;     // samples are filtered in linear light
    int16_t resampleThreads = 0;  // its band threads; 0: as many as the picture is worth
    // Threads of the best palette's passes: lanes mapping lines without
    // diffusion, and a thread counting the palette pass's lines while the
    // next are read (more than 1: there is one); 0: as many as the
    // picture is worth, 1: none besides the caller's.
    int16_t mappingThreads = 0;
    // An input's alpha is composited over background (8-bit RGB) as it is
    // read; false drops it, as the interactive program always has.
    bool compositeAlpha = false;
    uint8_t background[3] = {0, 0, 0};
    // An input's alpha is kept, to an output of true colour whose format
    // holds it (PNG, PAM, TARGA); where the input cannot give it as RGBA
    // the background above applies.
    bool keepAlpha = false;
    uint64_t memoryLimit = 0;  // what a decoder may reserve (--limit-memory); 0: the library's default
    OutAspect pixelAspect = OutAspect::Interactive;
    // A batch's output directory, which the batch flushes to the disk once
    // at its end; null: each output flushes its directory itself.
    const char* directorySyncedLater = nullptr;
};

constexpr size_t OUT_MESSAGE_SIZE = 80;
constexpr size_t OUT_LAST_ERROR_SIZE = 88;

void OutInputFileType(int16_t index, int16_t* code, char* message);
void OutOutputFileType(int16_t index, int16_t* code, char* message);
void OutCompressionCode(int16_t index, int16_t* code, char* message);
void OutFixedPalette16(int16_t colour, uint8_t* palette, uint16_t* locks);
// A conversion's failure as the command line reports it: the file it
// concerns (the input or the output, as the request names them) and the
// whole reason, never cut to the screen's width ("Cannot write file: No
// space left on device"). Both are empty after a success.
// failure: the same with its context (format, place, host's reason), when
// the message is a library error's or the output's.
struct OutReport {
    std::string file;
    std::string reason;
    CmnFailure failure;
};

// The output types (an OutputRequest's outputTypeIndex): the registry's
// writers in list order. OutType takes 0 to OutTypeCount() - 1.
int16_t OutTypeCount();
const IffOutputKind& OutType(int16_t index);

// The rules a request is built by, the same for every program that builds
// one. Colour choices are the writers' list (IFF_CHOICE_*).
struct OutColours {
    int32_t colours = 0;  // 2, 16, 256 or OUT_TRUE_COLOUR; 0: no choice of the type suits the input
    bool grey = false;
};
// Whether output type (OutType) takes colour choice k.
bool OutChoiceAllowed(int16_t type, int16_t choice);
// The colours choice k gives; the default choice picks, from what the type
// takes, the nearest to the input's colours (greys for a grey input).
OutColours OutChoiceColours(int16_t type, int16_t choice, int32_t inputColours, bool inputGrey);
// The request's form of those colours: grey levels go through a map where
// the type writes no grey, and two levels always do.
OutColourForm OutColourFormFor(int16_t type, const OutColours& colours);
// A size times a factor, each side truncated, the height from the width
// (the interactive program's resize).
void OutFactorSize(uint32_t width, uint32_t height, float factor, uint32_t* outWidth, uint32_t* outHeight);
// Types that keep no pixel aspect stretch the picture to square pixels:
// the longer side of the pixel is widened (truncated).
void OutStretchForAspect(int16_t type, uint16_t aspectX, uint16_t aspectY, uint32_t* width, uint32_t* height);
// The same stretch for any type.
void OutStretchToSquare(uint16_t aspectX, uint16_t aspectY, uint32_t* width, uint32_t* height);

// What a conversion tells the one who runs it, and asks it. The defaults
// show nothing and never stop.
class OutObserver {
public:
    virtual ~OutObserver() = default;
    // done of total lines (or steps) of a phase (OUT_PHASE_*).
    virtual void Progress(int16_t /*phase*/, uint64_t /*done*/, uint64_t /*total*/) {}
    virtual void Notice(bool /*toScreen*/, const char* /*text*/) {}  // "Setting The Palette"
    virtual void NoticeClear(bool /*toScreen*/) {}
    virtual void ClearPanel() {}  // the screen area below the title, before a notice
    // Asked once a line, and once more before the output replaces a file:
    // true stops the conversion and keeps the old file.
    virtual bool StopRequested() { return false; }
    // Asked once a line after StopRequested: the user's Esc.
    virtual bool EscPressed() { return false; }
    // The program's own name rules, asked before any file is opened: true
    // when the two names are one file by them (DOS names: the output joined
    // to the current directory). The engine itself compares the names and
    // the files they open.
    virtual bool NamesConflict(const char* /*input*/, const char* /*output*/) { return false; }

    // A conversion to the screen (OutputRequest::toScreen) draws through
    // these; the engine itself touches no screen, keyboard or speaker.
    // The screen's mode: 16 or 256 colours.
    virtual void ScreenMode(uint16_t /*colours*/) {}
    // count (16 or 256) RGB entries of 8 bits for the screen's palette.
    virtual void ScreenPalette(const uint8_t* /*rgb*/, uint16_t /*count*/) {}
    // One display line at (x, y) in the put-image layout: its width and a
    // height of 1 as 16-bit words, then the pixels (four bit planes for 16
    // colours, one byte a pixel for 256).
    virtual void ScreenLine(int32_t /*x*/, int32_t /*y*/, const uint8_t* /*image*/) {}
    // The whole picture is on the screen.
    virtual void ScreenDone() {}
};

// Phases of OutObserver::Progress.
enum : int16_t {
    OUT_PHASE_PALETTE = 5,  // the optimal palette's pass over the input
    OUT_PHASE_CROP = 6,     // skipping the lines above a crop
    OUT_PHASE_CONVERT = 7,
    OUT_PHASE_REORDER = 8,  // interlaced or bottom-up input through the temporary file
};

// A progress count as the interactive status display takes it, in 16 bits:
// longer counts are scaled down to 0xFFFF.
void OutProgressForDisplay(uint64_t done, uint64_t total, uint16_t* shownDone, uint16_t* shownTotal);

// A conversion's outcome.
struct OutOutcome {
    bool cancelled = false;
    std::string message;    // empty on success
    bool completed = false;  // every line converted, nothing stopped it
    OutReport report;
    std::string lastError;  // the last library message the conversion raised
    // What the reader did not read as the file asks (a limit it stopped at),
    // each once, in words for the user; the picture was still converted.
    std::vector<std::string> warnings;
};

// One conversion as an object of its own: the request, the directory for
// its reorder file (empty: the current one) and its observer. Its errors are
// recorded on it (through its thread's error sink), not in process-wide
// state, so conversions of files run at once on several threads. Drawing
// on the screen (toScreen) stays the one interactive program's.
// Library errors raised outside a conversion go to the process's sink.
OutOutcome OutConvert(const OutputRequest& request, const std::string& tempDir, OutObserver& observer);

// Asks a running conversion to stop, as Esc does: at its next line, or at
// once where it waits on a writer's thread. Safe to call from a signal
// handler.
void OutRequestCancel();
void OutClearCancel();

