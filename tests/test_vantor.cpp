// The launcher, driven headless: its screen, which item a returning
// program's token highlights, the two loads per program and the message
// when both fail; and real chains through the platform's process
// replacement to recording stand-in programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "menu.hpp"
#include "platexec.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"
#include "screen.hpp"
#include "testutil.hpp"
#include "vantor.hpp"

namespace fs = std::filesystem;

namespace {

using screen::Attr;

// Load holds the two things a recorded call passed, the program name and its whole argument
// vector. The defaulted comparison lets a test check a complete list of loads in one EXPECT_EQ, so
// a load in the wrong order or with a wrong argument fails it too.
struct Load {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Load&) const = default;
};

void PrintTo(const Load& l, std::ostream* os) {
    *os << l.program << " (";
    // The brackets keep an empty argument visible: the first loadsnap call prints as loadsnap
    // ([loadsnap][]).
    for (const auto& a : l.args) *os << '[' << a << ']';
    *os << ')';
}

// Stands in for the program-replacing load: records every call; the n-th
// call (1-based) fails with errors[n - 1] (2, not found, past the list) and
// runs look() when n is lookAt, while the screen is as the launcher left it
// for the load.
struct Loader {
    std::vector<Load> loads;
    std::vector<int> errors;
    // Zero means no look at all, because the call number compared with it is already 1 at the
    // first load.
    size_t lookAt = 0;
    std::function<void()> look;

    // The returned callable holds a pointer to this Loader, so the Loader must stay alive and in
    // place until the launcher has returned. Tests set errors, lookAt and look beforehand and read
    // loads afterwards.
    VanLoadCall Call() {
        return [this](const char* program, const std::vector<std::string>& args) {
            // Recording comes first because the size of loads then serves as the 1-based call
            // number for the two lines below. With errors = {2, 12}, call 1 returns 2, call 2
            // returns 12 and call 3 is past the list and returns 2 again.
            loads.push_back({program, args});
            if (loads.size() == lookAt && look) look();
            return loads.size() <= errors.size() ? errors[loads.size() - 1] : 2;
        };
    }
};

// The part up to the last backslash, C:\QMVANT\, is what the tests expect in front of the program
// name on the second load.
const char kSelf[] = "C:\\QMVANT\\VANTOR.EXE";

// Runs VanMain inside a scripted screen session with the recording loader and returns its status.
// The before hook runs in the same session, ahead of the launcher, so a test can leave text on the
// screen or receive a screen for it to find.
int Launch(const char* keys, std::vector<const char*> argv, Loader& loader,
           const std::function<void()>& before = nullptr) {
    // The value -1 stays only if VanMain did not return a status, which keeps that case apart from
    // the 0 the tests expect.
    int status = -1;
    screen::Run(keys, 0, [&] {
        if (before) before();
        // The vector has no null pointer after its last entry, so the argument count is what
        // bounds the list here.
        status = VanMain(static_cast<int>(argv.size()), argv.data(), loader.Call());
    });
    return status;
}

// Key to the letters in the attribute pictures. The letters b and s stand for the same attribute:
// s only makes the highlighted menu row easy to spot in the picture, and the comparison cannot
// tell the two apart. Likewise h and H are the hotkey letter in a plain and in a highlighted item.
const std::map<char, unsigned char> kLegend = {
    {'r', Attr(14, 4)}, {'b', Attr(14, 1)}, {'s', Attr(14, 1)}, {'h', Attr(15, 4)},
    {'H', Attr(15, 1)}, {'k', Attr(0, 0)},
};

// Other tests depend on the positions in this picture. The menu items take rows 8 to 12, so
// Morphast is on row 10, and their names start in column 37. The large frame ends on row 21, which
// leaves rows 16 to 20 for messages and for the loader's box.
const char kStartText[] = R"(
┌──────────────────────────────────────────────────────────────────────────────┐
│ Quillmar Imaging            Quillmar/Vantor 2.7                         1993 │
└──────────────────────────────────────────────────────────────────────────────┘
┌──────────────────────────────────────────────────────────────────────────────┐
│                                                                              │
│                                                                              │
│                                 ┌──────────┐                                 │
│                                 │ Quillmar │                                 │
│                                 │ Snapwell │                                 │
│                                 │ Morphast │                                 │
│                                 │ Glimmora │                                 │
│                                 │ Departon │                                 │
│                                 └──────────┘                                 │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
└──────────────────────────────────────────────────────────────────────────────┘
┌──────────────────────────────────────────────────────────────────────────────┐
│ Use Arrow Keys And ◄─┘                                         Version 2.7.0 │
└──────────────────────────────────────────────────────────────────────────────┘
)";

// Cell for cell the attributes belonging to the text picture above. On row 8 the five s cells are
// the leading blank and Quil, and H is the second l, the item's fifth letter. The k cells are the
// menu's shadow, moved two columns right and one row down, so it starts on row 8 and ends on row
// 14.
const char kStartAttrs[] = R"(
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrrrrrrrbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrsssssHssssrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrhrrrrrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrhrrrrrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrhrrrrrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrhrrrrrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrrrrrrrkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbkkkkkkkkkkkkbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr
)";

TEST(Vantor, StartsWithTheFullScreenAndQuillmarHighlighted) {
    Loader loader;
    // A matching screen gives an empty diff, so this starting text makes the test fail if the look
    // is skipped.
    std::string diff = "not looked at";
    loader.lookAt = 1;
    // The picture has to be compared during the load, because the launcher clears the screen on
    // its way out and nothing would be left to compare after Launch.
    loader.look = [&] { diff = screen::Diff(screen::Lines(kStartText), screen::Lines(kStartAttrs), kLegend); };
    // The status is 0 although both loads failed, so a failed start does not show in the
    // launcher's return value.
    EXPECT_EQ(Launch("Enter", {kSelf}, loader), 0);
    EXPECT_EQ(diff, "");
    // Not found where DOS searches, so again in the launcher's directory.
    EXPECT_EQ(loader.loads, (std::vector<Load>{{"quillmar.exe", {"quillmar", "vantor"}},
                                              {"C:\\QMVANT\\quillmar.exe", {"quillmar", "vantor"}}}));
    // Leaving clears the screen and gives back the mode found.
    EXPECT_EQ(PlatScreenUtf8().find_first_not_of(" \n"), std::string::npos);
    EXPECT_EQ(PlatGetVideoMode(), PLAT_TEXTC80);
}

// Enter is pressed without any arrow key, so the first program loaded is the one the token
// highlighted. A missing, empty, unknown or differently cased token falls back to Quillmar, the
// first item.
TEST(Vantor, TokenOfTheReturningProgramChoosesTheHighlight) {
    struct Case {
        const char* token;  // null: no argument
        const char* started;
        std::vector<std::string> args;
    } cases[] = {
        {nullptr, "quillmar.exe", {"quillmar", "vantor"}},
        {"quillmar", "quillmar.exe", {"quillmar", "vantor"}},
        {"morphast", "morphast.exe", {"morphast", "vantor"}},
        {"glimmora", "glimmora.exe", {"glimmora", "vantor"}},
        {"snapwell", "loadsnap", {"loadsnap", ""}},
        {"MORPHAST", "quillmar.exe", {"quillmar", "vantor"}},  // tokens are exact
        {"vantor", "quillmar.exe", {"quillmar", "vantor"}},
        {"", "quillmar.exe", {"quillmar", "vantor"}},
    };
    for (const Case& c : cases) {
        Loader loader;
        std::vector<const char*> argv = {kSelf};
        // A null token leaves argv with the program name alone, which is a different case from
        // passing an empty string.
        if (c.token) argv.push_back(c.token);
        Launch("Enter", argv, loader);
        ASSERT_FALSE(loader.loads.empty()) << (c.token ? c.token : "(none)");
        // Only the first load matters here; the second is the retry with the launcher's directory.
        // The assertion above it guards the index.
        EXPECT_EQ(loader.loads[0], (Load{c.started, c.args})) << (c.token ? c.token : "(none)");
    }
}

TEST(Vantor, EscLeftRightAndDepartonLeaveWithoutStartingAnything) {
    // Up from Quillmar wraps round to Departon, the last item, and four times Down reaches the
    // same item step by step. The single r is Departon's hotkey, its fifth letter, and needs no
    // Enter.
    for (const char* keys : {"Esc", "Left", "Right", "Up Enter", "r", "Down Down Down Down Enter"}) {
        Loader loader;
        EXPECT_EQ(Launch(keys, {kSelf}, loader), 0) << keys;
        EXPECT_TRUE(loader.loads.empty()) << keys;
        // No key was asked for beyond the script, which shows that the scripted key itself made
        // the launcher leave, not the end of the input.
        EXPECT_EQ(PlatKeysStarved(), 0u) << keys;
        EXPECT_EQ(PlatScreenUtf8().find_first_not_of(" \n"), std::string::npos) << keys;
    }
}

// A hotkey both chooses and starts, so no Enter follows. The letters come from counting: Quil-l,
// Snap-w, Morp-h, Glim-m. Snapwell's is given as a capital to show that case does not matter.
TEST(Vantor, HotkeysAreTheFifthLetters) {
    struct Case {
        const char* key;
        const char* started;
    } cases[] = {{"l", "quillmar.exe"}, {"W", "loadsnap"}, {"h", "morphast.exe"}, {"m", "glimmora.exe"}};
    for (const Case& c : cases) {
        Loader loader;
        Launch(c.key, {kSelf}, loader);
        ASSERT_FALSE(loader.loads.empty()) << c.key;
        EXPECT_EQ(loader.loads[0].program, c.started) << c.key;
    }
}

// Rows 16 to 21 of the screen while the user chooses again after a failed
// start of Morphast.
const char kFailedText[] = R"(
│                                                                              │
│                        ┌────────────────────────────┐                        │
│                        │ Cannot Find : Morphast.Exe │                        │
│                        └────────────────────────────┘                        │
│                                                                              │
└──────────────────────────────────────────────────────────────────────────────┘)";
// The message box takes columns 26 to 55 of rows 17 to 19. Its shadow follows the same rule as the
// menu's, two columns right and one row down, so it ends on row 20 and the frame on row 21 keeps
// its attribute.
const char kFailedAttrs[] = R"(
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrkkbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrkkbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)";

// A picture of the whole screen from rows 16 to 21 of one and, elsewhere,
// the screen as it is (text) or '.' (attributes).
std::vector<std::string> Rows16To21(const char* picture, bool attrs) {
    // Taking the other rows from the live screen means a later diff can report differences in the
    // six middle rows only: 15 + 6 + 4 makes the 25 rows. It must therefore run while the screen
    // to be judged is still showing.
    std::vector<std::string> lines;
    for (int r = 1; r <= 15; ++r) lines.push_back(attrs ? "." : PlatRowUtf8(r));
    for (const std::string& l : screen::Lines(picture)) lines.push_back(l);
    for (int r = 22; r <= 25; ++r) lines.push_back(attrs ? "." : PlatRowUtf8(r));
    return lines;
}

TEST(Vantor, FailedStartShowsTheMessageWhileTheUserChoosesAgain) {
    Loader loader;
    std::string diff = "not looked at", menuRow;
    uint8_t highlight = 0;
    // Down Down Enter makes loads 1 and 2 for Morphast, which both fail; the last Enter makes
    // loads 3 and 4. Load 3 is thus the earliest moment at which the message is up and a new
    // choice has been made.
    loader.lookAt = 3;  // the next choice, made with the message on screen
    loader.look = [&] {
        // Row 10, column 37 is the M of Morphast. A highlighted item has Attr(14, 1) there and a
        // plain one Attr(14, 4).
        highlight = PlatCellAttr(10, 37);
        std::vector<std::string> text = Rows16To21(kFailedText, false), attrs = Rows16To21(kFailedAttrs, true);
        diff = screen::Diff(text, attrs, kLegend);
        menuRow = PlatRowUtf8(10);
    };
    Launch("Down Down Enter Enter", {kSelf}, loader);
    EXPECT_EQ(diff, "");
    EXPECT_NE(menuRow.find("│ Morphast │"), std::string::npos);
    EXPECT_EQ(highlight, Attr(14, 1));  // the highlight stayed on Morphast
    ASSERT_EQ(loader.loads.size(), 4u);
    EXPECT_EQ(loader.loads[1], (Load{"C:\\QMVANT\\morphast.exe", {"morphast", "vantor"}}));

    // The message follows the error of the second load.
    struct Case {
        int error;
        // After w the second key is l, not w again: choosing Snapwell draws the loader's box over
        // rows 16 to 20, where the message would be read.
        const char* keys;  // a start, then the next choice
        const char* message;
    } cases[] = {
        {2, "m m", "Cannot Find : Glimmora.Exe"},
        {12, "m m", "Insufficient Memory To Load : Glimmora.Exe"},
        {13, "l l", "An Unknown Error Has Occurred While Loading : Quillmar.Exe"},
        {8, "w l", "An Unknown Error Has Occurred While Loading : LoadSnap.Bat"},
    };
    for (const Case& c : cases) {
        Loader l;
        // The first load fails with 2 in every case and the second with the code under test, so a
        // message built from the first error would show up as Cannot Find.
        l.errors = {2, c.error};
        // The two extra cells are the blanks beside the text. For Cannot Find : Glimmora.Exe, 26
        // characters give width 28, the left frame in column (80 - 28) / 2 = 26 and the right one
        // in column 26 + 28 + 1 = 55.
        int width = static_cast<int>(std::strlen(c.message)) + 2;
        int col = (80 - width) / 2;  // centred
        std::string row;
        uint8_t left = 0, right = 0;
        l.lookAt = 3;
        l.look = [&] {
            row = PlatRowUtf8(18);
            // The frame is read by screen column because the row text cannot give one: it is
            // UTF-8, in which a frame character takes three bytes, so string offsets are not
            // columns.
            left = PlatCellChar(18, col);
            right = PlatCellChar(18, col + width + 1);
        };
        Launch(c.keys, {kSelf}, l);
        EXPECT_NE(row.find("│ " + std::string(c.message) + " │"), std::string::npos) << row;
        EXPECT_EQ(left, 0xB3) << c.message;
        EXPECT_EQ(right, 0xB3) << c.message;
    }
}

TEST(Vantor, SnapwellRunsTheLoaderInsideABlueBox) {
    Loader loader;
    PlatTextPos cursor{};
    std::string top;
    unsigned char inside = 0, bottomLeft = 0, bottomRight = 0;
    loader.lookAt = 1;
    // Everything is collected during the first loadsnap call, when the box must already be drawn
    // and the cursor placed, since the loader's output starts where the launcher left the cursor.
    loader.look = [&] {
        cursor = PlatGetTextPosition();
        inside = PlatCellAttr(17, 6);
        top = PlatRowUtf8(16);
        bottomLeft = PlatCellChar(20, 5);
        bottomRight = PlatCellChar(20, 76);
    };
    Launch("Down Enter", {"D:\\SUITE\\VANTOR.EXE"}, loader);
    EXPECT_EQ(loader.loads, (std::vector<Load>{{"loadsnap", {"loadsnap", ""}},
                                              {"D:\\SUITE\\loadsnap", {"loadsnap", "D:\\SUITE\\"}}}));
    EXPECT_EQ(cursor.row, 17);
    EXPECT_EQ(inside, Attr(14, 1));
    // The rule is built in a loop because the line character takes several bytes in UTF-8, so the
    // string constructor that repeats one char cannot make it. The widths add up to the full row:
    // 5 + 70 + 5 = 80.
    EXPECT_EQ(top, "│   ┌" + [] { std::string s; for (int i = 0; i < 70; ++i) s += "─"; return s; }() + "┐   │");
    EXPECT_EQ(bottomLeft, 0xC0);
    EXPECT_EQ(bottomRight, 0xD9);
}

TEST(Vantor, BackFromTheLoaderTheScreenIsKeptAndItsFrameMended) {
    Loader loader;
    std::string row17, title;
    loader.lookAt = 1;
    loader.look = [&] {
        row17 = PlatRowUtf8(17);
        title = PlatRowUtf8(2);
    };
    // The text is put on row 17 from column 1, as a loader would leave it, before the launcher
    // starts. The token highlights Snapwell, and Up moves from there to Quillmar.
    Launch("Up Enter", {kSelf, "snapwell"}, loader, [] {
        PlatSetTextPosition(17, 1);
        PlatOutText("SNAPWELL resident, 10K used");
    });
    EXPECT_EQ(loader.loads[0].program, "quillmar.exe");  // up from Snapwell
    // The launcher redraws two frame columns across the loader's text: the S in column 1 and the W
    // in column 5 become frame characters, while NAP and ELL between and after them stay.
    EXPECT_EQ(row17.substr(0, row17.find("used") + 4), "│NAP│ELL resident, 10K used");  // the loader's text stays
    // The session began with an empty screen, so a blank title row proves that the launcher did
    // not draw its start screen over the kept one.
    EXPECT_EQ(title.find_first_not_of(' '), std::string::npos);  // no full redraw

    // A fresh screen holds nothing of the loader's: the launcher draws its own.
    Loader fresh;
    fresh.lookAt = 1;
    fresh.look = [&] { title = PlatRowUtf8(2); };
    Launch("Enter", {kSelf, "snapwell"}, fresh);
    EXPECT_NE(title.find("Quillmar/Vantor 2.7"), std::string::npos);
}

// The directory is everything up to and including the last backslash, so a file name can be
// appended as it is. A bare name or a null pointer gives an empty directory, and the second load
// then repeats the plain name.
TEST(Vantor, LauncherDirectoryAndMessages) {
    EXPECT_EQ(VanLauncherDir("C:\\QMVANT\\VANTOR.EXE"), "C:\\QMVANT\\");
    EXPECT_EQ(VanLauncherDir("C:\\VANTOR.EXE"), "C:\\");
    EXPECT_EQ(VanLauncherDir("VANTOR.EXE"), "");
    EXPECT_EQ(VanLauncherDir(nullptr), "");
    Loader loader;
    Launch("h", {"VANTOR"}, loader);
    ASSERT_EQ(loader.loads.size(), 2u);
    EXPECT_EQ(loader.loads[1].program, "morphast.exe");
}

// ---- Real chains -----------------------------------------------------------

const char kRecorder[] =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > \"${0%/*}/rec.txt\"\n";

// Gives each chain test a temporary directory that acts as drive D:, with SUITE as the launcher's
// home and WORK as the current directory. The current directory, two environment variables and the
// platform's program directory belong to the whole process, so whatever SetUp changes TearDown has
// to put back.
class VantorChain : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        // canonical needs a path that exists, so it is applied to the temporary directory and D is
        // appended afterwards.
        d_ = fs::canonical(dir_.path()) / "D";
        fs::create_directories(d_ / "SUITE");
        fs::create_directories(d_ / "WORK");
        if (const char* p = std::getenv("PATH")) oldPath_ = p;
        setenv("PATH", "D:\\WORK", 1);
        // Ties the letter D to the temporary directory, so that DOS paths such as
        // D:\SUITE\VANTOR.EXE lead to real files in it.
        setenv("MORPH_DRIVES", ("D=" + d_.string()).c_str(), 1);
        fs::current_path(d_ / "WORK");
        // Not the build's directory, which holds the real programs.
        fs::create_directories(d_ / "EMPTY");
        PlatSetProgramDir((d_ / "EMPTY").c_str());
        PlatReset();
    }
    void TearDown() override {
        PlatSetProgramDir(nullptr);
        // The process must leave the temporary tree before dir_ is destroyed, which happens after
        // TearDown.
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        setenv("PATH", oldPath_.c_str(), 1);
        PlatReset();
    }
    void Program(const std::string& rel, const std::string& text, bool exec) {
        // The stream is a temporary, so the file is complete and closed at the end of this
        // statement, before its mode is changed and before a test runs it.
        std::ofstream(d_ / rel, std::ios::binary) << text;
        chmod((d_ / rel).c_str(), exec ? 0755 : 0644);
    }
    std::string Rec() const {
        std::ifstream in(d_ / "SUITE" / "rec.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs the launcher in a forked child with the real load call; the
    // child's exit status (100 when the launcher itself ended).
    int Run(const char* keys) {
        // Output still buffered at the fork would be held by parent and child alike and could be
        // written twice.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            screen::Run(keys, 0, [] {
                const char* argv[] = {"D:\\SUITE\\VANTOR.EXE"};
                // On success this call does not come back: the process becomes the started
                // program, and its exit status is what the parent collects. It returns only when
                // the launcher itself ends.
                VanMain(1, argv, PlatExecReplace);
            });
            // _exit skips the exit handlers and destructors, so the child neither goes on with the
            // test run nor removes the directory the parent is using.
            _exit(100);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A child ended by a signal gives -1, apart from both a program's status and the
        // launcher's 100.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    testutil::TempDir dir_;
    fs::path old_, d_;
    std::string oldPath_;
};

TEST_F(VantorChain, ReplacesItselfWithTheProgramFoundInItsDirectory) {
    // The launcher asks for morphast.exe, yet a file named MORPHAST without extension is found, so
    // the lookup ignores case and can do without the extension. The script's own name is its first
    // recorded line, which leaves vantor as the one argument.
    Program("SUITE/MORPHAST", kRecorder, true);
    EXPECT_EQ(Run("h"), 0);
    EXPECT_EQ(Rec(), "MORPHAST\n[vantor]");
}

TEST_F(VantorChain, LoaderBatchFileGetsTheLauncherDirectory) {
    Program("SUITE/LOADSNAP.BAT", "@echo off\r\n%1snapprog %1\r\n", false);
    Program("SUITE/snapprog", kRecorder, true);
    EXPECT_EQ(Run("w"), 0);
    EXPECT_EQ(Rec(), "snapprog\n[D:\\SUITE\\]");
}

TEST_F(VantorChain, NothingIsTakenFromTheCurrentDirectory) {
    // What a careless download leaves where the launcher was started.
    Program("WORK/LOADSNAP.BAT", "@echo off\r\ndel D:\\victim.txt\r\n", false);
    Program("WORK/morphast", "#!/bin/sh\necho planted > \"${0%/*}/planted.txt\"\n", true);
    Program("victim.txt", "keep", false);
    Program("SUITE/MORPHAST", kRecorder, true);
    // With a PATH that leads nowhere, the files in WORK could be reached only by searching the
    // current directory.
    setenv("PATH", "D:\\NONE", 1);
    EXPECT_EQ(Run("w"), 100);  // no loader in the suite: the launcher stays
    EXPECT_EQ(Run("h"), 0);
    EXPECT_EQ(Rec(), "MORPHAST\n[vantor]");
    EXPECT_TRUE(fs::exists(d_ / "victim.txt"));
    EXPECT_FALSE(fs::exists(d_ / "WORK" / "planted.txt"));
    // The suite's program directory is searched before the PATH.
    fs::remove(d_ / "SUITE" / "rec.txt");
    // PATH now does lead to the planted morphast in WORK. The recorder in SUITE must still win,
    // and its earlier record was removed so that a stale one cannot pass for it.
    PlatSetProgramDir((d_ / "SUITE").c_str());
    setenv("PATH", "D:\\WORK", 1);
    EXPECT_EQ(Run("h"), 0);
    EXPECT_EQ(Rec(), "MORPHAST\n[vantor]");
    EXPECT_FALSE(fs::exists(d_ / "WORK" / "planted.txt"));
}

// The screen the launcher waits on, against a picture, at the first key.
std::vector<std::string> gWant;
// CompareOnce takes no arguments and returns nothing, so the wanted picture and its findings pass
// through these variables.
std::string gDiff, gShown;
void CompareOnce() {
    // The observer may be called for several keys. A filled gShown marks the comparison as done,
    // so later calls keep the first result; a test must clear it before launching.
    if (!gShown.empty()) return;
    gShown = screen::Dump();
    gDiff = screen::Diff(gWant);
}

TEST_F(VantorChain, TheLoaderWritesIntoTheLaunchersBoxAndTheLauncherComesBackToIt) {
    // The loader's ECHO lines go to the launcher's own screen, into the
    // blue box; the program on its last line gets that screen, as the next
    // launcher does, which mends the two frame columns the lines crossed.
    Program("SUITE/LOADSNAP.BAT",
            "@echo off\r\necho Snapwell 4.1 loaded\r\necho Press Shift+PrtSc\r\n%1snapback snapwell\r\n", false);
    // The variable holds a descriptor and a process number with a colon between them; the script
    // strips the latter and saves the bytes waiting on that descriptor. cat is named by its full
    // path because PATH holds DOS directories here.
    Program("SUITE/snapback",
            "#!/bin/sh\n/bin/cat \"/dev/fd/${MORPH_SCREEN_FD%:*}\" > \"${0%/*}/screen.bin\"\nprintf '%s' \"$1\" > \"${0%/*}/rec.txt\"\n",
            true);
    EXPECT_EQ(Run("w"), 0);
    EXPECT_EQ(Rec(), "snapwell");
    std::ifstream in(d_ / "SUITE" / "screen.bin", std::ios::binary);
    const std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(blob.empty());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole screen is written before anything reads it, so it must fit into the pipe's buffer;
    // a larger one would block here. Closing the write end afterwards lets the reader see the end
    // of the data.
    ASSERT_EQ(write(fds[1], blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
    close(fds[1]);
    // Left for another process: not taken, and the variable is gone.
    setenv("MORPH_SCREEN_FD", (std::to_string(fds[0]) + ":" + std::to_string(getpid() + 1)).c_str(), 1);
    EXPECT_FALSE(PlatReceiveScreen());
    EXPECT_EQ(std::getenv("MORPH_SCREEN_FD"), nullptr);
    // The refused attempt left the pipe unread, so the same descriptor can now be offered under
    // this process's own number.
    setenv("MORPH_SCREEN_FD", (std::to_string(fds[0]) + ":" + std::to_string(getpid())).c_str(), 1);
    std::vector<std::string> want = screen::Lines(kStartText);
    std::string rule;
    for (int i = 0; i < 70; ++i) rule += "─";
    // Builds a row from the box's left frame to the edge of the screen. The padding counts bytes,
    // so the inside text must be plain ASCII.
    auto boxRow = [&](const std::string& inside) { return "│" + inside + std::string(70 - inside.size(), ' ') + "│   │"; };
    want[15] = "│   ┌" + rule + "┐   │";
    // The index is the row minus one, so this is row 17. The first ECHO starts at the cursor
    // inside the box and the row stays whole.
    want[16] = "│   " + boxRow("Snapwell 4.1 loaded");
    // The second ECHO starts in column 1 of row 18 and crosses both frame columns: P and the first
    // closing s of Press are replaced, leaving res between the frames and the rest from column 6
    // on.
    want[17] = "│res" + boxRow(" Shift+PrtSc");
    want[18] = "│   " + boxRow("");
    want[19] = "│   └" + rule + "┘   │";
    gWant = want;
    gShown.clear();
    Loader loader;
    bool received = false;
    // The screen is taken over inside the session but ahead of VanMain, so the launcher finds it
    // in place. The observer then compares when the launcher reaches its first key, before Esc
    // clears everything.
    Launch("Esc", {kSelf, "snapwell"}, loader, [&] {
        received = PlatReceiveScreen();
        PlatSetKeyObserver(CompareOnce);
    });
    EXPECT_TRUE(received);
    EXPECT_EQ(std::getenv("MORPH_SCREEN_FD"), nullptr);
    ASSERT_FALSE(gShown.empty());
    EXPECT_EQ(gDiff, "") << gShown;
}

TEST_F(VantorChain, ProgramsThatCannotStartLeaveTheLauncherRunning) {
    // The file is found and marked executable but cannot be run, so the replacing call returns.
    // For the key l there is no file at all. Both ways the launcher keeps going and ends by itself
    // with 100.
    Program("SUITE/glimmora.exe", "not a program", true);
    EXPECT_EQ(Run("m"), 100);
    EXPECT_EQ(Run("l"), 100);
}

TEST(VantorProgram, BuiltProgramSaysItNeedsATerminal) {
    std::string bin = std::string(MORPH_BIN_DIR) + "/vantor";
    REQUIRE_PATH(bin);
    testutil::TempDir dir;
    std::string out = dir.file("out.txt");
    // Each prefix goes in front of the shell command, one as an environment setting and one as a
    // redirection of standard input. The redirection to out.txt truncates it, so the second round
    // does not read the first one's message.
    for (const char* how : {"MORPH_HEADLESS=1 ", "</dev/null "}) {
        int st = testutil::Run(std::string(how) + testutil::Quote(bin) + " morphast > " + testutil::Quote(out) + " 2>&1");
        EXPECT_NE(st, 0) << how;
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "vantor: the launcher needs a terminal\n") << how;
    }
}

}  // namespace
