// Crop and resize: the two pull-downs, the resize slider and the geometry
// of the crop preview.
#pragma once

#include <cstdint>

// Where the picture of an iw x ih input with pixel aspect ax : ay goes on
// an sw x sh screen shown at 4:3.
struct PreviewGeometry {
    int16_t width, height, left, top;
};
PreviewGeometry CropPreviewGeometry(uint16_t sw, uint16_t sh, uint16_t iw, uint16_t ih, uint16_t ax, uint16_t ay);

// The crop preview: the input drawn by OutputImage on the graphics screen.
// False when there is no picture to pick on: a message, or Esc pressed
// while it was drawn.
struct CropView {
    int16_t mode;  // 18 or 19
    PreviewGeometry geometry;
};
bool CropPreview(CropView* view, int16_t* cancelled, char* message);
// Runs the area picker on the preview; true when it set the crop area.
bool CropPick(const CropView& view);

// The horizontal slider of the resize factor (Left, Right, Enter, Esc).
void ResizeSlider(int16_t row, int16_t column, int16_t width);
