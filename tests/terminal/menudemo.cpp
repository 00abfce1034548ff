// A small toolkit program for the real-terminal tests: the same screens on
// the terminal backend and headless.
//   menudemo popup [keys]  a pop-up menu, an input line and a message box;
//                          prints "RESULT <item> <text>" at the end. Headless
//                          (MORPH_HEADLESS=1) it plays the key script and,
//                          when the keys run out before the end, prints the
//                          screen as it stands: 25 rows of text, then 25
//                          rows of attributes (two hex digits a cell).
//   menudemo zero          a progress bar with a total of 0
#include <cstdio>
#include <cstring>
#include <string>

#include "menu.hpp"
#include "plat.hpp"

namespace {

bool headless = false;

void DumpScreen() {
    std::string out;
    for (int row = 1; row <= PLAT_TEXT_ROWS; ++row) out += PlatRowUtf8(row) + "\n";
    for (int row = 1; row <= PLAT_TEXT_ROWS; ++row) {
        char cell[3];
        for (int col = 1; col <= PLAT_TEXT_COLS; ++col) {
            std::snprintf(cell, sizeof cell, "%02X", PlatCellAttr(row, col));
            out += cell;
        }
        out += "\n";
    }
    std::fputs(out.c_str(), stdout);
}

// Headless, the script has run out once a read went without a key: what is
// on the screen is what a terminal would show while it waits.
bool RanOut() {
    if (!headless || (PlatKeysStarved() == 0 && PlatKeysQueued() > 0)) return false;
    DumpScreen();
    return true;
}

int Popup() {
    const MnuItemRec items[] = {{0, "Load"}, {0, "Save"}, {0, "Crop"}, {0, "Resize"}, {0, "Quit"}, {0, nullptr}};
    PlatSetVideoMode(PLAT_TEXTC80);
    PlatSetTextColor(7);
    PlatSetBkColor(0);
    PlatClearScreen();
    PlatSetTextPosition(1, 1);
    PlatOutText("menudemo");
    const int16_t picked = MnuPopup(5, 10, items, 0, 0, 1);
    if (headless && PlatKeysStarved()) {
        DumpScreen();
        return 0;
    }
    MnuBox(12, 10, 1, 30);
    MnuItem(13, 11, 0, -1, "Name:", 2);
    char name[16] = {};
    const int16_t got = MnuInput(name, 8);
    if (headless && PlatKeysStarved()) {
        DumpScreen();
        return 0;
    }
    if (got != 1) name[0] = 0;
    char message[64];
    std::snprintf(message, sizeof message, "Picked %s, typed %s", picked >= 0 ? items[picked].text : "nothing", name);
    int16_t width = 0;
    MnuInfo(message, 0, &width);
    if (RanOut()) return 0;
    MnuGetKey(2);
    MnuMsgRemove(width, 1, 0);
    PlatShutdown();
    std::printf("RESULT %d %s\n", picked, name);
    return 0;
}

int ZeroTotal() {
    PlatSetVideoMode(PLAT_TEXTC80);
    PlatSetTextPosition(1, 1);
    PlatOutText("menudemo zero");
    PlatFlush();
    double percent = 0;
    MnuProgress(0, 0, 4, 62, 15, &percent);
    return 0;  // not reached: the toolkit ends the program
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "popup";
    PlatStart(PlatBackend::Auto);
    headless = PlatCurrentBackend() == PlatBackend::Headless;
    if (headless && argc > 2 && !PlatKeyScript(argv[2])) {
        std::fprintf(stderr, "menudemo: bad key script\n");
        return 2;
    }
    if (what == "popup") return Popup();
    if (what == "zero") return ZeroTotal();
    std::fprintf(stderr, "menudemo: popup or zero\n");
    return 2;
}
