// Text screen: 80 x 25 cells of CP437 character and attribute, the cursor,
// the text colours and the video-mode switch.
#include <cstring>

#include "platint.hpp"

namespace {

// Keeps the 80 x 25 text cells and the cursor in the shared state S(), switches between text and
// graphics modes, and converts between CP437, Unicode and UTF-8. Public calls that use the state
// run Ensure first and then go by s.mode: text output ends in TextChar, which wraps and scrolls,
// while graphics output goes to the Gfx functions. While a graphics mode is set, gSavedText holds
// the text screen, and the cell readers look there instead. Calls that change what is shown end
// with Touch, which raises the state's generation number. Positions are 1-based at the public
// calls and 0-based inside.
const uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

platint::TextScreen gSavedText;  // the text screen while a graphics mode is set
bool gSavedCursor = true;

// Foreground comes from bits 0-3 of textColor, and its bit 4 moves up to the blink bit 7. Text
// colour 30 (0x1E) on background 1 gives 0x0E | 0x10 | 0x80 = 0x9E.
uint8_t CurAttr() {
    auto& s = platint::S();
    return static_cast<uint8_t>((s.textColor & 0x0F) | ((s.bkText & 7) << 4) | ((s.textColor & 0x10) ? 0x80 : 0));
}

// Moves rows 1-24 up as one block, with memmove because source and destination overlap. The cursor
// is not touched: TextChar has already put it back on the last row.
void ScrollUp() {
    auto& t = platint::S().text;
    std::memmove(t.ch[0], t.ch[1], sizeof(t.ch[0]) * (PLAT_TEXT_ROWS - 1));
    std::memmove(t.attr[0], t.attr[1], sizeof(t.attr[0]) * (PLAT_TEXT_ROWS - 1));
    std::memset(t.ch[PLAT_TEXT_ROWS - 1], ' ', PLAT_TEXT_COLS);
    // The mask keeps only the background bits, so blink does not spread into the new row. With
    // background 1 the row first gets 0x10 and then 0x17.
    std::memset(t.attr[PLAT_TEXT_ROWS - 1], CurAttr() & 0x70, PLAT_TEXT_COLS);
    // The new row takes the current background (foreground 7 as the BIOS
    // scroll call would fill it).
    for (auto& a : t.attr[PLAT_TEXT_ROWS - 1]) a = static_cast<uint8_t>(a | 0x07);
}

// The column may rest at 80, one past the last cell, after a full row. The wrap is done only when
// another glyph arrives, so filling the bottom right cell does not scroll the screen by itself.
void TextChar(uint8_t c) {
    auto& t = platint::S().text;
    if (c == '\n') {
        // This also ends a pending wrap: 80 characters followed by '\n' move down one row, not
        // two.
        t.col = 0;
        if (++t.row >= PLAT_TEXT_ROWS) {
            t.row = PLAT_TEXT_ROWS - 1;
            ScrollUp();
        }
        return;
    }
    // From row 24, column 80, the next glyph sets row 25, is pulled back to 24, scrolls, and lands
    // in column 0 of the new row.
    if (t.col >= PLAT_TEXT_COLS) {  // pending wrap
        t.col = 0;
        if (++t.row >= PLAT_TEXT_ROWS) {
            t.row = PLAT_TEXT_ROWS - 1;
            ScrollUp();
        }
    }
    t.ch[t.row][t.col] = c;
    t.attr[t.row][t.col] = CurAttr();
    ++t.col;  // at column 80 the wrap waits for the next character
}

}  // namespace

namespace platint {

// Works on S() directly because Ensure itself calls it during start. The mode, the colours and
// s.cursorOn are left alone, so PlatReset sets those on its own. The saved copy is blanked too, or
// the cell readers could still show an old screen in a graphics mode.
void TextReset() {
    auto& s = S();
    std::memset(s.text.ch, ' ', sizeof(s.text.ch));
    std::memset(s.text.attr, 0x07, sizeof(s.text.attr));
    s.text.row = s.text.col = 0;
    gSavedText = s.text;
    gSavedCursor = true;
}

}  // namespace platint

int16_t PlatSetVideoMode(int16_t mode) {
    platint::Ensure();
    auto& s = platint::S();
    if (mode == PLAT_DEFAULTMODE) mode = PLAT_TEXTC80;
    if (mode == PLAT_TEXTC80) {
        if (s.mode != PLAT_TEXTC80) {
            // Only the cells, the cursor position and its visibility come back. Text colours set
            // during the graphics mode stay in force.
            s.text = gSavedText;
            s.cursorOn = gSavedCursor;
            s.mode = PLAT_TEXTC80;
            s.fb.clear();
            s.gw = s.gh = 0;
        } else {
            // Blanks with attribute 0x07 whatever colours are set, unlike PlatClearScreen, which
            // uses the current ones.
            std::memset(s.text.ch, ' ', sizeof(s.text.ch));
            std::memset(s.text.attr, 0x07, sizeof(s.text.attr));
            s.text.row = s.text.col = 0;
            s.cursorOn = true;
        }
        platint::Touch();
        return PLAT_TEXT_ROWS;
    }
    // Unknown modes are turned away before anything is saved or changed, so the 0 result leaves
    // the screen as it was.
    if (mode != PLAT_ERESCOLOR && mode != PLAT_VRES16COLOR && mode != PLAT_MRES256COLOR) return 0;
    // Saved only when leaving text mode, and before GfxEnterMode runs. Between two graphics modes
    // cursorOn may already have been changed by PlatDisplayCursor, and saving it again would lose
    // the text screen's value.
    if (s.mode == PLAT_TEXTC80) {
        gSavedText = s.text;
        gSavedCursor = s.cursorOn;
    }
    platint::GfxEnterMode(mode);
    platint::Touch();
    return static_cast<int16_t>(s.grows);
}

int16_t PlatGetVideoMode() {
    platint::Ensure();
    return platint::S().mode;
}

bool PlatIsGraphicsMode() { return PlatGetVideoMode() != PLAT_TEXTC80; }

void PlatSetTextPosition(int16_t row, int16_t col) {
    platint::Ensure();
    auto& s = platint::S();
    int rows = s.mode == PLAT_TEXTC80 ? PLAT_TEXT_ROWS : s.grows;
    int cols = s.mode == PLAT_TEXTC80 ? PLAT_TEXT_COLS : s.gcols;
    // Clamps and converts to 0-based in one step: in text mode row 0 gives 0, row 5 gives 4 and
    // row 30 gives 24. The column never reaches 80 here, so setting a position also cancels a
    // pending wrap.
    int r = row < 1 ? 0 : (row > rows ? rows - 1 : row - 1);
    int c = col < 1 ? 0 : (col > cols ? cols - 1 : col - 1);
    if (s.mode == PLAT_TEXTC80) {
        s.text.row = r;
        s.text.col = c;
    } else {
        s.grow = r;
        s.gcol = c;
    }
    platint::Touch();
}

PlatTextPos PlatGetTextPosition() {
    platint::Ensure();
    auto& s = platint::S();
    if (s.mode == PLAT_TEXTC80) {
        // A pending wrap (column 80 inside) is reported as column 80, 1-based. Setting that
        // position again drops the wrap, and the next glyph overwrites the last cell.
        int col = s.text.col >= PLAT_TEXT_COLS ? PLAT_TEXT_COLS - 1 : s.text.col;
        return {static_cast<int16_t>(s.text.row + 1), static_cast<int16_t>(col + 1)};
    }
    return {static_cast<int16_t>(s.grow + 1), static_cast<int16_t>(s.gcol + 1)};
}

int16_t PlatSetTextColor(int16_t color) {
    platint::Ensure();
    auto& s = platint::S();
    int16_t old = s.textColor;
    // Wraps rather than clamps: 32 becomes 0.
    s.textColor = static_cast<int16_t>(color & 0x1F);
    return old;
}

int16_t PlatGetTextColor() {
    platint::Ensure();
    return platint::S().textColor;
}

int32_t PlatSetBkColor(int32_t color) {
    platint::Ensure();
    auto& s = platint::S();
    // Text and graphics backgrounds are held apart, so setting one leaves the other for when its
    // mode returns.
    if (s.mode == PLAT_TEXTC80) {
        int32_t old = s.bkText;
        s.bkText = color & 7;
        return old;
    }
    int32_t old = s.bkGfx;
    // Every negative value means transparent; others wrap at the mode's colour count, so 17 with
    // 16 colours gives 1. This needs ncolors to be above 0.
    s.bkGfx = color < 0 ? -1 : color % s.ncolors;
    return old;
}

int32_t PlatGetBkColor() {
    platint::Ensure();
    auto& s = platint::S();
    return s.mode == PLAT_TEXTC80 ? s.bkText : s.bkGfx;
}

void PlatOutChar(uint8_t ch) {
    platint::Ensure();
    if (platint::S().mode == PLAT_TEXTC80)
        TextChar(ch);
    else
        platint::GfxDrawChar(ch);
    platint::Touch();
}

// The generation number goes up once for the whole string, even an empty one; a null pointer
// changes nothing on the screen.
void PlatOutText(const char* text) {
    platint::Ensure();
    if (!text) return;
    bool gfx = platint::S().mode != PLAT_TEXTC80;
    for (const char* p = text; *p; ++p) {
        if (gfx)
            platint::GfxDrawChar(static_cast<uint8_t>(*p));
        else
            TextChar(static_cast<uint8_t>(*p));
    }
    platint::Touch();
}

void PlatClearScreen() {
    platint::Ensure();
    auto& s = platint::S();
    if (s.mode == PLAT_TEXTC80) {
        std::memset(s.text.ch, ' ', sizeof(s.text.ch));
        // The blink bit is left out: colour 30 on background 1 clears to 0x1E, where CurAttr would
        // give 0x9E.
        std::memset(s.text.attr, static_cast<int>(((s.bkText & 7) << 4) | (s.textColor & 0x0F)), sizeof(s.text.attr));
        s.text.row = s.text.col = 0;
    } else {
        platint::GfxClear();
    }
    platint::Touch();
}

// In a graphics mode the change lasts only until text mode returns, as PlatSetVideoMode then puts
// back gSavedCursor.
bool PlatDisplayCursor(bool on) {
    platint::Ensure();
    auto& s = platint::S();
    bool old = s.cursorOn;
    s.cursorOn = on;
    platint::Touch();
    return old;
}

bool PlatCursorVisible() {
    platint::Ensure();
    return platint::S().cursorOn;
}

uint8_t PlatCellChar(int row, int col) {
    platint::Ensure();
    if (row < 1 || row > PLAT_TEXT_ROWS || col < 1 || col > PLAT_TEXT_COLS) return 0;
    auto& s = platint::S();
    const auto& t = s.mode == PLAT_TEXTC80 ? s.text : gSavedText;
    return t.ch[row - 1][col - 1];
}

uint8_t PlatCellAttr(int row, int col) {
    platint::Ensure();
    if (row < 1 || row > PLAT_TEXT_ROWS || col < 1 || col > PLAT_TEXT_COLS) return 0;
    auto& s = platint::S();
    const auto& t = s.mode == PLAT_TEXTC80 ? s.text : gSavedText;
    return t.attr[row - 1][col - 1];
}

// A row outside 1-25 gives 80 blanks, since PlatCellChar returns 0 there and the table maps 0 to a
// space.
std::string PlatRowUtf8(int row) {
    std::string out;
    for (int c = 1; c <= PLAT_TEXT_COLS; ++c) PlatAppendUtf8(out, PlatCp437ToUnicode(PlatCellChar(row, c)));
    return out;
}

std::string PlatScreenUtf8() {
    std::string out;
    for (int r = 1; r <= PLAT_TEXT_ROWS; ++r) {
        // Cutting bytes from the end cannot split a character, because the later bytes of a UTF-8
        // sequence are 0x80 or above. CP437 0xFF becomes U+00A0, so it is not cut as a blank.
        std::string line = PlatRowUtf8(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line;
        // Blank rows still get their newline, so the result has 24 of them and row numbers can be
        // counted.
        if (r < PLAT_TEXT_ROWS) out += '\n';
    }
    return out;
}

uint32_t PlatCp437ToUnicode(uint8_t ch) { return kCp437[ch]; }

int PlatUnicodeToCp437(uint32_t cp) {
    // The table holds U+0020 at both 0 and 0x20; without this shortcut the search would return 0
    // for a space.
    if (cp >= 0x20 && cp < 0x7F) return static_cast<int>(cp);
    for (int i = 0; i < 256; ++i)
        if (kCp437[i] == cp) return i;
    return -1;
}

// Picks one to four bytes by the size of the value, which must be a valid code point. U+2502 takes
// three: 0xE2, 0x94, 0x82.
void PlatAppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string PlatUtf8ToCp437(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t b = static_cast<uint8_t>(utf8[i]);
        uint32_t cp;
        size_t n;
        if (b < 0x80) { cp = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
        else { cp = b & 0x07; n = 4; }
        // A sequence cut short by the end of the text is dropped, which keeps the next loop from
        // reading past the string.
        if (i + n > utf8.size()) break;
        // Each further byte adds six bits: 0xE2 0x94 0x82 goes 0x2, 0x94, 0x2502, which the table
        // turns into byte 0xB3.
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
        i += n;
        // Values below 0x80 skip the table so that '\n' and other control codes pass unchanged;
        // the lookup would return -1 for them.
        int c = cp < 0x80 ? static_cast<int>(cp) : PlatUnicodeToCp437(cp);
        out += static_cast<char>(c < 0 ? '?' : c);
    }
    return out;
}
