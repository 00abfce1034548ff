// The interactive program's conversion: the engine (convert.hpp) run with
// the screen, the status display, Esc and the speaker as its observer, and
// its outcome kept for the menus that ask after it.
#pragma once

#include <cstdint>
#include <string>

#include "cmnerror.hpp"
#include "convert.hpp"

// Converts (or draws) as the request says. cancelled is 1 when the user
// pressed Esc; message (OUT_MESSAGE_SIZE bytes) is empty on success.
// Progress goes to the status display, Esc and OutRequestCancel stop it,
// the reorder file goes where OutSetScratchDirectory says, and
// OutLastError, OutLastReport and OutLastCompleted tell about it afterwards.
void OutputImage(const OutputRequest* request, int16_t* cancelled, char* message);

// The sink of library errors outside a conversion: OutLastError shows it.
void OutErrCapture(CmnErr value);
const char* OutLastError();
// Whether the last OutputImage call converted every line. A library warning
// stops a conversion with an empty message; this tells such a run apart
// from a finished one.
bool OutLastCompleted();
// The last OutputImage call's failure, as OutReport says.
const OutReport& OutLastReport();

// Where the reorder file of interlaced and bottom-up inputs goes: empty
// (the start) for the current directory, as the interactive program has it.
void OutSetScratchDirectory(const std::string& dir);
// Loads count RGB entries of the given precision into the DAC (in place
// conversion to 6 bits).
void OutSetScreenPalette(uint16_t bits, uint8_t* palette, uint16_t count);

// PC speaker tones, used for the completion beep of the preview.
void ToneOn(uint32_t frequency);
void ToneOff();
