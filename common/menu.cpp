/*
 * Draws text-mode menus, message boxes, an input line and a progress bar through the platform's
 * screen and keyboard calls, and shortens names, paths and messages to a given width. The drawing
 * builds on three primitives, MnuBox, MnuItem and MnuErase, which take their colours from the
 * shared MnuColors set. Keys for menus go through MnuGetKey, which folds scan code and shift state
 * into one number, while the input line reads raw characters itself. Nothing drawn is saved for
 * later: a box is removed by erasing the same rectangle, so the removing call needs the geometry
 * of the showing one. The progress bar keeps its state between calls.
 */
#include "menu.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmnerror.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

MnuColorSet MnuColors;

namespace {

constexpr size_t kMessageLine = 80;
char messageLine[kMessageLine + 1];
// Column of the last filled cell of the progress bar; one less than the bar's first column means
// that nothing is filled yet.
int16_t barEnd = 0;
// The start value lies above any percentage, so the first figure after a reset differs from it and
// is drawn.
double lastPercentShown = 999.0;

void Colours(int16_t fg, int32_t bg) {
    PlatSetTextColor(fg);
    PlatSetBkColor(bg);
}

void At(int16_t row, int16_t column) { PlatSetTextPosition(row, column); }

void Repeat(uint8_t ch, int16_t count) {
    for (int16_t i = 0; i < count; ++i) PlatOutChar(ch);
}

// MnuMsgShow and MnuMsgRemove both take the row from here, so a message is erased where it was
// drawn as long as both get the same type. An unknown type lands on row 0.
int16_t MessageRow(int16_t type) {
    switch (type) {
        case 0: return 8;
        case 1: return 18;
        case 2: return 20;
        case 3: return 21;
        case 4: return 6;
        case 5: return 16;
        case 6: return 11;
        default: return 0;
    }
}

// Captures colours and cursor when constructed. Nothing is put back at the end of the scope: a
// path that wants the old state must call Restore itself.
struct SavedScreenState {
    int16_t textColour;
    int32_t background;
    PlatTextPos cursor;
    SavedScreenState() : textColour(PlatGetTextColor()), background(PlatGetBkColor()), cursor(PlatGetTextPosition()) {}
    void Restore() const {
        PlatSetTextColor(textColour);
        PlatSetBkColor(background);
        PlatSetTextPosition(cursor.row, cursor.col);
    }
};

void MessageHelper(const char* message, int16_t wait, int16_t* width, int16_t type, int16_t scheme) {
    const std::string line = std::string(" ") + (message ? message : "");
    // The text with its leading blank plus four: "Done" gives a line of 5 and a width of 9, of
    // which MnuMsgShow leaves 7 for the text. The capped value is what the caller gets, ready to
    // pass to MnuMsgRemove.
    int16_t w = static_cast<int16_t>(std::min<size_t>(line.size() + 4, MNU_WIDEST_MESSAGE));
    if (width) *width = w;
    MnuMsgShow(w, line.c_str(), type, scheme);
    messageLine[0] = 0;
    if (wait) MnuMsgRemove(w, type, 1);
}

}  // namespace

namespace {

// A key that yields a character below the keypad's first code keeps it.
bool YieldsCharacter(uint16_t word) {
    const uint8_t ascii = static_cast<uint8_t>(word & 0xFF);
    // The word holds the scan code above the character. Low bytes 0 and 0xE0 mark keys without a
    // character, and from scan code 0x45 on the character is ignored, so a keypad 7 read as 0x4737
    // counts as a key and not as the digit.
    return ascii != 0 && ascii != 0xE0 && word < 0x4500;
}

}  // namespace

// Characters come back as themselves; other keys get their scan code plus a base for the shift key
// held. The bases lie at least 256 apart, so the groups cannot overlap: scan code 0x48 gives 328
// alone, 584 with Shift, 840 with Ctrl and 1096 with Alt.
int16_t MnuKeyCode(uint16_t word, uint8_t shift) {
    if (YieldsCharacter(word)) return static_cast<int16_t>(word & 0xFF);
    const uint8_t scan = static_cast<uint8_t>(word >> 8);
    // Lock and insert states do not count; two kinds of shift key held
    // together are no combination of their own.
    const bool shifted = shift & PLAT_SHIFT_ANY, ctrl = shift & PLAT_SHIFT_CTRL, alt = shift & PLAT_SHIFT_ALT;
    if (shifted + ctrl + alt > 1) return 0;
    if (alt) return static_cast<int16_t>(1024 + scan);
    if (ctrl) return static_cast<int16_t>(768 + scan);
    if (shifted) return static_cast<int16_t>(512 + scan);
    return static_cast<int16_t>(256 + scan);
}

// Flush-wait drops keys typed ahead and then waits; poll returns 0 at once when no key is waiting;
// another mode waits but keeps what was typed ahead. A 0 can also mean a key pressed with two
// kinds of shift key, so it is no proof that the keyboard was idle.
int16_t MnuGetKey(int16_t mode) {
    if (mode == MNU_KEY_FLUSH_WAIT) PlatFlushKeys();
    if (mode == MNU_KEY_POLL && !PlatKeyWaiting()) return 0;
    const uint16_t word = PlatReadKey();
    return MnuKeyCode(word, PlatShiftState());
}

void MnuPutChar(uint8_t ch) { PlatOutChar(ch); }

// rows and width measure the inside; the frame adds one cell on each side, so the box covers rows
// + 2 by width + 2 cells, the same area MnuErase clears for the same arguments. boxChars holds the
// corners clockwise from the top left in 0 to 3, then the vertical and the horizontal line.
void MnuBox(int16_t row, int16_t column, int16_t rows, int16_t width) {
    const uint8_t* b = MnuColors.boxChars;
    Colours(MnuColors.boxFg, MnuColors.boxBg);
    At(row, column);
    PlatOutChar(b[0]);
    Repeat(b[5], width);
    PlatOutChar(b[1]);
    for (int16_t r = 1; r <= rows; ++r) {
        At(static_cast<int16_t>(row + r), column);
        PlatOutChar(b[4]);
        Repeat(' ', width);
        PlatOutChar(b[4]);
    }
    At(static_cast<int16_t>(row + rows + 1), column);
    PlatOutChar(b[3]);
    Repeat(b[5], width);
    PlatOutChar(b[2]);
}

// Paints one blank, the text and fill - 1 blanks, together text length + fill cells; a caller that
// wants a full bar passes the bar's width less the text length. A hotkey outside the text, such as
// -1, highlights nothing.
void MnuItem(int16_t row, int16_t column, int16_t selected, int16_t hotkey, const char* text, int16_t fill) {
    if (!text) text = "";
    if (selected) Colours(MnuColors.selItemFg, MnuColors.selItemBg);
    else Colours(MnuColors.itemFg, MnuColors.itemBg);
    At(row, column);
    PlatOutChar(' ');
    PlatOutText(text);
    Repeat(' ', static_cast<int16_t>(fill - 1));
    if (hotkey >= 0 && static_cast<size_t>(hotkey) < std::strlen(text)) {
        if (selected) Colours(MnuColors.selHotkeyFg, MnuColors.selHotkeyBg);
        else Colours(MnuColors.hotkeyFg, MnuColors.hotkeyBg);
        // The added 1 skips the leading blank. The second positioning puts the cursor back on the
        // hotkey, since printing it moved the cursor on.
        At(row, static_cast<int16_t>(column + hotkey + 1));
        PlatOutChar(static_cast<uint8_t>(text[hotkey]));
        At(row, static_cast<int16_t>(column + hotkey + 1));
    }
}

void MnuErase(int16_t row, int16_t column, int16_t rows, int16_t width) {
    Colours(MnuColors.eraseFg, MnuColors.eraseBg);
    for (int16_t r = 0; r < rows + 2; ++r) {
        At(static_cast<int16_t>(row + r), column);
        Repeat(' ', static_cast<int16_t>(width + 2));
    }
}

namespace {

struct Popup {
    int16_t row, column;
    const MnuItemRec* items;
    int16_t count = 0;
    int16_t width = 0;
    int16_t visible = 0;
    int16_t first = 0;  // first item in the window
    // One lower-case letter per item, with a zero byte for an item without a hotkey, so that a
    // position in this string is also the item's index.
    std::string hotkeys;

    // The index must be inside the window, because the screen row is counted from first.
    void DrawItem(int16_t index, bool selected) const {
        const char* text = items[index].text;
        const int16_t len = static_cast<int16_t>(std::strlen(text));
        MnuItem(static_cast<int16_t>(row + 1 + index - first), static_cast<int16_t>(column + 1), selected ? 1 : 0,
                items[index].hotkey, text, static_cast<int16_t>(width - len));
    }
    void DrawWindow(int16_t current) const {
        for (int16_t line = 0; line < visible; ++line) DrawItem(static_cast<int16_t>(first + line), first + line == current);
    }
    bool OnScreen(int16_t index) const { return index >= first && index < first + visible; }
    // Where Home, End, PgUp and PgDn lead from current, and in a list with
    // no hotkeys (the file browser) a letter: to the next item that begins
    // with it. -1 for any other key.
    int16_t Jump(int16_t key, int16_t current) const {
        const int16_t last = static_cast<int16_t>(count - 1);
        // A page is one line less than the window, so one item stays in view as a guide; the
        // minimum of 1 keeps paging alive in a one-line window.
        const int16_t page = std::max<int16_t>(1, static_cast<int16_t>(visible - 1));
        if (key == MNU_KEY_HOME) return 0;
        if (key == MNU_KEY_END) return last;
        if (key == MNU_KEY_PAGE_UP) return static_cast<int16_t>(std::max(0, current - page));
        if (key == MNU_KEY_PAGE_DOWN) return static_cast<int16_t>(std::min<int>(last, current + page));
        const bool letters = hotkeys.find_first_not_of('\0') == std::string::npos;
        if (!letters || key <= ' ' || key >= 127) return -1;
        const int want = std::tolower(key);
        // Starts behind the current item and wraps round, reaching the current one last: with 5
        // items and current 3 the order is 4, 0, 1, 2, 3. Pressing the same letter again thus
        // steps through the items that share it.
        for (int16_t step = 1; step <= count; ++step) {
            const int16_t i = static_cast<int16_t>((current + step) % count);
            if (std::tolower(static_cast<unsigned char>(items[i].text[0])) == want) return i;
        }
        return -1;
    }
    // Moves the highlight; scrolls the window when it leaves it.
    void Move(int16_t from, int16_t to) {
        if (OnScreen(to)) {
            DrawItem(from, false);
            DrawItem(to, true);
            return;
        }
        // Scrolls just far enough: upwards the target becomes the top line, downwards the bottom
        // one. With 5 lines showing items 0 to 4, a move to 7 sets first to 3 and shows 3 to 7.
        if (to < first) first = to;
        else first = static_cast<int16_t>(to - visible + 1);
        DrawWindow(to);
    }
};

}  // namespace

// Returns the chosen index, -1 for Left, -2 for Right, and -3 for Esc or an empty list. A negative
// current draws no menu but erases the one that the same row, column and items describe, and
// returns 0. The items end at the first null text.
int16_t MnuPopup(int16_t row, int16_t column, const MnuItemRec* items, int16_t current, int16_t mode,
                 int16_t escAllowed) {
    SavedScreenState saved;
    Popup p{row, column, items, 0, 0, 0, 0, {}};
    int16_t longest = 2;
    for (const MnuItemRec* it = items; it && it->text; ++it) {
        const int16_t len = static_cast<int16_t>(std::strlen(it->text));
        if (len > longest) longest = len;
        const bool has = it->hotkey >= 0 && it->hotkey < len;
        p.hotkeys += has ? static_cast<char>(std::tolower(static_cast<unsigned char>(it->text[it->hotkey]))) : '\0';
        ++p.count;
    }
    p.width = static_cast<int16_t>(longest + 2);
    if (MnuColors.centre) {
        p.row = static_cast<int16_t>(p.row - p.count / 2);
        p.column = static_cast<int16_t>(p.column - p.width / 2);
    }
    const int16_t limit = static_cast<int16_t>(MnuColors.lastRow - 1);
    // Leaves room for the lower frame, which then falls on lastRow: with lastRow 25, row 10 and 20
    // items, 14 are visible and the frame's last line is row 25. Items that do not fit are reached
    // by scrolling.
    p.visible = p.row + p.count > limit ? static_cast<int16_t>(MnuColors.lastRow - p.row - 1) : p.count;
    if (p.visible < 1) p.visible = 1;
    if (p.visible > p.count) p.visible = p.count;
    // Stands after the size calculation, because the erased area must match the box as it was
    // drawn, centring and clipping included.
    if (current < 0) {
        MnuErase(p.row, p.column, p.visible, p.width);
        return 0;
    }
    if (p.count == 0) return -3;
    // A current item past the end would put the window beyond the items.
    if (current >= p.count) current = static_cast<int16_t>(p.count - 1);
    if (current >= p.visible) p.first = static_cast<int16_t>(current - p.visible + 1);
    MnuBox(p.row, p.column, p.visible, p.width);
    p.DrawWindow(current);
    // Mode 1 only paints the menu and returns without reading a key.
    if (mode == 1) {
        saved.Restore();
        return current;
    }
    for (;;) {
        const int16_t key = MnuGetKey(MNU_KEY_FLUSH_WAIT);
        if (key == MNU_KEY_UP) {
            int16_t to = current == 0 ? static_cast<int16_t>(p.count - 1) : static_cast<int16_t>(current - 1);
            p.Move(current, to);
            current = to;
        } else if (key == MNU_KEY_DOWN) {
            int16_t to = current == p.count - 1 ? 0 : static_cast<int16_t>(current + 1);
            p.Move(current, to);
            current = to;
        } else if (const int16_t to = p.Jump(key, current); to >= 0) {
            p.Move(current, to);
            current = to;
        } else if (key == MNU_KEY_LEFT) {
            return -1;
        } else if (key == MNU_KEY_RIGHT) {
            return -2;
        } else if (key == MNU_KEY_ENTER) {
            saved.Restore();
            return current;
        } else if (key == MNU_KEY_ESC) {
            if (escAllowed) return -3;
        } else if (key > 0 && key <= 256) {
            const char c = static_cast<char>(std::tolower(key & 0xFF));
            // The zero byte is kept out of the search, since it would match the first item without
            // a hotkey. Where two items share a letter the first one is found, and if that one is
            // scrolled out of the window the key is ignored.
            const size_t found = c ? p.hotkeys.find(c) : std::string::npos;
            if (found == std::string::npos) continue;
            const int16_t index = static_cast<int16_t>(found);
            if (!p.OnScreen(index)) continue;
            p.DrawItem(current, false);
            p.DrawItem(index, true);
            saved.Restore();
            return index;
        }
    }
}

namespace {

// The input line's field: the stored text from the column where the input
// began, its tail when it is wider than the field, the rest blank.
void ShowField(const char* text, int16_t stored, PlatTextPos start, int16_t visible) {
    // A long text shows its last visible - 1 characters, which keeps one cell for the cursor: 12
    // characters in a field of 10 start at index 3, fill 9 cells and leave the cursor on the
    // tenth.
    const int16_t first = stored < visible ? 0 : static_cast<int16_t>(stored - visible + 1);
    At(start.row, start.col);
    for (int16_t i = first; i < stored; ++i) PlatOutChar(static_cast<uint8_t>(text[i]));
    Repeat(' ', static_cast<int16_t>(visible - (stored - first)));
    At(start.row, static_cast<int16_t>(start.col + stored - first));
}

}  // namespace

// Returns 1 when Enter ends a non-empty text, 2 for Esc or Enter on nothing, and -1 or -2 for Left
// or Right as in MnuPopup. The buffer needs maxLength + 1 bytes. The terminator is written only
// with result 1, so after any other result the buffer must not be read as a string.
int16_t MnuInput(char* buffer, int16_t maxLength, int16_t visible) {
    int16_t stored = 0;
    const PlatTextPos start = PlatGetTextPosition();
    const int16_t room = static_cast<int16_t>(PLAT_TEXT_COLS - start.col + 1);
    if (visible <= 0 || visible > room) visible = room;
    if (visible < 1) visible = 1;
    for (;;) {
        const int c = PlatGetCh();
        // A zero announces a second code for a key without a character. It has to be read here
        // even when unused, or the next round would take it for typed text: 0x4D is also the
        // letter M.
        if (c == 0) {
            const int scan = PlatGetCh();
            if (scan == 0x4D) return -2;
            if (scan == 0x4B) return -1;
            continue;
        }
        if (c >= 0x20 && c <= 0x7F) {
            if (stored < maxLength) {
                buffer[stored++] = static_cast<char>(c);
                ShowField(buffer, stored, start, visible);
            }
        } else if (c == 8) {
            if (stored > 0) {
                --stored;
                ShowField(buffer, stored, start, visible);
            }
        } else if (c == 13) {
            if (stored == 0) return 2;
            buffer[stored] = 0;
            return 1;
        } else if (c == 27) {
            return 2;
        }
    }
}

void MnuMsgShow(int16_t width, const char* text, int16_t type, int16_t scheme) {
    if (width > MNU_WIDEST_MESSAGE) width = MNU_WIDEST_MESSAGE;
    // The message line takes one blank on each side of the text.
    const std::string fitted = MnuFitMiddle(text ? text : "", static_cast<size_t>(std::max<int16_t>(width - 2, 1)));
    std::snprintf(messageLine, sizeof(messageLine), "%s", fitted.c_str());
    const int16_t row = MessageRow(type);
    const int32_t boxBg = MnuColors.boxBg, itemBg = MnuColors.itemBg;
    // The primitives read their colours from MnuColors, so the scheme is applied by changing the
    // shared set for the length of the drawing; the values saved above go back at the end. Another
    // scheme number draws in the current colours.
    if (scheme == 0) MnuColors.boxBg = MnuColors.itemBg = MnuColors.msgBg0;
    else if (scheme == 1) MnuColors.boxBg = MnuColors.itemBg = MnuColors.msgBg1;
    if (type >= 1 && type <= 3) MnuErase(20, 0, 2, 75);
    const int16_t column = static_cast<int16_t>((80 - width) / 2);
    MnuBox(row, column, type == 2 ? 2 : 1, width);
    MnuItem(static_cast<int16_t>(row + 1), static_cast<int16_t>(column + 1), 0, -1, messageLine, 2);
    MnuColors.boxBg = boxBg;
    MnuColors.itemBg = itemBg;
}

// Needs the width and type the message was shown with. The cap and the centring repeat those of
// MnuMsgShow, so a width that was too large there leads to the same rectangle here.
void MnuMsgRemove(int16_t width, int16_t type, int16_t wait) {
    if (wait == 1) MnuGetKey(MNU_KEY_FLUSH_WAIT);
    if (width > MNU_WIDEST_MESSAGE) width = MNU_WIDEST_MESSAGE;
    MnuErase(MessageRow(type), static_cast<int16_t>((80 - width) / 2), type == 2 ? 2 : 1, width);
}

// With wait 0 these three leave the message standing, and the caller removes it with the returned
// width and the matching type: 1 for MnuError and MnuInfo, 4 for MnuNote.
void MnuError(const char* message, int16_t wait, int16_t* width) { MessageHelper(message, wait, width, 1, 1); }
void MnuInfo(const char* message, int16_t wait, int16_t* width) { MessageHelper(message, wait, width, 1, 0); }
void MnuNote(const char* message, int16_t wait, int16_t* width) { MessageHelper(message, wait, width, 4, 0); }

void MnuProgress(uint16_t total, uint16_t done, int16_t column, int16_t width, int16_t row, double* percentage) {
    if (total == 0) {
        // A caller error: say so as the toolkit always has, but give the
        // terminal back first.
        PlatShutdown();
        std::fputs("problems ... max_lines is 0, look in menu line 885 ... XKT !!\n", stdout);
        std::fflush(stdout);
        std::exit(1);
    }
    // The call with done equal to 1 draws both frames and empties the bar, so a run has to begin
    // with it; later calls add to what is there.
    if (done == 1) {
        MnuBox(row, static_cast<int16_t>(column - 1), 1, width);
        MnuBox(row, static_cast<int16_t>(column + width + 1), 1, 7);
        PlatDisplayCursor(false);
        barEnd = static_cast<int16_t>(column - 1);
    }
    // Worked out in 32 bits, as the product can pass 16 bits. The cap keeps the bar inside its
    // frame: with width 50, done 30 of 60 gives a share of 25, and done 60 is held at 49, the last
    // inner cell. Only cells beyond barEnd are painted.
    const uint32_t share = static_cast<uint32_t>(width) * done / total;
    const int16_t filled = static_cast<int16_t>(column + std::min<uint32_t>(static_cast<uint32_t>(width - 1), share));
    if (filled != barEnd) {
        PlatSetBkColor(MnuColors.selItemBg);
        PlatSetTextColor(static_cast<int16_t>(MnuColors.itemBg));
        for (int16_t c = static_cast<int16_t>(barEnd + 1); c <= filled; ++c) {
            At(static_cast<int16_t>(row + 1), c);
            PlatOutChar(' ');
        }
        barEnd = filled;
    }
    double p = 100.0 * done / total;
    // The figure is cut to a whole number when printed, so 99.4 shows as 99; anything above 99.5
    // is lifted to 100, both on the screen and for the caller.
    if (p > 99.5) p = 100.0;
    if (percentage) *percentage = p;
    if (p != lastPercentShown) {
        char text[16];
        std::snprintf(text, sizeof(text), "%d %s", static_cast<int>(p), "%");
        PlatSetTextColor(static_cast<int16_t>(MnuColors.selItemBg));
        PlatSetBkColor(MnuColors.itemBg);
        At(static_cast<int16_t>(row + 1), static_cast<int16_t>(column + width + 3));
        PlatOutText(text);
        lastPercentShown = p;
    }
}

// Puts the colour set, the shared message buffer and the progress state back to their starting
// values; the screen itself is not touched.
void MnuReset() {
    MnuColors = MnuColorSet{};
    messageLine[0] = 0;
    CmnMessageBuffer()[0] = 0;
    barEnd = 0;
    lastPercentShown = 999.0;
}

// The control codes are replaced after the conversion, so the check sees the very bytes that will
// be shown. Each is exchanged one for one, which leaves the length alone for a later fit to a
// width.
std::string MnuShownText(const std::string& host) {
    std::string shown = PlatUtf8ToCp437(host);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

std::string MnuFitName(const std::string& name, size_t width) {
    if (name.size() <= width) return name;
    if (width == 0) return {};
    const size_t dot = name.find_last_of('.');
    const size_t ext = dot == std::string::npos || dot == 0 ? 0 : name.size() - dot;
    // ext counts the dot, so extensions of one to four characters are kept, provided at least one
    // character of the name remains before the mark. At width 12, LONGFILENAME.TGA keeps LONGFIL,
    // the mark and .TGA. A dot at the very start is not taken for an extension.
    if (ext >= 2 && ext <= 5 && ext + 2 <= width)
        return name.substr(0, width - ext - 1) + MNU_CUT_MARK + name.substr(dot);
    return name.substr(0, width - 1) + MNU_CUT_MARK;
}

std::string MnuFitPath(const std::string& path, size_t width) {
    if (path.size() <= width) return path;
    const std::string dots = "...";
    const std::string drive = path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "\\" : std::string();
    // The tail starts at a backslash (not the one that ends the path); the
    // drive stays when there is room for it.
    const size_t end = path.size() > 1 ? path.size() - 2 : 0;
    // Goes from left to right, so the first tail that fits is the longest. At width 18,
    // C:\ART\SCANS\OLD\A.TGA becomes C:\...\OLD\A.TGA. All tails are tried with the drive before
    // the drive is given up, so a shorter tail with the drive wins over a longer one without it.
    for (const std::string& lead : {drive + dots, dots})
        for (size_t from = path.find('\\', drive.size()); from != std::string::npos && from <= end;
             from = path.find('\\', from + 1))
            if (lead.size() + path.size() - from <= width) return lead + path.substr(from);
    // Not even the last directory fits whole: its end does.
    if (width <= dots.size()) return path.substr(path.size() - width);
    return dots + path.substr(path.size() - (width - dots.size()));
}

// Keeps both ends, as a message often has its file name or reason at the end. An odd character
// goes to the head: 20 characters at width 10 leave 7, split into 4 and 3 around the dots. A width
// of 3 or less has no room for dots and text, so the text is simply cut.
std::string MnuFitMiddle(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    const std::string dots = "...";
    if (width <= dots.size()) return text.substr(0, width);
    const size_t keep = width - dots.size();
    const size_t head = (keep + 1) / 2, tail = keep - head;
    return text.substr(0, head) + dots + text.substr(text.size() - tail);
}
