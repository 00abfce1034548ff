// Grey levels for a row of greys: each value goes to the nearest of an
// even ramp of levels (0 and 255 at its ends), with an error diffusion to
// the right and lower neighbours when asked. A grey palette's entries are
// its levels in order, so the level is also the palette index.
#pragma once

#include <cstdint>
#include <vector>

class PrcGreyLevels {
public:
    // False when the rows of errors cannot be had. levels: 2 to 256.
    bool Init(uint32_t width, uint16_t levels, bool diffuse);
    // One row of width greys to level indices; index may be grey.
    void Map(const uint8_t* grey, uint8_t* index);

private:
    uint32_t width_ = 0;
    uint32_t top_ = 255;  // levels - 1
    bool diffuse_ = false;
    // Errors carried into this row and into the next, one slot either side.
    std::vector<int32_t> here_, below_;
};
