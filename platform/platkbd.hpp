// The keyboard: our stand-in for BIOS interrupt 16h.
//
// Keys are BIOS words, scan code x 256 + ASCII (Enter 0x1C0D, Esc 0x011B,
// Up 0x4800, F1 0x3B00, 'a' 0x1E61, Alt+X 0x2D00), held in a queue with the
// shift state that came with each key. The terminal backend fills the queue
// from what the terminal sends (decoded by PlatDecodeKeys); the headless
// backend from a script (PlatKeyScript, PlatPushKey).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Shift-state bits (BIOS 16h/02h; byte 0040:0017).
enum : uint8_t {
    PLAT_SHIFT_RIGHT = 0x01,
    PLAT_SHIFT_LEFT = 0x02,
    PLAT_SHIFT_CTRL = 0x04,
    PLAT_SHIFT_ALT = 0x08,
    PLAT_SHIFT_ANY = 0x03,  // either Shift key
};

// A few BIOS words by name.
enum : uint16_t {
    PLAT_KEY_ESC = 0x011B,
    PLAT_KEY_ENTER = 0x1C0D,
    PLAT_KEY_BACKSPACE = 0x0E08,
    PLAT_KEY_TAB = 0x0F09,
    PLAT_KEY_SHIFT_TAB = 0x0F00,
    PLAT_KEY_SPACE = 0x3920,
    PLAT_KEY_UP = 0x4800,
    PLAT_KEY_DOWN = 0x5000,
    PLAT_KEY_LEFT = 0x4B00,
    PLAT_KEY_RIGHT = 0x4D00,
    PLAT_KEY_HOME = 0x4700,
    PLAT_KEY_END = 0x4F00,
    PLAT_KEY_PGUP = 0x4900,
    PLAT_KEY_PGDN = 0x5100,
    PLAT_KEY_INS = 0x5200,
    PLAT_KEY_DEL = 0x5300,
    PLAT_KEY_F1 = 0x3B00,   // F1..F10 are 0x3B00..0x4400
    PLAT_KEY_F11 = 0x8500,
    PLAT_KEY_F12 = 0x8600,
};

struct PlatKey {
    uint16_t word;  // scan code x 256 + ASCII
    uint8_t shift;  // PLAT_SHIFT_* bits held with the key
};

// 16h/01h: is a key waiting? (Does not remove it.) The terminal backend
// reads what the terminal has sent first and redraws the screen at most
// every few tens of milliseconds, so progress shows during long loops.
bool PlatKeyWaiting();
// 16h/00h: waits for a key and removes it; returns its BIOS word. The
// terminal backend redraws the changed cells once before it waits.
// Headless with an empty queue: returns Esc and counts a starved read
// (PlatKeysStarved); after 1000 starved reads in a row the program ends
// with exit code 3 and a message on stderr, so a test can never hang.
uint16_t PlatReadKey();
// getch(): the character of the next key; for an extended key (ASCII 0 or
// 0xE0) 0 first and the scan code on the next call.
int PlatGetCh();
// 16h/02h: the shift state that came with the key read last (0 before the
// first key).
uint8_t PlatShiftState();
// Discards every waiting key (and a pending getch scan code).
void PlatFlushKeys();

// Headless scripting and tests.
void PlatPushKey(uint16_t word, uint8_t shift = 0);
// A script of key names separated by blanks or commas; returns false (and
// queues nothing) when a name is unknown. Names (case-blind):
//   Enter Esc Tab BSpace (or Backspace) Space Up Down Left Right Home End
//   PgUp PgDn Ins Del F1..F12; a single printable character (a, Y, 7, /);
//   modifiers as prefixes S- C- A- (or Shift+ Ctrl+ Alt+): S-Up, C-Left, A-x;
//   a BIOS word in hex: 0x4800; quoted text types each character: "C:\PICS".
bool PlatKeyScript(const char* script);
// One key name as above -> key; false when unknown.
bool PlatKeyFromName(const std::string& name, PlatKey* key);
// A readable name for a BIOS word and shift state ("S-Up", "Enter", "a").
std::string PlatKeyName(uint16_t word, uint8_t shift);
size_t PlatKeysQueued();
unsigned PlatKeysStarved();
// Tests: called each time the program is about to read a key (PlatReadKey),
// so a test can look at a window that is erased once it has its answer.
// Null removes it; PlatReset does too.
using PlatKeyObserver = void (*)();
void PlatSetKeyObserver(PlatKeyObserver observer);

// The BIOS key for an ASCII character typed on a US keyboard (with its real
// scan code, shift for capitals and shifted symbols, Ctrl for 1-26).
PlatKey PlatKeyForChar(uint8_t ch);

// The terminal decoder. Decodes the bytes a terminal sends into keys,
// appending them to out; returns the number of bytes used. An incomplete
// escape sequence at the end is left unused unless final is true (the
// caller sets final after a short timeout without further bytes, which is
// how a lone Esc is told apart from the start of a sequence). Handles
// arrows, Home/End/PgUp/PgDn/Ins/Del and F1-F12 in the xterm, VT and linux
// console forms, their Shift/Ctrl/Alt forms (CSI 1;2A and the like), Enter,
// Tab, Shift+Tab, Backspace (0x7F and 0x08), letters, digits and symbols
// with their scan codes, Ctrl and Alt letters, and UTF-8 characters that
// code page 437 has. Terminal replies (device attributes) are skipped.
size_t PlatDecodeKeys(const uint8_t* bytes, size_t count, bool final, std::vector<PlatKey>& out);
