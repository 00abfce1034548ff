// The rules that turn the converter's settings into a request.
#include <gtest/gtest.h>

#include "settings.hpp"

namespace {

// Gives a Settings with its input already chosen, since UpdateOutputSettings leaves one without an
// input alone (see NothingWithoutAnInput). The two ones are the pixel aspect, square until a test
// sets aspectX and aspectY.
Settings WithInput(int16_t type, int32_t colours, int16_t grey, uint16_t w = 400, uint16_t h = 300) {
    Settings s;
    s.inputSelected = 1;
    s.outputType = type;
    s.input = InputInfo{w, h, colours, 1, 1, grey};
    return s;
}

// The name loses its directory, drive and last extension and is cut to eight characters before the
// new extension goes on. In these rows the extension is upper case exactly when the bare name
// begins with a capital: D:pic.x.y gives pic.x.tif in spite of its capital drive letter.
TEST(Settings, MakeOutputName) {
    struct Case {
        const char* input;
        int16_t type;
        const char* output;
    } cases[] = {
        {"C:\\IMAGES\\Photo.tif", 2, "Photo.GIF"},
        {"c:\\a\\photo.tif", 2, "photo.gif"},
        {"ABCDEFGHIJKL", 3, "ABCDEFGH.PCX"},
        {"D:pic.x.y", 8, "pic.x.tif"},
        {"/home/u/Sun.ras", 6, "Sun.SUN"},
        {"A.B", 10, "A.XWD"},
        // Eight characters, not eight bytes, of a UTF-8 name; a byte that is
        // not UTF-8 (a Latin-1 name) is one character.
        {"aaaaaaa\xc3\xa9_long.tif", 2, "aaaaaaa\xc3\xa9.gif"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.tif", 2,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.gif"},
        {"\xe5\x86\x99\xe7\x9c\x9f\xf0\x9f\x93\xb7" "abcdefg.png", 3, "\xe5\x86\x99\xe7\x9c\x9f\xf0\x9f\x93\xb7" "abcde.pcx"},
        {"aaaaaaa\xe9xyz.tif", 2, "aaaaaaa\xe9.gif"},
        {"aaaaaaa\xc3", 2, "aaaaaaa\xc3.gif"},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeOutputName(c.input, c.type), c.output) << c.input;
}

// No colourChoice is set here, so the result follows from the input and the output type. 24-bit
// input falls to 256 colours for GIF but stays as it is for TARGA; 16 colours become 256 greys for
// SGI.
TEST(Settings, DefaultColourRules) {
    struct Case {
        const char* what;
        int16_t type;
        int32_t colours;
        int16_t grey;
        int32_t outColours;
        int16_t outGrey;
    } cases[] = {
        {"2-colour colour input to PCX", 3, 2, 0, 2, 1},
        {"24-bit input to GIF", 2, 16777216, 0, 256, 0},
        {"24-bit input to TARGA", 7, 16777216, 0, 16777216, 0},
        {"16-colour input to SGI", 4, 16, 0, 256, 1},
        {"16-colour input to TIFF", 8, 16, 0, 16, 0},
        {"16-grey input to TIFF", 8, 16, 1, 16, 1},
        {"256-grey input to SUN", 6, 256, 1, 256, 1},
        {"256-colour input to STARBASE", 5, 256, 0, 256, 0},
        {"2-grey input to TARGA", 7, 2, 1, 256, 1},
    };
    for (const auto& c : cases) {
        Settings s = WithInput(c.type, c.colours, c.grey);
        UpdateOutputSettings(s);
        EXPECT_EQ(s.outColours, c.outColours) << c.what;
        EXPECT_EQ(s.outGrey, c.outGrey) << c.what;
    }
}

TEST(Settings, AllowedChoicesAndGreyMode) {
    EXPECT_FALSE(SetChoiceAllowed(4, 2));   // SGI: no 16 colours
    EXPECT_TRUE(SetChoiceAllowed(4, 0));
    EXPECT_FALSE(SetChoiceAllowed(2, 6));   // GIF: no 24-bit
    EXPECT_TRUE(SetChoiceAllowed(6, 1));
    EXPECT_FALSE(SetChoiceAllowed(6, 2));
    // One Settings is carried through the rest of the test, so each step builds on the values left
    // by the one before. UpdateOutputSettings runs again before SetColourForm is asked about a
    // change.
    Settings s = WithInput(8, 16777216, 0);
    s.colourChoice = 3;  // 16 grey levels in TIFF: a grey image
    UpdateOutputSettings(s);
    EXPECT_EQ(SetColourForm(s).grey, OutGrey::Grey);
    EXPECT_EQ(SetColourForm(s).count, 16);
    s.outputType = 3;    // PCX cannot hold grey images: a map of greys
    UpdateOutputSettings(s);
    EXPECT_EQ(SetColourForm(s).grey, OutGrey::GreyMap);
    s.colourChoice = 1;  // two grey levels are always a map
    s.outputType = 8;
    UpdateOutputSettings(s);
    EXPECT_EQ(SetColourForm(s).grey, OutGrey::GreyMap);
    s.colourChoice = 6;  // 24-bit: true colour, no map
    UpdateOutputSettings(s);
    EXPECT_TRUE(SetColourForm(s).trueColour);
    EXPECT_EQ(SetColourForm(s).grey, OutGrey::Colour);
    // The type is still 8 from the step above. Below, only outputType changes, with no update
    // between, and the index goes from 0 to 2, so it follows the type at the time of the call.
    OutputRequest r = BuildOutputRequest(s);
    EXPECT_EQ(r.compressionIndex, 0);
    s.outputType = 9;
    EXPECT_EQ(BuildOutputRequest(s).compressionIndex, 2);
    EXPECT_FALSE(BuildOutputRequest(s).noDiffusion);
}

TEST(Settings, OutputSize) {
    // Slider 40 is full size: 12 gives a quarter (400 to 100) and 69 four times (400 to 1600).
    // Where pixels are squared, one side grows and the other stays: aspect 4:3 makes the width 400
    // × 4 / 3 = 533, and 3:4 makes the height 300 × 4 / 3 = 400.
    struct Case {
        uint16_t slider;
        int16_t type;
        uint16_t ax, ay;
        uint16_t w, h;
    } cases[] = {
        {12, 2, 1, 1, 100, 75},
        {69, 2, 1, 1, 1600, 1200},
        {40, 2, 1, 1, 400, 300},
        {40, 3, 4, 3, 533, 300},  // PCX stretches to square pixels
        {40, 2, 4, 3, 400, 300},  // GIF keeps the aspect
        {40, 7, 3, 4, 400, 400},
    };
    for (const auto& c : cases) {
        Settings s = WithInput(c.type, 256, 0);
        s.input.aspectX = c.ax;
        s.input.aspectY = c.ay;
        s.resizeOn = 1;
        s.sliderPosition = c.slider;
        UpdateOutputSettings(s);
        EXPECT_EQ(s.outWidth, c.w) << c.slider << " type " << c.type;
        EXPECT_EQ(s.outHeight, c.h) << c.slider << " type " << c.type;
    }
    // With no resize asked for, the area's own size replaces the 400 x 300 of the input.
    Settings crop = WithInput(2, 256, 0);
    crop.areaSet = 1;
    crop.areaWidth = 50;
    crop.areaHeight = 20;
    UpdateOutputSettings(crop);
    EXPECT_EQ(crop.outWidth, 50);
    EXPECT_EQ(crop.outHeight, 20);
}

TEST(Settings, NothingWithoutAnInput) {
    Settings s;
    // Seven is a mark: it survives only if the update leaves the width alone.
    s.outWidth = 7;
    UpdateOutputSettings(s);
    EXPECT_EQ(s.outWidth, 7);
}

}  // namespace
