/*
 * Lets the user choose a rectangle on the preview with the keyboard and turns it into input
 * pixels. AreaPicker runs the key loop in two stages: first a cross-hair marks one corner, then a
 * frame stretches from that anchor to the cursor. Each overlay saves the picture beneath it before
 * drawing and puts it back before the next drawing, with savedMask telling which buffers are
 * valid. Both overlays share buffers 0 and 1, so the cross-hair has to be removed before the first
 * frame is saved. Positions live in Picker and outlast the call.
 */
#include "picker.hpp"

#include <algorithm>
#include <vector>

#include "menu.hpp"
#include "platgfx.hpp"

PickerState Picker;

namespace {

// Which of the four buffers hold a saved background that may be put back.
uint8_t savedMask = 0;

// Saves the rectangle into buffer k; a rectangle that does not fit is
// neither saved nor put back later.
bool Save(int k, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* const buffers[4]) {
    if (PlatImageSize(x1, y1, x2, y2) > static_cast<size_t>(PICK_BUFFER_SIZE)) {
        // Clearing the bit matters as much as setting it: a background left from an earlier
        // position would otherwise be pasted at the new one.
        savedMask = static_cast<uint8_t>(savedMask & ~(1u << k));
        return false;
    }
    PlatGetImage(x1, y1, x2, y2, buffers[k]);
    savedMask = static_cast<uint8_t>(savedMask | (1u << k));
    return true;
}

// Works once per save: the bit is cleared afterwards, so a second call for the same buffer does
// nothing until Save fills it again. The caller passes the position used when saving, since the
// buffer number alone does not tell it.
void PutBack(int k, int16_t x, int16_t y, uint8_t* const buffers[4]) {
    if (!(savedMask & (1u << k))) return;
    PlatPutImage(x, y, buffers[k], PLAT_GPSET);
    savedMask = static_cast<uint8_t>(savedMask & ~(1u << k));
}

// The counter runs on across calls and the remainder brings it into range: 17 gives colour 1 with
// 16 colours. Its wrap from 65535 to 0 is seamless, as 16 and 256 both divide 65536.
void SelectColour() { PlatSetColor(static_cast<int16_t>(Picker.colourCounter % Picker.colours)); }

bool IsArrow(int16_t key) {
    return key == MNU_KEY_UP || key == MNU_KEY_DOWN || key == MNU_KEY_LEFT || key == MNU_KEY_RIGHT;
}
bool IsShiftArrow(int16_t key) {
    return key == MNU_KEY_SHIFT_UP || key == MNU_KEY_SHIFT_DOWN || key == MNU_KEY_SHIFT_LEFT ||
           key == MNU_KEY_SHIFT_RIGHT;
}

// Everything not listed counts as a move to the right, so callers must pass arrow keys only. The
// result may lie outside the picture; DrawCrossHair pulls it back in.
void Move(int16_t key, int16_t by) {
    switch (key) {
        case MNU_KEY_UP:
        case MNU_KEY_SHIFT_UP: Picker.cursorY = static_cast<int16_t>(Picker.cursorY - by); break;
        case MNU_KEY_DOWN:
        case MNU_KEY_SHIFT_DOWN: Picker.cursorY = static_cast<int16_t>(Picker.cursorY + by); break;
        case MNU_KEY_LEFT:
        case MNU_KEY_SHIFT_LEFT: Picker.cursorX = static_cast<int16_t>(Picker.cursorX - by); break;
        default: Picker.cursorX = static_cast<int16_t>(Picker.cursorX + by); break;
    }
}

}  // namespace

// Clamps the position, removes the old cross and draws the new one. Two arm lengths are commands
// rather than sizes: 20 stops after clamping, and 30 stops after the old cross has been removed.
// AreaPicker's real arms are 5 or 10 long, so they do not collide with these.
void DrawCrossHair(int16_t* x, int16_t* y, int16_t firstDraw, int16_t armLength, int16_t x0, int16_t y0, int16_t pw,
                   int16_t ph, uint8_t* const buffers[4]) {
    const int16_t right = static_cast<int16_t>(x0 + pw - 1), bottom = static_cast<int16_t>(y0 + ph - 1);
    *x = std::min(std::max(*x, std::max<int16_t>(x0, 1)), right);
    *y = std::min(std::max(*y, std::max<int16_t>(y0, 1)), bottom);
    if (armLength == 20) return;
    if (firstDraw) {
        // AreaPicker zeroes the old centre before its first draw, while the clamp gives at least 1
        // in a picture that reaches that far, so the first cross is not mistaken for one already
        // drawn.
        if (*x == Picker.crossX && *y == Picker.crossY) return;
    } else {
        // The vertical stroke was saved over the horizontal one, so it goes
        // back first.
        PutBack(1, Picker.crossX, Picker.vTop, buffers);
        PutBack(0, Picker.hLeft, Picker.crossY, buffers);
    }
    if (armLength == 30) return;
    const int16_t L = armLength;
    // Arms are shortened at the edges. With a length of 5, x at 317 and right at 319, the right
    // arm gets 2 and the left one 5, so the stroke runs from 312 to 319. The left and upper arms
    // are limited by coordinate 0, not by x0 and y0.
    const int16_t armLeft = std::min(L, *x), armRight = std::min<int16_t>(L, static_cast<int16_t>(right - *x));
    const int16_t armUp = std::min(L, *y), armDown = std::min<int16_t>(L, static_cast<int16_t>(bottom - *y));
    Picker.crossX = *x;
    Picker.crossY = *y;
    Picker.hLeft = static_cast<int16_t>(*x - armLeft);
    Picker.hRight = static_cast<int16_t>(*x + armRight);
    Picker.vTop = static_cast<int16_t>(*y - armUp);
    Picker.vBottom = static_cast<int16_t>(*y + armDown);
    PlatSetOverlayDrawing(true);
    // Saving comes before drawing, or the stroke itself would be kept as background. A stroke that
    // could not be saved is not drawn, since nothing could remove it.
    if (Save(0, Picker.hLeft, *y, Picker.hRight, *y, buffers)) PlatLine(Picker.hLeft, *y, Picker.hRight, *y);
    if (Save(1, *x, Picker.vTop, *x, Picker.vBottom, buffers)) PlatLine(*x, Picker.vTop, *x, Picker.vBottom);
    PlatSetOverlayDrawing(false);
}

// Moves the frame: the old edges go back at the coordinates remembered from the last call, and
// only then are the new ones saved. With firstDraw set nothing is put back. The two corners may
// come in any order.
void DrawAreaFrame(int16_t anchorX, int16_t anchorY, int16_t cursorX, int16_t cursorY, int16_t firstDraw,
                   uint8_t* const buffers[4]) {
    if (!firstDraw) {
        PutBack(0, Picker.edgeX1, Picker.edgeY1, buffers);
        PutBack(1, Picker.edgeX2, Picker.edgeY1, buffers);
        PutBack(2, Picker.edgeX1, Picker.edgeY2, buffers);
        PutBack(3, Picker.edgeX1, Picker.edgeY1, buffers);
    }
    const int16_t x1 = std::min(anchorX, cursorX), x2 = std::max(anchorX, cursorX);
    const int16_t y1 = std::min(anchorY, cursorY), y2 = std::max(anchorY, cursorY);
    // All four edges are saved before anything is drawn, so the shared corner pixels hold the
    // plain picture in each buffer. Save stands left of the && so that it runs even after a
    // failure and brings its bit in savedMask up to date.
    bool all = Save(0, x1, y1, x2, y1, buffers);
    all = Save(1, x2, y1, x2, y2, buffers) && all;
    all = Save(2, x1, y2, x2, y2, buffers) && all;
    all = Save(3, x1, y1, x1, y2, buffers) && all;
    Picker.edgeX1 = x1;
    Picker.edgeY1 = y1;
    Picker.edgeX2 = x2;
    Picker.edgeY2 = y2;
    // An outline whose background could not be kept would stay on the
    // picture for good.
    PlatSetOverlayDrawing(true);
    if (all) PlatRectangle(PLAT_GBORDER, x1, y1, x2, y2);
    PlatSetOverlayDrawing(false);
}

int16_t AreaPicker(int16_t mode, int16_t areaSet, uint16_t* left, uint16_t* top, uint16_t* width, uint16_t* height,
                   int16_t x0, int16_t y0, int16_t pw, int16_t ph, double hScale, double vScale) {
    std::vector<uint8_t> storage(4 * PICK_BUFFER_SIZE);
    uint8_t* const buffers[4] = {storage.data(), storage.data() + PICK_BUFFER_SIZE,
                                 storage.data() + 2 * PICK_BUFFER_SIZE, storage.data() + 3 * PICK_BUFFER_SIZE};
    // The mask outlives the call but the buffers do not, so bits left from an earlier call would
    // refer to memory that is gone.
    savedMask = 0;
    // Kept for Esc, because the loop works directly on Picker.
    const int16_t startAnchorX = Picker.anchorX, startAnchorY = Picker.anchorY;
    const int16_t startCursorX = Picker.cursorX, startCursorY = Picker.cursorY;
    const bool big = mode == 18;
    const int16_t baseStep = big ? 10 : 5, maxStep = big ? 40 : 20;
    bool secondCorner;
    // With an area already set, the old rectangle is shown at once and the first-corner stage is
    // skipped. Otherwise mode 18 starts at 320,240 and other modes at 160,100.
    if (areaSet) {
        SelectColour();
        DrawAreaFrame(Picker.anchorX, Picker.anchorY, Picker.cursorX, Picker.cursorY, 1, buffers);
        secondCorner = true;
    } else {
        Picker.cursorX = big ? 320 : 160;
        Picker.cursorY = big ? 240 : 100;
        Picker.colours = big ? 16 : 256;
        Picker.armLength = Picker.step = baseStep;
        Picker.crossX = Picker.crossY = Picker.hLeft = Picker.hRight = Picker.vTop = Picker.vBottom = 0;
        Picker.anchorX = Picker.anchorY = 0;
        SelectColour();
        DrawCrossHair(&Picker.cursorX, &Picker.cursorY, 1, Picker.armLength, x0, y0, pw, ph, buffers);
        secondCorner = false;
    }
    int16_t previous = 0;
    for (;;) {
        const int16_t key = MnuGetKey(MNU_KEY_WAIT);
        const bool arrow = IsArrow(key), shiftArrow = IsShiftArrow(key);
        // Other keys are dropped before the step is worked out, so they do not interrupt a run of
        // equal keys.
        if (!arrow && !shiftArrow && key != MNU_KEY_ESC && key != MNU_KEY_ENTER && key != ' ' && key != '\t')
            continue;
        // Repeating a key speeds it up: outside mode 18 the steps are 5, 6, 7 and so on up to 20,
        // reached on the 16th press. A different accepted key, Space and Tab included, starts
        // again at 5.
        Picker.step = key == previous ? std::min<int16_t>(static_cast<int16_t>(Picker.step + 1), maxStep) : baseStep;
        previous = key;
        if (key == MNU_KEY_ESC) {
            Picker.anchorX = startAnchorX;
            Picker.anchorY = startAnchorY;
            Picker.cursorX = startCursorX;
            Picker.cursorY = startCursorY;
            return 1;
        }
        // Swapping the corners lets the arrows move the opposite one. The rectangle stays the
        // same, so no redraw is needed.
        if (key == '\t') {
            if (secondCorner) {
                std::swap(Picker.anchorX, Picker.cursorX);
                std::swap(Picker.anchorY, Picker.cursorY);
            }
            continue;
        }
        if (key == MNU_KEY_ENTER) {
            if (!secondCorner) {
                Picker.anchorX = Picker.cursorX;
                Picker.anchorY = Picker.cursorY;
                // Arm length 30 takes the cross-hair away while buffers 0 and 1 still hold its
                // background; the frame drawn next overwrites both. It starts as a single point,
                // with both corners on the cursor.
                DrawCrossHair(&Picker.cursorX, &Picker.cursorY, 0, 30, x0, y0, pw, ph, buffers);
                DrawAreaFrame(Picker.anchorX, Picker.anchorY, Picker.cursorX, Picker.cursorY, 1, buffers);
                secondCorner = true;
                continue;
            }
            // Enter is ignored while the corners share a column or row, so an accepted area is at
            // least 2 pixels wide and high on the preview.
            if (Picker.cursorX == Picker.anchorX || Picker.cursorY == Picker.anchorY) continue;
            break;
        }
        if (key == ' ') {
            ++Picker.colourCounter;
            SelectColour();
        } else {
            Move(key, shiftArrow ? 1 : Picker.step);
        }
        // In the second stage, 20 only clamps the cursor and leaves the buffers to the frame. In
        // the first, a Space press redraws the cross at the same place in the new colour.
        DrawCrossHair(&Picker.cursorX, &Picker.cursorY, 0, secondCorner ? 20 : Picker.armLength, x0, y0, pw, ph,
                      buffers);
        if (secondCorner) DrawAreaFrame(Picker.anchorX, Picker.anchorY, Picker.cursorX, Picker.cursorY, 0, buffers);
    }
    // The corners may be in any order, and both belong to the area: columns 10 and 19 give a width
    // of 10. With x0 at 0 and a scale of 2.0 that becomes left 20 and width 20. Fractions are
    // dropped, and an offset below zero becomes 0 before the unsigned cast.
    const int16_t l = std::min(Picker.anchorX, Picker.cursorX), t = std::min(Picker.anchorY, Picker.cursorY);
    const int w = std::max(Picker.anchorX, Picker.cursorX) - l + 1;
    const int h = std::max(Picker.anchorY, Picker.cursorY) - t + 1;
    *left = static_cast<uint16_t>(std::max(0.0, (l - x0) * hScale));
    *top = static_cast<uint16_t>(std::max(0.0, (t - y0) * vScale));
    *width = static_cast<uint16_t>(hScale * w);
    *height = static_cast<uint16_t>(vScale * h);
    return 0;
}
