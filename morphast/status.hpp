// The progress display of a conversion: phase title, bar, elapsed time and
// an estimate of the total time.
#pragma once

#include <cstdint>

// The phases of a conversion, each with its title and its share of the
// time estimate.
enum : int16_t {
    STATUS_PHASE_PALETTE = 5,  // the optimal palette's pass over the input
    STATUS_PHASE_CROP = 6,     // skipping the lines above a crop
    STATUS_PHASE_CONVERT = 7,
    STATUS_PHASE_REORDER = 8,  // interlaced or bottom-up input through the temporary file
};

void StatusProgress(int16_t phase, uint16_t done, uint16_t total);
void StatusNotice(int16_t toScreen, const char* text, int16_t* width);
void StatusNoticeClear(int16_t toScreen, int16_t width);
// Forgets the running conversion: the next progress call starts afresh.
void StatusReset();

// What one progress call worked out, for displays other than the text
// screen (the command line's progress line).
struct StatusFigures {
    int16_t phase;
    const char* title;
    double percent;
    uint32_t elapsed;   // seconds since the first call of the conversion
    uint32_t estimate;  // the total estimate last worked out, in seconds
};
using StatusObserver = void (*)(const StatusFigures& figures);
void StatusSetObserver(StatusObserver observer);
// Whether progress is drawn on the text screen (on by default).
void StatusSetDrawing(bool on);
const char* StatusPhaseTitle(int16_t phase);
