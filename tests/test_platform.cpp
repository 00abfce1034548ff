// Headless tests of the platform layer: text screen, keyboard, graphics,
// clock and speaker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plat.hpp"

namespace {

// Drives the platform layer through its public calls and reads the outcome back from the layer's
// own state. That state is global (cursor, colours, video mode, key queue, clock, tone log), so
// the fixture resets it on both sides of a test to keep one test from leaking into the next.
// Screen tests write text or pixels and then query cells, pixels or shown colours. Key tests
// either queue a script and read BIOS words, or hand raw terminal bytes to the decoder. The last
// tests pass the framebuffer through the image library and back, and check xterm colour mixes
// without the fixture.
class Plat : public ::testing::Test {
protected:
    void SetUp() override { PlatReset(); }
    void TearDown() override { PlatReset(); }
};

TEST_F(Plat, TextOutputAndCursor) {
    PlatSetVideoMode(PLAT_TEXTC80);
    PlatSetTextPosition(5, 10);
    PlatSetTextColor(14);
    PlatSetBkColor(4);
    PlatOutText("Convert");
    // Rows and columns count from 1 but the string counts from 0, so column 10 is offset 9. This
    // offset works only while the cells before it are one byte each in UTF-8, as blanks are.
    EXPECT_EQ(PlatRowUtf8(5).substr(9, 7), "Convert");
    EXPECT_EQ(PlatCellChar(5, 10), 'C');
    // The attribute byte holds the background in the high nibble and the text colour in the low
    // one: 4 << 4 | 14 = 0x4E.
    EXPECT_EQ(PlatCellAttr(5, 10), 0x4E);
    PlatTextPos p = PlatGetTextPosition();
    EXPECT_EQ(p.row, 5);
    // Seven characters from column 10 fill columns 10 to 16, which leaves the cursor on 17.
    EXPECT_EQ(p.col, 17);
    EXPECT_EQ(PlatGetTextColor(), 14);
    EXPECT_EQ(PlatGetBkColor(), 4);
    EXPECT_TRUE(PlatDisplayCursor(false));
    EXPECT_FALSE(PlatCursorVisible());
}

TEST_F(Plat, Cp437GlyphsReadBackAsUnicode) {
    PlatSetTextPosition(25, 1);
    PlatOutText(" Use Arrow Keys And \x11\xC4\xD9");
    // The length is in bytes, not cells: 20 ASCII characters, then three glyphs of three UTF-8
    // bytes each. A plain 23 would cut the text after the first glyph.
    EXPECT_EQ(PlatRowUtf8(25).substr(0, 20 + 9), " Use Arrow Keys And ◄─┘");
    PlatSetTextPosition(1, 1);
    PlatOutText("\xDA\xC4\xBF\xB0\xB1\xB2");
    EXPECT_EQ(PlatRowUtf8(1).substr(0, 18), "┌─┐░▒▓");
    // The reverse conversion gives one byte per character, whether its UTF-8 form took three bytes
    // or two.
    EXPECT_EQ(PlatUtf8ToCp437("┘é"), "\xD9\x82");
}

TEST_F(Plat, WritingPastColumn80Wraps) {
    // Columns 78, 79 and 80 take A, B and C. D and E go on to row 4, and the cursor ends after
    // them on column 3.
    PlatSetTextPosition(3, 78);
    PlatOutText("ABCDE");
    EXPECT_EQ(PlatCellChar(3, 78), 'A');
    EXPECT_EQ(PlatCellChar(3, 80), 'C');
    EXPECT_EQ(PlatCellChar(4, 1), 'D');
    EXPECT_EQ(PlatCellChar(4, 2), 'E');
    EXPECT_EQ(PlatGetTextPosition().row, 4);
    EXPECT_EQ(PlatGetTextPosition().col, 3);
}

TEST_F(Plat, TheLastCellDoesNotScrollUntilTheNextCharacter) {
    PlatSetTextPosition(1, 1);
    PlatOutText("top");
    PlatSetTextPosition(25, 80);
    // Filling the last cell leaves the wrap pending. If the scroll came at once, a full-screen
    // panel could not use its bottom right corner without losing its top row.
    PlatOutText("X");
    EXPECT_EQ(PlatCellChar(25, 80), 'X');
    EXPECT_EQ(PlatCellChar(1, 1), 't');
    PlatSetBkColor(1);
    PlatOutText("Y");  // past row 25: scrolls
    // The pending wrap is carried out before Y is drawn: everything moves up one row, so X goes
    // from row 25 to row 24, "top" leaves the screen and Y starts the new bottom row.
    EXPECT_EQ(PlatCellChar(24, 80), 'X');
    EXPECT_EQ(PlatCellChar(25, 1), 'Y');
    EXPECT_EQ(PlatCellChar(1, 1), ' ');
    // Column 2 was not written, so its background can only come from the fill of the scrolled-in
    // row. The mask 0x70 keeps the three background colour bits.
    EXPECT_EQ(PlatCellAttr(25, 2) & 0x70, 0x10);  // the new row takes the background
}

TEST_F(Plat, NewlineAndScroll) {
    for (int i = 0; i < 30; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "line %d\n", i);
        PlatOutText(buf);
    }
    // 30 lines and a final newline on 25 rows: the last line is on row 24.
    EXPECT_EQ(PlatRowUtf8(24).substr(0, 7), "line 29");
    EXPECT_EQ(PlatRowUtf8(1).substr(0, 6), "line 6");
}

TEST_F(Plat, ClearScreenUsesTheBackground) {
    PlatSetTextColor(14);
    PlatSetBkColor(1);
    PlatOutText("x");
    PlatClearScreen();
    EXPECT_EQ(PlatCellChar(1, 1), ' ');
    // Nothing was written at this cell, so 0x1E (background 1, text 14) shows that clearing fills
    // the screen with the current colours, not only cells that held text.
    EXPECT_EQ(PlatCellAttr(10, 10), 0x1E);
    EXPECT_EQ(PlatGetTextPosition().row, 1);
}

TEST_F(Plat, TextModeComesBackAfterGraphics) {
    PlatSetTextPosition(2, 2);
    PlatOutText("keep");
    // The return value is the number of text rows in the new mode: 480 pixel lines / 16 per
    // character = 30. The 320 x 200 mode gives 200 / 8 = 25 in the same way.
    EXPECT_EQ(PlatSetVideoMode(PLAT_VRES16COLOR), 30);
    EXPECT_TRUE(PlatIsGraphicsMode());
    PlatSetVideoMode(PLAT_TEXTC80);
    EXPECT_EQ(PlatRowUtf8(2).substr(1, 4), "keep");
    // The order matters: the first return to text came from graphics and had to keep the screen,
    // while this call starts in text mode and has to blank it.
    PlatSetVideoMode(PLAT_TEXTC80);  // text to text clears
    EXPECT_EQ(PlatCellChar(2, 2), ' ');
}

// ---- Graphics --------------------------------------------------------------

TEST_F(Plat, Mode19PutGetRoundTripWithDac) {
    ASSERT_EQ(PlatSetVideoMode(PLAT_MRES256COLOR), 25);
    PlatVideoConfig vc = PlatGetVideoConfig();
    EXPECT_EQ(vc.xpixels, 320);
    EXPECT_EQ(vc.ypixels, 200);
    EXPECT_EQ(vc.numcolors, 256);
    // A 256-entry palette in 8-bit components converted to 6 bits.
    std::vector<uint8_t> pal(256 * 3);
    for (int i = 0; i < 256; ++i) {
        // The three ramps run differently so that swapped or shifted components show up. Entry 200
        // gets 200 >> 2 = 50, 63 - 50 = 13 and 200 & 63 = 8, all within the DAC's range of 0 to
        // 63.
        pal[i * 3] = static_cast<uint8_t>(i >> 2);
        pal[i * 3 + 1] = static_cast<uint8_t>(63 - (i >> 2));
        pal[i * 3 + 2] = static_cast<uint8_t>(i & 63);
    }
    PlatSetDacBlock(0, 256, pal.data());
    uint8_t rgb[3];
    PlatGetDac(200, rgb);
    EXPECT_EQ(rgb[0], 50);
    EXPECT_EQ(rgb[1], 13);
    EXPECT_EQ(rgb[2], 200 & 63);
    PlatRgb shown = PlatShownColor(200);
    // Widening 6 bits to 8 rounds to the nearest value, with 31 as half of the divisor 63: (50 *
    // 255 + 31) / 63 = 202.
    EXPECT_EQ(shown.r, (50 * 255 + 31) / 63);

    // One row in the line image format: header width x 8, 1 row.
    const int w = 300;
    std::vector<uint8_t> row(4 + w);
    // The width field counts bits, low byte first. 300 pixels of 8 bits are 2400 = 0x0960, stored
    // as 0x60 and then 0x09.
    row[0] = static_cast<uint8_t>((w * 8) & 0xFF);
    row[1] = static_cast<uint8_t>((w * 8) >> 8);
    row[2] = 1;
    row[3] = 0;
    for (int x = 0; x < w; ++x) row[4 + x] = static_cast<uint8_t>(x * 7);
    PlatPutImage(10, 50, row.data(), PLAT_GPSET);
    EXPECT_EQ(PlatGetPixel(10, 50), 0);
    EXPECT_EQ(PlatGetPixel(11, 50), 7);
    // The last of 300 pixels placed from x = 10 is at 309. Its value is 299 * 7 = 2093, which a
    // byte cuts to 45.
    EXPECT_EQ(PlatGetPixel(309, 50), (299 * 7) & 0xFF);
    // Both corners belong to the image, so 10 to 309 is 300 pixels and the size is 304 bytes with
    // the header. This is an ASSERT because a wrong size would let the read below overrun the
    // buffer.
    ASSERT_EQ(PlatImageSize(10, 50, 309, 50), row.size());
    std::vector<uint8_t> back(row.size());
    PlatGetImage(10, 50, 309, 50, back.data());
    EXPECT_EQ(back, row);
}

TEST_F(Plat, Mode18PutGetRoundTripInBitPlanes) {
    ASSERT_EQ(PlatSetVideoMode(PLAT_VRES16COLOR), 30);
    const int w = 630;  // not a multiple of 8
    // Each plane's row is rounded up to whole bytes: (630 + 7) / 8 = 79. The four planes and the
    // header make 320 bytes.
    const size_t pb = (w + 7) / 8;
    std::vector<uint8_t> pix(w);
    for (int x = 0; x < w; ++x) pix[x] = static_cast<uint8_t>((x * 5 + x / 3) & 15);
    std::vector<uint8_t> row(4 + 4 * pb, 0);
    // Here the width field is in pixels, unlike the 256-colour mode where it is multiplied by 8:
    // 630 = 0x276 gives 0x76 and 0x02.
    row[0] = w & 0xFF;
    row[1] = w >> 8;
    row[2] = 1;
    // Plane q carries bit q of each pixel, and the leftmost pixel is the top bit of a byte. Pixel
    // 10 has value (50 + 3) & 15 = 5, so planes 0 and 2 get mask 0x20 in their byte 1, at row[5]
    // and row[163].
    for (int x = 0; x < w; ++x)  // as IfuMake4Planes packs them
        for (int q = 0; q < 4; ++q)
            if (pix[x] & (1 << q)) row[4 + q * pb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    // Starting at x = 4 puts the image off a byte boundary, so source and screen bits do not line
    // up and the transfer has to shift them.
    PlatPutImage(4, 100, row.data(), PLAT_GPSET);
    for (int x = 0; x < w; ++x) ASSERT_EQ(PlatGetPixel(static_cast<int16_t>(4 + x), 100), pix[x]) << x;
    std::vector<uint8_t> back(PlatImageSize(4, 100, 4 + w - 1, 100));
    ASSERT_EQ(back.size(), row.size());
    PlatGetImage(4, 100, 4 + w - 1, 100, back.data());
    // The comparison includes the header and the two unused low bits at the end of each plane, so
    // those must read back as zero.
    EXPECT_EQ(back, row);

    // 16-entry DAC load and the attribute registers 0-15 + border (10h/1002h).
    std::vector<uint8_t> pal(16 * 3);
    for (int i = 0; i < 16; ++i) pal[i * 3] = pal[i * 3 + 1] = pal[i * 3 + 2] = static_cast<uint8_t>(i * 4);
    PlatSetDacBlock(0, 16, pal.data());
    uint8_t regs[17];
    for (int i = 0; i < 16; ++i) regs[i] = static_cast<uint8_t>(i);
    regs[16] = 0;
    // In this mode a pixel value selects a palette register, which in turn selects the DAC entry.
    // The default register 6 points to entry 20, outside the 16 just loaded, so without this
    // identity mapping colour 6 would not show the new palette.
    PlatSetAllPaletteRegs(regs);
    EXPECT_EQ(PlatGetPaletteReg(6), 6);
    // Entry 6 was loaded with 6 * 4 = 24, which widens to (24 * 255 + 31) / 63 = 97.
    EXPECT_EQ(PlatShownColor(6).g, (24 * 255 + 31) / 63);
}

TEST_F(Plat, Mode18DefaultPaletteShowsTheVgaColours) {
    PlatSetVideoMode(PLAT_VRES16COLOR);
    EXPECT_EQ(PlatGetPaletteReg(6), 20);
    PlatRgb brown = PlatShownColor(6);
    // Brown is the exception among the dark colours: its green is halved, 0x55 instead of 0xAA,
    // which keeps it from being a dark yellow. Going through register value 20 yields it.
    EXPECT_EQ(brown.r, 0xAA);
    EXPECT_EQ(brown.g, 0x55);
    EXPECT_EQ(brown.b, 0x00);
    PlatRgb yellow = PlatShownColor(14);
    EXPECT_EQ(yellow.r, 0xFF);
    EXPECT_EQ(yellow.b, 0x55);
}

TEST_F(Plat, GetImageOfAStrokeAndPutBackRestoresTheBackground) {
    PlatSetVideoMode(PLAT_VRES16COLOR);
    PlatSetColor(3);
    PlatRectangle(PLAT_GFILLINTERIOR, 100, 100, 200, 200);
    // A row of 21 pixels needs three bytes per plane, so 4 + 4 * 3 = 16 bytes, far below the limit
    // checked next.
    std::vector<uint8_t> save(PlatImageSize(140, 150, 160, 150));
    EXPECT_LE(save.size(), 2500u);
    PlatGetImage(140, 150, 160, 150, save.data());
    std::vector<uint8_t> vsave(PlatImageSize(150, 140, 150, 160));
    // Both strips must be saved before either line is drawn. They cross at (150, 150), so a strip
    // saved after the first line would hold colour 15 there and put that dot back at the end.
    PlatGetImage(150, 140, 150, 160, vsave.data());
    PlatSetColor(15);
    PlatLine(140, 150, 160, 150);
    PlatLine(150, 140, 150, 160);
    EXPECT_EQ(PlatGetPixel(145, 150), 15);
    EXPECT_EQ(PlatGetPixel(150, 145), 15);
    PlatPutImage(140, 150, save.data(), PLAT_GPSET);
    PlatPutImage(150, 140, vsave.data(), PLAT_GPSET);
    for (int x = 140; x <= 160; ++x) EXPECT_EQ(PlatGetPixel(static_cast<int16_t>(x), 150), 3);
    for (int y = 140; y <= 160; ++y) EXPECT_EQ(PlatGetPixel(150, static_cast<int16_t>(y)), 3);
}

TEST_F(Plat, RectangleOutlineAndXorPut) {
    PlatSetVideoMode(PLAT_MRES256COLOR);
    PlatSetColor(200);
    // The corners are given in reverse, bottom right first, and must still yield the rectangle
    // from 10 to 20. The border style leaves the inside at 0.
    PlatRectangle(PLAT_GBORDER, 20, 20, 10, 10);
    EXPECT_EQ(PlatGetPixel(10, 10), 200);
    EXPECT_EQ(PlatGetPixel(20, 15), 200);
    EXPECT_EQ(PlatGetPixel(15, 15), 0);
    // A whole one-pixel image: width 8 bits, height 1, then the pixel byte. XOR with 0xFF turns 0
    // into 0xFF, and the second put turns it back.
    uint8_t one[5] = {8, 0, 1, 0, 0xFF};
    PlatPutImage(15, 15, one, PLAT_GXOR);
    EXPECT_EQ(PlatGetPixel(15, 15), 0xFF);
    PlatPutImage(15, 15, one, PLAT_GXOR);
    EXPECT_EQ(PlatGetPixel(15, 15), 0);
    // Clipped drawing does not crash or wrap.
    PlatLine(-50, -50, 400, 300);
    PlatPutImage(318, 199, one, PLAT_GPSET);
}

TEST_F(Plat, GraphicsTextDrawsTheFontAndKeepsAGrid) {
    PlatSetVideoMode(PLAT_VRES16COLOR);
    PlatSetColor(1);
    // Painting the background first in colour 1 makes it possible to tell glyph pixels from
    // untouched ones below.
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, 639, 479);
    PlatSetTextColor(14);
    PlatSetTextPosition(11, 20);
    PlatOutText("Welcome");
    EXPECT_EQ(PlatGfxTextChar(11, 20), 'W');
    EXPECT_EQ(PlatGfxTextColor(11, 20), 14);
    // Some pixel of the W cell is yellow, and the background stays blue.
    int lit = 0;
    // Cells are 8 x 16 pixels, so row 11 starts at y = (11 - 1) * 16 = 160 and column 20 at x =
    // (20 - 1) * 8 = 152.
    for (int y = 160; y < 176; ++y)
        for (int x = 152; x < 160; ++x) lit += PlatGetPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)) == 14;
    EXPECT_GT(lit, 10);
    // The bottom left pixel of the cell is outside the W. It keeps colour 1 because graphics text
    // sets only the glyph's own pixels and paints no cell background.
    EXPECT_EQ(PlatGetPixel(152, 160 + 15), 1);
    // The text screen is untouched.
    EXPECT_EQ(PlatCellChar(11, 20), ' ');
    // A new panel wipes the text under it.
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, 639, 479);
    // Graphics text is remembered in a grid beside the pixels. A filled rectangle must empty the
    // cells it covers, or the grid would report text that is no longer visible; 0 marks an empty
    // cell.
    EXPECT_EQ(PlatGfxTextChar(11, 20), 0);
}

TEST_F(Plat, FontGlyphsExistForTextAndBoxes) {
    uint8_t g[16];
    for (int h : {8, 14, 16}) {
        // The range begins after the space, which has no pixels to count. A glyph is one byte per
        // pixel row, so h bytes of the buffer are used.
        for (int c = 0x21; c < 0x7F; ++c) {
            PlatFontGlyph(static_cast<uint8_t>(c), h, g);
            int bits = 0;
            for (int y = 0; y < h; ++y) bits += __builtin_popcount(g[y]);
            EXPECT_GT(bits, 0) << c << " h " << h;
        }
        PlatFontGlyph(0xC4, h, g);  // ─ runs the whole width
        EXPECT_EQ(g[h / 2], 0xFF);
        PlatFontGlyph(0xB3, h, g);  // │ runs the whole height
        for (int y = 0; y < h; ++y) EXPECT_EQ(g[y], 0x10);
    }
}

// ---- Keyboard --------------------------------------------------------------

TEST_F(Plat, KeyScriptsGiveBiosWords) {
    ASSERT_TRUE(PlatKeyScript("Up S-Up Enter Esc F1 F12 a Y 7 Tab BSpace Space C-Left A-x 0x4838"));
    std::vector<std::pair<uint16_t, uint8_t>> got;
    // Reading a key removes it and makes its shift state current, so PlatShiftState must be asked
    // after the read and before the next one.
    while (PlatKeyWaiting()) {
        uint16_t w = PlatReadKey();
        got.push_back({w, PlatShiftState()});
    }
    // A word is the scan code in the high byte and the character in the low byte, 0 for extended
    // keys. Shift with Up keeps the word 0x4800 and is told apart only by the shift state, while
    // Ctrl with Left has a code of its own. A capital letter implies the left shift, and a hex
    // number is passed on as it stands.
    std::vector<std::pair<uint16_t, uint8_t>> want = {
        {0x4800, 0}, {0x4800, PLAT_SHIFT_LEFT}, {0x1C0D, 0}, {0x011B, 0}, {0x3B00, 0}, {0x8600, 0},
        {0x1E61, 0}, {0x1559, PLAT_SHIFT_LEFT}, {0x0837, 0}, {0x0F09, 0}, {0x0E08, 0}, {0x3920, 0},
        {0x7300, PLAT_SHIFT_CTRL}, {0x2D00, PLAT_SHIFT_ALT}, {0x4838, 0}};
    EXPECT_EQ(got, want);
}

TEST_F(Plat, KeyScriptTextAndUnknownNames) {
    // After C++ escaping the script holds a single backslash. Quoted text is typed character by
    // character, with Shift where the character needs it.
    ASSERT_TRUE(PlatKeyScript("\"C:\\Ab\" Enter"));
    EXPECT_EQ(PlatReadKey(), 0x2E43);
    EXPECT_EQ(PlatShiftState(), PLAT_SHIFT_LEFT);
    EXPECT_EQ(PlatReadKey(), 0x273A);
    EXPECT_EQ(PlatReadKey(), 0x2B5C);
    EXPECT_EQ(PlatReadKey(), 0x1E41);
    EXPECT_EQ(PlatReadKey(), 0x3062);
    EXPECT_EQ(PlatReadKey(), 0x1C0D);
    EXPECT_FALSE(PlatKeyScript("Up Bogus"));
    // A script is accepted whole or not at all: "Up" is valid and comes first, yet nothing is
    // queued once "Bogus" fails.
    EXPECT_EQ(PlatKeysQueued(), 0u);
}

TEST_F(Plat, GetChSplitsExtendedKeysAndFlushDiscards) {
    PlatKeyScript("Right x Left");
    // An extended key takes two calls: first 0, then the scan code, here 0x4D for Right. An
    // ordinary character takes one.
    EXPECT_EQ(PlatGetCh(), 0);
    EXPECT_EQ(PlatGetCh(), 0x4D);
    EXPECT_EQ(PlatGetCh(), 'x');
    // This leaves the second half of Left pending, so the flush has more to discard than the
    // queue.
    EXPECT_EQ(PlatGetCh(), 0);
    PlatFlushKeys();  // also drops the pending scan code
    EXPECT_FALSE(PlatKeyWaiting());
    // Reading from an empty queue returns Esc instead of blocking, and the starved counter records
    // it.
    EXPECT_EQ(PlatReadKey(), PLAT_KEY_ESC);  // starved: Esc
    EXPECT_EQ(PlatKeysStarved(), 1u);
}

TEST_F(Plat, KeyNames) {
    EXPECT_EQ(PlatKeyName(0x4800, PLAT_SHIFT_LEFT), "S-Up");
    EXPECT_EQ(PlatKeyName(0x1C0D, 0), "Enter");
    EXPECT_EQ(PlatKeyName(0x1E61, 0), "a");
    EXPECT_EQ(PlatKeyName(0x8D00, PLAT_SHIFT_CTRL), "C-Up");
}

// By default the bytes count as complete, so a trailing Esc is a key. The consumed count is
// dropped; tests that need it call PlatDecodeKeys directly.
std::vector<PlatKey> Decode(const std::string& bytes, bool final = true) {
    std::vector<PlatKey> out;
    PlatDecodeKeys(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), final, out);
    return out;
}

// Keeps only the key words, so tests that care about modifiers look at the PlatKey entries
// themselves.
std::vector<uint16_t> Words(const std::vector<PlatKey>& keys) {
    std::vector<uint16_t> w;
    for (auto& k : keys) w.push_back(k.word);
    return w;
}

TEST_F(Plat, DecoderArrowsAndModifiers) {
    // Arrows arrive as ESC [ or ESC O depending on the terminal's cursor key mode, and both forms
    // must give the same word.
    EXPECT_EQ(Words(Decode("\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA")),
              (std::vector<uint16_t>{0x4800, 0x5000, 0x4D00, 0x4B00, 0x4800}));
    // The number after the semicolon is 1 plus a modifier mask of Shift 1, Alt 2 and Ctrl 4: 2 is
    // Shift, 3 is Alt and 5 is Ctrl.
    auto k = Decode("\x1b[1;2A\x1b[1;5D\x1b[1;3C\x1b[1;2B");
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[0].word, 0x4800);
    EXPECT_EQ(k[0].shift, PLAT_SHIFT_LEFT);
    EXPECT_EQ(k[1].word, 0x7300);
    EXPECT_EQ(k[1].shift, PLAT_SHIFT_CTRL);
    EXPECT_EQ(k[2].word, 0x9D00);
    EXPECT_EQ(k[3].word, 0x5000);
    EXPECT_EQ(k[3].shift, PLAT_SHIFT_LEFT);
}

TEST_F(Plat, DecoderEditingAndFunctionKeys) {
    // Terminals differ on Home and End, so the letter form and the numbered form both map to
    // 0x4700 and 0x4F00.
    EXPECT_EQ(Words(Decode("\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[2~\x1b[3~")),
              (std::vector<uint16_t>{0x4700, 0x4F00, 0x4700, 0x4F00, 0x4900, 0x5100, 0x5200, 0x5300}));
    // The numbered sequences have gaps: F5 is 15 but F6 is 17, and F10 is 21 but F11 is 23. The
    // decoder cannot derive the key by plain subtraction.
    EXPECT_EQ(Words(Decode("\x1bOP\x1bOQ\x1bOR\x1bOS\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~")),
              (std::vector<uint16_t>{0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00, 0x4000, 0x4100, 0x4200, 0x4300,
                                     0x4400, 0x8500, 0x8600}));
    // Two more spellings of F1 come first. Shift with F1 and Ctrl with F5 then show that modified
    // function keys change the word itself.
    EXPECT_EQ(Words(Decode("\x1b[11~\x1b[[A\x1b[1;2P\x1b[15;5~")),
              (std::vector<uint16_t>{0x3B00, 0x3B00, 0x5400, 0x6200}));
}

TEST_F(Plat, DecoderPlainKeys) {
    // Terminals send either 0x7F or 0x08 for Backspace, and both become 0x0E08. Control letters
    // keep the letter's scan code with the control character below it: Ctrl-A is 0x1E01.
    EXPECT_EQ(Words(Decode("\r\t\x7f\x08 aZ5\x01\x1a")),
              (std::vector<uint16_t>{0x1C0D, 0x0F09, 0x0E08, 0x0E08, 0x3920, 0x1E61, 0x2C5A, 0x0635, 0x1E01,
                                     0x2C1A}));
    // The literal is split because a hex escape takes in all hex digits that follow, so "\x1b1"
    // would be one character. Esc before a plain key means Alt.
    EXPECT_EQ(Words(Decode("\x1bx\x1b" "1\x1b[Z")), (std::vector<uint16_t>{0x2D00, 0x7800, 0x0F00}));
    // The two UTF-8 bytes make one key with the CP437 character 0x82 and no scan code.
    EXPECT_EQ(Words(Decode("é")), (std::vector<uint16_t>{0x0082}));
}

TEST_F(Plat, DecoderLoneEscNeedsTheTimeout) {
    std::vector<PlatKey> out;
    const uint8_t esc[] = {0x1b};
    // The result is the number of bytes consumed. With 0 the caller keeps the bytes and tries
    // again when more arrive or the timeout passes.
    EXPECT_EQ(PlatDecodeKeys(esc, 1, false, out), 0u);  // might start a sequence
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(PlatDecodeKeys(esc, 1, true, out), 1u);  // after the timeout: Esc
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].word, 0x011B);
    out.clear();
    const uint8_t part[] = {0x1b, '[', '1', ';'};
    EXPECT_EQ(PlatDecodeKeys(part, 4, false, out), 0u);
    // The second Esc begins the arrow sequence, so the first must stand alone and not turn the
    // arrow into something else.
    EXPECT_EQ(Words(Decode("\x1b\x1b[A")), (std::vector<uint16_t>{0x011B, 0x4800}));
    // Device-attribute replies are not keys.
    EXPECT_TRUE(Decode("\x1b[?62;4;22c").empty());
}

// ---- Clock and speaker ---------------------------------------------------------

TEST_F(Plat, FakeClock) {
    time_t real = PlatTime();
    EXPECT_GT(real, 1600000000);
    PlatSetFakeClock(1000);
    EXPECT_EQ(PlatTime(), 1000);
    PlatAdvanceFakeClock(5);
    EXPECT_EQ(PlatTime(), 1005);
    // Under the fake clock a sleep moves the time on. 2.5 seconds after 1005 is 1007.5, reported
    // in whole seconds as 1007.
    PlatSleepMs(2500);
    EXPECT_EQ(PlatTime(), 1007);
    PlatRealClock();
    EXPECT_GE(PlatTime(), real);
}

TEST_F(Plat, SpeakerEventsAreRecorded) {
    PlatSetFakeClock(50);
    // ToneOn(1200) as the preview does it, then ToneOff.
    if ((PlatSpeakerGate() & 3) == 0) PlatSetSpeakerGate(3);
    // Integer division gives the divisor 994, and the frequency reported later is computed back
    // from that divisor, not from the 1200 asked for.
    PlatSetSpeakerDivisor(static_cast<uint16_t>(PLAT_PIT_HZ / 1200));
    EXPECT_TRUE(PlatToneSounding());
    EXPECT_EQ(PlatToneHz(), PLAT_PIT_HZ / 994);
    // Only the two speaker bits are cleared; the other gate bits are written back as read.
    PlatSetSpeakerGate(PlatSpeakerGate() & ~3);
    const auto& ev = PlatToneEvents();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, PlatToneKind::GateOn);
    EXPECT_EQ(ev[1].kind, PlatToneKind::Divisor);
    EXPECT_EQ(ev[1].divisor, 994);
    EXPECT_EQ(ev[1].hz, 1200u);
    EXPECT_EQ(ev[2].kind, PlatToneKind::GateOff);
    EXPECT_EQ(ev[2].when, 50);
    EXPECT_FALSE(PlatToneSounding());
}

}  // namespace

// ---- Saving the framebuffer ------------------------------------------------------

#include "iff.hpp"
#include "platsnap.hpp"
#include "testutil.hpp"

namespace {

TEST_F(Plat, FramebufferSavesAsGifAndPcxThroughOurLibrary) {
    testutil::TempDir dir;
    PlatSetVideoMode(PLAT_MRES256COLOR);
    PlatSetColor(40);
    PlatRectangle(PLAT_GFILLINTERIOR, 10, 10, 100, 50);
    PlatSetColor(15);
    // The diagonal makes rows differ from each other, so lines read back in the wrong order or
    // from the wrong row would not match.
    PlatLine(0, 199, 319, 0);
    for (int16_t type : {IFF_TYPE_GIF, IFF_TYPE_PCX}) {
        std::string path = dir.file(type == IFF_TYPE_GIF ? "frame.gif" : "frame.pcx");
        // The result is kept in a variable and reporting is resumed with the same mask before the
        // ASSERT, because a failing ASSERT leaves the test at once and would skip the resume.
        CmnErrSuppress(0xFFFFFFFFu);
        CmnErr e = PlatSaveFrame(path.c_str(), type);
        CmnErrResume(0xFFFFFFFFu);
        ASSERT_EQ(e, 0u) << std::hex << e;
        // Read it back through the library: the same pixels.
        IffFileRef ref{path.c_str(), nullptr};
        IffCB* cb = nullptr;
        int16_t found = 0;
        // Probing makes the library recognise the format from the file, so found also proves that
        // the requested type was written.
        ASSERT_EQ(IffInit(&cb, IFF_MODE_READ, &ref, IFF_TYPE_PROBE, 0, &found), 0u);
        EXPECT_EQ(found, type);
        uint32_t w = 0, h = 0;
        uint16_t ax, ay, cms, bits;
        int16_t hasCmap, grey, orient, mirr;
        IffInterlace il{};
        ASSERT_EQ(IffRdHd(cb, &w, &h, &ax, &ay, &hasCmap, &grey, &cms, &bits, &orient, &mirr, &il, nullptr), 0u);
        EXPECT_EQ(w, 320u);
        EXPECT_EQ(h, 200u);
        std::vector<uint8_t> cmap(IffCmapBytes(cms, grey, bits));
        if (hasCmap) {
            ASSERT_EQ(IffRdCm(cb, cmap.data()), 0u);
        }
        std::vector<uint8_t> line(w);
        const uint8_t* fb = PlatFramebuffer();
        for (uint32_t y = 0; y < h; ++y) {
            ASSERT_EQ(IffRdSc(cb, 1, y, line.data()), 0u);
            // The framebuffer holds one byte per pixel and rows follow without padding, so row y
            // starts at y * 320. Palette indices are compared, not colours.
            ASSERT_EQ(0, std::memcmp(line.data(), fb + y * w, w)) << "row " << y;
        }
        IffTerm(&cb);
    }
}

}  // namespace

#include "platcolour.hpp"

namespace {

TEST(XtermColours, AMixStandsForWhatTheCubeLacks) {
    // The xterm cube has no colour between black and its first steps of 95:
    // dark primaries, and the dark, soft colours of a photograph, must come
    // out as a mix whose average, in linear light, is near them and keeps
    // their hue, never as a flat grey.
    struct Case {
        PlatRgb colour;
        int strongest;  // 0 red, 1 green, 2 blue, -1 none
    } cases[] = {
        {{0, 40, 0}, 1},    {{60, 0, 0}, 0},     {{0, 0, 50}, 2},   {{30, 90, 30}, 1},
        {{40, 45, 60}, 2},  {{200, 150, 120}, 0}, {{100, 150, 220}, 2}, {{150, 120, 40}, 0},
        {{20, 20, 20}, -1}, {{250, 250, 245}, -1},
    };
    for (const Case& c : cases) {
        const PlatRgb& want = c.colour;
        SCOPED_TRACE(std::to_string(want.r) + "," + std::to_string(want.g) + "," + std::to_string(want.b));
        const PlatXtermMix mix = PlatXtermMixFor(want);
        // Indices 0 to 15 are left out because users can redefine them in their terminal; from 16
        // on the colours are fixed by convention.
        ASSERT_GE(mix.first, 16);
        ASSERT_GE(mix.second, 16);
        const PlatRgb seen = PlatXtermMixAverage(mix);
        const double nearest = PlatColourDistance(PlatXtermRgb(PlatXtermNearest(want)), want);
        // A mix may not be worse than the best single colour. The small margin only absorbs
        // floating-point rounding.
        EXPECT_LE(PlatColourDistance(seen, want), nearest + 1e-6);
        EXPECT_LT(PlatColourDistance(seen, want), 0.03);
        if (c.strongest >= 0) {
            const int v[3] = {seen.r, seen.g, seen.b};
            for (int k = 0; k < 3; ++k)
                if (k != c.strongest) EXPECT_GT(v[c.strongest], v[k]);
        }
    }
    // A flat VGA colour that an xterm colour matches within a just-noticeable
    // difference is drawn in that one colour, with no dot grid; among them
    // the blue and the light grey of the installer's panels.
    const PlatRgb vga[16] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},   {170, 0, 170},
                             {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85}, {85, 255, 255},
                             {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    int flat = 0;
    for (const PlatRgb& c : vga) {
        const uint8_t nearest = PlatXtermNearest(c);
        // Colours too far from their nearest match may be mixed, so they are not held to the flat
        // rule. The count after the loop keeps the test from passing because everything was
        // skipped.
        if (PlatColourDistance(PlatXtermRgb(nearest), c) >= 0.02) continue;
        ++flat;
        const PlatXtermMix mix = PlatXtermMixFor(c);
        EXPECT_EQ(mix.share, 0) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(mix.first, nearest);
    }
    EXPECT_GE(flat, 8);
    // These two are checked outside the loop so that the distance filter cannot skip them. A share
    // of 0 means that only the first colour is drawn.
    EXPECT_EQ(PlatXtermMixFor(vga[1]).share, 0);
    EXPECT_EQ(PlatXtermMixFor(vga[7]).share, 0);
    // A colour the palette holds is shown flat, in that colour.
    for (int index : {16, 46, 67, 124, 196, 231, 232, 244, 255}) {
        // The samples cover the cube (16 to 231) and the grey ramp (232 to 255). Index 67 is 16 +
        // 36 * 1 + 6 * 2 + 3, or (95, 135, 175). No colour occurs twice in these ranges, so the
        // exact index can be expected back.
        const PlatXtermMix mix = PlatXtermMixFor(PlatXtermRgb(static_cast<uint8_t>(index)));
        EXPECT_EQ(mix.share, 0) << index;
        EXPECT_EQ(mix.first, index);
    }
}

}  // namespace
