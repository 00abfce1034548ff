// The text-mode toolkit shared by the three programs: boxes, pop-up menus,
// a one-line input and message boxes on the platform layer's text screen.
// Rows and columns count from 1, as the text-position call counts them.
#pragma once

#include <cstdint>

struct MnuColorSet {
    int16_t boxFg = 14;
    int16_t itemFg = 14;
    int16_t selItemFg = 14;
    int16_t hotkeyFg = 15;
    int16_t selHotkeyFg = 15;
    int32_t boxBg = 4;
    int32_t itemBg = 4;
    int32_t selItemBg = 1;
    int32_t hotkeyBg = 4;
    int32_t selHotkeyBg = 1;
    int32_t msgBg0 = 2;
    int32_t msgBg1 = 4;
    int16_t eraseFg = 1;
    int32_t eraseBg = 1;
    int16_t centre = 0;
    uint8_t boxChars[6] = {0xDA, 0xBF, 0xD9, 0xC0, 0xB3, 0xC4};  // tl, tr, br, bl, vertical, horizontal
    int16_t lastRow = 23;
};

// The program's colour settings; programs may change them at any time.
extern MnuColorSet MnuColors;

struct MnuItemRec {
    int16_t hotkey;    // index of the hotkey letter in text, negative for none
    const char* text;  // null ends a menu
};

// Key codes of MnuGetKey.
enum : int16_t {
    MNU_KEY_ENTER = 13,
    MNU_KEY_ESC = 27,
    MNU_KEY_BACKSPACE = 8,
    MNU_KEY_UP = 328,
    MNU_KEY_DOWN = 336,
    MNU_KEY_LEFT = 331,
    MNU_KEY_RIGHT = 333,
    MNU_KEY_SHIFT_UP = 512 + 0x48,
    MNU_KEY_SHIFT_DOWN = 512 + 0x50,
    MNU_KEY_SHIFT_LEFT = 512 + 0x4B,
    MNU_KEY_SHIFT_RIGHT = 512 + 0x4D,
};

// Mode 2: discard waiting keys, then wait; mode 0: 0 when none is waiting;
// mode 1: wait.
int16_t MnuGetKey(int16_t mode);
// The key code of a BIOS word read with the given shift state.
int16_t MnuKeyCode(uint16_t word, uint8_t shift);

void MnuPutChar(uint8_t ch);
void MnuBox(int16_t row, int16_t column, int16_t rows, int16_t width);
void MnuItem(int16_t row, int16_t column, int16_t selected, int16_t hotkey, const char* text, int16_t fill);
void MnuErase(int16_t row, int16_t column, int16_t rows, int16_t width);
int16_t MnuPopup(int16_t row, int16_t column, const MnuItemRec* items, int16_t current, int16_t mode,
                 int16_t escAllowed);
int16_t MnuInput(char* buffer, int16_t maxLength);

void MnuMsgShow(int16_t width, const char* text, int16_t type, int16_t scheme);
void MnuMsgRemove(int16_t width, int16_t type, int16_t wait);
void MnuError(const char* message, int16_t wait, int16_t* width);
void MnuInfo(const char* message, int16_t wait, int16_t* width);
void MnuNote(const char* message, int16_t wait, int16_t* width);

void MnuProgress(uint16_t total, uint16_t done, int16_t column, int16_t width, int16_t row, double* percentage);

// Resets the colours, message line and progress memory (tests).
void MnuReset();
