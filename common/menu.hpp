// The text-mode toolkit shared by the three programs: boxes, pop-up menus,
// a one-line input and message boxes on the platform layer's text screen.
// Rows and columns count from 1, as the text-position call counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
    MNU_KEY_HOME = 256 + 0x47,
    MNU_KEY_END = 256 + 0x4F,
    MNU_KEY_PAGE_UP = 256 + 0x49,
    MNU_KEY_PAGE_DOWN = 256 + 0x51,
    MNU_KEY_SHIFT_UP = 512 + 0x48,
    MNU_KEY_SHIFT_DOWN = 512 + 0x50,
    MNU_KEY_SHIFT_LEFT = 512 + 0x4B,
    MNU_KEY_SHIFT_RIGHT = 512 + 0x4D,
};

// How MnuGetKey waits.
enum : int16_t {
    MNU_KEY_POLL = 0,        // 0 when no key is waiting
    MNU_KEY_WAIT = 1,        // wait for a key
    MNU_KEY_FLUSH_WAIT = 2,  // drop the keys waiting, then wait
};
int16_t MnuGetKey(int16_t mode);
// The key code of a BIOS word read with the given shift state.
int16_t MnuKeyCode(uint16_t word, uint8_t shift);

void MnuPutChar(uint8_t ch);
void MnuBox(int16_t row, int16_t column, int16_t rows, int16_t width);
void MnuItem(int16_t row, int16_t column, int16_t selected, int16_t hotkey, const char* text, int16_t fill);
void MnuErase(int16_t row, int16_t column, int16_t rows, int16_t width);
int16_t MnuPopup(int16_t row, int16_t column, const MnuItemRec* items, int16_t current, int16_t mode,
                 int16_t escAllowed);
// Reads a line of at most maxLength characters at the cursor. The text is
// shown in the visible columns from the cursor on (0: up to the end of the
// row); a longer text scrolls so that its end and the cursor stay in view.
int16_t MnuInput(char* buffer, int16_t maxLength, int16_t visible = 0);

// The widest message box inner width whose box fits the 80 columns; wider
// boxes are drawn this wide and their text is cut in the middle.
constexpr int16_t MNU_WIDEST_MESSAGE = 78;

void MnuMsgShow(int16_t width, const char* text, int16_t type, int16_t scheme);
void MnuMsgRemove(int16_t width, int16_t type, int16_t wait);
void MnuError(const char* message, int16_t wait, int16_t* width);
void MnuInfo(const char* message, int16_t wait, int16_t* width);
void MnuNote(const char* message, int16_t wait, int16_t* width);

void MnuProgress(uint16_t total, uint16_t done, int16_t column, int16_t width, int16_t row, double* percentage);

// ---- Texts that must fit their field ----
//
// Host text (file names, paths) as the screen shows it: UTF-8 to code page
// 437, control characters as '?', so a name cannot move the cursor.
std::string MnuShownText(const std::string& host);
// The mark of a shortened name or path.
constexpr char MNU_CUT_MARK = '~';
// A name longer than width shortened with the mark, keeping an extension of
// up to four letters: "holiday-pictures.gif" in 17 is "holiday-pict~.gif".
std::string MnuFitName(const std::string& name, size_t width);
// A path longer than width shortened from the left, keeping its drive and
// as many whole directories at its end as fit: "C:\...\dir5\dir6".
std::string MnuFitPath(const std::string& path, size_t width);
// A text longer than width cut in the middle, "..." marking the cut.
std::string MnuFitMiddle(const std::string& text, size_t width);

// Resets the colours, message line and progress memory (tests).
void MnuReset();
