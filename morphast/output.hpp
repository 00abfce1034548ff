// The conversion pipeline: one routine that turns an image file into
// another file (or draws it on the graphics screen), one scan line at a
// time, through the image-file library, the scaling engine and the palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmnerror.hpp"
#include "iffreg.hpp"

struct OutputRequest {
    const char* inputName;
    const char* outputName;  // may be null when toScreen is 1
    int16_t inputTypeIndex;
    int16_t outputTypeIndex;
    int16_t noDiffusion;
    int16_t toScreen;
    int16_t viewWidth;
    int16_t viewHeight;
    int16_t width;
    int16_t height;
    int16_t viewX;
    int16_t viewY;
    int32_t colours;  // 2, 16, 256 or 16777216
    int16_t greyMode;
    int16_t compressionIndex;
    int16_t inputSelected;
    int16_t areaSet;
    int16_t areaX;
    int16_t areaY;
    int16_t areaWidth;
    int16_t areaHeight;
    // The input's file type when it is known already (from VfyInput): the
    // input is opened with that driver alone instead of probing; 0 follows
    // inputTypeIndex.
    int16_t inputFileType;
};

constexpr size_t OUT_MESSAGE_SIZE = 80;
constexpr size_t OUT_LAST_ERROR_SIZE = 88;

// Converts (or draws) as the request says. cancelled is 1 when the user
// pressed Esc; message (OUT_MESSAGE_SIZE bytes) is empty on success.
void OutputImage(const OutputRequest* request, int16_t* cancelled, char* message);

void OutInputFileType(int16_t index, int16_t* code, char* message);
void OutOutputFileType(int16_t index, int16_t* code, char* message);
void OutCompressionCode(int16_t index, int16_t* code, char* message);
void OutFixedPalette16(int16_t colour, uint8_t* palette, uint16_t* locks);
void OutErrCapture(CmnErr value);
const char* OutLastError();
// Whether the last OutputImage call converted every line. A library warning
// stops a conversion with an empty message; this tells such a run apart
// from a finished one.
bool OutLastCompleted();

// The last call's failure as the command line reports it: the file it
// concerns (the input or the output, as the request names them) and the
// whole reason, never cut to the screen's width ("Cannot write file: No
// space left on device"). Both are empty after a success.
struct OutReport {
    std::string file;
    std::string reason;
};
const OutReport& OutLastReport();

// Where the reorder file of interlaced and bottom-up inputs goes: empty
// (the start) for the current directory, as the interactive program has
// it; the command line gives its temporary directory.
void OutSetScratchDirectory(const std::string& dir);
// Loads count RGB entries of the given precision into the DAC (in place
// conversion to 6 bits).
void OutSetScreenPalette(uint16_t bits, uint8_t* palette, uint16_t count);

// The output types (an OutputRequest's outputTypeIndex): the registry's
// writers in list order. OutType takes 0 to OutTypeCount() - 1.
int16_t OutTypeCount();
const IffOutputKind& OutType(int16_t index);
// The interactive program offers the first eleven output types, as it always
// has; the later ones (PNG, PNM) are written from the command line.
constexpr int16_t OUT_MENU_TYPE_COUNT = 11;
int16_t OutMenuTypeCount();

// Asks a running conversion to stop, as Esc does: at its next line, or at
// once where it waits on a writer's thread. Safe to call from a signal
// handler.
void OutRequestCancel();
void OutClearCancel();

// PC speaker tones, used for the completion beep of the preview.
void ToneOn(uint32_t frequency);
void ToneOff();
