// Colours for a terminal that knows the xterm 256-colour palette but not
// 24-bit colour: the 6 x 6 x 6 cube (16 to 231) and the grey ramp (232 to
// 255). The 16 colours below them are left out: their look is the user's
// theme.
#pragma once

#include <cstdint>

#include "platgfx.hpp"

// Ordered dithering shows the second colour in this many of every 16 cells
// (a 4 x 4 threshold matrix).
constexpr int PLAT_DITHER_LEVELS = 16;

// How a colour is shown: the first xterm colour in 16 - share of 16 cells,
// the second in share of them. share is 0 when one colour is the best.
struct PlatXtermMix {
    uint8_t first, second;
    uint8_t share;  // 0 to PLAT_DITHER_LEVELS - 1
};

// The mix whose average, as the eye takes it in (in linear light), lies
// nearest to the colour in OKLab, a space where equal distances look about
// equally different; a mix of two far colours pays for its grain. So a
// colour the palette holds stays flat, and a dark green between black and
// the cube's first green is shown as those two, not as a grey.
PlatXtermMix PlatXtermMixFor(PlatRgb c);

// The one xterm colour nearest to c in OKLab (for text and lines, which are
// not dithered).
uint8_t PlatXtermNearest(PlatRgb c);

// An sRGB component (0 to 255) as linear light (0 to 1).
float PlatLinearLight(uint8_t v);

// The colour an xterm index 16 to 255 stands for.
PlatRgb PlatXtermRgb(uint8_t index);

// How far apart two colours look: the distance in OKLab (0 the same, about
// 1 black to white).
double PlatColourDistance(PlatRgb a, PlatRgb b);

// The average of a mix as the eye sees it: the two colours' linear light
// blended by share / PLAT_DITHER_LEVELS, back in sRGB.
PlatRgb PlatXtermMixAverage(const PlatXtermMix& mix);
