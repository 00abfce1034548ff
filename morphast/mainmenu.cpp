// The interactive program's run state, main screen, menu bar and
// resolution box.
#include "mainmenu.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <algorithm>

#include "menu.hpp"
#include "output.hpp"
#include "platscr.hpp"

// The menu handlers, the start-up code and the exit code share this one object; MorphReset returns
// it to its start values.
MorphRun Morph;

namespace {

const char* const kBarText = " Convert           Crop               Resize              Setup           Quit ";
// Each entry is the word's offset in kBarText, counted from 0: Crop begins at 19. Text and offsets
// must change together, or the highlight lands beside its word. Entry 0 is a filler, since items
// are numbered from 1.
const int16_t kBarColumns[6] = {0, 1, 19, 38, 58, 74};
const char* const kBarItems[6] = {"", "Convert", "Crop", "Resize", "Setup", "Quit"};
const MnuItemRec kQuitItems[] = {{0, "No"}, {0, "Yes"}, {0, nullptr}};
// A note in the blank middle of the status row, between its key help and
// the version.
constexpr int16_t kStatusNoteColumn = 30;
// The note covers columns 30 to 59. The status row drawn by MorphDrawMainScreen is blank from 24
// to 65, so neither the key help nor the version is overwritten.
constexpr int kStatusNoteWidth = 30;

// Leaves its colours set, so callers put the work area's colours back after their last row.
void Row(int16_t row, int16_t fg, int32_t bg, const char* text) {
    PlatSetTextColor(fg);
    PlatSetBkColor(bg);
    PlatSetTextPosition(row, 1);
    PlatOutText(text);
}

}  // namespace

// The colour scheme is reset too, so MorphInstallColours has to run afterwards for the menus to
// follow it.
void MorphReset() {
    Morph = MorphRun{};
    Morph.set.outputType = 0;
    Morph.set.diffusion = 0;
}

// MnuColors holds copies: a later change to Morph.colours reaches the menus only through another
// call.
void MorphInstallColours() {
    const MorphColourScheme& c = Morph.colours;
    MnuColors.boxFg = c.text[0];
    MnuColors.itemFg = c.text[1];
    MnuColors.selItemFg = c.text[2];
    MnuColors.hotkeyFg = c.text[3];
    MnuColors.selHotkeyFg = c.text[4];
    MnuColors.boxBg = c.back[0];
    MnuColors.itemBg = c.back[1];
    MnuColors.selItemBg = c.back[2];
    MnuColors.hotkeyBg = c.back[3];
    MnuColors.selHotkeyBg = c.back[4];
    MnuColors.eraseBg = c.back[8];
}

void MorphDrawMainScreen() {
    const MorphColourScheme& c = Morph.colours;
    PlatSetVideoMode(PLAT_TEXTC80);
    const int16_t work = static_cast<int16_t>(c.back[8]);
    PlatSetTextColor(work);
    PlatSetBkColor(c.back[8]);
    PlatClearScreen();
    char title[81];
    // 37 blanks and a field of 43 fill the 80 columns; the 81st byte is the terminator.
    std::snprintf(title, sizeof(title), "%37s%-43s", "", "Morphast");
    Row(1, c.text[5], c.back[5], title);
    Row(2, c.text[1], c.back[1], kBarText);
    char status[81];
    std::snprintf(status, sizeof(status), " Use Arrow Keys And \x11\xC4\xD9%15s%40s ", "", "Version 2.7.0");
    Row(25, c.text[5], c.back[5], status);
    PlatSetTextColor(work);
    PlatSetBkColor(c.back[8]);
}

void MorphStatusNote(const char* text) {
    const MorphColourScheme& c = Morph.colours;
    char note[kStatusNoteWidth + 1];
    // Width and precision are both 30: a short text is padded, wiping a longer note before it, and
    // a long one is cut. Null or empty text gives 30 blanks.
    std::snprintf(note, sizeof(note), "%-*.*s", kStatusNoteWidth, kStatusNoteWidth, text ? text : "");
    PlatSetTextColor(c.text[5]);
    PlatSetBkColor(c.back[5]);
    PlatSetTextPosition(25, kStatusNoteColumn);
    PlatOutText(note);
    PlatSetTextColor(c.back[8]);
    PlatSetBkColor(c.back[8]);
}

void MorphBarItem(int16_t item, int16_t selected) {
    if (item < 1 || item > 5) return;
    MnuItem(2, kBarColumns[item], selected, -1, kBarItems[item], 2);
}

int16_t QuitMenu() {
    MorphBarItem(5, 1);
    int16_t r = 0;
    // A result of 0 asks again; another value ends the loop and goes unchanged to the menu loop in
    // MorphastMain.
    while ((r = MnuPopup(3, 73, kQuitItems, 0, 0, 0)) == 0) {
    }
    MnuPopup(3, 73, kQuitItems, -1, 0, 0);
    MorphBarItem(5, 0);
    return r;
}

// The argument selects the overload that takes a Settings, so this does not call itself.
void UpdateOutputSettings() { UpdateOutputSettings(Morph.set); }

// Replaces the present name without looking at outputNamedByUser; that check is the caller's.
void MakeOutputName() {
    Settings& s = Morph.set;
    s.outputName = MakeOutputName(s.inputName, s.outputType);
}

namespace {

// A resolution line, cut to the 67 characters its buffer holds.
std::string ResolutionLine(const char* title, unsigned width, unsigned height, int32_t colours, int16_t grey) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s : %u x %u Pixels With %ld %s", title, width, height,
                  static_cast<long>(colours), grey ? "Gray Levels" : "Colors");
    return std::string(text).substr(0, 67);
}

}  // namespace

void ShowResolution() {
    const Settings& s = Morph.set;
    std::string line1 = "Input  Image Resolution : Undefined", line2 = "Output Image Resolution : Undefined";
    if (s.inputSelected) {
        line1 = ResolutionLine("Input  Image Resolution", s.areaSet ? s.areaWidth : s.input.width,
                               s.areaSet ? s.areaHeight : s.input.height, s.input.colours, s.input.grey);
        line2 = ResolutionLine("Output Image Resolution", s.outWidth, s.outHeight, s.outColours, s.outGrey);
    }
    // The box is as wide as its text, so a wider earlier box would leave its edges standing.
    MorphEraseBottom();
    const int16_t l = static_cast<int16_t>(std::max(line1.size(), line2.size()));
    const MnuColorSet saved = MnuColors;
    MnuColors.boxFg = MnuColors.itemFg = Morph.colours.text[5];
    MnuColors.boxBg = MnuColors.itemBg = Morph.colours.back[5];
    // Two Undefined lines of 35 characters give column (78 - 35) / 2 = 21 and an inner width of
    // 37; the longest line, 67, gives column 5 and 69.
    const int16_t column = static_cast<int16_t>((78 - l) / 2);
    MnuBox(20, column, 2, static_cast<int16_t>(l + 2));
    MnuItem(21, static_cast<int16_t>(column + 1), 0, -1, line1.c_str(), 2);
    MnuItem(22, static_cast<int16_t>(column + 1), 0, -1, line2.c_str(), 2);
    MnuColors = saved;
}

void MorphEraseBottom() { MnuErase(20, 0, 2, 75); }
