// VGA graphics: our stand-in for the screen library's graphics calls and
// BIOS video service 10h (functions 1012h and 1002h).
//
// Modes (platscr.hpp): 19 = 320 x 200 x 256, 18 = 640 x 480 x 16,
// 16 = 640 x 350 x 16. The framebuffer holds one colour index per pixel.
// In the 16-colour modes index i shows DAC register palreg[i]; in mode 19
// index i shows DAC register i. DAC components are 6-bit (0-63).
//
// Image buffers (get-image / put-image) use the preview row format: a
// 4-byte header, then the rows top to bottom.
//   16 colours: bytes 0-1 = width in pixels, bytes 2-3 = height (16-bit,
//     low byte first); each row is four bit planes (plane 0 first) of
//     (width + 7) / 8 bytes, the first pixel in bit 7 (IfuMake4Planes).
//   256 colours: bytes 0-1 = width x 8, bytes 2-3 = height; each row is
//     width bytes.
// Coordinates are pixels, (0, 0) top left; drawing is clipped to the screen.
// In text mode the drawing calls do nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatVideoConfig {
    int16_t xpixels;    // 0 in text mode
    int16_t ypixels;
    int16_t textcols;   // 80
    int16_t textrows;   // 25, 30 (mode 18), 25 (mode 16, 8 x 14 font)
    int16_t numcolors;  // 16 or 256 (16 in text mode)
    int16_t mode;
    int16_t fontheight; // pixel rows of a text cell: 8, 14 or 16; 0 in text
};
PlatVideoConfig PlatGetVideoConfig();

// Put-image actions (the screen library's values).
enum : int16_t { PLAT_GOR = 0, PLAT_GAND = 1, PLAT_GPRESET = 2, PLAT_GPSET = 3, PLAT_GXOR = 4 };
// Rectangle controls.
enum : int16_t { PLAT_GFILLINTERIOR = 2, PLAT_GBORDER = 3 };

// Drawing colour for lines, rectangles and pixels; returns the previous one
// (masked to the mode's colour count).
int16_t PlatSetColor(int16_t color);
int16_t PlatGetColor();
void PlatMoveTo(int16_t x, int16_t y);
void PlatLineTo(int16_t x, int16_t y);  // from the current position, which moves there
void PlatLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void PlatSetPixel(int16_t x, int16_t y);
int16_t PlatGetPixel(int16_t x, int16_t y);  // -1 outside or in text mode
// Outline (PLAT_GBORDER) or filled bar (PLAT_GFILLINTERIOR), corners in
// any order, both included.
void PlatRectangle(int16_t control, int16_t x1, int16_t y1, int16_t x2, int16_t y2);

// Bytes of the image buffer for the rectangle (corners included).
size_t PlatImageSize(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
// Copies the rectangle into buf (PlatImageSize bytes) in the row format;
// pixels outside the screen read as 0.
void PlatGetImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* buf);
// Draws an image buffer with its top-left corner at (x, y).
void PlatPutImage(int16_t x, int16_t y, const uint8_t* buf, int16_t action);

// BIOS 10h/1012h: sets count DAC registers from first, 3 bytes (R, G, B,
// 6 bits each; higher bits are ignored) per register.
void PlatSetDacBlock(int first, int count, const uint8_t* rgb);
// BIOS 10h/1002h: the 16 attribute palette registers and the border
// (17 bytes).
void PlatSetAllPaletteRegs(const uint8_t regs[17]);
void PlatGetDac(int index, uint8_t rgb[3]);
uint8_t PlatGetPaletteReg(int index);  // 0-15; 16 = the border

// What a colour index looks like now: 8-bit R, G, B (6-bit DAC scaled by
// 255/63) through the palette registers in the 16-colour modes.
struct PlatRgb {
    uint8_t r, g, b;
};
PlatRgb PlatShownColor(uint8_t index);
// The framebuffer (xpixels x ypixels bytes, row by row); null in text mode.
const uint8_t* PlatFramebuffer();

// Overlay drawing: while on, what the lines, outlines and pixels draw is
// marked as lying over the picture (the crop picker's cross-hair and
// frame); a put-image or a filled bar over it makes it picture again. The
// framebuffer holds the drawn colours as ever; a terminal shows marked
// pixels in a colour that stands out from the picture under them.
void PlatSetOverlayDrawing(bool on);
bool PlatIsOverlay(int x, int y);

// The graphics text grid (text written in a graphics mode): character and
// text colour of a cell (1-based), char 0 where nothing was written.
uint8_t PlatGfxTextChar(int row, int col);
uint8_t PlatGfxTextColor(int row, int col);

// The built-in font: the 8-pixel-wide glyph of a CP437 byte for a cell of
// the given height (8, 14 or 16); rows top first, bit 7 the left pixel.
// Returns the number of rows written to out (height).
int PlatFontGlyph(uint8_t ch, int height, uint8_t* out);
