/*
 * Quantises rows of greys to level numbers, by plain rounding or with error diffusion. Init comes
 * first; diffused rows must then reach Map in picture order, since each leaves its errors for the
 * next.
 */
#include "greylevels.hpp"

#include <algorithm>
#include <new>

#include "prcmem.hpp"

bool PrcGreyLevels::Init(uint32_t width, uint16_t levels, bool diffuse) {
    width_ = width;
    top_ = std::clamp<uint32_t>(levels, 2, 256) - 1;
    diffuse_ = diffuse;
    if (!diffuse) return true;
    // The two spare slots let the first and last pixels spread errors sideways without bounds
    // tests.
    const size_t slots = static_cast<size_t>(width) + 2;
    if (!PrcAllocAllowed(2 * slots * sizeof(int32_t))) return false;
    try {
        here_.assign(slots, 0);
        below_.assign(slots, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PrcGreyLevels::Map(const uint8_t* grey, uint8_t* index) {
    if (!diffuse_) {
        for (uint32_t x = 0; x < width_; ++x) index[x] = static_cast<uint8_t>((grey[x] * top_ + 127) / 255);
        return;
    }
    // Floyd and Steinberg's weights, in sixteenths: 7 right, 3, 5 and 1
    // below.
    int32_t* here = here_.data() + 1;
    int32_t* below = below_.data();  // slot x + 1 is below pixel x
    int32_t right = 0;
    for (uint32_t x = 0; x < width_; ++x) {
        const int32_t v = std::clamp<int32_t>(grey[x] + (here[x] + right) / 16, 0, 255);
        // With 4 levels top_ is 3: v = 100 gives level 1, worth 85, so 15 is left over and 105
        // sixteenths go right.
        const uint32_t level = (static_cast<uint32_t>(v) * top_ + 127) / 255;
        const int32_t error = v - static_cast<int32_t>(level * 255 / top_);
        index[x] = static_cast<uint8_t>(level);
        right = error * 7;
        below[x] += error * 3;
        below[x + 1] += error * 5;
        below[x + 2] += error;
    }
    // The spent row is zeroed after the swap because the loop only adds to it.
    here_.swap(below_);
    std::fill(below_.begin(), below_.end(), 0);
}
