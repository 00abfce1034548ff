// The frames of a GIF file as a browser shows them: each composed on the
// logical screen over what the frames before it left, their disposal
// applied (left in place, restored to the background, or restored to what
// was there before).
#pragma once

#include <cstdint>

#include "cmnerror.hpp"
#include "ifdutil.hpp"
#include "ifi.hpp"

// Counts the images of the file (from its start); false when its records
// cannot be walked.
bool GifCountImages(IfiFile* file, uint32_t* count);

// The screen after image `page` (from 0) was drawn, 8-bit RGB, top row
// first. A page beyond the last is refused, naming how many there are.
struct GifScreen {
    uint16_t width = 0, height = 0;
    IfdBuffer rgb;
};
// memoryLimit: what the screens may take (IffFileRef::memoryLimit).
CmnErr GifComposePage(IfiFile* file, uint32_t page, uint64_t memoryLimit, GifScreen* screen);
