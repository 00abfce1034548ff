#include "output.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "menu.hpp"
#include "platdos.hpp"
#include "platgfx.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
#include "status.hpp"
#include "workqueue.hpp"

namespace {

// The interactive program's single conversion: OutputImage keeps its
// outcome here for OutLastError and its kin.
char lastError[OUT_LAST_ERROR_SIZE];
OutReport lastReport;
std::string scratchDir;  // empty: the reorder file goes into the current directory
bool lastCompleted = false;

void CopyText(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from ? from : ""); }

// The interactive program's observer of a conversion: the status display,
// Esc on the keyboard, the stop that OutRequestCancel (SIGINT) asks for,
// and the preview drawn on the graphics screen with a beep at its end.
class ScreenObserver final : public OutObserver {
public:
    void Progress(int16_t phase, uint64_t done, uint64_t total) override {
        uint16_t shownDone = 0, shownTotal = 0;
        OutProgressForDisplay(done, total, &shownDone, &shownTotal);
        StatusProgress(phase, shownDone, shownTotal);
    }
    void Notice(bool toScreen, const char* text) override { StatusNotice(toScreen ? 1 : 0, text, &noticeWidth_); }
    void NoticeClear(bool toScreen) override { StatusNoticeClear(toScreen ? 1 : 0, noticeWidth_); }
    void ClearPanel() override { MnuErase(17, 5, 6, 70); }
    bool StopRequested() override { return WorkCancelRequested(); }
    // One key per line: a key typed ahead of Esc delays the stop by a line,
    // not more.
    bool EscPressed() override { return PlatKeyWaiting() && PlatReadKey() == PLAT_KEY_ESC; }

    // A short output name in the current directory is the input named with
    // its directory.
    bool NamesConflict(const char* input, const char* output) override {
        if (std::strlen(output) > 14) return false;
        char cwd[65];
        if (!PlatGetCwd(cwd, sizeof(cwd))) return false;
        const std::string joined = std::string(cwd) + "\\" + output;
        return strcasecmp(joined.c_str(), input) == 0;
    }

    void ScreenMode(uint16_t colours) override { PlatSetVideoMode(colours == 16 ? PLAT_VRES16COLOR : PLAT_MRES256COLOR); }
    void ScreenPalette(const uint8_t* rgb, uint16_t count) override {
        std::array<uint8_t, 256 * 3> copy{};
        std::memcpy(copy.data(), rgb, std::min<size_t>(copy.size(), static_cast<size_t>(count) * 3));
        OutSetScreenPalette(8, copy.data(), count);
    }
    void ScreenLine(int32_t x, int32_t y, const uint8_t* image) override {
        PlatPutImage(static_cast<int16_t>(x), static_cast<int16_t>(y), image, PLAT_GPSET);
    }
    void ScreenDone() override {
        ToneOn(1200);
        PlatSleepMs(60);
        ToneOff();
    }

private:
    int16_t noticeWidth_ = 0;
};

}  // namespace

void OutputImage(const OutputRequest* request, int16_t* cancelled, char* message) {
    // Library errors outside the conversion keep going where they went.
    CmnErrSetSink(OutErrCapture);
    ScreenObserver screen;
    const OutOutcome o = OutConvert(*request, scratchDir, screen);
    *cancelled = o.cancelled;
    CopyText(message, OUT_MESSAGE_SIZE, o.message.c_str());
    CopyText(lastError, sizeof(lastError), o.lastError.c_str());
    lastReport = o.report;
    lastCompleted = o.completed;
}

void OutErrCapture(CmnErr value) { CopyText(lastError, sizeof(lastError), CmnErrText(value, nullptr, nullptr)); }

const char* OutLastError() { return lastError; }

const OutReport& OutLastReport() { return lastReport; }

void OutSetScratchDirectory(const std::string& dir) { scratchDir = dir; }

bool OutLastCompleted() { return lastCompleted; }

void OutSetScreenPalette(uint16_t bits, uint8_t* palette, uint16_t count) {
    const size_t values = static_cast<size_t>(count) * 3;
    for (size_t k = 0; k < values; ++k) {
        if (bits > 6) palette[k] = static_cast<uint8_t>(palette[k] >> (bits - 6));
        else if (bits < 6) palette[k] = static_cast<uint8_t>(palette[k] << (6 - bits));
    }
    const int registers = count == 256 ? 256 : 16;
    uint8_t block[256 * 3] = {};
    std::memcpy(block, palette, std::min<size_t>(values, static_cast<size_t>(registers) * 3));
    PlatSetDacBlock(0, registers, block);
    if (count == 16) {
        uint8_t regs[17];
        for (int i = 0; i < 16; ++i) regs[i] = static_cast<uint8_t>(i);
        regs[16] = 0;
        PlatSetAllPaletteRegs(regs);
    }
}


void ToneOn(uint32_t frequency) {
    if (frequency <= 18) return;
    const uint32_t divisor = 0x1234DDu / frequency;
    if ((PlatSpeakerGate() & 3) == 0) PlatSetSpeakerGate(3);
    PlatSetSpeakerDivisor(static_cast<uint16_t>(divisor));
}

void ToneOff() { PlatSetSpeakerGate(0); }
