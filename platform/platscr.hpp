// The text screen and video modes: our stand-in for the BIOS text screen
// and the screen library's text calls.
//
// The screen is 80 x 25 cells in text mode 3. Each cell holds a code page
// 437 character byte and an attribute byte (low nibble foreground 0-15,
// bits 4-6 background 0-7, bit 7 blink). Rows and columns are 1-based as
// the screen library's text-position call counts them.
//
// The same text calls work in the graphics modes: there they draw the
// built-in font into the framebuffer at the text cell (8 pixels wide, 8, 14
// or 16 pixels high by mode) and also keep the character on a text grid of
// the mode's size, so that the terminal backend can show real characters
// over the panel colours (platgfx.hpp).
#pragma once

#include <cstdint>
#include <string>

// Video modes (the BIOS mode numbers the programs use).
enum : int16_t {
    PLAT_DEFAULTMODE = -1,   // the mode found at start (text mode 3)
    PLAT_TEXTC80 = 3,        // 80 x 25 colour text
    PLAT_ERESCOLOR = 16,     // 640 x 350, 16 colours (INSTALL's fallback)
    PLAT_VRES16COLOR = 18,   // 640 x 480, 16 colours
    PLAT_MRES256COLOR = 19,  // 320 x 200, 256 colours
};

constexpr int PLAT_TEXT_ROWS = 25;
constexpr int PLAT_TEXT_COLS = 80;

struct PlatTextPos {
    int16_t row;  // 1-based
    int16_t col;  // 1-based
};

// Sets a video mode; returns the number of text rows of the new mode, 0
// when the mode is not supported (the mode stays as it was).
// Text mode 3 from text mode clears the screen (as the BIOS does); text
// mode 3 from a graphics mode brings back the text screen as it was when
// the graphics mode was entered. Entering a graphics mode clears the
// framebuffer, loads the mode's default DAC and palette registers and
// empties the graphics text grid.
int16_t PlatSetVideoMode(int16_t mode);
int16_t PlatGetVideoMode();
bool PlatIsGraphicsMode();

// Cursor position of the current mode (1-based; in graphics modes in the
// mode's text grid). Out-of-range values are clamped.
void PlatSetTextPosition(int16_t row, int16_t col);
PlatTextPos PlatGetTextPosition();

// Text colour 0-31 (16-31 blink in text mode); returns the previous one.
int16_t PlatSetTextColor(int16_t color);
int16_t PlatGetTextColor();
// Background colour: 0-7 in text mode (values above use the low 3 bits);
// in the graphics modes the colour index that graphics text is drawn on,
// or -1 (the default) for transparent text. Returns the previous value.
int32_t PlatSetBkColor(int32_t color);
int32_t PlatGetBkColor();

// Writes code page 437 bytes at the cursor in the current colours and
// advances it. '\n' moves to column 1 of the next row; every other byte
// (0x11, 0xC4, ...) is a glyph. Past the last column the cursor wraps to the
// next row; past the last row the screen scrolls up one row (the new row
// takes the current background).
void PlatOutText(const char* text);
void PlatOutChar(uint8_t ch);
// Clears the whole screen (or the framebuffer and grid in graphics mode)
// to the current background and homes the cursor.
void PlatClearScreen();
// Cursor visibility; returns the previous state.
bool PlatDisplayCursor(bool on);
bool PlatCursorVisible();

// Takes the text screen that the program this one replaced left behind,
// as a new program on a PC finds video memory as it was (Vantor keeps its
// loader's output). PlatStart does it; false when nothing was handed over.
bool PlatReceiveScreen();

// Reading the screen back (tests and the terminal backend).
uint8_t PlatCellChar(int row, int col);  // 1-based; 0 outside
uint8_t PlatCellAttr(int row, int col);  // 1-based; 0 outside
// One row of the text screen (1-based) as UTF-8, CP437 glyphs mapped to
// Unicode (0 and 0x20 become a blank); trailing blanks are kept (80 cells).
std::string PlatRowUtf8(int row);
// The whole screen, rows joined with '\n', trailing blanks cut.
std::string PlatScreenUtf8();

// Code page 437 byte -> Unicode code point, and the inverse (returns -1
// when the code point has no CP437 byte).
uint32_t PlatCp437ToUnicode(uint8_t ch);
int PlatUnicodeToCp437(uint32_t cp);
// Appends the UTF-8 encoding of a code point.
void PlatAppendUtf8(std::string& out, uint32_t cp);
// UTF-8 text -> CP437 bytes ('?' for what has none); handy for tests.
std::string PlatUtf8ToCp437(const std::string& utf8);
