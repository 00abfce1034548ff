// The launcher's screen, its menu loop and its side of the chaining
// protocol.
#include "vantor.hpp"

#include <cstdio>
#include <cstring>

#include "menu.hpp"
#include "platscr.hpp"

namespace {

struct Program {
    const char* file;     // the program file tried first
    const char* argZero;  // argument zero: the name without extension
    const char* shown;    // the name in messages
};

const Program kPrograms[] = {
    {"quillmar.exe", "quillmar", "Quillmar.Exe"},
    {"loadsnap", "loadsnap", "LoadSnap.Bat"},
    {"morphast.exe", "morphast", "Morphast.Exe"},
    {"glimmora.exe", "glimmora", "Glimmora.Exe"},
};

const MnuItemRec kItems[] = {
    {4, "Quillmar"}, {4, "Snapwell"}, {4, "Morphast"}, {4, "Glimmora"}, {4, "Departon"}, {0, nullptr},
};

constexpr int16_t kMenuRow = 7;
constexpr int16_t kMenuCol = 35;
constexpr int16_t kMenuWidth = 10;  // "Quillmar" and its two blanks
constexpr int16_t kMenuRows = 5;

constexpr int16_t kYellow = 14;
constexpr int16_t kBlack = 0;
constexpr int32_t kBlue = 1;
constexpr int32_t kRed = 4;

const char kMaker[] = "Quillmar Imaging";
const char kSuite[] = "Quillmar/Vantor 2.7";
const char kYear[] = "1993";
const char kVersion[] = "Version 2.7.0";

// Blanks on black to the right of and below a box of that inner size.
void Shadow(int16_t row, int16_t col, int16_t rows, int16_t width) {
    PlatSetTextColor(kBlack);
    PlatSetBkColor(kBlack);
    int16_t right = static_cast<int16_t>(col + width + 2);
    for (int16_t r = static_cast<int16_t>(row + 1); r <= row + rows + 1; ++r) {
        PlatSetTextPosition(r, right);
        PlatOutText("  ");
    }
    PlatSetTextPosition(static_cast<int16_t>(row + rows + 2), static_cast<int16_t>(col + 2));
    std::string blanks(static_cast<size_t>(width + 2), ' ');
    PlatOutText(blanks.c_str());
}

void Colours() {
    MnuColors.boxFg = kYellow;
    MnuColors.itemFg = kYellow;
    MnuColors.boxBg = kRed;
    MnuColors.itemBg = kRed;
}

// The title line: the maker at the left, the suite in the middle, the year
// at the right, across the inside of the top box.
std::string TitleLine() {
    std::string t(76, ' ');
    std::memcpy(&t[0], kMaker, std::strlen(kMaker));
    std::memcpy(&t[(t.size() - std::strlen(kSuite)) / 2], kSuite, std::strlen(kSuite));
    std::memcpy(&t[t.size() - std::strlen(kYear)], kYear, std::strlen(kYear));
    return t;
}

void DrawScreen() {
    PlatSetVideoMode(PLAT_TEXTC80);
    Colours();
    PlatSetTextColor(kYellow);
    MnuBox(1, 1, 1, 78);
    MnuItem(2, 2, 0, -1, TitleLine().c_str(), 2);
    MnuBox(22, 1, 1, 78);
    char keys[96];
    std::snprintf(keys, sizeof keys, "Use Arrow Keys And \x11\xC4\xD9              %40s", kVersion);
    MnuItem(23, 2, 0, -1, keys, 2);
    MnuColors.boxBg = kBlue;
    MnuBox(4, 1, 16, 78);
    MnuColors.boxBg = kRed;
}

bool ScreenIsBlank() {
    for (int r = 1; r <= PLAT_TEXT_ROWS; ++r)
        for (int c = 1; c <= PLAT_TEXT_COLS; ++c) {
            uint8_t ch = PlatCellChar(r, c);
            if (ch != 0 && ch != ' ') return false;
        }
    return true;
}

void FrameChar(int16_t row, int16_t col, uint8_t ch) {
    PlatSetTextColor(kYellow);
    PlatSetBkColor(kBlue);
    PlatSetTextPosition(row, col);
    PlatOutChar(ch);
}

// The loader batch file writes into the blue box on rows 16 to 20; on the
// way back the frame it may have overwritten is mended.
void MendAfterLoader() {
    for (int16_t r = 17; r <= 19; ++r) {
        FrameChar(r, 0, MnuColors.boxChars[4]);
        FrameChar(r, 5, MnuColors.boxChars[4]);
    }
}

void ShowLoadError(int error, const char* shown) {
    PlatSetTextColor(kYellow);
    PlatSetBkColor(kBlue);
    for (int16_t r = 16; r <= 20; ++r) {
        PlatSetTextPosition(r, 2);
        PlatOutText(std::string(75, ' ').c_str());
    }
    FrameChar(21, 5, MnuColors.boxChars[5]);
    FrameChar(21, 76, MnuColors.boxChars[5]);
    std::string msg = VanLoadMessage(error, shown);
    int16_t width = static_cast<int16_t>(msg.size() + 2);
    int16_t col = static_cast<int16_t>((80 - width) / 2);
    Colours();
    MnuBox(17, col, 1, width);
    MnuItem(18, static_cast<int16_t>(col + 1), 0, -1, msg.c_str(), 2);
    Shadow(17, col, 1, width);
}

// Tries the program where the loader searches, then in the launcher's own
// directory; returns the error of the last try.
int Start(int16_t item, const std::string& dir, const VanLoadCall& load) {
    const Program& p = kPrograms[item];
    if (item == VAN_SNAPWELL) {
        // The loader's output shows inside this box.
        MnuColors.boxBg = kBlue;
        MnuBox(16, 5, 3, 70);
        MnuColors.boxBg = kRed;
        PlatSetTextPosition(17, 6);
        load(p.file, {p.argZero, ""});
        return load((dir + p.file).c_str(), {p.argZero, dir});
    }
    std::vector<std::string> args = {p.argZero, "vantor"};
    load(p.file, args);
    return load((dir + p.file).c_str(), args);
}

}  // namespace

std::string VanLauncherDir(const char* argv0) {
    std::string a = argv0 ? argv0 : "";
    size_t cut = a.find_last_of('\\');
    return cut == std::string::npos ? std::string() : a.substr(0, cut + 1);
}

int16_t VanHighlight(const char* token) {
    if (!token) return VAN_QUILLMAR;
    if (std::strcmp(token, "snapwell") == 0) return VAN_SNAPWELL;
    if (std::strcmp(token, "morphast") == 0) return VAN_MORPHAST;
    if (std::strcmp(token, "glimmora") == 0) return VAN_GLIMMORA;
    return VAN_QUILLMAR;
}

std::string VanLoadMessage(int error, const char* displayName) {
    const char* fmt = error == 2    ? "Cannot Find : %s"
                      : error == 12 ? "Insufficient Memory To Load : %s"
                                    : "An Unknown Error Has Occurred While Loading : %s";
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, displayName ? displayName : "");
    return buf;
}

int VanMain(int argc, const char* const* argv, const VanLoadCall& load) {
    std::string dir = VanLauncherDir(argc > 0 ? argv[0] : nullptr);
    const char* token = argc > 1 ? argv[1] : nullptr;
    int16_t foundMode = PlatGetVideoMode();
    bool fromLoader = token && std::strcmp(token, "snapwell") == 0;
    // The loader's screen survives only where the display does; a fresh
    // screen holds nothing to keep, so the launcher draws its own.
    if (!fromLoader || ScreenIsBlank()) DrawScreen();
    if (fromLoader) MendAfterLoader();
    int16_t highlight = VanHighlight(token);

    for (;;) {
        Colours();
        Shadow(kMenuRow, kMenuCol, kMenuRows, kMenuWidth);
        int16_t choice = MnuPopup(kMenuRow, kMenuCol, kItems, highlight, 0, 1);
        if (choice < 0 || choice == VAN_DEPARTON) break;
        highlight = choice;
        int error = Start(choice, dir, load);
        ShowLoadError(error, kPrograms[choice].shown);
    }

    MnuPopup(kMenuRow, kMenuCol, kItems, -1, 0, 1);
    PlatSetTextColor(7);
    PlatSetBkColor(kBlack);
    PlatClearScreen();
    PlatSetVideoMode(foundMode);
    return 0;
}
