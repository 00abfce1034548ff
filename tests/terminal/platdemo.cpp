// A small program for the real-terminal tests: draws on the platform layer's
// terminal backend and reports the keys it reads.
//   platdemo boxes   boxes, colours and CP437 glyphs; ends on a key
//   platdemo keys    shows every key's BIOS word; ends on 'q'
//   platdemo gfx     a mode 18 frame with a cross-hair; ends on a key
//   platdemo gfx19   the same in mode 19
//   platdemo panel   an INSTALL-style panel with text in mode 18; ends on a key
//   platdemo overlay a mode 18 picture all blue with a cross-hair drawn as an
//                    overlay in that same blue; ends on a key
//   platdemo child   the panel, then runs a program that writes to the
//                    terminal (argument 2, through sh); ends on a key
//   platdemo hang    draws, writes its pid to the file named by argument 2,
//                    and reads keys for ever (killed by the test)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat.hpp"

namespace {

void Box(int row, int col, int inner, int width) {
    std::string top = "\xDA" + std::string(static_cast<size_t>(width), '\xC4') + "\xBF";
    std::string mid = "\xB3" + std::string(static_cast<size_t>(width), ' ') + "\xB3";
    std::string bot = "\xC0" + std::string(static_cast<size_t>(width), '\xC4') + "\xD9";
    PlatSetTextPosition(static_cast<int16_t>(row), static_cast<int16_t>(col));
    PlatOutText(top.c_str());
    for (int i = 1; i <= inner; ++i) {
        PlatSetTextPosition(static_cast<int16_t>(row + i), static_cast<int16_t>(col));
        PlatOutText(mid.c_str());
    }
    PlatSetTextPosition(static_cast<int16_t>(row + inner + 1), static_cast<int16_t>(col));
    PlatOutText(bot.c_str());
}

void Boxes() {
    PlatSetVideoMode(PLAT_TEXTC80);
    PlatSetTextColor(14);
    PlatSetBkColor(4);
    Box(2, 3, 1, 20);
    PlatSetTextPosition(3, 5);
    PlatOutText("Yellow on red");
    PlatSetTextColor(15);
    PlatSetBkColor(1);
    Box(6, 3, 1, 20);
    PlatSetTextPosition(7, 5);
    PlatOutText("White on blue");
    // One swatch per colour: foreground k on black at row 10, column 3 + 2k.
    PlatSetBkColor(0);
    for (int k = 0; k < 16; ++k) {
        PlatSetTextColor(static_cast<int16_t>(k));
        PlatSetTextPosition(10, static_cast<int16_t>(3 + 2 * k));
        PlatOutText("\xDB");
    }
    for (int k = 0; k < 8; ++k) {
        PlatSetTextColor(7);
        PlatSetBkColor(k);
        PlatSetTextPosition(11, static_cast<int16_t>(3 + 2 * k));
        PlatOutText("  ");
    }
    PlatSetTextColor(14);
    PlatSetBkColor(0);
    PlatSetTextPosition(25, 1);
    PlatOutText(" Use Arrow Keys And \x11\xC4\xD9 \xB0\xB1\xB2");
    PlatSetTextPosition(13, 3);
    PlatSetTextColor(7);
    PlatOutText("READY");
    PlatDisplayCursor(false);
    PlatReadKey();
}

void Keys() {
    PlatSetVideoMode(PLAT_TEXTC80);
    PlatSetTextColor(7);
    PlatSetBkColor(0);
    PlatSetTextPosition(1, 1);
    PlatOutText("KEYS READY");
    for (int n = 1;; ++n) {
        uint16_t w = PlatReadKey();
        uint8_t sh = PlatShiftState();
        char line[80];
        std::snprintf(line, sizeof line, "K%03d %04X %02X %-10s", n, w, sh, PlatKeyName(w, sh).c_str());
        PlatSetTextPosition(static_cast<int16_t>(2 + (n - 1) % 22), 1);
        PlatOutText(line);
        std::snprintf(line, sizeof line, "KEYS READY COUNT %03d", n);
        PlatSetTextPosition(1, 1);
        PlatOutText(line);
        if (w == 0x1071) break;  // q
    }
}

void Gfx(int16_t mode) {
    PlatSetVideoMode(mode);
    PlatVideoConfig vc = PlatGetVideoConfig();
    PlatSetColor(1);
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, static_cast<int16_t>(vc.xpixels - 1), static_cast<int16_t>(vc.ypixels - 1));
    PlatSetColor(4);
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, static_cast<int16_t>(vc.xpixels / 2 - 1), static_cast<int16_t>(vc.ypixels / 2 - 1));
    // A 1-pixel white cross-hair and frame, as the area picker draws them.
    int cx = vc.xpixels * 3 / 4, cy = vc.ypixels * 3 / 4, arm = vc.xpixels / 32;
    PlatSetColor(15);
    PlatLine(static_cast<int16_t>(cx - arm), static_cast<int16_t>(cy), static_cast<int16_t>(cx + arm), static_cast<int16_t>(cy));
    PlatLine(static_cast<int16_t>(cx), static_cast<int16_t>(cy - arm), static_cast<int16_t>(cx), static_cast<int16_t>(cy + arm));
    PlatRectangle(PLAT_GBORDER, static_cast<int16_t>(vc.xpixels / 8), static_cast<int16_t>(vc.ypixels * 5 / 8),
                  static_cast<int16_t>(vc.xpixels * 3 / 8), static_cast<int16_t>(vc.ypixels * 7 / 8));
    PlatReadKey();
    PlatSetVideoMode(PLAT_TEXTC80);
}

void Overlay() {
    PlatSetVideoMode(PLAT_VRES16COLOR);
    PlatSetColor(1);
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, 639, 479);
    PlatSetOverlayDrawing(true);
    PlatLine(300, 240, 340, 240);
    PlatLine(320, 220, 320, 260);
    PlatSetOverlayDrawing(false);
    PlatReadKey();
    PlatSetVideoMode(PLAT_TEXTC80);
}

void DrawPanel() {
    PlatSetVideoMode(PLAT_VRES16COLOR);
    PlatSetColor(1);
    PlatRectangle(PLAT_GFILLINTERIOR, 0, 0, 639, 479);
    PlatSetColor(0);
    PlatRectangle(PLAT_GFILLINTERIOR, 88, 136, 568, 280);  // shadow
    PlatSetColor(7);
    PlatRectangle(PLAT_GFILLINTERIOR, 80, 128, 560, 272);
    PlatSetColor(4);
    PlatRectangle(PLAT_GBORDER, 84, 132, 556, 268);
    PlatSetTextColor(4);
    const char* l1 = "Welcome To The";
    const char* l2 = "Quillmar/Vantor 2.7 Installation";
    PlatSetTextPosition(10, static_cast<int16_t>(41 - std::strlen(l1) / 2));
    PlatOutText(l1);
    PlatSetTextPosition(11, static_cast<int16_t>(41 - std::strlen(l2) / 2));
    PlatOutText(l2);
}

void Panel() {
    DrawPanel();
    PlatReadKey();
}

// The installer's way of running a program: the terminal lent for the
// run, the panel drawn again after it.
void Child(const char* command) {
    DrawPanel();
    PlatFlush();
    PlatLendTerminal();
    const int status = std::system(command);
    PlatReclaimTerminal();
    PlatSetTextPosition(13, 30);
    PlatOutText(status == 0 ? "CHILD DONE" : "CHILD FAILED");
    PlatReadKey();
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "boxes";
    if (!PlatStart(PlatBackend::Terminal)) {
        std::fprintf(stderr, "platdemo: not a terminal\n");
        return 2;
    }
    if (what == "boxes") Boxes();
    else if (what == "keys") Keys();
    else if (what == "gfx") Gfx(PLAT_VRES16COLOR);
    else if (what == "gfx19") Gfx(PLAT_MRES256COLOR);
    else if (what == "panel") Panel();
    else if (what == "overlay") Overlay();
    else if (what == "child") Child(argc > 2 ? argv[2] : "true");
    else if (what == "hang") {
        PlatSetTextPosition(1, 1);
        PlatOutText("HANGING");
        PlatFlush();
        if (argc > 2) {
            FILE* f = std::fopen(argv[2], "w");
            if (f) {
                std::fprintf(f, "%d\n", static_cast<int>(getpid()));
                std::fclose(f);
            }
        }
        for (;;) PlatReadKey();
    }
    return 0;
}
