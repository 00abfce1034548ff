// The file browser on the headless screen, over a small drive tree:
// C:\QMVANT\IMAGES holds three images of two masks, a text file and three
// directories; D: is an empty diskette; Z: is the host root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "browse.hpp"
#include "criterr.hpp"
#include "menu.hpp"
#include "plat.hpp"
#include "screen.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> gScreens;  // the screen at each key read
void Snap() { gScreens.push_back(screen::Dump()); }

const char* const kGifPcx[] = {"*.GIF", "*.PCX"};

class Browse : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        const fs::path c = dir_.path() / "C";
        for (const char* d : {"QMVANT/IMAGES/OLD", "QMVANT/IMAGES/I", "QMVANT/IMAGES/PICTURES.OLD", "WORK"})
            fs::create_directories(c / d);
        for (const char* f : {"B.GIF", "A.GIF", "X.PCX", "NOTE.TXT", "OLD/O.GIF"}) File("QMVANT/IMAGES/" + std::string(f));
        fs::create_directories(dir_.path() / "D");
        setenv("MORPH_DRIVES", ("C=" + c.string() + ";D=" + (dir_.path() / "D").string()).c_str(), 1);
        fs::current_path(c / "WORK");
        MnuBrowseReset();
        gScreens.clear();
    }
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        PlatReset();
        MnuBrowseReset();
    }
    void File(const std::string& rel) const {
        const fs::path p = dir_.path() / "C" / rel;
        fs::create_directories(p.parent_path());
        testutil::WriteFile(p.string(), {1});
    }

    struct Outcome {
        int16_t result = 99, chosen = -99;
        std::string path, fullName;
    };
    // Browses from start with a key script.
    Outcome Run(const char* keys, const char* start, const char* const* masks = kGifPcx, int16_t count = 2,
                int16_t last = -1, bool watch = false) {
        Outcome o;
        o.path = start;
        screen::Run(keys, 0, [&] {
            if (watch) PlatSetKeyObserver(Snap);
            o.result = MnuBrowse(o.path, masks, count, 3, 5, last, &o.chosen, &o.fullName);
        });
        return o;
    }

    testutil::TempDir dir_;
    fs::path old_;
};

// What the screen must show while the browse waits for its first key.
std::vector<std::string> gWantText, gWantAttrs;
void CheckScreen() {
    if (gScreens.empty())
        gScreens.push_back(screen::Diff(gWantText, gWantAttrs, {{'b', screen::Attr(14, 4)}, {'s', screen::Attr(14, 1)}}));
}

TEST_F(Browse, ListsFilesThenDirectoriesThenDrivesUnderThePath) {
    gWantText = screen::Lines(R"(


    ┌────────────────────┐
    │ A.GIF              │
    │ B.GIF              │
    │ X.PCX              │
    │ .        <DIR>     │
    │ ..       <DIR>     │
    │ I        <DIR>     │
    │ OLD      <DIR>     │
    │ PICTURES.OLD <DIR> │
    │ C: <DRIVE>         │
    │ D: <DRIVE>         │
    │ Z: <DRIVE>         │
    └────────────────────┘


                     ┌───────────────────────────────────┐
                     │ Current Path :  C:\QMVANT\IMAGES\ │
                     └───────────────────────────────────┘)");
    gWantAttrs = screen::Lines(R"(


....bbbbbbbbbbbbbbbbbbbbbb
....bssssssssssssssssssssb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb
....bbbbbbbbbbbbbbbbbbbbbb


.....................bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
.....................bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
.....................bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb)");
    Outcome o;
    std::string path = "C:\\QMVANT\\IMAGES\\", full;
    screen::Run("Enter", 0, [&] {
        PlatSetKeyObserver(CheckScreen);
        o.result = MnuBrowse(path, kGifPcx, 2, 3, 5, -1, &o.chosen, &full);
    });
    ASSERT_EQ(gScreens.size(), 1u);
    EXPECT_EQ(gScreens[0], "");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(full, "C:\\QMVANT\\IMAGES\\A.GIF");
    // Both windows are gone once the browse returns.
    EXPECT_EQ(screen::Dump().find_first_not_of(" \n"), std::string::npos);
    EXPECT_EQ(PlatGetCritHook(), &MnuCritErr);
}

TEST_F(Browse, ChoosingAnEntry) {
    struct Case {
        const char* keys;
        int16_t result, chosen;
        const char* path;
        const char* fullName;
    } cases[] = {
        {"Enter", 0, 0, "C:\\QMVANT\\IMAGES\\", "C:\\QMVANT\\IMAGES\\A.GIF"},
        {"Down Down Enter", 2, 2, "C:\\QMVANT\\IMAGES\\", "C:\\QMVANT\\IMAGES\\X.PCX"},
        {"Left", -1, -99, "C:\\QMVANT\\IMAGES\\", ""},
        {"Right", -2, -99, "C:\\QMVANT\\IMAGES\\", ""},
        {"Esc", -3, -99, "C:\\QMVANT\\IMAGES\\", ""},
        // "." goes to the current directory of the current drive.
        {"Down Down Down Enter Esc", -3, -99, "C:\\WORK\\", ""},
        {"Down Down Down Down Enter Esc", -3, -99, "C:\\QMVANT\\", ""},
        {"Down Down Down Down Down Down Enter Enter", 0, 0, "C:\\QMVANT\\IMAGES\\OLD\\",
         "C:\\QMVANT\\IMAGES\\OLD\\O.GIF"},
        {"Up Up Up Enter Esc", -3, -99, "C:\\", ""},
        // The empty diskette lists only the drives: its first entry is C:.
        {"Up Up Enter Enter Esc", -3, -99, "C:\\", ""},
        {"Up Up Enter Esc", -3, -99, "D:\\", ""},
        {"Up Enter Esc", -3, -99, "Z:\\", ""},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.keys, "C:\\QMVANT\\IMAGES\\");
        EXPECT_EQ(o.result, c.result) << c.keys;
        EXPECT_EQ(o.chosen, c.chosen) << c.keys;
        EXPECT_EQ(o.path, c.path) << c.keys;
        EXPECT_EQ(o.fullName, c.fullName) << c.keys;
        EXPECT_EQ(PlatKeysQueued() + PlatKeysStarved(), 0u) << c.keys;
    }
    // Up from the subdirectory's parent entry and back down: the parent
    // of C:\QMVANT\IMAGES\ is C:\QMVANT\, where IMAGES is listed.
    Outcome o = Run("Down Down Down Down Enter Down Down Enter Enter", "C:\\QMVANT\\IMAGES\\");
    EXPECT_EQ(o.fullName, "C:\\QMVANT\\IMAGES\\A.GIF");
}

TEST_F(Browse, TheEmptyPathIsTheCurrentDirectory) {
    File("WORK/W.GIF");
    Outcome o = Run("Enter", "");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.fullName, "W.GIF");
    o = Run("Down Down Enter Esc", "");  // "..", relative, and valid for DOS
    EXPECT_EQ(o.path, "..\\");
}

TEST_F(Browse, TheHighlightFollowsTheLastChoice) {
    const char* const gif[] = {"*.GIF"};
    struct Case {
        const char* const* masks;
        int16_t count, last, expected;
        const char* path;
    } cases[] = {
        {kGifPcx, 2, -1, 0, "C:\\QMVANT\\IMAGES\\"},
        {kGifPcx, 2, 0, 1, "C:\\QMVANT\\IMAGES\\"},
        {kGifPcx, 2, 4, 2, "C:\\QMVANT\\IMAGES\\"},   // at most the last file
        {gif, 1, -7, 0, "C:\\QMVANT\\IMAGES\\"},
    };
    for (const auto& c : cases) {
        Outcome o = Run("Enter", "C:\\QMVANT\\IMAGES\\", c.masks, c.count, c.last);
        EXPECT_EQ(o.result, c.expected) << c.last;
    }
    // No file at all: at most the last entry (Z:).
    const char* const tif[] = {"*.TIF"};
    Outcome o = Run("Enter Esc", "C:\\QMVANT\\IMAGES\\", tif, 1, 50);
    EXPECT_EQ(o.path, "Z:\\");
}

TEST_F(Browse, EveryEntryOfALongDirectoryCanBeReached) {
    for (int i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "BIG/F%03d.GIF", i);
        File(name);
    }
    File("BIG/ZEBRA.GIF");
    for (const char* d : {"D1", "D2", "D3", "D4", "D5"}) fs::create_directories(dir_.path() / "C" / "BIG" / d);
    // 151 files, ".", "..", D1 to D5, then the drives C:, D: and Z:.
    struct Case {
        const char* keys;
        int16_t result;
        const char* path;
        const char* fullName;
    } cases[] = {
        {"End Enter Esc", -3, "Z:\\", ""},
        {"Up Enter Esc", -3, "Z:\\", ""},
        {"End Up Up Up Enter Esc", -3, "C:\\BIG\\D5\\", ""},
        {"z Enter", 150, "C:\\BIG\\", "C:\\BIG\\ZEBRA.GIF"},
        {"z Up Enter", 149, "C:\\BIG\\", "C:\\BIG\\F149.GIF"},
        {"z z Enter Esc", -3, "Z:\\", ""},  // the next entry with the letter
        {"D Enter Esc", -3, "C:\\BIG\\D1\\", ""},
        {"Down Down Home Enter", 0, "C:\\BIG\\", "C:\\BIG\\F000.GIF"},
        {"PgDn PgUp Enter", 0, "C:\\BIG\\", "C:\\BIG\\F000.GIF"},
        {"End PgDn Enter Esc", -3, "Z:\\", ""},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.keys, "C:\\BIG\\");
        EXPECT_EQ(o.result, c.result) << c.keys;
        EXPECT_EQ(o.path, c.path) << c.keys;
        EXPECT_EQ(o.fullName, c.fullName) << c.keys;
    }
    // A page down moves by a window less one line, and lands on a file.
    Outcome o = Run("PgDn Enter", "C:\\BIG\\");
    EXPECT_GT(o.result, 5);
    EXPECT_LT(o.result, 25);
}

// A directory or drive that cannot be read says why, and the list stays.
TEST_F(Browse, AnUnreadableDirectoryOrMissingDriveSaysWhy) {
    setenv("MORPH_DRIVES",
           ("C=" + (dir_.path() / "C").string() + ";D=" + (dir_.path() / "D").string() + ";A=" +
            (dir_.path() / "none").string())
               .c_str(),
           1);
    PlatReset();
    static int reads;
    reads = 0;
    gScreens.clear();
    // OLD is entry 6; its listing fails as a directory the user may not read.
    Outcome o;
    o.path = "C:\\QMVANT\\IMAGES\\";
    screen::Run("Down Down Down Down Down Down Enter Enter Esc", 0, [&] {
        PlatSetKeyObserver([] {
            if (++reads == 7) PlatSimulateDeviceError('C', EACCES, 1);
            gScreens.push_back(screen::Dump());
        });
        o.result = MnuBrowse(o.path, kGifPcx, 2, 3, 5, -1, &o.chosen, &o.fullName);
    });
    EXPECT_EQ(o.result, -3);
    EXPECT_EQ(o.path, "C:\\QMVANT\\IMAGES\\");
    ASSERT_GE(gScreens.size(), 8u);
    EXPECT_NE(gScreens[7].find("Cannot read directory OLD: Permission denied"), std::string::npos) << gScreens[7];
    // After the message the same list is back, OLD highlighted.
    EXPECT_NE(gScreens[8].find("OLD      <DIR>"), std::string::npos) << gScreens[8];

    // A: is mapped to a directory that is not there: listed, and says so.
    gScreens.clear();
    o = Run("Up Up Up Up Enter Esc Esc", "C:\\QMVANT\\IMAGES\\", kGifPcx, 2, -1, true);  // A: C: D: Z:
    EXPECT_EQ(o.result, -3);
    EXPECT_EQ(o.path, "C:\\QMVANT\\IMAGES\\");
    ASSERT_GE(gScreens.size(), 6u);
    EXPECT_NE(gScreens[5].find("Drive A: is mapped to a missing directory"), std::string::npos) << gScreens[5];
}

TEST_F(Browse, CaptureFilesAreListedOnceWithTheLongMaskLists) {
    File("CAP/A.GIF");
    File("CAP/SNAPWELL.001");
    const char* const eight[] = {"*.GIF", "*.PCX", "*.TIF", "*.TGA", "*.*", "snapwell.*", "*.SUN", "*.XWD"};
    const char* const two[] = {"*.*", "SNAPWELL.*"};
    // Eight masks: A.GIF twice (two masks match it), SNAPWELL.001 once.
    Outcome o = Run("Down Down Enter", "C:\\CAP\\", eight, 8);
    EXPECT_EQ(o.fullName, "C:\\CAP\\SNAPWELL.001");
    o = Run("Down Down Down Enter Esc", "C:\\CAP\\", eight, 8);
    EXPECT_EQ(o.path, "C:\\WORK\\");  // "." follows the three files
    // Two masks: listed under both.
    o = Run("Down Down Enter", "C:\\CAP\\", two, 2);
    EXPECT_EQ(o.fullName, "C:\\CAP\\SNAPWELL.001");
    o = Run("Down Enter", "C:\\CAP\\", two, 2);
    EXPECT_EQ(o.fullName, "C:\\CAP\\SNAPWELL.001");
}

TEST_F(Browse, ANotReadyDriveAsks) {
    // "n": the drive is not entered and the browse gives up.
    gScreens.clear();
    std::string path = "C:\\QMVANT\\IMAGES\\", full;
    int16_t chosen = 0, result = 0;
    screen::Run("Up Up Enter n", 0, [&] {
        PlatSimulateDeviceError('D', ENOMEDIUM, 1);
        PlatSetKeyObserver([] { gScreens.push_back(PlatRowUtf8(19)); });
        result = MnuBrowse(path, kGifPcx, 2, 3, 5, -1, &chosen, &full);
    });
    EXPECT_EQ(result, -3);
    EXPECT_EQ(path, "C:\\QMVANT\\IMAGES\\");
    ASSERT_EQ(gScreens.size(), 4u);
    EXPECT_NE(gScreens[3].find("Not ready reading drive D. Retry (y/n)?"), std::string::npos) << gScreens[3];
    EXPECT_EQ(screen::Dump().find_first_not_of(" \n"), std::string::npos);
    // "y" after the diskette went in: D: is entered.
    MnuBrowseReset();
    screen::Run("Up Up Enter y Esc", 0, [&] {
        PlatSimulateDeviceError('D', ENOMEDIUM, 1);
        result = MnuBrowse(path, kGifPcx, 2, 3, 5, -1, &chosen, &full);
    });
    EXPECT_EQ(result, -3);
    EXPECT_EQ(path, "D:\\");
}

TEST_F(Browse, LongNamesAreShownShortenedAndPickedWhole) {
    // Every name is listed in its place; what does not fit its column
    // carries the mark, and choosing it gives the real host name.
    File("QMVANT/IMAGES/holiday pictures of 2026.gif");
    File("QMVANT/IMAGES/a.very.long.name.without.ext");
    File("QMVANT/IMAGES/EXACTLY18CHARS.GIF");
    File("QMVANT/IMAGES/a very long directory name with blanks/IN.GIF");
    gWantText = screen::Lines(R"(


    ┌────────────────────┐
    │ A.GIF              │
    │ B.GIF              │
    │ EXACTLY18CHARS.GIF │
    │ holiday pictu~.gif │
    │ X.PCX              │
    │ a.very.long.n~.ext │
    │ .        <DIR>     │
    │ ..       <DIR>     │
    │ a very long~ <DIR> │
    │ I        <DIR>     │
    │ OLD      <DIR>     │
    │ PICTURES.OLD <DIR> │
    │ C: <DRIVE>         │
    │ D: <DRIVE>         │
    │ Z: <DRIVE>         │───────────────────────────────┐
    └────────────────────┘rent Path :  C:\QMVANT\IMAGES\ │
                     └───────────────────────────────────┘)");
    gWantAttrs.clear();
    const char* const masks[] = {"*.GIF", "*.PCX", "*.EXT"};
    std::string path = "C:\\QMVANT\\IMAGES\\", full;
    int16_t chosen = 0;
    gScreens.clear();
    screen::Run("Down Down Down Enter", 0, [&] {
        PlatSetKeyObserver(CheckScreen);
        MnuBrowse(path, masks, 3, 3, 5, -1, &chosen, &full);
    });
    ASSERT_FALSE(gScreens.empty());
    EXPECT_EQ(gScreens[0], "");
    EXPECT_EQ(full, "C:\\QMVANT\\IMAGES\\holiday pictures of 2026.gif");
    const struct {
        const char* keys;
        const char* full;
    } picks[] = {
        {"Up Up Up Up Up Up Up Up Up Up Enter", "C:\\QMVANT\\IMAGES\\a.very.long.name.without.ext"},
        {"Down Down Down Down Down Down Down Down Enter Enter",
         "C:\\QMVANT\\IMAGES\\a very long directory name with blanks\\IN.GIF"},
    };
    for (const auto& p : picks) {
        Outcome o = Run(p.keys, "C:\\QMVANT\\IMAGES\\", masks, 3);
        EXPECT_EQ(o.fullName, p.full) << p.keys;
    }
}

TEST_F(Browse, DeepDirectoriesAreEnteredAndTheirPathShownFromTheRight) {
    // A path far longer than a DOS path: each level can be entered, files
    // in it are named whole, and the path box shows the path's end.
    std::string rel = "DEEP";
    for (int i = 0; i < 6; ++i) {
        const std::string level = "level " + std::to_string(i) + " of a deep tree";
        rel += "/" + level;
        fs::create_directories(dir_.path() / "C" / rel);
    }
    File(rel + "/DEEP.GIF");
    // Into each level: ".", ".." and then the one directory.
    std::string keys;
    for (int i = 0; i < 6; ++i) keys += "Down Down Enter ";
    gScreens.clear();
    Outcome o = Run((keys + "Enter").c_str(), "C:\\DEEP\\", kGifPcx, 2, -1, true);
    ASSERT_EQ(o.result, 0);
    std::string want = "C:\\DEEP\\";
    for (int i = 0; i < 6; ++i) want += "level " + std::to_string(i) + " of a deep tree\\";
    EXPECT_EQ(o.path, want);
    EXPECT_EQ(o.fullName, want + "DEEP.GIF");
    ASSERT_GT(want.size(), 79u);
    // The last screen: the path box holds the path's end within its frame.
    const std::vector<std::string> rows = screen::Lines(gScreens.back().c_str());
    ASSERT_GE(rows.size(), 21u);
    auto trimmed = [](std::string r) { return r.erase(r.find_last_not_of(' ') + 1); };
    const std::string message = "Current Path :  C:\\...\\level 4 of a deep tree\\level 5 of a deep tree\\";
    std::string rule;
    for (size_t i = 0; i < message.size() + 2; ++i) rule += "─";
    const std::string left((80 - (message.size() + 2)) / 2 - 1, ' ');
    EXPECT_EQ(trimmed(rows[17]), left + "┌" + rule + "┐");
    EXPECT_EQ(trimmed(rows[18]), left + "│ " + message + " │");
    EXPECT_EQ(trimmed(rows[19]), left + "└" + rule + "┘");
}

TEST(BrowsePath, UpRemovesTheDirectoryBeforeTheDots) {
    struct Case {
        const char* in;
        const char* out;
        int16_t result;
    } cases[] = {
        {"C:\\A\\B\\..\\", "C:\\A\\", 1},
        {"C:\\QMVANT\\IMAGES\\..\\", "C:\\QMVANT\\", 1},
        {"C:\\..\\", "C:\\..\\", 0},
        {"A\\..\\", "", 1},
        {"C:\\A\\B\\", "C:\\A\\B\\", 0},
        {"..\\..\\", "..\\..\\", 0},          // a dot first: no parent known
        {"C:\\A\\..\\B\\..\\", "C:\\B\\..\\", 1},  // only the first
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        EXPECT_EQ(MnuPathUp(path), c.result) << c.in;
        EXPECT_EQ(path, c.out) << c.in;
    }
}

TEST_F(Browse, DrivesArePresentWhenTheirDirectoryIs) {
    setenv("MORPH_DRIVES",
           ("C=" + (dir_.path() / "C").string() + ";D=" + (dir_.path() / "D").string() + ";A=" +
            (dir_.path() / "none").string() + ";Z=")
               .c_str(),
           1);
    PlatReset();
    EXPECT_STREQ(MnuDrives(), "ACD");  // A: mapped to a missing directory is listed
}

}  // namespace
