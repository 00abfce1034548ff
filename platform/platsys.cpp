// The layer's state, backend selection, the clock and the speaker.
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "platdos.hpp"
#include "platint.hpp"

namespace platint {

namespace {

// Overrides nothing but the kind; whatever else a driver does comes from the base class.
class Headless final : public Driver {
public:
    PlatBackend Kind() const override { return PlatBackend::Headless; }
};

// A function-local static is built on the first call, so the state is ready even for code that
// runs during static initialisation.
State& Raw() {
    static State s;
    return s;
}

}  // namespace

std::unique_ptr<Driver> MakeHeadless() { return std::make_unique<Headless>(); }

State& S() { return Raw(); }

// The terminal driver compares this counter with the one it last drew and skips the redraw when
// they match, so a change to the screen must end here to be shown.
void Touch() { ++Raw().generation; }

void Ensure() {
    State& s = Raw();
    if (s.started) return;
    // Set before the steps below, so that an Ensure reached from them returns at once.
    s.started = true;
    TextReset();
    s.driver = MakeHeadless();
}

}  // namespace platint

using platint::S;

const char* PlatTerminalShortfall() {
    // Null here means no terminal at all, not a usable one, so PlatStart tests isatty as well.
    if (!isatty(0) || !isatty(1)) return nullptr;
    const char* term = std::getenv("TERM");
    if (!term || !*term) return "TERM is not set, so the terminal's kind is unknown";
    if (std::strcmp(term, "dumb") == 0) return "TERM=dumb: the terminal cannot move the cursor or show colours";
    return nullptr;
}

bool PlatStart(PlatBackend backend) {
    platint::Ensure();
    // Tried on the first start only, and before a driver is chosen, so that the terminal's first
    // full draw already shows the received screen. PlatReset does not rearm it.
    static bool received = false;
    if (!received) {
        received = true;
        PlatReceiveScreen();
    }
    auto& s = S();
    if (backend == PlatBackend::Auto) {
        const char* h = std::getenv("MORPH_HEADLESS");
        // Unset, empty and "0" leave the choice open; any other value, such as "1", forces
        // headless.
        bool forceHeadless = h && *h && std::strcmp(h, "0") != 0;
        // A terminal that cannot take the screen's escape codes would only
        // show them as text.
        const bool usable = isatty(0) && isatty(1) && !PlatTerminalShortfall();
        backend = (!forceHeadless && usable) ? PlatBackend::Terminal : PlatBackend::Headless;
    }
    if (s.driver && s.driver->Kind() == backend) return true;
    s.driver.reset();
    if (backend == PlatBackend::Terminal) {
        s.driver = platint::MakeTerminal();
        if (s.driver) {
            s.driver->Present(true);
            return true;
        }
        // MakeTerminal gives null when the terminal cannot be opened; a headless driver takes its
        // place, so the state is not left without one.
        s.driver = platint::MakeHeadless();
        return false;
    }
    s.driver = platint::MakeHeadless();
    return true;
}

void PlatLendTerminal() {
    platint::Ensure();
    if (S().driver) S().driver->Lend();
}

// Without a PlatLendTerminal before it this does nothing, as the terminal driver returns while it
// is still active.
void PlatReclaimTerminal() {
    platint::Ensure();
    if (S().driver) S().driver->Reclaim();
}

// Only the driver changes: screen, keys, clock and recorded tones stay as they are.
void PlatShutdown() {
    platint::Ensure();
    auto& s = S();
    s.driver.reset();  // the terminal backend restores the terminal here
    s.driver = platint::MakeHeadless();
}

PlatBackend PlatCurrentBackend() {
    platint::Ensure();
    return S().driver ? S().driver->Kind() : PlatBackend::Headless;
}

void PlatFlush() {
    platint::Ensure();
    if (S().driver) S().driver->Present(false);
}

// The driver goes first, so a terminal is restored before the state it draws from is cleared. The
// started flag stays set, hence the explicit TextReset and new driver.
void PlatReset() {
    platint::Ensure();
    auto& s = S();
    s.driver.reset();
    s.mode = PLAT_TEXTC80;
    s.cursorOn = true;
    s.textColor = 7;
    s.bkText = 0;
    s.fb.clear();
    s.overlay.clear();
    s.overlayDrawing = false;
    s.gch.clear();
    s.gcolor.clear();
    s.gw = s.gh = 0;
    s.ncolors = 16;
    s.fontH = 0;
    s.bkGfx = -1;
    s.drawColor = 15;
    s.keys.clear();
    s.burstKeys = 0;
    s.burstAt = {};
    s.scripted.clear();
    s.lastShift = 0;
    s.pendingScan = -1;
    s.starved = 0;
    s.fakeClock = false;
    s.fakeMs = 0;
    s.gate = 0;
    s.divisor = 0;
    s.tones.clear();
    platint::TextReset();
    s.driver = platint::MakeHeadless();
    PlatSetKeyObserver(nullptr);
    PlatSetCritHook(nullptr);
    PlatSimulateDeviceError(0, 0, 0);
    PlatDosReset();
    platint::Touch();
}

time_t PlatTime() {
    platint::Ensure();
    auto& s = S();
    return s.fakeClock ? s.fakeNow : std::time(nullptr);
}

// The fake fraction stays below one second because PlatSleepMs carries whole seconds over: 100 s
// and 250 ms give 100.25.
double PlatTimeFine() {
    platint::Ensure();
    auto& s = S();
    if (s.fakeClock) return static_cast<double>(s.fakeNow) + s.fakeMs / 1000.0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void PlatSetFakeClock(time_t seconds) {
    platint::Ensure();
    S().fakeClock = true;
    S().fakeNow = seconds;
    S().fakeMs = 0;
}

// Without a fake clock the count starts from the real time; with one, its milliseconds are kept.
void PlatAdvanceFakeClock(time_t seconds) {
    platint::Ensure();
    if (!S().fakeClock) PlatSetFakeClock(std::time(nullptr));
    S().fakeNow += seconds;
}

void PlatRealClock() {
    platint::Ensure();
    S().fakeClock = false;
}

void PlatSleepMs(unsigned ms) {
    platint::Ensure();
    auto& s = S();
    // The terminal backend shows pending drawing and then really waits, even with a fake clock
    // set, which does not move.
    if (s.driver && s.driver->Kind() == PlatBackend::Terminal) {
        s.driver->Present(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    if (s.fakeClock) {
        // With 700 ms held, a sleep of 1500 makes 2200: the clock gains 2 s and 200 ms remain.
        s.fakeMs += ms;
        s.fakeNow += s.fakeMs / 1000;
        s.fakeMs %= 1000;
    }
}

namespace {

void Record(PlatToneKind kind) {
    auto& s = S();
    // Divisor 0 counts as 65536, giving 18 Hz after integer division, while the event keeps the
    // raw 0.
    uint32_t div = s.divisor ? s.divisor : 65536u;
    s.tones.push_back({kind, s.divisor, PLAT_PIT_HZ / div, PlatTime()});
}

}  // namespace

uint8_t PlatSpeakerGate() {
    platint::Ensure();
    return S().gate;
}

// Only a change of the both-bits-set condition is recorded: 1 to 3 is GateOn, 3 to 2 is GateOff, 0
// to 1 or 3 to 3 nothing.
void PlatSetSpeakerGate(uint8_t bits) {
    platint::Ensure();
    auto& s = S();
    bool was = (s.gate & 3) == 3;
    s.gate = bits & 3;
    bool now = (s.gate & 3) == 3;
    if (now && !was) {
        Record(PlatToneKind::GateOn);
        if (s.driver) s.driver->Bell();
    } else if (was && !now) {
        Record(PlatToneKind::GateOff);
    }
}

void PlatSetSpeakerDivisor(uint16_t divisor) {
    platint::Ensure();
    // Stored before Record, which reads the divisor from the state. The event is added even when
    // the gate is off or the value is unchanged.
    S().divisor = divisor;
    Record(PlatToneKind::Divisor);
}

bool PlatToneSounding() {
    platint::Ensure();
    return (S().gate & 3) == 3;
}

uint32_t PlatToneHz() {
    platint::Ensure();
    uint32_t div = S().divisor ? S().divisor : 65536u;
    return PLAT_PIT_HZ / div;
}

// This is the live list, not a copy: later events may move its elements, and PlatClearToneEvents
// or PlatReset empties it.
const std::vector<PlatToneEvent>& PlatToneEvents() {
    platint::Ensure();
    return S().tones;
}

void PlatClearToneEvents() {
    platint::Ensure();
    S().tones.clear();
}
