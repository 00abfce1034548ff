// The interactive converter's screens and pull-downs, run headless.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crop.hpp"
#include "mainmenu.hpp"
#include "menu.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
#include "screen.hpp"

namespace {

using screen::Attr;

// Attribute pictures spell each cell with one of these letters. Attr takes the foreground first,
// then the background, so 'w' is 1 on 1, a solid work area in which the character itself cannot be
// seen.
const std::map<char, unsigned char> kLegend = {
    {'T', Attr(14, 0)},  // title and status rows, resolution box
    {'b', Attr(14, 4)},  // menu bar, boxes, items, red message box
    {'s', Attr(14, 1)},  // selected item
    {'h', Attr(15, 4)},  // hotkey
    {'H', Attr(15, 1)},  // selected hotkey
    {'w', Attr(1, 1)},   // work area
};

const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

// Runs inside screen::Run, since it draws. The state is reset before the colours are installed and
// the screen drawn, so nothing a previous test left in Morph shows up.
void Fresh() {
    MorphReset();
    MorphInstallColours();
    MorphDrawMainScreen();
}

// A selected 256-colour input of 400 x 300 square pixels.
void WithInput(int16_t type = 2) {
    Fresh();
    Settings& s = Morph.set;
    s.inputName = "C:\\PICS\\PHOTO.PCX";
    s.inputSelected = 1;
    // Width, height, colours, the two aspect figures and the grey flag, in the order in which
    // VfyFile fills them further down.
    s.input = InputInfo{400, 300, 256, 1, 1, 0};
    s.outputType = type;
    // Needs the input name and the type set above: C:\PICS\PHOTO.PCX with type 2 becomes
    // PHOTO.GIF, without the directory. The output settings are brought up to date before
    // ShowResolution prints them.
    MakeOutputName();
    UpdateOutputSettings();
    ShowResolution();
}

// Menus ignore Esc, which is what a script that has run out gives, so a
// pull-down left waiting ends the program (the platform's guard against
// hung tests). This runs ui in a child process until that happens and puts
// the child's last text screen on this process's screen.
int gScreenPipe = -1;
// Exit handler of the child process. It sends 4000 bytes, character then attribute for each cell,
// row by row: row 1 column 1 goes to bytes 0 and 1, row 25 column 80 to bytes 3998 and 3999.
void SendScreen() {
    unsigned char cells[2 * 25 * 80];
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            cells[2 * ((r - 1) * 80 + c - 1)] = PlatCellChar(r, c);
            cells[2 * ((r - 1) * 80 + c - 1) + 1] = PlatCellAttr(r, c);
        }
    size_t done = 0;
    while (done < sizeof(cells)) {
        // A pipe may accept only part of the block, so the loop goes on from what was taken. After
        // an error the parent gets too few bytes and reports failure.
        ssize_t n = write(gScreenPipe, cells + done, sizeof(cells) - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Returns true only when the child ended while ui was still waiting for keys and its whole screen
// arrived. The caller can then check this process's screen as if ui had run here. Changes ui makes
// to Morph stay in the child.
bool ScreenWhenWaiting(const char* keys, const std::function<void()>& ui) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Buffered output would otherwise be copied by fork and printed a second time when the child
    // exits and flushes its streams.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gScreenPipe = fds[1];
        const int null = open("/dev/null", O_WRONLY);
        // Whatever the child prints on stderr as it is ended stays out of the test's output.
        dup2(null, 2);
        // Registered after the fork, so only the child sends a screen when it exits.
        std::atexit(SendScreen);
        screen::Run(keys, 0, ui);
        // _exit skips the exit handlers, SendScreen among them. The parent then reads nothing and
        // returns false, which is how a pull-down that closed by itself is told from one left
        // waiting.
        _exit(0);  // the ui returned: no screen sent
    }
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the data.
    close(fds[1]);
    std::string got;
    char buf[4096];
    // Reads to the end before waiting for the child. In the other order a child blocked on a full
    // pipe and a waiting parent could hold each other up.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The received cells are written onto a reset screen, so leftovers of an earlier test cannot
    // pass for the child's output.
    PlatReset();
    if (got.size() != 2 * 25 * 80) return false;
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            if (r == 25 && c == 80) break;  // writing the last cell would scroll
            // Box-drawing characters lie above 127. Without the cast a signed char would turn them
            // negative, and the shift of the attribute below would give a wrong background.
            const unsigned char ch = static_cast<unsigned char>(got[2 * ((r - 1) * 80 + c - 1)]);
            const unsigned char at = static_cast<unsigned char>(got[2 * ((r - 1) * 80 + c - 1) + 1]);
            PlatSetTextPosition(static_cast<int16_t>(r), static_cast<int16_t>(c));
            // The low four bits are the foreground and the high bits the background: 0x1E is 14 on
            // 1.
            PlatSetTextColor(at & 0x0F);
            PlatSetBkColor(at >> 4);
            PlatOutChar(ch);
        }
    return true;
}

// The menu bar fills columns 1 to 79; column 80 keeps the work area's colour.
const std::string kBarAttrs = std::string(79, 'b') + "w";

const char* const kStatusRow = " Use Arrow Keys And ◄─┘                                          Version 2.7.0";

// The rows of a picture, the resolution box of WithInput() on rows 20 to
// 23 when asked for, and the status row.
std::vector<std::string> Full(const char* top, bool resolution = false) {
    // A picture may stop after its last interesting row. It is padded with empty rows to 24, so
    // that the status row added at the end lands on row 25.
    std::vector<std::string> rows = screen::Lines(top);
    rows.resize(24);
    if (resolution) {
        // The line character takes several bytes in UTF-8, so the rule is built by appending. Its
        // 60 columns match the text between the borders: 27 up to the figures, 32 for "400 x 300
        // Pixels With 256 Colors" and a closing blank.
        std::string rule;
        for (int i = 0; i < 60; ++i) rule += "─";
        rows[19] = "         ┌" + rule + "┐";
        rows[20] = "         │ Input  Image Resolution : 400 x 300 Pixels With 256 Colors │";
        rows[21] = "         │ Output Image Resolution : 400 x 300 Pixels With 256 Colors │";
        rows[22] = "         └" + rule + "┘";
    }
    rows.push_back(kStatusRow);
    return rows;
}

// The screen with no pull-down open and no resolution box, which is what a closed menu has to
// leave behind after Fresh().
const char* const kEmptyScreen = R"(
                                     Morphast
 Convert           Crop               Resize              Setup           Quit






















 Use Arrow Keys And ◄─┘                                          Version 2.7.0)";

// Without an input both resolutions read "Undefined", and the box is narrower than the one Full()
// draws.
TEST(MorphUi, MainScreen) {
    screen::Run("", 0, [] {
        Fresh();
        ShowResolution();
    });
    auto text = screen::Lines(R"(
                                     Morphast
 Convert           Crop               Resize              Setup           Quit

















                    ┌─────────────────────────────────────┐
                    │ Input  Image Resolution : Undefined │
                    │ Output Image Resolution : Undefined │
                    └─────────────────────────────────────┘

 Use Arrow Keys And ◄─┘                                          Version 2.7.0)");
    auto attrs = screen::Lines(R"(
TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbw
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww















wwwwwwwwwwwwwwwwwwwwTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();
}

// Looks at the open pull-down first, through a child since it never returns without a key, then
// runs it to its end here for each way out.
TEST(MorphUi, QuitPullDown) {
    ASSERT_TRUE(ScreenWhenWaiting("", [] {
        Fresh();
        QuitMenu();
    }));
    auto text = Full(R"(
                                     Morphast
 Convert           Crop               Resize              Setup           Quit
                                                                        ┌─────┐
                                                                        │ No  │
                                                                        │ Yes │
                                                                        └─────┘)");
    auto attrs = screen::Lines(R"(
................................................................................
.........................................................................ssssssw
........................................................................bbbbbbbw
........................................................................bsHsssbw
........................................................................bbhbbbbw
........................................................................bbbbbbbw)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();

    // 1 means quit, -1 that Left was pressed and -2 Right. In "Enter n Y" the highlighted No and
    // its letter both leave the menu open, and the capital letter then answers yes.
    struct Case {
        const char* keys;
        int16_t result;
    } cases[] = {{"y", 1}, {"Down Enter", 1}, {"Enter n Y", 1}, {"Left", -1}, {"Right", -2}};
    for (const auto& c : cases) {
        int16_t result = 0;
        screen::Run(c.keys, 0, [&] {
            Fresh();
            result = QuitMenu();
        });
        EXPECT_EQ(result, c.result) << c.keys;
        // The pull-down is gone and the bar item is plain again.
        EXPECT_EQ(screen::Diff(screen::Lines(kEmptyScreen), {"", kBarAttrs}, kLegend), "")
            << c.keys << "\n"
            << screen::Dump();
    }
}

std::vector<std::string> gRows10;  // row 10 at each key read
// Called at each key read, so an entry shows the row as it stood just before that key took effect.
void SnapRow10() { gRows10.push_back(PlatRowUtf8(10)); }

TEST(MorphUi, TheOutputFileNameScrollsInsideItsBox) {
    // STARBASE has the longest prompt; a 50-character name would run past
    // the box's right border at column 79. It scrolls within column 78.
    const std::string name = std::string(40, 'n') + "0123456789";
    gRows10.clear();
    int16_t result = 0;
    screen::Run(("o \"" + name + "\" Enter Left").c_str(), 0, [&] {
        WithInput(5);
        PlatSetKeyObserver(SnapRow10);
        result = ConvertMenu();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Morph.set.outputName, name);
    // One row per key: "o" is entry 0, the 50 typed characters are entries 1 to 50, Enter is 51
    // and Left is 52.
    ASSERT_GE(gRows10.size(), 53u);
    const std::string& typed = gRows10[51];  // as the Enter key is read
    const std::string prompt = "Enter STARBASE Output File Name : ";
    ASSERT_EQ(typed.find("│ " + prompt), 0u) << typed;
    // The input starts at column 38: the name's last 40 characters fill
    // columns 38 to 77, the cursor waits in 78, the border stays in 79.
    EXPECT_EQ(typed, "│ " + prompt + " " + name.substr(10) + " │ ");
}

// Esc from the file browser leaves the resolution box as it was before the
// browser covered it.
TEST(MorphUi, TheResolutionBoxIsBackAfterEscFromTheBrowser) {
    // "s" opens the browser and Esc closes it. The Convert pull-down then waits with no keys left,
    // which is the moment the child's screen is taken.
    ASSERT_TRUE(ScreenWhenWaiting("s Esc", [] {
        WithInput();
        ConvertMenu();
    }));
    EXPECT_NE(PlatRowUtf8(21).find("│ Input  Image Resolution : 400 x 300 Pixels With 256 Colors │"), std::string::npos)
        << screen::Dump();
    EXPECT_NE(PlatRowUtf8(22).find("│ Output Image Resolution : 400 x 300 Pixels With 256 Colors │"), std::string::npos)
        << screen::Dump();
}

TEST(MorphUi, SetupPullDown) {
    ASSERT_TRUE(ScreenWhenWaiting("", [] {
        WithInput();
        SetupMenu();
    }));
    auto text = Full(R"(
                                     Morphast
 Convert           Crop               Resize              Setup           Quit
                               ┌───────────────────────────────────────────────┐
                               │ Output File Type    : GIF                     │
                               │ Output Colors       : Default                 │
                               │ Intensity Diffusion : Disabled                │
                               └───────────────────────────────────────────────┘)", true);
    auto attrs = screen::Lines(R"(
................................................................................
.........................................................sssssssbbbbbbbbbbbbbbbw
...............................bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
...............................bsHsssssssssssssssssssssssssssssssssssssssssssssb
...............................bbbbbbbbbbbhbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
...............................bbhbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
...............................bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)");
    EXPECT_EQ(screen::Diff(text, attrs, kLegend), "") << screen::Dump();
}

// Each row starts from the given type and colour choice, and the expected values show which
// settings a change of type carries along and which it resets.
TEST(MorphUi, SetupRules) {
    struct Case {
        const char* what;
        const char* keys;
        int16_t type, choice;
        const char* typed;  // an output name the user typed, or null
        // Nonzero makes the type list open at once, so the last row types "x" without an Enter
        // before it. SetupMenu clears it in every row.
        int16_t foreign;
        int16_t result;
        int16_t wantType, wantChoice;
        const char* wantOutput;
        int16_t wantDiffusion;
    } cases[] = {
        {"SGI takes no 16 colours", "Enter i Left", 0, 2, nullptr, 0, -1, 4, 0, "PHOTO.SGI", 0},
        {"TIFF keeps 16 colours", "Enter f Left", 0, 2, nullptr, 0, -1, 8, 2, "PHOTO.TIF", 0},
        {"a typed name stays", "Enter p Right", 2, 0, "MINE.GIF", 0, -2, 3, 0, "MINE.GIF", 0},
        {"Esc keeps the type", "Enter Down Esc Left", 2, 0, nullptr, 0, -1, 2, 0, "PHOTO.GIF", 0},
        {"Left from the list leaves", "Enter Down Left", 2, 0, nullptr, 0, -1, 2, 0, "PHOTO.GIF", 0},
        {"colour list in table order", "l Down Down Enter Left", 4, 0, nullptr, 0, -1, 4, 6, "PHOTO.SGI", 0},
        {"current colour highlighted", "l Up Enter Left", 4, 5, nullptr, 0, -1, 4, 0, "PHOTO.SGI", 0},
        {"diffusion toggles", "i Left", 2, 0, nullptr, 0, -1, 2, 0, "PHOTO.GIF", 1},
        {"and back", "i Enter Left", 2, 0, nullptr, 0, -1, 2, 0, "PHOTO.GIF", 0},
        {"foreign settings open the list", "x Left", 2, 0, nullptr, 1, -1, 10, 0, "PHOTO.XWD", 0},
    };
    // The two colour list rows fit together: for type 4, two steps down from choice 0 reach 6 and
    // one step up from 5 reaches 0, so choices 1 to 4 are not listed.
    for (const auto& c : cases) {
        int16_t result = 0;
        screen::Run(c.keys, 0, [&] {
            WithInput(c.type);
            Morph.set.colourChoice = c.choice;
            Morph.foreign = c.foreign;
            if (c.typed) {
                // Set after WithInput, which has already derived PHOTO.GIF. With the flag on, a
                // new type leaves the name alone, so MINE.GIF survives the change to type 3.
                Morph.set.outputName = c.typed;
                Morph.outputNamedByUser = 1;
            }
            result = SetupMenu();
        });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(Morph.set.outputType, c.wantType) << c.what;
        EXPECT_EQ(Morph.set.colourChoice, c.wantChoice) << c.what;
        EXPECT_EQ(Morph.set.outputName, c.wantOutput) << c.what;
        EXPECT_EQ(Morph.set.diffusion, c.wantDiffusion) << c.what;
        EXPECT_EQ(Morph.foreign, 0) << c.what;
    }
}

// Builds a key script: Repeat("Left", 2, "Enter") gives "Left Left Enter".
std::string Repeat(const char* key, int times, const char* then) {
    std::string s;
    for (int i = 0; i < times; ++i) s += std::string(key) + " ";
    return s + then;
}

TEST(MorphUi, ResizeSliderFollowsTheKnob) {
    // The knob starts at 40 and runs from 12 to 69: 28 steps left give 400 x 0.25 = 100 columns,
    // 29 steps right 400 x 4 = 1600. At 41 the width is 441, and the height of 330 is the whole
    // part of 441 x 3 / 4 = 330.75.
    struct Case {
        std::string keys;
        uint16_t position, width, height;
    } cases[] = {
        {Repeat("Left", 28, "Enter Left"), 12, 100, 75},     // factor 0.25
        {Repeat("Left", 40, "Enter Left"), 12, 100, 75},     // and no further
        {Repeat("Right", 29, "Enter Left"), 69, 1600, 1200}, // factor 4.0
        {Repeat("Right", 35, "Enter Left"), 69, 1600, 1200},
        {"Right Right Esc Left", 40, 400, 300},               // Esc puts the knob back
        {"Right x Enter Left", 41, 441, 330},
    };
    for (const auto& c : cases) {
        std::string keys = "r " + c.keys;
        screen::Run(keys.c_str(), 0, [] {
            WithInput();
            ResizeMenu();
        });
        EXPECT_EQ(Morph.set.sliderPosition, c.position) << c.keys;
        EXPECT_EQ(Morph.set.outWidth, c.width) << c.keys;
        EXPECT_EQ(Morph.set.outHeight, c.height) << c.keys;
        // Holds for the Esc row as well: resizing is on there, at the source's own 400 x 300.
        EXPECT_EQ(Morph.set.resizeOn, 1) << c.keys;
    }
    // The resolution box shows the size the knob gives.
    screen::Run(Repeat("Left", 28, "Enter Left").insert(0, "r ").c_str(), 0, [] {
        WithInput();
        ResizeMenu();
    });
    EXPECT_NE(PlatRowUtf8(22).find("Output Image Resolution : 100 x 75 Pixels With 256 Colors"), std::string::npos)
        << screen::Dump();
    // "No Resizing" goes back to the source size and keeps the pull-down open.
    int16_t result = 0;
    // The first call ends with the Enter that sets the knob; the second takes "n" and Left, and
    // its result is the one checked.
    screen::Run("r Right Right Enter n Left", 0, [&] {
        WithInput();
        result = ResizeMenu();
        result = ResizeMenu();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Morph.set.resizeOn, 0);
    EXPECT_EQ(Morph.set.sliderPosition, 40);
    EXPECT_EQ(Morph.set.outWidth, 400);
}

TEST(MorphUi, CropAndResizeNeedAnInput) {
    // The message waits for a key and nothing changes.
    int16_t crop = 0, resize = 0;
    screen::Run("d Enter r Enter", 0, [&] {
        Fresh();
        crop = CropMenu();
        resize = ResizeMenu();
    });
    EXPECT_EQ(crop, 1);
    EXPECT_EQ(resize, 1);
    EXPECT_EQ(Morph.set.areaSet, 0);
    EXPECT_EQ(Morph.set.resizeOn, 0);
    // Neither menu asked for a key beyond the one that takes its message away.
    EXPECT_EQ(PlatKeysStarved(), 0u);
}

TEST(MorphUi, DefineAreaOnThePreview) {
    char message[80] = {};
    InputInfo info;
    VfyFile(kSample.c_str(), message, &info.width, &info.height, &info.colours, &info.aspectX, &info.aspectY,
            &info.grey);
    ASSERT_STREQ(message, "");
    // Uses the real file and its verified figures, because the preview has to read the picture;
    // the made-up input of WithInput() has no file behind it.
    auto withCard = [&] {
        Fresh();
        Morph.set.inputName = kSample;
        Morph.set.inputSelected = 1;
        Morph.set.input = info;
    };
    // The 640 x 480 256-colour card previews at 320 x 200 (scales 2 and
    // 2.4). The preview swallows keys typed while it draws, so the
    // picker's keys come after it.
    CropView view{};
    int16_t cancelled = 0;
    bool shown = false;
    screen::Run("", 0, [&] {
        withCard();
        shown = CropPreview(&view, &cancelled, message);
        EXPECT_EQ(PlatGetVideoMode(), PLAT_MRES256COLOR);
        EXPECT_FALSE(PlatToneEvents().empty());  // the picture is complete
        // Right moves the mark by 5 preview pixels and Enter fixes the corner; the shifted arrows
        // then stretch the area and the last Enter accepts it.
        PlatKeyScript("Right Enter S-Right S-Down Enter");
        CropPick(view);
        // The resolution box is text, so text mode has to be back before it is drawn and its row
        // read.
        PlatSetVideoMode(PLAT_TEXTC80);
        ShowResolution();
    });
    ASSERT_TRUE(shown) << message;
    EXPECT_EQ(view.geometry.width, 320);
    EXPECT_EQ(view.geometry.height, 200);
    ASSERT_EQ(Morph.set.areaSet, 1);
    EXPECT_EQ(Morph.set.areaX, 330);  // (160 + 5) x 2
    EXPECT_EQ(Morph.set.areaY, 240);
    // Two preview pixels make 2 x 2 = 4 columns and 2 x 2.4 = 4.8 rows, of which 4 count.
    EXPECT_EQ(Morph.set.areaWidth, 4);
    EXPECT_EQ(Morph.set.areaHeight, 4);
    EXPECT_NE(PlatRowUtf8(21).find("Input  Image Resolution : 4 x 4 Pixels With 256 Colors"), std::string::npos)
        << screen::Dump();

    // Through the pull-down: the picker gets Esc (the script has run out)
    // and the area stays; "Full Image" clears it.
    int16_t result = 0;
    // No Fresh() here: the input and the area chosen above must still be in Morph, or the menu
    // would only show its message.
    screen::Run("d", 0, [&] {
        MorphInstallColours();
        result = CropMenu();
    });
    EXPECT_EQ(result, 1);
    // CropPick was followed by an explicit mode change above; through the pull-down, CropMenu
    // itself has to bring text mode back.
    EXPECT_FALSE(PlatIsGraphicsMode());
    EXPECT_EQ(Morph.set.areaSet, 1);
    EXPECT_EQ(Morph.set.areaX, 330);
    screen::Run("f Left", 0, [&] { CropMenu(); });
    EXPECT_EQ(Morph.set.areaSet, 0);
}

}  // namespace
