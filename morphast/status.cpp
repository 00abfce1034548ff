/*
 * Turns the step counts of a conversion into a percentage, an elapsed time and a running estimate
 * of the total, then draws them and hands them to an observer. StatusProgress does this on each
 * call, keeping the phases' start times and estimated seconds in one state for the whole file. A
 * last phase of 0 marks a new conversion, so StatusReset has to come between two of them. With
 * drawing off the figures are still worked out and observed. The state has no lock, so calls must
 * not overlap.
 */
#include "status.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "menu.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

namespace {

// Where the display sits on the text screen.
constexpr int16_t kTitleRow = 10;      // the phase title's box (message box type kTitleBox)
constexpr int16_t kTitleBox = 6;
constexpr int16_t kBarRow = 15;        // the progress bar
constexpr int16_t kBoxRow = 19;        // the box around the times
constexpr int16_t kElapsedRow = 20;
constexpr int16_t kEstimateRow = 21;
constexpr int16_t kTimesColumn = 22;

// t0 is the start of the conversion; t6, t7 and t8 are the starts of the phases with those
// numbers. The estimated seconds are f for the palette, d for the crop, c for the conversion and e
// for the reordering.
struct StatusState {
    int16_t lastPhase = 0;
    time_t t0 = 0, t6 = 0, t7 = 0, t8 = 0;
    double fine0 = 0, fine6 = 0, fine7 = 0, fine8 = 0;  // the same moments to a fraction of a second
    double fineNow = 0;
    uint16_t c = 0, d = 0, e = 0, f = 0;
    // No seconds figure from 0 to 59 equals 76, so the first comparison finds a change.
    uint16_t lastSeconds = 76;
    uint16_t lastEstimate = 0;
};
StatusState state;
StatusObserver observer = nullptr;
bool drawing = true;
// Holds 46 characters and the null; StatusNotice cuts a longer text.
char noticeBuffer[47];

void WriteAt(int16_t row, int16_t column, const char* text) {
    PlatSetTextColor(MnuColors.itemFg);
    PlatSetBkColor(MnuColors.itemBg);
    PlatSetTextPosition(row, column);
    PlatOutText(text);
}

// The parts and the total hold 16 bits: a time beyond that stays at the
// largest one rather than wrapping round to a small number, and a clock
// set back counts as no time.
uint16_t Seconds16(double seconds) { return static_cast<uint16_t>(std::clamp(std::trunc(seconds), 0.0, 65535.0)); }

// The time since a moment: whole seconds as the clock counts them, and
// within the first second its fraction, so that an estimate made early is
// not zero.
double Since(time_t now, time_t start, double fineStart) {
    const double whole = std::difftime(now, start);
    if (whole >= 1.0) return whole;
    // Needs state.fineNow set for the current call. The cap below 1 keeps the result in Estimate's
    // branch for fractions.
    return std::clamp(state.fineNow - fineStart, 0.0, 0.999);
}

// Time x scaled up by the share of the work still to do.
uint16_t Estimate(double x, double percent) {
    // 0.4 seconds at 5 percent gives 8, where whole seconds would give 0. The floor of 1 percent
    // avoids a division by zero at the start.
    if (x > 0.0 && x < 1.0) return Seconds16(std::round(x * 100.0 / std::max(percent, 1.0)));
    // At most 65535 * 100, which fits 32 bits. 12 seconds at 25 percent gives 1200 / 25 = 48.
    const int32_t whole = Seconds16(x) * 100;
    return Seconds16(whole / std::max(percent, 1.0));
}

// How many seconds the total may move before its line is written again: early estimates swing
// widely, so the allowance shrinks as p grows. The limits are exclusive: exactly 35 percent still
// gives 6.
uint16_t Tolerance(double p) {
    if (p > 85.0) return 0;
    if (p > 55.0) return 1;
    if (p > 35.0) return 3;
    if (p > 20.0) return 6;
    if (p > 10.0) return 9;
    if (p > 5.0) return 12;
    return 15;
}

// 399 of 400 steps is 99.75 and shows as 100, while 199 of 200 is 99.5 and stays. A done count
// above the total also ends at 100.
double Percentage(uint16_t total, uint16_t done) {
    if (total == 0) return 0.0;
    double p = 100.0 * done / total;
    return p > 99.5 ? 100.0 : p;
}

}  // namespace

const char* StatusPhaseTitle(int16_t phase) {
    switch (phase) {
        case STATUS_PHASE_PALETTE: return "Generating The Optimal Pallete";
        case STATUS_PHASE_CROP: return "Cropping The Image";
        case STATUS_PHASE_CONVERT: return "Converting The Image";
        case STATUS_PHASE_REORDER: return "Reformating The Image";
        default: return "";
    }
}

void StatusProgress(int16_t phase, uint16_t done, uint16_t total) {
    const bool first = state.lastPhase == 0;
    const time_t now = PlatTime();
    state.fineNow = PlatTimeFine();
    if (first) {
        state.c = state.f = state.d = state.e = 0;
        if (drawing) MnuErase(kBoxRow, 5, 4, 70);
    }
    // The title and the phase's start time are set on a change of phase alone. The palette phase
    // has no start time of its own and counts from t0.
    if (phase != state.lastPhase) {
        if (drawing) {
            MnuErase(kTitleRow, 5, 3, 70);
            const char* title = StatusPhaseTitle(phase);
            MnuMsgShow(static_cast<int16_t>(std::strlen(title) + 2), title, kTitleBox, 0);
        }
        if (phase == STATUS_PHASE_CROP) {
            state.t6 = now;
            state.fine6 = state.fineNow;
        }
        if (phase == STATUS_PHASE_CONVERT) {
            state.t7 = now;
            state.fine7 = state.fineNow;
        }
        if (phase == STATUS_PHASE_REORDER) {
            state.t8 = now;
            state.fine8 = state.fineNow;
        }
        if (drawing) MnuBox(kBoxRow, 20, 2, 40);
    }
    double p = Percentage(total, done);
    if (drawing) MnuProgress(total, done, 4, 62, kBarRow, &p);
    if (first) {
        state.t0 = now;
        state.fine0 = state.fineNow;
    }

    // A clock set back would give a negative time, which must not reach the unsigned conversion
    // below.
    const double elapsed = std::max(std::difftime(now, state.t0), 0.0);
    const uint32_t s = static_cast<uint32_t>(std::trunc(elapsed));
    const uint16_t minutes = static_cast<uint16_t>(s / 60);
    const uint16_t seconds = static_cast<uint16_t>(s % 60);
    if (seconds != state.lastSeconds || p < 3.0) {
        if (drawing) {
            char line[64];
            // The second space after "Minute" keeps both forms equally long, so one covers the
            // other on the screen.
            std::snprintf(line, sizeof(line),
                          minutes == 1 ? "Elapsed Time   : %02d Minute  %02d Seconds"
                                       : "Elapsed Time   : %02d Minutes %02d Seconds",
                          static_cast<int>(minutes), static_cast<int>(seconds));
            WriteAt(kElapsedRow, kTimesColumn, line);
        }
        state.lastSeconds = seconds;
    }

    switch (phase) {
        case STATUS_PHASE_PALETTE:
            state.d = state.e = 0;
            state.f = Estimate(Since(now, state.t0, state.fine0), p);
            // Until the conversion can be timed, it is put at 30 seconds more than the palette: f
            // = 48 gives c = 78 and a total of 126.
            state.c = Seconds16(state.f + 30.0);
            break;
        case STATUS_PHASE_CROP:
            state.d = Estimate(Since(now, state.t6, state.fine6), p);
            // A guess from the palette phase is kept; without one the conversion counts as three
            // times the crop.
            if (state.c == 0) state.c = Seconds16(3.0 * state.d);
            break;
        case STATUS_PHASE_CONVERT:
            state.c = Estimate(Since(now, state.t7, state.fine7), p);
            // The time before this phase is now known, so f takes all of it, and d and e are
            // cleared lest they count twice. With 20 seconds before and 10 spent at 50 percent,
            // the total is 20 + 20 = 40.
            state.f = Seconds16(std::difftime(state.t7, state.t0));
            state.d = state.e = 0;
            break;
        case STATUS_PHASE_REORDER:
            state.e = Estimate(Since(now, state.t8, state.fine8), p);
            state.c = static_cast<uint16_t>(state.e / 2);
            break;
        default: break;
    }
    const uint16_t total16 = Seconds16(0.0 + state.c + state.d + state.e + state.f);
    const uint16_t tol = Tolerance(p);
    // At 40 percent the tolerance is 3, so with 100 seconds shown a total from 97 to 103 leaves
    // the line alone. Near both ends it is written regardless.
    const bool show = total16 > static_cast<uint16_t>(state.lastEstimate + tol) ||
                      total16 < static_cast<uint16_t>(state.lastEstimate - tol) || p < 3.0 || p > 95.0;
    if (show) {
        if (drawing) {
            const int m = total16 / 60, sec = total16 % 60;
            const char* format = "Estimated Time : %02d Minutes %02d Seconds";
            if (m == 1) format = "Estimated Time : %02d Minute  %02d Seconds";
            else if (state.lastEstimate > 6000 && total16 < 6000) format = "Estimated Time : %02d Minutes %02d Seconds ";
            char line[64];
            std::snprintf(line, sizeof(line), format, m, sec);
            WriteAt(kEstimateRow, kTimesColumn, line);
        }
        // Changes only when the estimate is shown, so small drifts add up against the shown value
        // until they pass the tolerance.
        state.lastEstimate = total16;
    }
    state.lastPhase = phase;
    if (observer) observer(StatusFigures{phase, StatusPhaseTitle(phase), p, s, state.lastEstimate});
}

// A notice takes the place of the phase title, which StatusProgress draws again only at a change
// of phase. The width is reported even with drawing off; a toScreen of 1 leaves it untouched.
void StatusNotice(int16_t toScreen, const char* text, int16_t* width) {
    if (toScreen == 1) return;
    std::snprintf(noticeBuffer, sizeof(noticeBuffer), "%s", text ? text : "");
    const int16_t w = static_cast<int16_t>(std::strlen(noticeBuffer) + 2);
    if (width) *width = w;
    if (!drawing) return;
    MnuErase(kTitleRow, 5, 3, 70);
    MnuMsgShow(w, noticeBuffer, kTitleBox, 0);
}

void StatusNoticeClear(int16_t toScreen, int16_t /*width*/) {
    if (toScreen == 1 || !drawing) return;
    MnuErase(kTitleRow, 5, 3, 70);
}

// Clearing the phase is enough: the next StatusProgress call then resets the estimates and takes
// new start times.
void StatusReset() { state.lastPhase = 0; }

void StatusSetObserver(StatusObserver o) { observer = o; }

void StatusSetDrawing(bool on) { drawing = on; }
