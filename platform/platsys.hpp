// Backend selection, the clock and the speaker.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

// ---- Backends -----------------------------------------------------------
//
// Headless: screen, keyboard and graphics live in memory; keys come from a
// script. Terminal: raw mode and the alternate screen of the controlling
// terminal. One backend is chosen at start; every call above works the
// same on both.
enum class PlatBackend : uint8_t {
    Auto,      // Terminal when stdin and stdout are terminals and
               // MORPH_HEADLESS is not set (non-empty, not "0"); else Headless
    Headless,
    Terminal,
};

// Starts the layer (idempotent: a second call with the same backend does
// nothing, another backend shuts the first down). Any call made before
// PlatStart starts the headless backend. Returns false when the terminal
// cannot be used (not a terminal); the headless backend is then running.
// The terminal backend restores the terminal at exit, on SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ and
// on fatal signals, and removes any named staging of an output
// (PlatRemoveStaging) before the signal ends the program.
bool PlatStart(PlatBackend backend = PlatBackend::Auto);
// Why the terminal on standard input and output cannot show the screens
// (TERM unset or dumb), for the programs' refusal; null when it can, or
// when there is no terminal at all. The automatic choice of PlatStart
// then runs headless.
const char* PlatTerminalShortfall();

// A child program run while the terminal backend shows the screen gets the
// terminal for its run: PlatLendTerminal shows the terminal's own screen
// (with its scrollback) in its usual modes, PlatReclaimTerminal takes it
// back and draws the whole screen again, so nothing the child wrote stays
// on a panel. Headless, both do nothing.
void PlatLendTerminal();
void PlatReclaimTerminal();

// Ctrl+C (SIGINT) of the terminal backend, as DOS's break vector: with a
// hook set it calls the hook (from the signal handler: it may only set a
// flag) and the program goes on; without one it ends the program.
using PlatBreakHook = void (*)();
PlatBreakHook PlatSetBreakHook(PlatBreakHook hook);
// Restores the terminal (terminal backend) and drops to headless.
void PlatShutdown();
PlatBackend PlatCurrentBackend();
// Pushes what changed on the screen to the terminal now (nothing headless).
void PlatFlush();

// Resets every piece of state of the layer to its start values (text mode
// 3, blank screen, empty key queue, real clock, no recorded tones, drive
// mapping read again from the environment, no critical-error hook) and
// selects the headless backend. For tests.
void PlatReset();

// ---- Clock ---------------------------------------------------------------
//
// The calendar time in seconds (time()). Tests can set a fake clock.
time_t PlatTime();
// The same clock with the fraction of its second (the fake clock's is what
// PlatSleepMs added below a whole second).
double PlatTimeFine();
void PlatSetFakeClock(time_t seconds);  // the clock stands at seconds
void PlatAdvanceFakeClock(time_t seconds);
void PlatRealClock();  // back to the real clock
// Waits (terminal backend) or advances a fake clock (headless with a fake
// clock set; otherwise returns at once).
void PlatSleepMs(unsigned ms);

// ---- Speaker (PIT channel 2 and port 61h) --------------------------------
//
// ToneOn/ToneOff are written against these: the divisor goes
// to PIT channel 2, the gate bits of port 61h switch the speaker on and off.
// The terminal backend rings the terminal bell when the speaker turns on;
// the headless backend records an event.
constexpr uint32_t PLAT_PIT_HZ = 1193181;  // 0x1234DD
// Port 61h bits 0 and 1 (both set: sounding).
uint8_t PlatSpeakerGate();
// Sets the gate bits (bits 0 and 1 of value) of port 61h.
void PlatSetSpeakerGate(uint8_t bits);
// Loads PIT channel 2 with a divisor (0 means 65536).
void PlatSetSpeakerDivisor(uint16_t divisor);

// One recorded speaker event: the gate switched on, switched off, or a
// divisor was loaded into PIT channel 2.
enum class PlatToneKind : uint8_t { GateOn, GateOff, Divisor };
struct PlatToneEvent {
    PlatToneKind kind;
    uint16_t divisor;    // the PIT divisor after the event
    uint32_t hz;         // PLAT_PIT_HZ / divisor
    time_t when;         // PlatTime() at the event
};
// Is the speaker sounding (both gate bits set), and at what frequency?
bool PlatToneSounding();
uint32_t PlatToneHz();
const std::vector<PlatToneEvent>& PlatToneEvents();
void PlatClearToneEvents();
