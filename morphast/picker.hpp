// The crop area picker: a keyboard-driven cross-hair and rubber rectangle
// over the preview picture that OutputImage left on the graphics screen.
#pragma once

#include <cstdint>

// Kept for the whole run, so that picking again on the same input starts
// from the last rectangle in the second-corner state.
struct PickerState {
    int16_t cursorX = 0, cursorY = 0;
    int16_t anchorX = 0, anchorY = 0;
    uint16_t colourCounter = 0;
    int16_t colours = 16;
    int16_t armLength = 10;
    int16_t step = 10;
    // Where the cross-hair was last drawn (its centre and both strokes).
    int16_t crossX = 0, crossY = 0;
    int16_t hLeft = 0, hRight = 0, vTop = 0, vBottom = 0;
    // Where the four edges of the rectangle were last drawn.
    int16_t edgeX1 = 0, edgeY1 = 0, edgeX2 = 0, edgeY2 = 0;
};
extern PickerState Picker;

constexpr int PICK_BUFFER_SIZE = 2500;

// 1 when the user left with Esc (the area is untouched), 0 when a rectangle
// was chosen: it is stored through the pointers in input pixels.
int16_t AreaPicker(int16_t mode, int16_t areaSet, uint16_t* left, uint16_t* top, uint16_t* width, uint16_t* height,
                   int16_t x0, int16_t y0, int16_t pw, int16_t ph, double hScale, double vScale);

// The strokes save what they cover into buffers[0] (horizontal) and
// buffers[1] (vertical); the frame's edges use buffers[0..3] (top, right,
// bottom, left). Each buffer holds PICK_BUFFER_SIZE bytes.
void DrawCrossHair(int16_t* x, int16_t* y, int16_t firstDraw, int16_t armLength, int16_t x0, int16_t y0, int16_t pw,
                   int16_t ph, uint8_t* const buffers[4]);
void DrawAreaFrame(int16_t anchorX, int16_t anchorY, int16_t cursorX, int16_t cursorY, int16_t firstDraw,
                   uint8_t* const buffers[4]);
