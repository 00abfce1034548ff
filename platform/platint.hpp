// Internal state of the platform layer, shared by its modules and its two
// backends. Not for code above the layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "platgfx.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

namespace platint {

struct TextScreen {
    uint8_t ch[PLAT_TEXT_ROWS][PLAT_TEXT_COLS];
    uint8_t attr[PLAT_TEXT_ROWS][PLAT_TEXT_COLS];
    int row = 0;  // 0-based cursor
    int col = 0;
};

// What a backend does beyond the in-memory state.
class Driver {
public:
    virtual ~Driver() = default;
    virtual PlatBackend Kind() const = 0;
    // Draw what changed (force: everything).
    virtual void Present(bool /*force*/) {}
    // Read input into the key queue, waiting up to timeoutMs (-1: until a
    // key arrives). Returns true when keys were added.
    virtual bool Poll(int /*timeoutMs*/) { return false; }
    // The terminal lent to a child program (its own screen and modes back)
    // and taken back (the program's screen drawn again in full).
    virtual void Lend() {}
    virtual void Reclaim() {}
    virtual void Bell() {}
    virtual void Sleep(unsigned /*ms*/) {}
};

struct State {
    int16_t mode = PLAT_TEXTC80;
    TextScreen text;
    bool cursorOn = true;
    int16_t textColor = 7;
    int32_t bkText = 0;

    // Graphics.
    int gw = 0, gh = 0, ncolors = 16, fontH = 0, grows = 0, gcols = PLAT_TEXT_COLS;
    std::vector<uint8_t> fb;
    std::vector<uint8_t> gch, gcolor;  // graphics text grid
    int grow = 0, gcol = 0;            // graphics text cursor, 0-based
    int32_t bkGfx = -1;
    int16_t drawColor = 15;
    int curX = 0, curY = 0;
    uint8_t dac[256][3] = {};
    // Pixels drawn as an overlay over the picture (1), see
    // PlatSetOverlayDrawing; empty until something is.
    std::vector<uint8_t> overlay;
    bool overlayDrawing = false;
    uint8_t palreg[17] = {};

    // Keyboard.
    std::deque<PlatKey> keys;
    // Scripted keys are typed in the future: each arrives in the buffer
    // only when the program looks for a key, so discarding the waiting
    // keys never eats the script.
    std::deque<PlatKey> scripted;
    // The keys at the front of the queue that arrived together while the
    // program waited for a key (a paste, tmux send-keys, a slow link): a
    // type-ahead flush keeps them, and drops only what came while it was busy.
    size_t burstKeys = 0;
    std::chrono::steady_clock::time_point burstAt{};
    uint8_t lastShift = 0;
    int pendingScan = -1;
    unsigned starved = 0;

    // Clock.
    bool fakeClock = false;
    time_t fakeNow = 0;
    unsigned fakeMs = 0;  // milliseconds past fakeNow that sleeps have added

    // Speaker.
    uint8_t gate = 0;
    uint16_t divisor = 0;
    std::vector<PlatToneEvent> tones;

    // Backend.
    std::unique_ptr<Driver> driver;
    bool started = false;
    // Bumped on every change of what is shown; the terminal compares.
    uint64_t generation = 0;
};

State& S();
// Starts the headless backend when nothing is started yet.
void Ensure();
void Touch();
void TextReset();
void GfxEnterMode(int16_t mode);
void GfxDrawChar(uint8_t ch);
void GfxClear();
std::unique_ptr<Driver> MakeHeadless();
std::unique_ptr<Driver> MakeTerminal();  // null when not a terminal
void TermRestoreNow();                   // async-signal-safe restore
// Before a program replaces this one: the text screen goes along (see
// PlatReceiveScreen); after a replacement that failed, it is taken back.
void ScreenHandOver();
void ScreenHandOverFailed();
// The 16 standard VGA text colours, 8-bit RGB.
extern const uint8_t kVgaRgb[16][3];

}  // namespace platint
