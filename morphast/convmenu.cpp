// The Convert pull-down and the file mask list.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "browse.hpp"
#include "mainmenu.hpp"
#include "menu.hpp"
#include "output.hpp"
#include "platdos.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
#include "status.hpp"
#include "typemenu.hpp"

namespace {

// The width of a value in the pull-down. With a 16-character label a line takes 73 characters,
// which fits the 96 bytes ConvertMenu gives each text.
constexpr int kConvertField = 57;

const char* const kConvertLabels[4] = {"Select Image  : ", "Set File Mask : ", "Output File   : ", "Convert       : "};
const int16_t kConvertHotkeys[4] = {0, 9, 0, 0};

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// label followed by the value, cut or padded to the field's length; a
// path is cut from the left so that its file name stays in view.
void Field(char* out, size_t size, const char* label, const std::string& value, int length, bool isPath) {
    const std::string shown = MnuShownText(value);
    const std::string fitted = isPath ? MnuFitPath(shown, static_cast<size_t>(length)) : shown;
    // The same length is both minimum and maximum, so a short value is padded with spaces and a
    // long one cut, and the lines of the menu come out equally long.
    std::snprintf(out, size, "%s%-*.*s", label, length, length, fitted.c_str());
}

void EraseBottom() { MorphEraseBottom(); }

void ShowError(const char* text) {
    EraseBottom();
    MnuError(text, 0, &Morph.msgWidth);
    Morph.msgShown = 1;
}

// Returns the menu bar move (-1, -2), or the next item of the pull-down.
int16_t SelectImage(int16_t& next, int16_t& mode) {
    Settings& s = Morph.set;
    std::vector<const char*> masks;
    if (Morph.fileMask == MENU_ALL_MASKS) masks = MenuAllImageMasks();
    else masks.push_back(Morph.fileMask.c_str());
    std::string chosen;
    int16_t index = 0;
    const int16_t r = MnuBrowse(Morph.browsePath, masks.data(), static_cast<int16_t>(masks.size()), 9, 1, -1, &index,
                                &chosen);
    if (r == -3) {
        // The browser's path box lay over the resolution box.
        ShowResolution();
        next = 0;
        return 0;
    }
    // The remaining negative returns are moves along the menu bar; ConvertMenu ends its loop on
    // them.
    if (r < 0) return r;
    char message[OUT_MESSAGE_SIZE] = {};
    InputInfo info;
    VfyInput(chosen.c_str(), message, &info);
    // Nothing in the settings has changed up to here, so a file that fails the check leaves the
    // earlier selection in place.
    if (message[0]) {
        ShowError(message);
        next = 0;
        return 0;
    }
    s.inputName = chosen;
    s.input = info;
    s.inputSelected = 1;
    // The old crop area was measured in the previous picture's pixels and means nothing in this
    // one.
    s.areaSet = 0;
    next = 3;
    UpdateOutputSettings();
    ShowResolution();
    MakeOutputName();
    // The name made for the output may be the input's own, for example when both have the same
    // extension. It is dropped, and the menu goes to Output File instead of Convert.
    if (SameName(s.outputName, s.inputName)) {
        s.outputName.clear();
        next = 2;
        mode = 1;
    }
    // The name comes from MakeOutputName at this point, so a mark left by an earlier typed name
    // has to go.
    Morph.outputNamedByUser = 0;
    if (!s.outputName.empty()) {
        // Opened for reading only to learn whether the file exists. The message is a warning: the
        // name stays, and the user may still go on to Convert.
        if (FILE* f = PlatFopen(s.outputName.c_str(), "rb")) {
            std::fclose(f);
            ShowError("The Output File Will Be OverWritten");
            next = 2;
        }
    }
    return 0;
}

// The place of User Specified for a typed mask, the list position for the others, -1/-2/-3 for the
// list's own returns.
int16_t MaskList() {
    const MnuItemRec* const items = MenuMaskList().data();
    const int16_t userMask = MenuUserMaskChoice();
    EraseBottom();
    // Shows the list again when the typed mask is neither entered (1) nor left with a negative
    // return. Every return comes after the call that passes -1 as the item.
    for (;;) {
        const int16_t r = MnuPopup(9, 1, items, Morph.maskChoice, 0, 1);
        if (r < 0) {
            MnuPopup(9, 1, items, -1, 0, 0);
            return r;
        }
        // Kept even for the User Specified row, so that the list opens on the last choice next
        // time.
        Morph.maskChoice = r;
        if (r != userMask) {
            Morph.fileMask = items[r].text;
            MnuPopup(9, 1, items, -1, 0, 0);
            return r;
        }
        MnuBox(21, 20, 1, 35);
        MnuItem(22, 21, 0, -1, "Enter File Mask : ", 2);
        char typed[16] = {};
        // The room left after the prompt: with the cursor in column 39 it is 55 - 39 + 1 = 17
        // columns.
        const int16_t in = MnuInput(typed, 12, static_cast<int16_t>(55 - PlatGetTextPosition().col + 1));
        MnuErase(21, 20, 1, 35);
        if (in == 1) {
            Morph.fileMask = typed;
            MnuPopup(9, 1, items, -1, 0, 0);
            return userMask;
        }
        if (in < 0) {
            MnuPopup(9, 1, items, -1, 0, 0);
            return in;
        }
    }
}

// Returns the menu bar move (-1, -2) or 0.
int16_t OutputFile(int16_t& next, int16_t& mode) {
    Settings& s = Morph.set;
    MnuBox(9, 1, 1, 77);
    MnuItem(10, 2, 0, -1, MenuTypePrompt(s.outputType), 2);
    char typed[52] = {};
    // The name scrolls inside the box, whose last inner column is 78.
    const int16_t in = MnuInput(typed, 50, static_cast<int16_t>(78 - PlatGetTextPosition().col + 1));
    int16_t result = 0;
    if (in < 0) {
        result = in;
    } else if (in == 1) {
        // A name equal to the input's is refused and the earlier output name kept, since
        // converting would write over the file being read.
        if (!SameName(typed, s.inputName)) {
            s.outputName = typed;
            Morph.outputNamedByUser = 1;
            // Goes on to Convert when there is an input, else to Select Image. When nothing was
            // entered, next keeps the caller's value and the menu stays on Output File.
            next = s.inputSelected ? 3 : 0;
        } else {
            int16_t w = 0;
            MnuError("The Output File Name Conflicts With The Input File Name", 1, &w);
            next = 2;
            mode = 1;
        }
    }
    MnuErase(9, 1, 1, 77);
    return result;
}

// Runs one conversion from the current settings. The screen is drawn again before any message is
// shown, because the redraw would otherwise wipe it out.
void Convert() {
    Settings& s = Morph.set;
    UpdateOutputSettings();
    const OutputRequest r = BuildOutputRequest(s);
    int16_t cancelled = 0;
    char message[OUT_MESSAGE_SIZE] = {};
    // Ctrl+C stops the conversion as Esc does; the run cleans up after it.
    const PlatBreakHook previous = PlatSetBreakHook(OutRequestCancel);
    OutputImage(&r, &cancelled, message);
    PlatSetBreakHook(previous);
    // Cleared only after the earlier hook is back, as a Ctrl+C until then could still set the
    // request.
    OutClearCancel();
    StatusReset();
    MorphDrawMainScreen();
    MorphBarItem(1, 1);
    PlatDisplayCursor(true);
    if (message[0]) {
        ShowError(message);
        return;
    }
    if (cancelled) MorphStatusNote("Conversion Cancelled");
    UpdateOutputSettings();
    ShowResolution();
    // A cancelled or warning-stopped conversion leaves no file to hand on.
    if (!cancelled && OutLastCompleted()) Morph.lastOutput = s.outputName;
}

}  // namespace

// Starts on the first thing missing: item 0 without an input, item 2 without a usable output name,
// else item 3. Each handler sets the item for the next round, and a negative result leaves the
// loop and goes back to the caller.
int16_t ConvertMenu() {
    Settings& s = Morph.set;
    int16_t item = 3, mode = 0;
    if (!s.inputSelected) {
        item = 0;
        mode = 1;
    } else if (s.outputName.empty() || SameName(s.outputName, s.inputName)) {
        item = 2;
        mode = 1;
    }
    MorphBarItem(1, 1);
    char texts[4][96];
    MnuItemRec items[5];
    int16_t result = 0;
    do {
        // Built anew each round because the handlers change these values. The items point into
        // texts, so both arrays have to live as long as the menu.
        Field(texts[0], sizeof(texts[0]), kConvertLabels[0], Morph.browsePath, kConvertField, true);
        Field(texts[1], sizeof(texts[1]), kConvertLabels[1], Morph.fileMask, kConvertField, false);
        Field(texts[2], sizeof(texts[2]), kConvertLabels[2], s.outputName, kConvertField, true);
        Field(texts[3], sizeof(texts[3]), kConvertLabels[3], s.inputName, kConvertField, true);
        for (int i = 0; i < 4; ++i) items[i] = {kConvertHotkeys[i], texts[i]};
        items[4] = {0, nullptr};
        result = MnuPopup(3, 1, items, item, mode, 0);
        // The mode holds for one showing of the menu; a handler that wants it again sets it below.
        mode = 0;
        // An error left by a handler stays on screen until the next choice in this menu.
        if (Morph.msgShown) {
            MnuMsgRemove(Morph.msgWidth, 1, 0);
            Morph.msgShown = 0;
        }
        UpdateOutputSettings();
        ShowResolution();
        item = result;
        switch (result) {
            case 0: result = SelectImage(item, mode); break;
            case 1: {
                const int16_t r = MaskList();
                // A chosen mask leads on to Select Image, -3 comes back to the mask item, and -1
                // or -2 becomes the result and ends the menu.
                if (r >= 0) {
                    item = 0;
                    mode = 1;
                } else if (r == -3) {
                    item = 1;
                } else {
                    result = r;
                }
                break;
            }
            case 2: result = OutputFile(item, mode); break;
            case 3:
                Convert();
                item = 0;
                break;
            default: break;
        }
        MnuPopup(3, 1, items, -1, 0, 0);
    } while (result >= 0);
    UpdateOutputSettings();
    ShowResolution();
    MnuPopup(3, 1, items, -1, 0, 0);
    MorphBarItem(1, 0);
    return result;
}

