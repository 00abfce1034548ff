// The crop area picker and the preview geometry, on the headless graphics
// screen.
#include <gtest/gtest.h>

#include "crop.hpp"
#include "menu.hpp"
#include "picker.hpp"
#include "platgfx.hpp"
#include "platscr.hpp"
#include "screen.hpp"

namespace {

struct Area {
    int16_t result;
    uint16_t left, top, width, height;
};

// Runs the picker over a picture filled with colour 5.
Area Pick(const char* keys, int16_t mode, int16_t x0 = 0, int16_t y0 = 0, int16_t pw = 640, int16_t ph = 480,
          double hs = 1.0, double vs = 1.0, int16_t areaSet = 0) {
    Area a{-9, 7, 8, 9, 10};
    // Without an area the picker starts afresh; with one it goes on from
    // the last picking, as it does in a run.
    if (!areaSet) Picker = PickerState{};
    screen::Run(keys, 0, [&] {
        PlatSetVideoMode(mode);
        PlatSetColor(5);
        PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, 639, 479);
        a.result = AreaPicker(mode, areaSet, &a.left, &a.top, &a.width, &a.height, x0, y0, pw, ph, hs, vs);
    });
    return a;
}

TEST(Picker, StepsGrowWhileTheSameArrowRepeats) {
    struct Case {
        const char* keys;
        int16_t mode;
        int16_t pw;
        uint16_t left, top;
    } cases[] = {
        {"Right Right Right", 18, 640, 353, 240},         // 10 + 11 + 12
        {"Right S-Right Right", 18, 640, 341, 240},       // the Shift arrow moves 1 and resets
        {"Left Left Up", 18, 640, 299, 230},
        {"Right Right Right", 19, 320, 178, 100},         // 5 + 6 + 7 in 320 x 200
        // 10 + 11 + ... + 40, then 40 at a time (a picture wider than the
        // screen keeps the cursor from stopping at the edge).
        {"Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right "
         "Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right",
         18, 4000, 320 + 775 + 4 * 40, 240},
        {"Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right Right "
         "Right Right Right",
         19, 4000, 160 + 200 + 4 * 20, 100},            // 5 + ... + 20, then 20
        {"x F1 Right x Right", 18, 640, 341, 240},      // other keys neither move nor count
    };
    for (const auto& c : cases) {
        std::string keys = std::string(c.keys) + " Enter S-Right S-Down Enter";
        Area a = Pick(keys.c_str(), c.mode, 0, 0, c.pw, c.mode == 18 ? 480 : 200);
        EXPECT_EQ(a.result, 0) << c.keys;
        EXPECT_EQ(a.left, c.left) << c.keys;
        EXPECT_EQ(a.top, c.top) << c.keys;
        EXPECT_EQ(a.width, 2) << c.keys;
        EXPECT_EQ(a.height, 2) << c.keys;
    }
}

TEST(Picker, CornersInEitherOrderGiveTheSameArea) {
    const char* cases[] = {
        "Enter Right Down Enter",      // from the top-left corner
        "Enter Right Down Tab Enter",  // swapped before finishing
        "Right Down Enter Left Up Enter",
        "Right Down Enter Left Up Tab Enter",
    };
    for (const char* keys : cases) {
        Area a = Pick(keys, 18);
        EXPECT_EQ(a.result, 0) << keys;
        EXPECT_EQ(a.left, 320) << keys;
        EXPECT_EQ(a.top, 240) << keys;
        EXPECT_EQ(a.width, 11) << keys;
        EXPECT_EQ(a.height, 11) << keys;
    }
    // Tab swaps which corner moves.
    Area a = Pick("Enter Right Down Tab Left Enter", 18);
    EXPECT_EQ(a.left, 310);
    EXPECT_EQ(a.width, 21);
}

TEST(Picker, FinishingNeedsWidthAndHeight) {
    struct Case {
        const char* keys;
        int16_t result;
    } cases[] = {
        {"Enter Enter Esc", 1},          // Enter twice at one point
        {"Enter Right Enter Esc", 1},    // no height
        {"Enter Down Enter Esc", 1},     // no width
        {"Enter S-Right S-Down Enter", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Pick(c.keys, 18).result, c.result) << c.keys;
}

TEST(Picker, EscLeavesTheAreaAndThePickerAsTheyWere) {
    Area first = Pick("Enter Right Down Enter", 18);
    ASSERT_EQ(first.result, 0);
    const PickerState before = Picker;
    Area a = Pick("Right Right Tab Down Esc", 18, 0, 0, 640, 480, 1.0, 1.0, 1);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.left, 7);
    EXPECT_EQ(a.top, 8);
    EXPECT_EQ(a.width, 9);
    EXPECT_EQ(a.height, 10);
    EXPECT_EQ(Picker.cursorX, before.cursorX);
    EXPECT_EQ(Picker.cursorY, before.cursorY);
    EXPECT_EQ(Picker.anchorX, before.anchorX);
    EXPECT_EQ(Picker.anchorY, before.anchorY);
    // Picking again with an area set starts from the last rectangle.
    Area again = Pick("Enter", 18, 0, 0, 640, 480, 1.0, 1.0, 1);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.left, first.left);
    EXPECT_EQ(again.top, first.top);
    EXPECT_EQ(again.width, first.width);
    EXPECT_EQ(again.height, first.height);
}

TEST(Picker, AreaIsInInputPixels) {
    // A 640 x 400 input on the 320 x 200 preview: 320 x 166 at (0, 17).
    Area a = Pick("Enter S-Right S-Down Enter", 19, 0, 17, 320, 166, 2.0, 2.5);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.left, 320);
    EXPECT_EQ(a.top, 207);  // trunc(83 x 2.5)
    EXPECT_EQ(a.width, 4);
    EXPECT_EQ(a.height, 5);
    // The cursor stays on the picture.
    Area edge = Pick("Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Up Enter S-Down S-Right Enter", 19, 0,
                     17, 320, 166, 2.0, 2.5);
    EXPECT_EQ(edge.top, 0);
}

TEST(Picker, StrokesAndEdgesPutTheirBackgroundBack) {
    auto pixel = [](int x, int y) { return PlatGetPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)); };
    // Colour 1 after Space; two steps right (21 pixels) leave the old
    // cross-hair (arms of 10) behind completely.
    Pick("Space Right Right Esc", 18);
    EXPECT_EQ(pixel(335, 240), 1);
    EXPECT_EQ(pixel(341, 235), 1);
    EXPECT_EQ(pixel(330, 240), 5);  // the crossing of the strokes at 330
    EXPECT_EQ(pixel(320, 240), 5);
    EXPECT_EQ(pixel(315, 240), 5);
    EXPECT_EQ(pixel(320, 245), 5);
    // The frame from (320, 240): right, down, right again.
    Pick("Space Enter Right Down Right Esc", 18);
    EXPECT_EQ(pixel(330, 245), 5);  // the right edge of the previous frame
    EXPECT_EQ(pixel(340, 245), 1);
    EXPECT_EQ(pixel(320, 245), 1);
    EXPECT_EQ(pixel(325, 250), 1);
    EXPECT_EQ(pixel(335, 240), 1);
    EXPECT_EQ(pixel(341, 251), 5);
}

TEST(Picker, PreviewGeometry) {
    struct Case {
        uint16_t sw, sh, iw, ih, ax, ay;
        PreviewGeometry expected;
    } cases[] = {
        {320, 200, 640, 400, 1, 1, {320, 166, 0, 17}},
        {640, 480, 640, 480, 1, 1, {640, 480, 0, 0}},
        {320, 200, 640, 480, 1, 1, {320, 200, 0, 0}},
        {640, 480, 100, 400, 1, 1, {120, 480, 260, 0}},  // tall: fitted to the height
        {640, 480, 640, 480, 1, 2, {320, 480, 160, 0}},   // tall pixels
        {640, 480, 630, 480, 1, 1, {630, 480, 5, 0}},
    };
    for (const auto& c : cases) {
        PreviewGeometry g = CropPreviewGeometry(c.sw, c.sh, c.iw, c.ih, c.ax, c.ay);
        EXPECT_EQ(g.width, c.expected.width) << c.iw << "x" << c.ih;
        EXPECT_EQ(g.height, c.expected.height) << c.iw << "x" << c.ih;
        EXPECT_EQ(g.left, c.expected.left) << c.iw << "x" << c.ih;
        EXPECT_EQ(g.top, c.expected.top) << c.iw << "x" << c.ih;
    }
}

}  // namespace
