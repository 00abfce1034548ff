// The text-mode toolkit, checked on the headless screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "menu.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "screen.hpp"

namespace {

using screen::Attr;

// Maps a letter of an expected attribute picture to a text colour and a background colour, in that
// order. Capital letters mark hotkeys on the selected row; b and r share one value. The dots that
// pad the pictures have no entry here.
const std::map<char, unsigned char> kLegend = {
    {'b', Attr(14, 4)}, {'s', Attr(14, 1)}, {'h', Attr(15, 4)}, {'H', Attr(15, 1)},
    {'g', Attr(14, 2)}, {'e', Attr(1, 1)},  {'r', Attr(14, 4)},
};

// The number is the offset of the hotkey letter within the text, and the entry with a null text
// ends the list, so every menu array needs one slot more than it has items.
const MnuItemRec kMain[] = {{0, "Convert"}, {0, "Crop"}, {0, "Quit"}, {0, nullptr}};

// kMain drawn at row 5, column 10.
const char* const kMainPicture = R"(




         ┌─────────┐
         │ Convert │
         │ Crop    │
         │ Quit    │
         └─────────┘)";

TEST(Menu, ThreeItemsDrawnAndChosenWithArrows) {
    // 99 is none of the values these tests expect, so a result that was never assigned fails the
    // comparison.
    int16_t result = 99;
    screen::Run("Down Enter", 0, [&] { result = MnuPopup(5, 10, kMain, 0, 0, 0); });
    EXPECT_EQ(result, 1);
    auto text = screen::Lines(kMainPicture);
    // The longest text has 7 letters; a blank and a frame on either side make the box 11 wide,
    // columns 10 to 20. The selection colour fills the row between the frames, not just the text.
    auto attrs = screen::Lines(R"(




.........bbbbbbbbbbb
.........bbhbbbbbbbb
.........bsHsssssssb
.........bbhbbbbbbbb
.........bbbbbbbbbbb)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();
}

TEST(Menu, KeysOfThePopup) {
    // The hotkey of the last item is its second letter, which is why E and not d picks item 3.
    const MnuItemRec four[] = {{0, "Alpha"}, {0, "Beta"}, {0, "Gamma"}, {1, "dElta"}, {0, nullptr}};
    struct Case {
        const char* keys;
        // An expected value of 0 or more is the index of the chosen item; -1, -2 and -3 stand for
        // Left, Right and Esc.
        int16_t current, escAllowed, expected;
    } cases[] = {
        {"Up Enter", 0, 0, 3},      // wraps to the last item
        {"Down Enter", 3, 0, 0},    // and back to the first
        {"Esc Enter", 1, 0, 1},     // Esc ignored when not allowed
        {"Esc", 1, 1, -3},
        {"Left", 2, 0, -1},
        {"Right", 2, 0, -2},
        {"g", 0, 0, 2},             // hotkeys without regard to case
        {"G", 0, 0, 2},
        {"E", 0, 0, 3},
        {"x z Enter", 1, 0, 1},     // unknown letters ignored
    };
    for (const auto& c : cases) {
        int16_t result = 99;
        screen::Run(c.keys, 0, [&] { result = MnuPopup(3, 3, four, c.current, 0, c.escAllowed); });
        EXPECT_EQ(result, c.expected) << c.keys;
    }
}

TEST(Menu, ModeOneReturnsAtOnceAndMinusOneErases) {
    int16_t result = 99;
    // Mode 1 draws the menu and hands the current index straight back, so the key script can be
    // empty.
    screen::Run("", 0, [&] { result = MnuPopup(5, 10, kMain, 2, 1, 0); });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(PlatKeysStarved(), 0u);
    screen::Run("", 0, [&] {
        MnuPopup(5, 10, kMain, 0, 1, 0);
        // A current item of -1 wipes the area of the same menu. Position and items must match the
        // drawing call, because the box size follows from them.
        result = MnuPopup(5, 10, kMain, -1, 0, 0);
    });
    EXPECT_EQ(result, 0);
    // Three items and two frame rows give rows 5 to 9.
    for (int row = 5; row <= 9; ++row)
        for (int col = 10; col <= 20; ++col) {
            EXPECT_EQ(PlatCellChar(row, col), ' ');
            EXPECT_EQ(PlatCellAttr(row, col), Attr(1, 1));
        }
}

TEST(Menu, LongMenuScrolls) {
    // The items store pointers into this array, so the names must stay alive and unchanged through
    // all the popup calls below.
    static char names[30][8];
    MnuItemRec items[31];
    for (int i = 0; i < 30; ++i) {
        std::snprintf(names[i], sizeof(names[i]), "Item%02d", i);
        items[i] = {-1, names[i]};
    }
    items[30] = {0, nullptr};
    int16_t result = 99;
    // Up from item 0 wraps to 29, which moves the window to items 10 to 29. The top frame is on
    // row 2, so the bottom one lands on row 23.
    screen::Run("Up Enter", 0, [&] { result = MnuPopup(2, 1, items, 0, 0, 1); });
    EXPECT_EQ(result, 29);
    // 20 items show (rows 3 to 22); after the wrap the window holds the last 20.
    EXPECT_EQ(PlatRowUtf8(3).rfind("│ Item10 │", 0), 0u) << PlatRowUtf8(3);
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // start of the row.
    EXPECT_EQ(PlatRowUtf8(22).rfind("│ Item29 │", 0), 0u) << PlatRowUtf8(22);
    EXPECT_EQ(PlatRowUtf8(23).rfind("└────────┘", 0), 0u) << PlatRowUtf8(23);
    // Item 19 is the last one in the first window. Two steps down scroll it by two, to items 2 to
    // 21, with the selection still on the bottom row.
    screen::Run("Down Down Enter", 0, [&] { result = MnuPopup(2, 1, items, 19, 0, 1); });
    EXPECT_EQ(result, 21);
    EXPECT_EQ(PlatRowUtf8(22).rfind("│ Item21 │", 0), 0u) << PlatRowUtf8(22);
    // Opened on an item below the first 20: the window ends with it.
    screen::Run("", 0, [&] { result = MnuPopup(2, 1, items, 25, 1, 1); });
    EXPECT_EQ(result, 25);
    EXPECT_EQ(PlatRowUtf8(3).rfind("│ Item06 │", 0), 0u) << screen::Dump();
    EXPECT_EQ(PlatRowUtf8(22).rfind("│ Item25 │", 0), 0u) << screen::Dump();
    // Column 4 holds the second letter of the text, after the frame, a blank and the first letter.
    // It has the colour of the selected row.
    EXPECT_EQ(PlatCellAttr(22, 4), Attr(14, 1));
    // Down from the last item wraps to the first 20.
    screen::Run("Down Enter", 0, [&] { result = MnuPopup(2, 1, items, 29, 0, 1); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PlatRowUtf8(3).rfind("│ Item00 │", 0), 0u) << screen::Dump();
    EXPECT_EQ(PlatRowUtf8(22).rfind("│ Item19 │", 0), 0u) << screen::Dump();
}

TEST(Menu, InputLine) {
    struct Case {
        const char* keys;
        // The result is 1 for a text that was entered, 2 for an empty Enter or Esc, -1 for Left
        // and -2 for Right.
        int16_t max, expected;
        const char* text;
        const char* shown;
    } cases[] = {
        {"\"ABCDE\" Enter", 3, 1, "ABC", "ABC"},        // beyond the maximum nothing echoes
        {"\"AB\" BSpace \"C\" Enter", 5, 1, "AC", "AC"},
        {"BSpace Enter", 5, 2, "", ""},                 // empty Enter
        {"\"xy\" Esc", 5, 2, "", "xy"},
        {"\"xy\" Left", 5, -1, "", "xy"},
        {"Right", 5, -2, "", ""},
        {"Up \"q\" Enter", 5, 1, "q", "q"},             // other extended keys ignored
    };
    for (const auto& c : cases) {
        char buffer[16] = {};
        int16_t result = 99;
        screen::Run(c.keys, 0, [&] {
            // The input line starts at the current text position, so this must come before the
            // call.
            PlatSetTextPosition(10, 5);
            result = MnuInput(buffer, c.max);
        });
        EXPECT_EQ(result, c.expected) << c.keys;
        // The buffer is compared only after a successful entry; for the other results its contents
        // are left open.
        if (result == 1) {
            EXPECT_STREQ(buffer, c.text) << c.keys;
        }
        // Column 5 is offset 4 in the row. The typed text is plain ASCII, so bytes and columns
        // agree here.
        std::string row = PlatRowUtf8(10).substr(4, 5);
        EXPECT_EQ(row.substr(0, std::strlen(c.shown)), c.shown) << c.keys;
        // The rest of the five columns must be blank. This shows that D and E were not echoed at a
        // maximum of 3, and that BSpace cleaned up its cell.
        EXPECT_EQ(row.find_first_not_of(' ', std::strlen(c.shown)), std::string::npos) << c.keys;
    }
}

TEST(Menu, ErrorBoxGeometry) {
    int16_t width = 0;
    screen::Run("", 0, [&] { MnuError("12345678901234567890", 0, &width); });
    // The width counts the columns between the frames: 2 blanks, 20 characters and 3 blanks. With
    // the frames the box takes 27 columns, 27 to 53, leaving 26 free on its left.
    EXPECT_EQ(width, 25);
    EXPECT_EQ(PlatRowUtf8(18).substr(0, 26), std::string(26, ' '));
    auto line = [](int row) { return PlatRowUtf8(row); };
    EXPECT_EQ(PlatCellChar(18, 27), 0xDA);
    EXPECT_EQ(PlatCellChar(18, 53), 0xBF);
    EXPECT_EQ(PlatCellChar(20, 53), 0xD9);
    EXPECT_EQ(PlatCellAttr(19, 30), Attr(14, 4));
    EXPECT_NE(line(19).find("│  12345678901234567890   │"), std::string::npos) << screen::Dump();
    screen::Run("", 0, [&] {
        MnuNote("note", 0, &width);
        // The removal works out the area from width and type, so it needs the width that the note
        // reported. Type 4 is the box on rows 6 to 8.
        MnuMsgRemove(width, 4, 0);
    });
    for (int row = 6; row <= 8; ++row) EXPECT_EQ(PlatCellAttr(row, 40), Attr(1, 1));
    EXPECT_EQ(PlatKeysStarved(), 0u);
}

TEST(Menu, TextsLongerThanTheirBoxStayInside) {
    // A message too long for the widest box: the box spans columns 1 to 80,
    // its text is cut in the middle, and removing it clears all of it.
    const std::string text = "Invalid Image File : Z:\\" + std::string(90, 'd') + "\\PICTURE.GIF";
    int16_t width = 0;
    screen::Run("", 0, [&] { MnuError(text.c_str(), 0, &width); });
    // The text has 126 characters, so the width stops at the limit; frames in columns 1 and 80
    // leave 78 columns between them.
    EXPECT_EQ(width, MNU_WIDEST_MESSAGE);
    EXPECT_EQ(PlatCellChar(18, 1), 0xDA);
    EXPECT_EQ(PlatCellChar(18, 80), 0xBF);
    EXPECT_EQ(PlatCellChar(19, 80), 0xB3);
    EXPECT_EQ(PlatCellChar(20, 80), 0xD9);
    EXPECT_EQ(PlatCellChar(21, 1), ' ');  // nothing wrapped onto the next row
    const std::string row = PlatRowUtf8(19);
    EXPECT_EQ(row.find("│  Invalid Image File : Z:\\ddd"), 0u) << row;
    EXPECT_NE(row.find("ddd...ddd"), std::string::npos) << row;
    // The end of the path survives the cut, so the file name stays readable.
    EXPECT_NE(row.find("\\PICTURE.GIF │"), std::string::npos) << row;
    screen::Run("", 0, [&] {
        MnuError(text.c_str(), 0, &width);
        MnuMsgRemove(width, 1, 0);
    });
    // The whole screen must be blank, so a piece of the box left anywhere would fail.
    EXPECT_EQ(screen::Dump().find_first_not_of(" \n"), std::string::npos);

    // The input line scrolls inside its columns: the end of the text and
    // the cursor stay in view, nothing is written past the field.
    char buffer[64] = {};
    // The text may grow to 50 characters but shows in 8 columns, 70 to 77. BSpace leaves 19
    // characters in the buffer.
    screen::Run("\"0123456789ABCDEFGHIJ\" BSpace Enter", 0, [&] {
        PlatSetTextPosition(10, 70);
        MnuInput(buffer, 50, 8);
    });
    EXPECT_STREQ(buffer, "0123456789ABCDEFGHI");
    // Only the last 7 characters show, in columns 70 to 76, because the eighth column is kept for
    // the cursor. The four blanks reach to column 80.
    EXPECT_EQ(PlatRowUtf8(10).substr(69), "CDEFGHI" + std::string(4, ' '));
    EXPECT_EQ(PlatGetTextPosition().col, 77);
}

TEST(Menu, NamesAndPathsFitTheirFields) {
    struct Case {
        const char* in;
        size_t width;
        // A shortened name keeps its beginning and its extension around a tilde: 12 letters, the
        // tilde and .gif fill a width of 17.
        const char* name;
        const char* path;
    } cases[] = {
        {"SHORT.GIF", 18, "SHORT.GIF", "SHORT.GIF"},
        {"holiday-pictures.gif", 17, "holiday-pict~.gif", "...y-pictures.gif"},
        {"a.very.long.name.without.ext", 18, "a.very.long.n~.ext", "...ame.without.ext"},
        {"no extension at all here", 12, "no extensio~", "... all here"},
        {"C:\\QMVANT\\IMAGES\\DIR5\\DIR6\\", 22, "C:\\QMVANT\\IMAGES\\DIR5~", "C:\\...\\DIR5\\DIR6\\"},
        {"C:\\A\\a-very-long-last-directory\\", 16, "C:\\A\\a-very-lon~", "...st-directory\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MnuFitName(c.in, c.width), c.name) << c.in;
        EXPECT_EQ(MnuFitPath(c.in, c.width), c.path) << c.in;
        // The path may come out shorter than its field, since directories are dropped whole, but
        // it must not be longer.
        EXPECT_LE(MnuFitPath(c.in, c.width).size(), c.width) << c.in;
    }
    // The two UTF-8 bytes of the accented letter become one screen character, and the line break
    // becomes a question mark instead of moving the output.
    EXPECT_EQ(MnuShownText("caf\xC3\xA9\nx"), "caf\x82?x");  // é is 0x82 in code page 437
}

TEST(Menu, InfoBoxIsGreenAndWaits) {
    int16_t width = 0;
    screen::Run("Space", 0, [&] { MnuInfo("done", 1, &width); });
    // An empty queue shows that the box took the Space itself and left nothing for the next
    // reader.
    EXPECT_EQ(PlatKeysQueued(), 0u);
    EXPECT_EQ(PlatCellAttr(19, 40), Attr(1, 1));  // removed after the key
    screen::Run("", 0, [&] { MnuInfo("done", 0, &width); });
    EXPECT_EQ(PlatCellAttr(19, 39), Attr(14, 2));
}

TEST(Menu, MessageRowsByType) {
    struct Case {
        int16_t type;
        // The message stands on the row below top. Type 2 is the one box here with four rows
        // instead of three.
        int top, bottom;      // rows of the box
        bool clearsBottom;    // rows 20 to 23 erased first
    } cases[] = {
        {0, 8, 10, false}, {1, 18, 20, true}, {2, 20, 23, true}, {3, 21, 23, true},
        {4, 6, 8, false},  {5, 16, 18, false}, {6, 11, 13, false},
    };
    for (const auto& c : cases) {
        screen::Run("", 0, [&] {
            PlatSetTextColor(7);
            PlatSetBkColor(0);
            PlatSetTextPosition(22, 2);
            PlatOutText("#");  // left of every box, inside the bottom area
            // A width of 10 plus the frames puts the box in columns 35 to 46.
            MnuMsgShow(10, "message", c.type, 1);
        });
        const std::string where = "type " + std::to_string(c.type);
        EXPECT_EQ(PlatCellChar(c.top, 35), 0xDA) << where << "\n" << screen::Dump();
        EXPECT_EQ(PlatCellChar(c.bottom, 46), 0xD9) << where;
        EXPECT_NE(PlatRowUtf8(c.top + 1).find("│ message  │"), std::string::npos) << where;
        EXPECT_EQ(PlatCellAttr(c.top + 1, 37), Attr(14, 4)) << where;
        // The mark survives exactly when the type leaves the bottom rows alone.
        EXPECT_EQ(PlatCellChar(22, 2) == '#', !c.clearsBottom) << where;
        if (c.clearsBottom) {
            EXPECT_EQ(PlatCellAttr(22, 2), Attr(1, 1)) << where;
        }
        EXPECT_EQ(MnuColors.boxBg, 4);  // the scheme's colour only while drawing
        // A colour that differs from the 4 of scheme 1 shows which of the two the next call draws
        // with.
        MnuColors.boxBg = MnuColors.itemBg = 3;
        MnuMsgShow(10, "message", c.type, 7);  // other schemes keep the colours
        EXPECT_EQ(PlatCellAttr(c.top + 1, 37), Attr(14, 3)) << where;
        // Width and type must repeat those of the show call, or other cells would be cleared.
        MnuMsgRemove(10, c.type, 0);
        for (int row = c.top; row <= c.bottom; ++row) {
            EXPECT_EQ(PlatCellAttr(row, 35), Attr(1, 1)) << where << " row " << row;
            EXPECT_EQ(PlatCellAttr(row, 46), Attr(1, 1)) << where << " row " << row;
        }
        // Boxes that start at row 20 or below lie in the erased bottom area, where column 47 no
        // longer has its earlier colours.
        if (c.top < 20) {
            EXPECT_EQ(PlatCellAttr(c.top, 47), Attr(7, 0)) << where;  // nothing beyond the box
        }
    }
}

TEST(Menu, ZeroTotalEndsTheProgramWithItsText) {
    // In this style the child process runs the test binary again from the start, so it must arrive
    // at the same file name as the parent.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::string out = testing::TempDir() + "menu_zero_total.txt";
    // The exit check can match only stderr, and this text goes to stdout, so the child redirects
    // stdout to a file. If that fails, abort ends it by a signal and the expected exit code 1 is
    // not met.
    EXPECT_EXIT(
        {
            if (!std::freopen(out.c_str(), "w", stdout)) std::abort();
            double p = 0;
            MnuProgress(0, 0, 4, 62, 15, &p);
        },
        testing::ExitedWithCode(1), "");
    FILE* f = std::fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[128] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    // The file is removed before the comparison, so a mismatch leaves nothing behind.
    std::remove(out.c_str());
    EXPECT_EQ(std::string(text, n), "problems ... max_lines is 0, look in menu line 885 ... XKT !!\n");
}

TEST(Menu, ProgressFrames) {
    double p = 0;
    screen::Run("", 0, [&] {
        MnuProgress(200, 1, 4, 62, 15, &p);
        MnuProgress(200, 100, 4, 62, 15, &p);
    });
    // The arguments 4, 62 and 15 are the first column of the bar, its length in cells and the top
    // row of the frame. The frames therefore stand in columns 3 and 66.
    auto text = screen::Lines(R"(














  ┌──────────────────────────────────────────────────────────────┐┌───────┐
  │                                                              ││ 50 %  │
  └──────────────────────────────────────────────────────────────┘└───────┘)");
    auto attrs = screen::Lines(R"(














..bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
..bBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbppppbbb
..bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)");
    // A copy takes the two extra letters, because they are needed for this picture only.
    auto legend = kLegend;
    legend['B'] = Attr(4, 1);  // the bar: blue cells
    legend['p'] = Attr(1, 4);  // the percentage: blue on red
    EXPECT_EQ(screen::Diff(text, attrs, legend), "") << screen::Dump();
    EXPECT_FALSE(PlatCursorVisible());
}

TEST(Menu, ProgressBar) {
    // The same variable goes through all the calls and holds the percentage reached.
    double p = 0;
    screen::Run("", 0, [&] {
        MnuProgress(200, 1, 4, 62, 15, &p);
        MnuProgress(200, 100, 4, 62, 15, &p);
    });
    EXPECT_EQ(p, 50.0);
    // At 50 percent the bar covers 32 of its 62 cells, columns 4 to 35.
    EXPECT_EQ(PlatCellAttr(16, 35), Attr(4, 1));
    EXPECT_NE(PlatCellAttr(16, 36), Attr(4, 1));
    EXPECT_NE(PlatRowUtf8(16).find("50 %"), std::string::npos);
    // 199 of 200 is 99.5 percent and shows as 99, so 100 appears only with the last line.
    MnuProgress(200, 199, 4, 62, 15, &p);
    EXPECT_NE(PlatRowUtf8(16).find("99 %"), std::string::npos);
    MnuProgress(200, 200, 4, 62, 15, &p);
    EXPECT_EQ(p, 100.0);
    EXPECT_NE(PlatRowUtf8(16).find("100 %"), std::string::npos);
    // Column 65 is the last cell of the bar, next to the frame.
    EXPECT_EQ(PlatCellAttr(16, 65), Attr(4, 1));
    EXPECT_EQ(PlatCellChar(16, 66), 0xB3);  // the frame stays intact
}

TEST(Menu, KeyCodes) {
    struct Case {
        // The high byte is the scan code and the low byte the character. 0x1C0D gives its
        // character, 13; 0x4800 has none and gives 256 + 0x48 = 328.
        uint16_t word;
        uint8_t shift;
        // For keys without a character, Shift, Ctrl and Alt replace the base of 256 by 512, 768
        // and 1024. Two different ones together give 0.
        int16_t code;
    } cases[] = {
        {0x1C0D, 0, 13}, {0x011B, 0, 27}, {0x4800, 0, 328}, {0x5000, 0, 336}, {0x4B00, 0, 331},
        {0x4D00, 0, 333}, {0x4800, PLAT_SHIFT_LEFT, 512 + 0x48}, {0x4B00, PLAT_SHIFT_CTRL, 768 + 0x4B},
        {0x2D00, PLAT_SHIFT_ALT, 1024 + 0x2D}, {0x4838, 0, 256 + 0x48}, {0x1E61, 0, 'a'},
        {0x48E0, 0, 328},                                       // grey arrow
        {0x4800, PLAT_SHIFT_ANY, 512 + 0x48},                   // both Shift keys
        {0x4800, 0x20 | 0x40 | 0x80, 328},                      // lock and insert states
        {0x4800, PLAT_SHIFT_LEFT | PLAT_SHIFT_CTRL, 0},         // no combination of its own
        {0x4800, PLAT_SHIFT_CTRL | PLAT_SHIFT_ALT, 0},
        {0x4D00, PLAT_SHIFT_RIGHT | PLAT_SHIFT_ALT, 0},
        {0x1559, PLAT_SHIFT_LEFT, 'Y'},                         // characters keep their code
        {0x1E01, PLAT_SHIFT_CTRL | PLAT_SHIFT_ALT, 1},
        {0x0F00, PLAT_SHIFT_LEFT, 512 + 0x0F},                  // Shift+Tab
        {0x4400, 0, 256 + 0x44},                                // F10
    };
    for (const auto& c : cases)
        EXPECT_EQ(MnuKeyCode(c.word, c.shift), c.code) << std::hex << c.word << " " << int(c.shift);
    // What MnuGetKey reads comes through the same rule.
    screen::Run("", 0, [] {
        PlatPushKey(0x4800, PLAT_SHIFT_LEFT | PLAT_SHIFT_CTRL);
        // 0 is also what mode 0 returns when no key is waiting, so callers see such a combination
        // as no key.
        EXPECT_EQ(MnuGetKey(1), 0);
        PlatPushKey(0x5000, PLAT_SHIFT_RIGHT);
        EXPECT_EQ(MnuGetKey(1), 512 + 0x50);
    });
}

TEST(Menu, GetKeyModes) {
    screen::Run("a b", 0, [] {
        // This call brings the first key of the script in. Without it mode 2 would have nothing to
        // drop.
        EXPECT_EQ(PlatKeyWaiting(), true);  // 'a' has come in
        EXPECT_EQ(MnuGetKey(2), 'b');       // and is dropped before the wait
        EXPECT_EQ(MnuGetKey(0), 0);         // nothing waiting: no wait either
    });
    EXPECT_EQ(PlatKeysStarved(), 0u);
    screen::Run("a b", 0, [] {
        PlatKeyWaiting();
        EXPECT_EQ(MnuGetKey(1), 'a');
        // Mode 0 does not wait, but it does take a key that is there.
        EXPECT_EQ(MnuGetKey(0), 'b');
    });
}

TEST(Menu, ItemLeavesTheCursorOnItsHotkey) {
    screen::Run("", 0, [] {
        // The last argument is the number of blanks around the text: one goes in front and the
        // other three behind it, so Setup fills columns 5 to 13.
        MnuItem(3, 5, 0, 2, "Setup", 4);
        MnuItem(4, 5, 1, 0, "Quit", 1);
    });
    auto text = screen::Lines(R"(


     Setup
     Quit)");
    auto attrs = screen::Lines(R"(


....bbbhbbbbb
....sHsss)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();
    EXPECT_EQ(PlatGetTextPosition().row, 4);
    // The text starts one column after the given one, and the hotkey of Quit is its first letter,
    // hence column 6.
    EXPECT_EQ(PlatGetTextPosition().col, 6);
}

TEST(Menu, CurrentItemPastTheEndShowsTheLast) {
    int16_t result = 99;
    // Index 7 is beyond the three items. It is brought down to 2, both for the drawing and for the
    // result.
    screen::Run("", 0, [&] { result = MnuPopup(5, 10, kMain, 7, 1, 0); });
    EXPECT_EQ(result, 2);
    auto text = screen::Lines(kMainPicture);
    auto attrs = screen::Lines(R"(




.........bbbbbbbbbbb
.........bbhbbbbbbbb
.........bbhbbbbbbbb
.........bsHsssssssb
.........bbbbbbbbbbb)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();
}

TEST(Menu, WhatThePopupGivesBack) {
    // Mode 1, Enter and a hotkey give back the caller's colours and cursor;
    // Left, Right and Esc leave the menu's.
    struct Case {
        const char* keys;
        int16_t mode;
        bool restored;
    } cases[] = {
        {"", 1, true}, {"Enter", 0, true}, {"q", 0, true},
        {"Left", 0, false}, {"Right", 0, false}, {"Esc", 0, false},
    };
    for (const auto& c : cases) {
        screen::Run(c.keys, 0, [&] {
            PlatSetTextColor(7);
            PlatSetBkColor(0);
            // This position lies outside the menu, so a cursor left on an item cannot pass for a
            // restored one.
            PlatSetTextPosition(2, 70);
            // Esc has to be allowed here, or the Esc case would not end the menu.
            MnuPopup(5, 10, kMain, 1, c.mode, 1);
        });
        const bool restored = PlatGetTextColor() == 7 && PlatGetBkColor() == 0 && PlatGetTextPosition().row == 2 &&
                              PlatGetTextPosition().col == 70;
        EXPECT_EQ(restored, c.restored) << c.keys;
    }
}

TEST(Menu, CentredMenu) {
    int16_t result = 99;
    screen::Run("", 0, [&] {
        MnuColors.centre = 1;
        // The given point is now the middle: in whole numbers 12 - 3/2 = 11 is the top row and 40
        // - 9/2 = 36 the left column.
        result = MnuPopup(12, 40, kMain, 0, 1, 0);  // 3 rows, width 9
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PlatCellChar(11, 36), 0xDA);
    EXPECT_EQ(PlatCellChar(15, 46), 0xD9);
    EXPECT_NE(PlatRowUtf8(12).find("│ Convert │"), std::string::npos) << screen::Dump();
}

TEST(Menu, HotkeysOfAScrolledMenuOnlyOnScreen) {
    static char names[30][8];
    MnuItemRec items[31];
    for (int i = 0; i < 30; ++i) {
        // The letters repeat after 26 items, so d is the hotkey of both item 3 and item 29.
        std::snprintf(names[i], sizeof(names[i]), "%c-%02d", 'a' + i % 26, i);
        items[i] = {0, names[i]};
    }
    items[30] = {0, nullptr};
    struct Case {
        const char* keys;
        // -3 is the value for Esc and means that the letter chose no item.
        int16_t current, expected;
    } cases[] = {
        {"x Enter", 0, 0},   // x-23 lies below the window
        {"F", 0, 5},
        {"d", 12, 3},        // the first d: d-03, on screen
        {"d", 29, -3},       // window 10..29: d-03 is off it and d-29 is not looked for
    };
    for (const auto& c : cases) {
        int16_t result = 99;
        screen::Run(c.keys, 0, [&] { result = MnuPopup(2, 1, items, c.current, 0, 1); });
        EXPECT_EQ(result, c.expected) << c.keys << " from " << c.current;
    }
}

}  // namespace
