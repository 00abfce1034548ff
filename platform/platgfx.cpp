// VGA graphics: the framebuffer, DAC and palette registers, drawing, image
// buffers in the preview row format, and text in the graphics modes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platint.hpp"

namespace platint {

// Keeps a software VGA screen in the shared State: one byte per pixel in fb, 6-bit colour
// registers in dac, and beside them a grid of text cells and a map of overlay pixels. GfxEnterMode
// sizes all of these together, and the drawing code relies on the sizes agreeing. Lines, outlines,
// single pixels and glyphs go through Plot, which clips and marks overlay pixels. Filled bars and
// images write fb directly, and when they replace the picture they also clear the text grid and
// overlay beneath. Public drawing and colour calls run Ensure first and finish with Touch once
// something has changed.
const uint8_t kVgaRgb[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

namespace {

// A pixel takes two steps to a colour here: index to palreg, then palreg to dac. Index 6 holds
// register 20 (binary 010100), which the loop below fills with red 42, green 21, blue 0, the usual
// brown instead of dark yellow.
void DefaultPalette16(State& s) {
    static const uint8_t regs[17] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63, 0};
    std::memcpy(s.palreg, regs, sizeof regs);
    std::memset(s.dac, 0, sizeof s.dac);
    for (int i = 0; i < 64; ++i) {  // the EGA rgbRGB colours
        s.dac[i][0] = static_cast<uint8_t>(((i >> 2) & 1) * 42 + ((i >> 5) & 1) * 21);
        s.dac[i][1] = static_cast<uint8_t>(((i >> 1) & 1) * 42 + ((i >> 4) & 1) * 21);
        s.dac[i][2] = static_cast<uint8_t>((i & 1) * 42 + ((i >> 3) & 1) * 21);
    }
}

// The palette registers become an identity map, because 256-colour pixels index the DAC directly.
// The DAC gets the 16 text colours, 16 greys, the colour cube and eight black entries, which
// together fill all 256 registers.
void DefaultPalette256(State& s) {
    for (int i = 0; i < 17; ++i) s.palreg[i] = static_cast<uint8_t>(i < 16 ? i : 0);
    // Shifting right by two turns 8-bit components into the DAC's 6 bits: 0xAA becomes 42, 0x55
    // becomes 21 and 0xFF becomes 63.
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) s.dac[i][c] = static_cast<uint8_t>(kVgaRgb[i][c] >> 2);
    for (int i = 16; i < 32; ++i) s.dac[i][0] = s.dac[i][1] = s.dac[i][2] = static_cast<uint8_t>((i - 16) * 63 / 15);
    for (int i = 32; i < 248; ++i) {  // a 6 x 6 x 6 colour cube
        // Red changes slowest and blue fastest. Entry 100 gives k = 68, so the steps are 1, 5 and
        // 2 and the components 12, 63 and 25.
        int k = i - 32;
        s.dac[i][0] = static_cast<uint8_t>((k / 36) * 63 / 5);
        s.dac[i][1] = static_cast<uint8_t>(((k / 6) % 6) * 63 / 5);
        s.dac[i][2] = static_cast<uint8_t>((k % 6) * 63 / 5);
    }
    for (int i = 248; i < 256; ++i) s.dac[i][0] = s.dac[i][1] = s.dac[i][2] = 0;
}

// Both tests matter: the mode must be a graphics one and the framebuffer must exist, since Plot
// indexes fb without checking that it is allocated.
bool InGfx() { return S().mode != PLAT_TEXTC80 && !S().fb.empty(); }

inline void Plot(State& s, int x, int y, int color) {
    // Clipping happens here per pixel, so callers may pass coordinates far outside the screen. A
    // negative x would otherwise land in the row above.
    if (x < 0 || y < 0 || x >= s.gw || y >= s.gh) return;
    s.fb[static_cast<size_t>(y) * s.gw + x] = static_cast<uint8_t>(color);
    if (s.overlayDrawing) {
        // The overlay map is allocated on the first marked pixel. Any size other than that of fb
        // means that there are no marks, and ClearOverlay and PlatIsOverlay read it the same way.
        if (s.overlay.size() != s.fb.size()) s.overlay.assign(s.fb.size(), 0);
        s.overlay[static_cast<size_t>(y) * s.gw + x] = 1;
    }
}

// Pixels written by a bar or an image are the picture again.
void ClearOverlay(State& s, int l, int t, int r, int b) {
    if (s.overlay.size() != s.fb.size()) return;
    for (int y = std::max(t, 0); y <= std::min(b, s.gh - 1); ++y)
        for (int x = std::max(l, 0); x <= std::min(r, s.gw - 1); ++x) s.overlay[static_cast<size_t>(y) * s.gw + x] = 0;
}

// The AND works as a modulo because the colour count is a power of two, 16 or 256. With 16
// colours, 17 becomes 1.
int Mask(const State& s, int c) { return c & (s.ncolors - 1); }

// Moves the pixels and both text arrays up by one text row, so that grid cells keep matching the
// glyphs on screen. The regions overlap, hence memmove. The freed pixel row takes the text
// background, or colour 0 when the background is -1 (transparent).
void ScrollGfx(State& s) {
    size_t rowBytes = static_cast<size_t>(s.gw) * s.fontH;
    std::memmove(s.fb.data(), s.fb.data() + rowBytes, s.fb.size() - rowBytes);
    std::memset(s.fb.data() + s.fb.size() - rowBytes, s.bkGfx > 0 ? s.bkGfx : 0, rowBytes);
    std::memmove(s.gch.data(), s.gch.data() + s.gcols, s.gch.size() - s.gcols);
    std::memmove(s.gcolor.data(), s.gcolor.data() + s.gcols, s.gcolor.size() - s.gcols);
    std::memset(s.gch.data() + s.gch.size() - s.gcols, 0, s.gcols);
    std::memset(s.gcolor.data() + s.gcolor.size() - s.gcols, 0, s.gcols);
}

void NextRow(State& s) {
    s.gcol = 0;
    // The cursor stays on the last row once it is reached, and the picture moves instead.
    if (++s.grow >= s.grows) {
        s.grow = s.grows - 1;
        ScrollGfx(s);
    }
}

// A filled bar or a put-image wipes the graphics text of the cells it
// covers whole, as its pixels wipe the drawn glyphs.
void EraseGrid(State& s, int l, int t, int r, int b) {
    if (s.gch.empty() || s.fontH == 0) return;
    // The first column rounds up and the last rounds down, which leaves partly covered cells
    // alone. For l = 5 and r = 30, c0 is 1 and c1 is 2, so columns 1 and 2 (pixels 8 to 23) are
    // erased. A bar narrower than a cell can give c1 < c0, and then the loop does nothing.
    int c0 = (l + 7) / 8, c1 = (r + 1) / 8 - 1;
    int r0 = (t + s.fontH - 1) / s.fontH, r1 = (b + 1) / s.fontH - 1;
    for (int row = std::max(r0, 0); row <= std::min(r1, s.grows - 1); ++row)
        for (int col = std::max(c0, 0); col <= std::min(c1, s.gcols - 1); ++col)
            s.gch[static_cast<size_t>(row) * s.gcols + col] = 0;
}

}  // namespace

// Resets everything that depends on the mode: sizes, palette, pixels, overlay, text grid, both
// cursors and the colours used for drawing and text background. The text colour is kept.
void GfxEnterMode(int16_t mode) {
    auto& s = S();
    s.mode = mode;
    if (mode == PLAT_MRES256COLOR) {
        s.gw = 320; s.gh = 200; s.ncolors = 256; s.fontH = 8; s.grows = 25; s.gcols = 40;
        DefaultPalette256(s);
    } else {
        s.gw = 640; s.gh = mode == PLAT_VRES16COLOR ? 480 : 350; s.ncolors = 16;
        s.fontH = mode == PLAT_VRES16COLOR ? 16 : 14;
        // The cell height divides the screen height exactly, 480 / 16 = 30 and 350 / 14 = 25, so
        // scrolling by whole rows covers the entire framebuffer.
        s.grows = s.gh / s.fontH; s.gcols = 80;
        DefaultPalette16(s);
    }
    s.fb.assign(static_cast<size_t>(s.gw) * s.gh, 0);
    s.overlay.clear();
    s.gch.assign(static_cast<size_t>(s.grows) * s.gcols, 0);
    s.gcolor.assign(s.gch.size(), 0);
    s.grow = s.gcol = 0;
    s.drawColor = static_cast<int16_t>(s.ncolors - 1);
    // -1 means transparent text: GfxDrawChar then leaves the pixels between the glyph strokes as
    // they are.
    s.bkGfx = -1;
    s.curX = s.curY = 0;
}

void GfxClear() {
    auto& s = S();
    std::fill(s.fb.begin(), s.fb.end(), static_cast<uint8_t>(s.bkGfx > 0 ? s.bkGfx : 0));
    s.overlay.clear();
    std::fill(s.gch.begin(), s.gch.end(), 0);
    std::fill(s.gcolor.begin(), s.gcolor.end(), 0);
    s.grow = s.gcol = 0;
}

// Draws one character at the graphics text cursor and records it in the grid, so the text can be
// read back through PlatGfxTextChar. Pixels go through Plot, so text written while overlay drawing
// is on is marked as overlay too.
void GfxDrawChar(uint8_t ch) {
    auto& s = S();
    if (s.fb.empty()) return;
    if (ch == '\n') {
        NextRow(s);
        return;
    }
    // Wrapping waits for the next character. Filling the last column leaves gcol equal to gcols,
    // so a full bottom row does not scroll until more text follows.
    if (s.gcol >= s.gcols) NextRow(s);
    uint8_t glyph[16];
    PlatFontGlyph(ch, s.fontH, glyph);
    int fg = Mask(s, s.textColor & 0x0F);
    int x0 = s.gcol * 8, y0 = s.grow * s.fontH;
    for (int y = 0; y < s.fontH; ++y)
        for (int x = 0; x < 8; ++x) {
            if (glyph[y] & (0x80 >> x)) Plot(s, x0 + x, y0 + y, fg);
            else if (s.bkGfx >= 0) Plot(s, x0 + x, y0 + y, s.bkGfx);
        }
    size_t cell = static_cast<size_t>(s.grow) * s.gcols + s.gcol;
    // A space on a transparent background paints nothing, so its cell is recorded as 0, the value
    // for an unwritten cell. On an opaque background it is stored as a real space.
    s.gch[cell] = ch == ' ' && s.bkGfx < 0 ? 0 : ch;
    if (ch == ' ' && s.bkGfx >= 0) s.gch[cell] = ' ';
    s.gcolor[cell] = static_cast<uint8_t>(fg);
    ++s.gcol;
}

}  // namespace platint

using platint::S;

PlatVideoConfig PlatGetVideoConfig() {
    platint::Ensure();
    auto& s = S();
    PlatVideoConfig v{};
    v.mode = s.mode;
    // Pixel sizes and the font height stay 0 in text mode, from the zero initialisation of v.
    if (s.mode == PLAT_TEXTC80) {
        v.textcols = PLAT_TEXT_COLS;
        v.textrows = PLAT_TEXT_ROWS;
        v.numcolors = 16;
        return v;
    }
    v.xpixels = static_cast<int16_t>(s.gw);
    v.ypixels = static_cast<int16_t>(s.gh);
    v.textcols = static_cast<int16_t>(s.gcols);
    v.textrows = static_cast<int16_t>(s.grows);
    v.numcolors = static_cast<int16_t>(s.ncolors);
    v.fontheight = static_cast<int16_t>(s.fontH);
    return v;
}

int16_t PlatSetColor(int16_t color) {
    platint::Ensure();
    auto& s = S();
    int16_t old = s.drawColor;
    s.drawColor = static_cast<int16_t>(platint::Mask(s, color));
    return old;
}

int16_t PlatGetColor() {
    platint::Ensure();
    return S().drawColor;
}

void PlatMoveTo(int16_t x, int16_t y) {
    platint::Ensure();
    S().curX = x;
    S().curY = y;
}

void PlatLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    platint::Ensure();
    if (!platint::InGfx()) return;
    auto& s = S();
    // Bresenham's algorithm for all directions, with dy kept negative so that one error term
    // serves both axes. From (0,0) to (3,1), dx = 3, dy = -1 and err starts at 2, which plots
    // (0,0), (1,0), (2,1) and (3,1). Both end points are drawn, and equal end points give one
    // pixel.
    int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
    int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
    int err = dx + dy, x = x1, y = y1;
    for (;;) {
        platint::Plot(s, x, y, s.drawColor);
        if (x == x2 && y == y2) break;
        // Both tests below must use the error from before this step, so it is saved first. When
        // both hold, the line moves diagonally.
        int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x += sx; }
        if (e2 <= dx) { err += dx; y += sy; }
    }
    platint::Touch();
}

void PlatLineTo(int16_t x, int16_t y) {
    platint::Ensure();
    // In text mode PlatLine returns without drawing, but the current position still moves.
    PlatLine(static_cast<int16_t>(S().curX), static_cast<int16_t>(S().curY), x, y);
    S().curX = x;
    S().curY = y;
}

void PlatSetPixel(int16_t x, int16_t y) {
    platint::Ensure();
    if (!platint::InGfx()) return;
    platint::Plot(S(), x, y, S().drawColor);
    platint::Touch();
}

int16_t PlatGetPixel(int16_t x, int16_t y) {
    platint::Ensure();
    auto& s = S();
    if (!platint::InGfx() || x < 0 || y < 0 || x >= s.gw || y >= s.gh) return -1;
    return s.fb[static_cast<size_t>(y) * s.gw + x];
}

void PlatRectangle(int16_t control, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    platint::Ensure();
    if (!platint::InGfx()) return;
    auto& s = S();
    int l = std::min(x1, x2), r = std::max(x1, x2), t = std::min(y1, y2), b = std::max(y1, y2);
    if (control == PLAT_GFILLINTERIOR) {
        // The bar is clamped before the loops, because it writes fb directly and bypasses the
        // clipping in Plot. It therefore sets no overlay marks, even while overlay drawing is on.
        int cl = std::max(l, 0), cr = std::min(r, s.gw - 1), ct = std::max(t, 0), cb = std::min(b, s.gh - 1);
        for (int y = ct; y <= cb; ++y)
            for (int x = cl; x <= cr; ++x) s.fb[static_cast<size_t>(y) * s.gw + x] = static_cast<uint8_t>(s.drawColor);
        platint::EraseGrid(s, l, t, r, b);
        platint::ClearOverlay(s, l, t, r, b);
    } else {
        for (int x = l; x <= r; ++x) { platint::Plot(s, x, t, s.drawColor); platint::Plot(s, x, b, s.drawColor); }
        for (int y = t; y <= b; ++y) { platint::Plot(s, l, y, s.drawColor); platint::Plot(s, r, y, s.drawColor); }
    }
    platint::Touch();
}

size_t PlatImageSize(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    platint::Ensure();
    size_t w = static_cast<size_t>(std::abs(x2 - x1) + 1), h = static_cast<size_t>(std::abs(y2 - y1) + 1);
    // This choice of format must match the one in PlatGetImage, which fills a buffer of this size.
    // A 10 x 3 area takes 4 + 30 = 34 bytes here, and 4 + 3 * 4 * 2 = 28 in the planar form.
    if (S().ncolors == 256 && S().mode != PLAT_TEXTC80) return 4 + w * h;
    return 4 + h * 4 * ((w + 7) / 8);
}

void PlatGetImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* buf) {
    platint::Ensure();
    auto& s = S();
    int l = std::min(x1, x2), t = std::min(y1, y2);
    int w = std::abs(x2 - x1) + 1, h = std::abs(y2 - y1) + 1;
    auto px = [&](int x, int y) -> uint8_t {
        if (s.fb.empty() || x < 0 || y < 0 || x >= s.gw || y >= s.gh) return 0;
        return s.fb[static_cast<size_t>(y) * s.gw + x];
    };
    bool c256 = s.ncolors == 256 && s.mode != PLAT_TEXTC80;
    unsigned hw = c256 ? static_cast<unsigned>(w) * 8 : static_cast<unsigned>(w);
    buf[0] = static_cast<uint8_t>(hw & 0xFF);
    buf[1] = static_cast<uint8_t>(hw >> 8);
    buf[2] = static_cast<uint8_t>(h & 0xFF);
    buf[3] = static_cast<uint8_t>(h >> 8);
    uint8_t* p = buf + 4;
    if (c256) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) *p++ = px(l + x, t + y);
        return;
    }
    size_t pb = static_cast<size_t>(w + 7) / 8;
    for (int y = 0; y < h; ++y) {
        // Pixels only set bits in the planes, so the row must start at zero.
        std::memset(p, 0, pb * 4);
        for (int x = 0; x < w; ++x) {
            // Colour 5 at x = 9 sets mask 0x40 in byte 1 of planes 0 and 2.
            uint8_t v = px(l + x, t + y);
            for (int q = 0; q < 4; ++q)
                if (v & (1 << q)) p[q * pb + x / 8] = static_cast<uint8_t>(p[q * pb + x / 8] | (0x80 >> (x % 8)));
        }
        p += pb * 4;
    }
}

void PlatPutImage(int16_t x0, int16_t y0, const uint8_t* buf, int16_t action) {
    platint::Ensure();
    if (!platint::InGfx() || !buf) return;
    auto& s = S();
    unsigned hw = buf[0] | (buf[1] << 8);
    int h = buf[2] | (buf[3] << 8);
    // The header does not say which format the rows use, so the buffer is read according to the
    // current mode and must have been made for the same kind of mode.
    bool c256 = s.ncolors == 256;
    int w = c256 ? static_cast<int>(hw / 8) : static_cast<int>(hw);
    const uint8_t* p = buf + 4;
    size_t pb = static_cast<size_t>(w + 7) / 8;
    int maxc = s.ncolors - 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t v;
            if (c256) {
                v = p[x];
            } else {
                v = 0;
                for (int q = 0; q < 4; ++q)
                    if (p[q * pb + x / 8] & (0x80 >> (x % 8))) v = static_cast<uint8_t>(v | (1 << q));
            }
            int X = x0 + x, Y = y0 + y;
            // Clipped pixels are skipped one at a time, so the source position stays in step when
            // the image hangs over the left or top edge.
            if (X < 0 || Y < 0 || X >= s.gw || Y >= s.gh) continue;
            uint8_t& d = s.fb[static_cast<size_t>(Y) * s.gw + X];
            switch (action) {
            case PLAT_GPSET: d = v; break;
            // The mask keeps the inverted value within the mode's colours: 5 becomes 10 with 16
            // colours and 250 with 256.
            case PLAT_GPRESET: d = static_cast<uint8_t>(~v & maxc); break;
            case PLAT_GAND: d = static_cast<uint8_t>(d & v); break;
            case PLAT_GOR: d = static_cast<uint8_t>(d | v); break;
            case PLAT_GXOR: d = static_cast<uint8_t>(d ^ v); break;
            default: d = v; break;
            }
        }
        p += c256 ? static_cast<size_t>(w) : pb * 4;
    }
    // AND, OR and XOR combine with what is already there, so they leave the text grid and the
    // overlay marks in place.
    if (action == PLAT_GPSET || action == PLAT_GPRESET) {
        platint::EraseGrid(s, x0, y0, x0 + w - 1, y0 + h - 1);
        platint::ClearOverlay(s, x0, y0, x0 + w - 1, y0 + h - 1);
    }
    platint::Touch();
}

void PlatSetDacBlock(int first, int count, const uint8_t* rgb) {
    platint::Ensure();
    auto& s = S();
    for (int i = 0; i < count; ++i) {
        int r = first + i;
        // Registers outside 0 to 255 are skipped, but their three bytes still count, so later
        // colours keep their place in rgb.
        if (r < 0 || r > 255) continue;
        for (int c = 0; c < 3; ++c) s.dac[r][c] = static_cast<uint8_t>(rgb[i * 3 + c] & 0x3F);
    }
    platint::Touch();
}

void PlatSetAllPaletteRegs(const uint8_t regs[17]) {
    platint::Ensure();
    auto& s = S();
    // Six bits keep each register within the first 64 DAC entries. The border value in slot 16 is
    // stored as given.
    for (int i = 0; i < 16; ++i) s.palreg[i] = static_cast<uint8_t>(regs[i] & 0x3F);
    s.palreg[16] = regs[16];
    platint::Touch();
}

void PlatGetDac(int index, uint8_t rgb[3]) {
    platint::Ensure();
    auto& s = S();
    int i = index & 0xFF;
    for (int c = 0; c < 3; ++c) rgb[c] = s.dac[i][c];
}

uint8_t PlatGetPaletteReg(int index) {
    platint::Ensure();
    return index >= 0 && index <= 16 ? S().palreg[index] : 0;
}

PlatRgb PlatShownColor(uint8_t index) {
    platint::Ensure();
    auto& s = S();
    int reg = index;
    if (s.ncolors == 16 || s.mode == PLAT_TEXTC80) reg = s.palreg[index & 15];
    // Adding 31, half of 63 rounded down, rounds to the nearest value: 21 becomes 85, 42 becomes
    // 170 and 63 becomes 255.
    auto up = [](uint8_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); };
    return {up(s.dac[reg][0]), up(s.dac[reg][1]), up(s.dac[reg][2])};
}

const uint8_t* PlatFramebuffer() {
    platint::Ensure();
    // The pointer refers to the live vector, so fetch it again after a mode change, which may
    // reallocate the storage.
    return S().fb.empty() ? nullptr : S().fb.data();
}

uint8_t PlatGfxTextChar(int row, int col) {
    platint::Ensure();
    auto& s = S();
    if (s.gch.empty() || row < 1 || row > s.grows || col < 1 || col > s.gcols) return 0;
    return s.gch[static_cast<size_t>(row - 1) * s.gcols + (col - 1)];
}

uint8_t PlatGfxTextColor(int row, int col) {
    platint::Ensure();
    auto& s = S();
    if (s.gcolor.empty() || row < 1 || row > s.grows || col < 1 || col > s.gcols) return 0;
    return s.gcolor[static_cast<size_t>(row - 1) * s.gcols + (col - 1)];
}

void PlatSetOverlayDrawing(bool on) {
    platint::Ensure();
    // Affects pixels plotted from now on; marks already set stay until they are cleared.
    S().overlayDrawing = on;
}

bool PlatIsOverlay(int x, int y) {
    platint::Ensure();
    const auto& s = S();
    if (s.overlay.size() != s.fb.size() || x < 0 || y < 0 || x >= s.gw || y >= s.gh) return false;
    return s.overlay[static_cast<size_t>(y) * s.gw + x] != 0;
}
