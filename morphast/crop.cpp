/*
 * Runs the Crop and Resize pull-downs, which both work on the shared settings in Morph.set. For a
 * crop, CropPreview draws the input on a graphics screen and records mode and geometry in a
 * CropView. CropPick needs that same view, with the preview still showing, to turn the picked
 * rectangle into input pixels, and FitArea stores it. For resizing, the slider writes its position
 * into the settings at each step, and the output size is worked out and shown again. Choosing the
 * first entry of either menu keeps it open; other results close it.
 */
#include "crop.hpp"

#include <algorithm>
#include <cmath>

#include "mainmenu.hpp"
#include "menu.hpp"
#include "output.hpp"
#include "picker.hpp"
#include "platscr.hpp"

namespace {

const MnuItemRec kCropItems[] = {{0, "Full Image"}, {0, "Define Area"}, {0, nullptr}};
const MnuItemRec kResizeItems[] = {{0, "No Resizing"}, {0, "Resize"}, {0, nullptr}};

constexpr uint16_t kSliderMin = 12, kSliderMax = 69;

// Draws the centre mark before the knob, so that the knob covers it when both share a column. For
// the slider of ResizeMenu the centre is 10 + 60 / 2 = 40.
void DrawSliderMarks(int16_t row, int16_t column, int16_t width, uint16_t position) {
    PlatSetTextColor(0);
    PlatSetBkColor(MnuColors.itemBg);
    PlatSetTextPosition(static_cast<int16_t>(row + 1), static_cast<int16_t>(column + width / 2));
    PlatOutChar(0xB3);
    PlatSetBkColor(MnuColors.selItemBg);
    PlatSetTextPosition(static_cast<int16_t>(row + 1), static_cast<int16_t>(position));
    PlatOutChar(' ');
}

// Paints the knob's old column in the box colours. If that was the centre, the next
// DrawSliderMarks puts the mark back.
void ClearKnob(int16_t row, uint16_t position) {
    PlatSetTextColor(MnuColors.boxFg);
    PlatSetBkColor(MnuColors.boxBg);
    PlatSetTextPosition(static_cast<int16_t>(row + 1), static_cast<int16_t>(position));
    PlatOutChar(' ');
}

// Makes a picked rectangle a usable crop of the input: at least one pixel
// each way and inside the picture, whatever rounding the scales gave.
void FitArea(Settings& s, uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
    const uint16_t iw = s.input.width, ih = s.input.height;
    // The corner is limited first because the size limits depend on it: in a picture 100 wide, a
    // left of 100 becomes 99 and leaves a width of 1. A zero side gives 0 here instead of wrapping
    // round.
    left = std::min<uint16_t>(left, static_cast<uint16_t>(iw ? iw - 1 : 0));
    top = std::min<uint16_t>(top, static_cast<uint16_t>(ih ? ih - 1 : 0));
    width = std::clamp<uint16_t>(width, 1, static_cast<uint16_t>(std::max(1, iw - left)));
    height = std::clamp<uint16_t>(height, 1, static_cast<uint16_t>(std::max(1, ih - top)));
    s.areaX = left;
    s.areaY = top;
    s.areaWidth = width;
    s.areaHeight = height;
    s.areaSet = 1;
}

void DefineArea() {
    CropView view{};
    int16_t cancelled = 0;
    char message[OUT_MESSAGE_SIZE] = {};
    if (!CropPreview(&view, &cancelled, message) && message[0]) {
        // The preview may have left a graphics screen, so the text screen comes back before the
        // error box is drawn.
        MorphDrawMainScreen();
        MorphBarItem(2, 1);
        int16_t w = 0;
        MnuError(message, 1, &w);
        return;
    }
    // After a cancelled preview no area is picked, and the one set earlier stays.
    if (!cancelled) CropPick(view);
    PlatDisplayCursor(true);
    MorphDrawMainScreen();
    MorphBarItem(2, 1);
}

}  // namespace

bool CropPreview(CropView* view, int16_t* cancelled, char* message) {
    const Settings& s = Morph.set;
    // More than 16 colours need the 256-colour mode, at the price of 320x200 instead of 640x480.
    const bool many = s.input.colours > 16;
    view->mode = many ? PLAT_MRES256COLOR : PLAT_VRES16COLOR;
    const uint16_t sw = many ? 320 : 640, sh = many ? 200 : 480;
    view->geometry = CropPreviewGeometry(sw, sh, s.input.width, s.input.height, s.input.aspectX, s.input.aspectY);
    const PreviewGeometry& g = view->geometry;
    PlatDisplayCursor(false);
    OutputRequest r{};
    r.inputName = s.inputName.c_str();
    r.outputName = nullptr;
    r.inputTypeIndex = 1;
    r.inputFileType = s.input.fileType;
    r.outputTypeIndex = 0;
    r.noDiffusion = 1;
    r.toScreen = 1;
    r.viewWidth = static_cast<int16_t>(sw);
    r.viewHeight = static_cast<int16_t>(sh);
    r.width = g.width;
    r.height = g.height;
    r.viewX = g.left;
    r.viewY = g.top;
    r.colours = OutColourForm{many ? uint16_t{256} : uint16_t{16}, false, OutGrey::Colour};
    r.compressionIndex = 0;
    r.inputSelected = s.inputSelected;
    // Shows the whole picture even when a crop is set, so that the new area can reach outside the
    // old one.
    r.areaSet = 0;
    *cancelled = 0;
    // Emptied before the run, so that the tests below see only what this run reports.
    message[0] = 0;
    OutputImage(&r, cancelled, message);
    // The picker needs the picture on the screen, so a run that ends without an error must also
    // have completed and left a graphics mode.
    return !message[0] && !*cancelled && OutLastCompleted() && PlatIsGraphicsMode();
}

bool CropPick(const CropView& view) {
    Settings& s = Morph.set;
    const PreviewGeometry& g = view.geometry;
    uint16_t left = 0, top = 0, width = 0, height = 0;
    // Input pixels for each preview pixel: an input 640 wide shown 320 wide gives 2.0.
    // CropPreviewGeometry gives sides of at least 1, so there is no division by zero.
    const double hScale = static_cast<double>(s.input.width) / g.width;
    const double vScale = static_cast<double>(s.input.height) / g.height;
    // Any return but 0 leaves the stored area as it was.
    if (AreaPicker(view.mode, s.areaSet, &left, &top, &width, &height, g.left, g.top, g.width, g.height, hScale,
                   vScale) != 0)
        return false;
    FitArea(s, left, top, width, height);
    return true;
}

// Finds the largest size that fits the screen with the right shape, and centres it. On 640x480, a
// 320x960 input with square pixels gives l = 960. Filling the width would take k = 2 and 1920
// rows, so k becomes 480 / 960 = 0.5, and the result is 160x480 at left 240, top 0.
PreviewGeometry CropPreviewGeometry(uint16_t sw, uint16_t sh, uint16_t iw, uint16_t ih, uint16_t ax, uint16_t ay) {
    // A 1x1 result instead of zeros keeps CropPick's divisions valid.
    if (iw == 0 || ih == 0 || sw == 0 || sh == 0) return {1, 1, 0, 0};
    if (ax == 0) ax = 1;
    if (ay == 0) ay = 1;
    // Corrects the row count for a 4:3 display. At 640x480 the first factor is 1; at 320x200 it is
    // 800 / 960, so fewer rows are used because each is taller.
    const long double shape = (4.0L * sh) / (3.0L * sw) * (static_cast<long double>(ay) / ax) * ih;
    // At least one row, as l is a divisor below.
    const long l = std::max(1L, static_cast<long>(std::trunc(shape)));
    float k = static_cast<float>(static_cast<long double>(sw) / iw);
    if (std::trunc(static_cast<float>(l) * k) > sh) k = static_cast<float>(static_cast<long double>(sh) / l);
    const long pw = std::clamp(static_cast<long>(std::trunc(static_cast<float>(iw) * k)), 1L, static_cast<long>(sw));
    const long ph = std::clamp(static_cast<long>(std::trunc(static_cast<float>(l) * k)), 1L, static_cast<long>(sh));
    return {static_cast<int16_t>(pw), static_cast<int16_t>(ph), static_cast<int16_t>((sw - pw) / 2),
            static_cast<int16_t>((sh - ph) / 2)};
}

void ResizeSlider(int16_t row, int16_t column, int16_t width) {
    Settings& s = Morph.set;
    const int16_t right = static_cast<int16_t>(column + width + 2);
    MnuBox(row, static_cast<int16_t>(column - 7), 1, 5);
    MnuItem(static_cast<int16_t>(row + 1), static_cast<int16_t>(column - 6), 0, -1, "Min", 2);
    MnuBox(row, right, 1, 5);
    MnuItem(static_cast<int16_t>(row + 1), static_cast<int16_t>(right + 1), 0, -1, "Max", 2);
    MnuBox(row, column, 1, width);
    PlatDisplayCursor(false);
    // The knob's range lies inside the box: column 10 and width 60 give 12 to 69.
    const uint16_t lowest = static_cast<uint16_t>(column + 2), highest = static_cast<uint16_t>(column + width - 1);
    // A stored position may lie outside this slider's range, so it is clamped before use. Esc
    // comes back to this value.
    const uint16_t start = std::clamp(s.sliderPosition, lowest, highest);
    uint16_t position = start;
    for (;;) {
        DrawSliderMarks(row, column, width, position);
        const int16_t key = MnuGetKey(MNU_KEY_WAIT);
        if (key == MNU_KEY_ENTER) break;
        if (key == MNU_KEY_ESC) {
            position = start;
            break;
        }
        uint16_t next = position;
        if (key == MNU_KEY_LEFT && position > lowest) --next;
        else if (key == MNU_KEY_RIGHT && position < highest) ++next;
        // At either end, or on another key, nothing moves and the sizes need no new calculation.
        if (next == position) continue;
        ClearKnob(row, position);
        position = next;
        // Stored at every step so that the resolution box follows the knob; the store after the
        // loop is what undoes this on Esc.
        s.sliderPosition = position;
        UpdateOutputSettings();
        ShowResolution();
    }
    s.sliderPosition = position;
    UpdateOutputSettings();
    ShowResolution();
    MnuErase(row, static_cast<int16_t>(column - 7), 1, 5);
    MnuErase(row, right, 1, 5);
    MnuErase(row, column, 1, width);
    PlatDisplayCursor(true);
}

int16_t CropMenu() {
    Settings& s = Morph.set;
    MorphBarItem(2, 1);
    int16_t result = 0;
    do {
        result = MnuPopup(3, 16, kCropItems, s.areaSet ? 1 : 0, 0, 0);
        if (result == 0) {
            // Only the flag is cleared; the area's numbers stay in the settings.
            s.areaSet = 0;
        } else if (result == 1) {
            if (!s.inputSelected) {
                int16_t w = 0;
                MnuError("An Input File Must Be Specified Before Cropping", 1, &w);
            } else {
                DefineArea();
            }
        }
        UpdateOutputSettings();
        ShowResolution();
    } while (result == 0);
    MnuPopup(3, 16, kCropItems, -1, 0, 0);
    MorphBarItem(2, 0);
    return result;
}

int16_t ResizeMenu() {
    Settings& s = Morph.set;
    MorphBarItem(3, 1);
    int16_t result = 0;
    do {
        result = MnuPopup(3, 35, kResizeItems, s.resizeOn ? 1 : 0, 0, 0);
        if (result == 1) {
            if (s.inputSelected) {
                // Switched on before the slider runs, because the slider updates the output
                // settings while it moves.
                s.resizeOn = 1;
                ResizeSlider(12, 10, 60);
            } else {
                int16_t w = 0;
                MnuError("An Input File Must Be Specified Before Resizing", 1, &w);
            }
        } else if (result == 0) {
            s.resizeOn = 0;
            // Puts the knob back on the centre mark, column 40, for the next time resizing is
            // chosen.
            s.sliderPosition = 40;
        }
        UpdateOutputSettings();
        ShowResolution();
    } while (result == 0);
    MnuPopup(3, 35, kResizeItems, -1, 0, 0);
    MorphBarItem(3, 0);
    return result;
}
