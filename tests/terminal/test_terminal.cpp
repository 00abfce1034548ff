// Real-terminal tests: platdemo runs inside a private tmux server; keys go
// in with send-keys, the screen comes back with capture-pane -e.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"

namespace {

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class Tmux {
public:
    explicit Tmux(const std::string& command, int cols = 100, int rows = 30) {
        static std::atomic<int> counter{0};
        sock_ = "morphterm-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::string cmd = "tmux -L " + sock_ + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
                          std::to_string(rows) + " -s t " + testutil::Quote(command);
        ok_ = testutil::Run(cmd) == 0;
        testutil::Run(Tm() + " set-option -g remain-on-exit on >/dev/null 2>&1");
        socket_ = Display("#{socket_path}");
    }
    // The server leaves its socket behind; a run of the tests would pile
    // them up.
    ~Tmux() {
        testutil::Run(Tm() + " kill-server >/dev/null 2>&1");
        if (!socket_.empty()) unlink(socket_.c_str());
    }
    bool ok() const { return ok_; }
    std::string Tm() const { return "tmux -L " + sock_; }
    std::string Pane(bool escapes = false) const {
        return Capture(Tm() + " capture-pane -p " + (escapes ? "-e " : "") + "-t t 2>/dev/null");
    }
    std::string Display(const std::string& format) const {
        std::string s = Capture(Tm() + " display-message -p -t t " + testutil::Quote(format) + " 2>/dev/null");
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    void Keys(const std::string& keys) const { testutil::Run(Tm() + " send-keys -t t " + keys); }
    void Resize(int cols, int rows) const {
        testutil::Run(Tm() + " resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
    }
    // Polls until pred holds on the pane (with or without escapes).
    bool WaitFor(const std::function<bool(const std::string&)>& pred, bool escapes = false, int ms = 5000) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (pred(Pane(escapes))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Generous: the wait ends as soon as the text shows, and a loaded machine
    // (the whole suite at once) may take seconds to start a program.
    bool WaitText(const std::string& text, int ms = 15000) const {
        return WaitFor([&](const std::string& p) { return p.find(text) != std::string::npos; }, false, ms);
    }

private:
    std::string sock_, socket_;
    bool ok_ = false;
};

std::string Demo(const std::string& args, const std::string& env = "COLORTERM=") {
    return "env " + env + " " + std::string(PLATDEMO_PATH) + " " + args;
}

std::string Line(const std::string& pane, int row) {  // 1-based
    size_t pos = 0;
    for (int r = 1; r < row; ++r) {
        pos = pane.find('\n', pos);
        if (pos == std::string::npos) return "";
        ++pos;
    }
    size_t end = pane.find('\n', pos);
    return pane.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

TEST(TerminalScreen, BoxesGlyphsAndAnsiColours) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("boxes"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("READY"));
    std::string p = t.Pane();
    EXPECT_EQ(Line(p, 2).substr(0, 2 + 3 * 22), "  ┌" + [] { std::string s; for (int i = 0; i < 20; ++i) s += "─"; return s; }() + "┐");
    EXPECT_NE(Line(p, 3).find("│ Yellow on red      │"), std::string::npos);
    EXPECT_NE(Line(p, 4).find("└"), std::string::npos);
    EXPECT_NE(Line(p, 4).find("┘"), std::string::npos);
    EXPECT_NE(Line(p, 25).find(" Use Arrow Keys And ◄─┘ ░▒▓"), std::string::npos);
    std::string e = t.Pane(true);
    // Yellow (DOS 14) on red (DOS 4): bright yellow 93 on red 41, DOS order
    // is not ANSI order.
    EXPECT_NE(e.find("\x1b[93m\x1b[41m┌"), std::string::npos) << e;
    EXPECT_NE(e.find("\x1b[97m\x1b[44m┌"), std::string::npos);  // white on blue
    // The swatches of DOS colours 1 (blue) and 4 (red).
    std::string sw = Line(e, 10);
    size_t blue = sw.find("\x1b[34m█"), red = sw.find("\x1b[31m█"), brown = sw.find("\x1b[33m█");
    EXPECT_NE(blue, std::string::npos) << sw;
    EXPECT_NE(red, std::string::npos);
    EXPECT_LT(blue, red);
    EXPECT_LT(red, brown);
    t.Keys("Enter");
}

TEST(TerminalScreen, ExactVgaColoursWithColorterm) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("boxes", "COLORTERM=truecolor"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("READY"));
    std::string e = t.Pane(true);
    // Yellow FFFF55 on red AA0000 (tmux writes 38;2;r;g;b).
    EXPECT_NE(e.find("38;2;255;255;85"), std::string::npos) << e.substr(0, 400);
    EXPECT_NE(e.find("48;2;170;0;0"), std::string::npos);
    EXPECT_NE(e.find("38;2;170;85;0"), std::string::npos);  // brown
}

TEST(TerminalKeys, KeysArriveAsBiosWords) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("keys"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("KEYS READY"));
    struct Case {
        const char* tmuxKey;
        const char* expect;  // word and shift as the demo prints them
    };
    const Case cases[] = {
        {"Up", "4800 00"},     {"Down", "5000 00"},  {"Left", "4B00 00"},   {"Right", "4D00 00"},
        {"S-Up", "4800 02"},   {"S-Down", "5000 02"}, {"S-Left", "4B00 02"}, {"S-Right", "4D00 02"},
        {"C-Left", "7300 04"}, {"Escape", "011B 00"}, {"Enter", "1C0D 00"},  {"F1", "3B00 00"},
        {"F5", "3F00 00"},     {"F10", "4400 00"},    {"F12", "8600 00"},    {"BSpace", "0E08 00"},
        {"Tab", "0F09 00"},    {"Home", "4700 00"},   {"End", "4F00 00"},    {"PPage", "4900 00"},
        {"NPage", "5100 00"},  {"DC", "5300 00"},     {"a", "1E61 00"},      {"Y", "1559 02"},
        {"Space", "3920 00"},  {"M-x", "2D00 08"},    {"C-a", "1E01 04"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        t.Keys(c.tmuxKey);
        char count[32];
        std::snprintf(count, sizeof count, "COUNT %03d", n);
        ASSERT_TRUE(t.WaitText(count)) << "no key arrived for " << c.tmuxKey << "\n" << t.Pane();
        char want[64];
        std::snprintf(want, sizeof want, "K%03d %s", n, c.expect);
        EXPECT_NE(t.Pane().find(want), std::string::npos) << c.tmuxKey << " wanted " << want << "\n" << t.Pane();
    }
    t.Keys("q");
}

TEST(TerminalRestore, AfterNormalExit) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    std::string stty = dir.file("stty.txt");
    Tmux t("sh -c " + testutil::Quote("echo BEFORE-MARK; " + Demo("boxes") + "; stty -a > " + stty +
                                       "; echo AFTER-MARK; sleep 60"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("READY"));
    EXPECT_EQ(t.Display("#{alternate_on}"), "1");
    t.Keys("Enter");
    ASSERT_TRUE(t.WaitText("AFTER-MARK"));
    EXPECT_EQ(t.Display("#{alternate_on}"), "0");
    EXPECT_EQ(t.Display("#{cursor_flag}"), "1");
    EXPECT_NE(t.Pane().find("BEFORE-MARK"), std::string::npos);
    std::string s = Capture("cat " + testutil::Quote(stty));
    EXPECT_NE(s.find(" icanon"), std::string::npos) << s;
    EXPECT_NE(s.find(" echo"), std::string::npos);
    EXPECT_EQ(s.find("-icanon"), std::string::npos);
}

// A terminal that cannot take escape codes (TERM=dumb, or no TERM) gets a
// plain refusal that says why, never a screen of escape codes.
TEST(TerminalRestore, ADumbTerminalIsRefusedInPlainWords) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    const std::string err = dir.file("err.txt");
    for (const char* term : {"TERM=dumb", "-u TERM"}) {
        Tmux t("sh -c " + testutil::Quote("env " + std::string(term) + " " + std::string(MORPHAST_PATH) + " 2>" +
                                           err + "; echo STATUS=$?; sleep 60"));
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.WaitText("STATUS=")) << t.Pane();
        const std::string p = t.Pane(true);
        const std::string said = Capture("head -1 " + testutil::Quote(err));
        EXPECT_EQ(said.rfind("morphast: the interactive converter needs a terminal (", 0), 0u) << term << said;
        EXPECT_NE(said.find("TERM"), std::string::npos) << term << said;
        EXPECT_NE(p.find("STATUS=2"), std::string::npos) << term << p;
        EXPECT_EQ(p.find("\x1b["), std::string::npos) << term << p;  // nothing drawn
        EXPECT_EQ(t.Display("#{alternate_on}"), "0") << term;
    }
}

TEST(TerminalRestore, AfterSigterm) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    std::string stty = dir.file("stty.txt"), pidFile = dir.file("pid");
    Tmux t("sh -c " + testutil::Quote("echo BEFORE-MARK; " + Demo("hang " + pidFile) + "; echo STATUS=$?; stty -a > " +
                                       stty + "; echo AFTER-MARK; sleep 60"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("HANGING"));
    int pid = 0;
    for (int i = 0; i < 250 && pid == 0; ++i) {
        std::ifstream in(pidFile);
        in >> pid;
        if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(t.WaitText("AFTER-MARK"));
    EXPECT_NE(t.Pane().find("STATUS=143"), std::string::npos) << t.Pane();  // died of SIGTERM
    EXPECT_EQ(t.Display("#{alternate_on}"), "0");
    EXPECT_EQ(t.Display("#{cursor_flag}"), "1");
    EXPECT_NE(t.Pane().find("BEFORE-MARK"), std::string::npos);
    std::string s = Capture("cat " + testutil::Quote(stty));
    EXPECT_NE(s.find(" icanon"), std::string::npos) << s;
    EXPECT_EQ(s.find("-echo "), std::string::npos);
}

TEST(TerminalScreen, SmallTerminalGetsAMessageUntilResized) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("boxes"), 60, 20);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("at least 80 x 25"));
    t.Resize(100, 30);
    ASSERT_TRUE(t.WaitText("READY")) << t.Pane();
    t.Keys("Enter");
}

// Counts the half-block cells of a colour in the pane.
int CountCells(const std::string& escaped, const std::string& sgr) {
    int n = 0;
    for (size_t pos = escaped.find(sgr); pos != std::string::npos; pos = escaped.find(sgr, pos + 1)) ++n;
    return n;
}

TEST(TerminalGraphics, Mode18FrameAsHalfBlocks) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("gfx", "COLORTERM=truecolor MORPH_GRAPHICS=blocks"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("▀", 5000)) << t.Pane();
    std::string p = t.Pane(), e = t.Pane(true);
    // Red (AA0000) top-left quarter and blue (0000AA) elsewhere.
    EXPECT_NE(e.find("48;2;170;0;0"), std::string::npos);
    EXPECT_NE(e.find("48;2;0;0;170"), std::string::npos);
    // The 1-pixel white cross-hair and frame survive the scaling.
    EXPECT_GE(CountCells(e, "38;2;255;255;255"), 6) << e;
    t.Keys("Enter");
}

TEST(TerminalGraphics, Mode19FrameAs256ColourHalfBlocks) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("gfx19", "COLORTERM= MORPH_GRAPHICS=blocks"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("▀", 5000)) << t.Pane();
    std::string e = t.Pane(true);
    EXPECT_NE(e.find("5;124m"), std::string::npos) << e.substr(0, 600);  // AA0000 -> 124 in the 256 cube
    EXPECT_NE(e.find("5;231m"), std::string::npos);                      // the white strokes
    t.Keys("Enter");
}

TEST(TerminalGraphics, PanelTextShowsAsCharacters) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("panel", "COLORTERM=truecolor MORPH_GRAPHICS=blocks"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("Quillmar/Vantor 2.7 Installation")) << t.Pane();
    std::string p = t.Pane(), e = t.Pane(true);
    EXPECT_NE(p.find("Welcome To The"), std::string::npos);
    // Red text over the light grey panel.
    std::string row;
    for (int r = 1; r <= 30 && row.empty(); ++r)
        if (Line(p, r).find("Welcome To The") != std::string::npos) row = Line(e, r);
    size_t w = row.find("38;2;170;0;0mWelcome");
    ASSERT_NE(w, std::string::npos) << row;
    size_t bg = row.rfind("48;2;", w);
    ASSERT_NE(bg, std::string::npos);
    EXPECT_EQ(row.substr(bg, 16), "48;2;170;170;170");
    t.Keys("Enter");
}

// In a 256-colour terminal a flat VGA colour that an xterm colour matches
// is drawn in that one colour: the installer's grey panel (AAAAAA, xterm 248)
// and blue background (0000AA, xterm 19) show no dot grid.
TEST(TerminalGraphics, FlatPanelsIn256ColoursAreFlat) {
    REQUIRE_TOOL("tmux");
    Tmux t(Demo("panel", "COLORTERM= MORPH_GRAPHICS=blocks"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("Quillmar/Vantor 2.7 Installation")) << t.Pane();
    const std::string p = t.Pane(), e = t.Pane(true);
    std::string row;
    for (int r = 1; r <= 30 && row.empty(); ++r)
        if (Line(p, r).find("Welcome To The") != std::string::npos) row = Line(e, r);
    ASSERT_FALSE(row.empty()) << p;
    // Each region (blue, red frame, grey panel, shadow) is one run of one
    // background colour; a dot grid would change colour every cell or two.
    std::vector<std::string> runs;
    for (size_t pos = row.find("48;5;"); pos != std::string::npos; pos = row.find("48;5;", pos + 1))
        runs.push_back(row.substr(pos, row.find('m', pos) - pos));
    EXPECT_LE(runs.size(), 8u) << row;
    EXPECT_NE(std::find(runs.begin(), runs.end(), "48;5;248"), runs.end()) << row;
    EXPECT_EQ(runs.front(), "48;5;19") << row;
    t.Keys("Enter");
}

// A program run from the installer writes to the terminal (the archive
// program's banner, a few lines): it goes to the terminal's own screen, and
// the panel comes back whole, unscrolled, with nothing of it left on top.
TEST(TerminalGraphics, APanelIsWholeAfterAChildProgramWrote) {
    REQUIRE_TOOL("tmux");
    const std::string child = "printf 'Vantor v1.0 unpacking\\n\\n\\n\\n'; echo 'to stderr' >&2";
    Tmux t(Demo("child " + testutil::Quote(child), "COLORTERM=truecolor MORPH_GRAPHICS=blocks"), 100, 30);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("CHILD DONE")) << t.Pane();
    const std::string p = t.Pane();
    EXPECT_EQ(p.find("unpacking"), std::string::npos) << p;
    EXPECT_EQ(p.find("to stderr"), std::string::npos) << p;
    EXPECT_EQ(t.Display("#{alternate_on}"), "1");
    // The panel's title lines sit where they were drawn, on rows 10 and 11.
    EXPECT_NE(Line(p, 10).find("Welcome To The"), std::string::npos) << p;
    EXPECT_NE(Line(p, 11).find("Quillmar/Vantor 2.7 Installation"), std::string::npos) << p;
    t.Keys("Enter");
}

TEST(TerminalGraphics, AnOverlayStandsOutFromThePictureUnderIt) {
    // A cross-hair in the picture's own blue: shown white, in half blocks
    // and in sixels (through a register the picture leaves free).
    REQUIRE_TOOL("tmux");
    REQUIRE_TOOL("script");
    Tmux t(Demo("overlay", "COLORTERM=truecolor MORPH_GRAPHICS=blocks"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("▀", 5000)) << t.Pane();
    // Colours are sent when they change: white starts 3 runs at least.
    EXPECT_GE(CountCells(t.Pane(true), ";2;255;255;255m"), 3) << t.Pane(true);
    t.Keys("Enter");

    testutil::TempDir dir;
    const std::string out = dir.file("sixel.out");
    // script gives the demo a terminal; the key comes once it has drawn.
    testutil::Run("(sleep 1; printf '\\r') | script -qfc " +
                  testutil::Quote("stty cols 100 rows 30; " + Demo("overlay", "COLORTERM= MORPH_GRAPHICS=sixel")) + " " +
                  testutil::Quote(out) + " >/dev/null 2>&1");
    std::ifstream in(out, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t start = all.find("\x1bP"), end = all.find("\x1b\\", start);
    ASSERT_NE(start, std::string::npos) << all;
    const std::string image = all.substr(start, end - start);
    const size_t white = image.find(";2;100;100;100");
    ASSERT_NE(white, std::string::npos) << image.substr(0, 200);
    const std::string reg = image.substr(image.rfind('#', white), white - image.rfind('#', white));
    // Defined once, then drawn with.
    EXPECT_NE(image.find(reg + "!", white), std::string::npos) << image;
}

// ---- The toolkit on the terminal and headless --------------------------------

// One screen cell: the character and the DOS attribute (-1 when unknown).
struct Cell {
    uint32_t ch = ' ';
    int attr = -1;
    bool operator==(const Cell& o) const { return ch == o.ch && attr == o.attr; }
};
using Screen = std::vector<std::vector<Cell>>;

std::vector<uint32_t> CodePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t cp = extra ? c & (0x3F >> extra) : c;
        for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    return out;
}

std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find('\n', pos);
        if (end == std::string::npos) end = s.size();
        lines.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// What menudemo prints headless: 25 text rows, then 25 rows of attributes.
Screen FromHeadless(const std::string& dump) {
    const std::vector<std::string> lines = SplitLines(dump);
    Screen screen(25, std::vector<Cell>(80));
    if (lines.size() < 50) return screen;
    for (int r = 0; r < 25; ++r) {
        const std::vector<uint32_t> cps = CodePoints(lines[r]);
        for (int c = 0; c < 80; ++c) {
            screen[r][c].ch = c < static_cast<int>(cps.size()) ? cps[c] : ' ';
            screen[r][c].attr = static_cast<int>(std::stoul(lines[25 + r].substr(2 * c, 2), nullptr, 16));
        }
    }
    return screen;
}

// capture-pane -e -N: the colours come as the 16 ANSI colours (the backend
// sends DOS colours in ANSI order when COLORTERM says nothing), and carry on
// from cell to cell and row to row.
Screen FromPane(const std::string& pane) {
    static const int kAnsiToDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    Screen screen(25, std::vector<Cell>(80));
    int fg = -1, bg = -1, row = 0, col = 0;
    const std::vector<uint32_t> cps = CodePoints(pane);
    for (size_t i = 0; i < cps.size() && row < 25; ++i) {
        if (cps[i] == 0x1B && i + 1 < cps.size() && cps[i + 1] == '[') {
            std::string params;
            for (i += 2; i < cps.size() && cps[i] != 'm'; ++i) params += static_cast<char>(cps[i]);
            std::vector<int> v;
            size_t p = 0;
            do {
                const size_t q = params.find(';', p);
                const std::string n = params.substr(p, q == std::string::npos ? std::string::npos : q - p);
                v.push_back(n.empty() ? 0 : std::atoi(n.c_str()));
                p = q == std::string::npos ? std::string::npos : q + 1;
            } while (p != std::string::npos);
            for (size_t k = 0; k < v.size(); ++k) {
                const int n = v[k];
                if (n == 0) fg = bg = -1;
                else if (n >= 30 && n <= 37) fg = kAnsiToDos[n - 30];
                else if (n >= 90 && n <= 97) fg = kAnsiToDos[n - 90] + 8;
                else if (n >= 40 && n <= 47) bg = kAnsiToDos[n - 40];
                else if (n >= 100 && n <= 107) bg = kAnsiToDos[n - 100] + 8;
                else if (n == 39) fg = -1;
                else if (n == 49) bg = -1;
                else if ((n == 38 || n == 48) && k + 1 < v.size()) {
                    (n == 38 ? fg : bg) = -1;  // not what this backend sends here
                    k += v[k + 1] == 5 ? 2 : 4;
                }
            }
            continue;
        }
        if (cps[i] == '\n') {
            ++row;
            col = 0;
            continue;
        }
        if (col < 80) screen[row][col] = Cell{cps[i], fg >= 0 && bg >= 0 ? (bg << 4) | fg : -1};
        ++col;
    }
    return screen;
}

std::string Describe(const Screen& want, const Screen& got) {
    std::string out;
    int shown = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            if (!(want[r][c] == got[r][c]) && shown++ < 12) {
                char line[128];
                std::snprintf(line, sizeof line, "row %d col %d: headless U+%04X attr %02X, tmux U+%04X attr %02X\n",
                              r + 1, c + 1, want[r][c].ch, want[r][c].attr & 0xFF, got[r][c].ch,
                              got[r][c].attr & 0xFF);
                out += line;
            }
    return out;
}

std::string Menudemo(const std::string& args) { return "env COLORTERM= " + std::string(MENUDEMO_PATH) + " " + args; }

TEST(TerminalMenu, PopupInputAndMessageShowTheHeadlessScreens) {
    REQUIRE_TOOL("tmux");
    // Each key changes the screen, so a key goes in only after the program
    // has shown the last one's effect and is waiting again (a menu drops
    // keys typed ahead).
    const std::vector<std::string> keys = {"Down", "Down", "Up", "r", "a", "b", "c", "BSpace", "Enter", "Enter"};
    std::vector<Screen> expected;
    std::string script;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string dump = Capture("MORPH_HEADLESS=1 " + Menudemo("popup " + testutil::Quote(script)));
        ASSERT_GE(SplitLines(dump).size(), 50u) << "after '" << script << "':\n" << dump;
        expected.push_back(FromHeadless(dump));
        script += (script.empty() ? "" : " ") + keys[i];
    }
    EXPECT_EQ(Capture("MORPH_HEADLESS=1 " + Menudemo("popup " + testutil::Quote(script))), "RESULT 3 ab\n");

    // Through a shell, so that what the program prints as it ends stays in
    // the pane.
    Tmux t("sh -c " + testutil::Quote(Menudemo("popup") + "; echo STATUS=$?; sleep 60"), 80, 25);
    ASSERT_TRUE(t.ok());
    const std::string capture = t.Tm() + " capture-pane -p -e -N -t t 2>/dev/null";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) t.Keys(keys[i - 1]);
        Screen got;
        const bool same = t.WaitFor([&](const std::string&) {
            got = FromPane(Capture(capture));
            return got == expected[i];
        });
        ASSERT_TRUE(same) << "after " << i << " keys (last " << (i ? keys[i - 1] : "none") << "):\n"
                          << Describe(expected[i], got) << t.Pane();
    }
    t.Keys(keys.back());
    EXPECT_TRUE(t.WaitText("RESULT 3 ab\nSTATUS=0")) << t.Pane();
}

// A paste or tmux send-keys delivers many keys in one write while the menu
// waits: every one of them acts, in order, though each menu flushes the keys
// typed ahead while it was busy.
TEST(TerminalMenu, KeysArrivingTogetherAreAllDelivered) {
    REQUIRE_TOOL("tmux");
    Tmux t("sh -c " + testutil::Quote(Menudemo("popup") + "; echo STATUS=$?; sleep 60"), 80, 25);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("Resize")) << t.Pane();
    t.Keys("Down Down Down Enter a b Enter Enter");
    EXPECT_TRUE(t.WaitText("RESULT 3 ab\nSTATUS=0")) << t.Pane();
}

TEST(TerminalMenu, ZeroTotalGivesTheTerminalBackBeforeItsMessage) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    const std::string stty = dir.file("stty.txt");
    Tmux t("sh -c " + testutil::Quote("echo BEFORE-MARK; " + Menudemo("zero") + "; echo STATUS=$?; stty -a > " + stty +
                                      "; echo AFTER-MARK; sleep 60"),
           80, 25);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("AFTER-MARK")) << t.Pane();
    const std::string p = t.Pane();
    EXPECT_NE(p.find("BEFORE-MARK\nproblems ... max_lines is 0, look in menu line 885 ... XKT !!\nSTATUS=1\n"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("menudemo zero"), std::string::npos) << p;  // that was on the program's own screen
    EXPECT_EQ(t.Display("#{alternate_on}"), "0");
    EXPECT_EQ(t.Display("#{cursor_flag}"), "1");
    const std::string s = Capture("cat " + testutil::Quote(stty));
    EXPECT_NE(s.find(" icanon"), std::string::npos) << s;
    EXPECT_NE(s.find(" echo"), std::string::npos) << s;
    EXPECT_EQ(s.find("-icanon"), std::string::npos);
}

// ---- The interactive converter in a real terminal ------------------------------

// Morphast started in dir with its setup files there; no record, so Setup
// opens first with the type list.
std::string Morphast(const std::string& dir, const std::string& env, const std::string& args = "") {
    return "cd " + testutil::Quote(dir) + " && env QMSETUP=. " + env + " " + std::string(MORPHAST_PATH) + " " + args;
}

// Sends keys one by one, each after the screen showed the text before it
// (empty: a short pause).
void Steps(const Tmux& t, const std::vector<std::pair<std::string, std::string>>& steps) {
    for (const auto& [text, keys] : steps) {
        if (!text.empty()) ASSERT_TRUE(t.WaitText(text)) << "waiting for " << text << "\n" << t.Pane();
        t.Keys(keys);
        // A lone Esc is told from a sequence by the pause after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

TEST(TerminalMorphast, APictureDeepBelowALongPathIsPickedAndConverted) {
    REQUIRE_TOOL("tmux");
    const std::string picture = testutil::TestImagesDir() + "/gif/gif_tahoe_interlaced.gif";
    REQUIRE_PATH(picture);
    testutil::TempDir dir;
    // A 90-character path, then five levels, the last with blanks.
    std::string base = dir.path().string() + "/";
    base += std::string(90 - base.size(), 'p');
    ASSERT_EQ(base.size(), 90u);
    const std::string deep = base + "/one/two/three/four/a very long directory name with blanks";
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(picture, deep + "/gif_tahoe_interlaced.gif");
    Tmux t(Morphast(base, "COLORTERM= MORPH_GRAPHICS=blocks", "VANTOR"), 100, 30);
    ASSERT_TRUE(t.ok());
    // Setup's type list: PCX; right over Quit to Convert, whose browser
    // opens at once; "." for the whole path, then down the five levels.
    Steps(t, {{"STARBASE", "p"}, {"Output File Type", "Right"}, {"No ", "Right"}, {"<DIR>", "Enter"}});
    for (const char* level : {"one", "two", "three", "four", "a very long~ <DIR>"}) {
        Steps(t, {{level, "Down"}, {"", "Down"}, {"", "Enter"}});
    }
    ASSERT_TRUE(t.WaitText("gif_tahoe_int~.gif")) << t.Pane();
    const std::string browsing = t.Pane();
    // The path box shows the end of the path inside its frame.
    EXPECT_NE(browsing.find("\\four\\a very long directory name with blanks\\ │"), std::string::npos) << browsing;
    EXPECT_NE(browsing.find("Current Path :  Z:\\..."), std::string::npos) << browsing;
    t.Keys("Enter");
    // The Convert item is next: convert, then wait for the output.
    Steps(t, {{"Output Image Resolution : 2048 x 1536", "Enter"}});
    const std::string out = base + "/gif_taho.pcx";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(t.WaitText("Version 2.7.0")) << t.Pane();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Steps(t, {{"", "Left"}, {"Yes", "y"}});
    EXPECT_EQ(Capture(std::string(MORPHAST_PATH) + " --identify " + testutil::Quote(out)),
              out + ": PCX 2048x1536, 256 colours\n");
}

// A directory of more files than the first screen holds: every one can be
// reached, here by its first letter, and picked.
TEST(TerminalMorphast, EveryFileOfALongDirectoryCanBePicked) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    const std::string sample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";
    for (int i = 0; i < 150; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.pcx", i);
        std::filesystem::copy_file(sample, dir.file(name));
    }
    std::filesystem::copy_file(sample, dir.file("zz_last.pcx"));
    Tmux t(Morphast(dir.path().string(), "COLORTERM= MORPH_GRAPHICS=blocks"), 100, 30);
    ASSERT_TRUE(t.ok());
    Steps(t, {{"STARBASE", "Escape"}, {"Output File Type", "Right"}, {"No ", "Right"}, {"f000.pcx", "z"}});
    ASSERT_TRUE(t.WaitText("zz_last.pcx")) << t.Pane();
    Steps(t, {{"", "Enter"}});
    EXPECT_TRUE(t.WaitText("Input  Image Resolution")) << t.Pane();
    EXPECT_TRUE(t.WaitText("zz_last")) << t.Pane();
    t.Keys("Escape");
}

// A UTF-8 name is cut to eight characters, never inside one: the field
// shows the letter, and the file written has a valid UTF-8 name.
TEST(TerminalMorphast, AnOutputNameIsCutAtCharacters) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    std::filesystem::copy_file(std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx",
                               dir.file("aaaaaaa\xc3\xa9_long.pcx"));
    Tmux t(Morphast(dir.path().string(), "COLORTERM= MORPH_GRAPHICS=blocks"), 100, 30);
    ASSERT_TRUE(t.ok());
    Steps(t, {{"STARBASE", "Escape"}, {"Output File Type", "Right"}, {"No ", "Right"}, {"<DIR>", "Enter"}});
    ASSERT_TRUE(t.WaitText("Input  Image Resolution")) << t.Pane();
    EXPECT_TRUE(t.WaitText("aaaaaaa\xc3\xa9.")) << t.Pane();
    EXPECT_EQ(t.Pane().find("aaaaaaa\xc3\xae"), std::string::npos) << t.Pane();
    t.Keys("Escape");
}

// The crop preview of a picture, reached from a fresh start.
void OpenPreview(const Tmux& t) {
    Steps(t, {{"STARBASE", "Escape"}, {"Output File Type", "Right"}, {"No ", "Right"}, {"<DIR>", "Enter"},
              {"Input  Image Resolution", "Right"}, {"Define Area", "d"}});
}

TEST(TerminalMorphast, TheCrossHairStandsOutOnADarkPicture) {
    REQUIRE_TOOL("tmux");
    REQUIRE_TOOL("convert");
    testutil::TempDir dir;
    // Dark blue all over: the cross-hair starts in colour 0, which is
    // that same dark blue on this picture's palette.
    ASSERT_EQ(testutil::Run("convert -size 64x48 xc:'#102040' " + testutil::Quote(dir.file("dark.gif"))), 0);
    Tmux t(Morphast(dir.path().string(), "COLORTERM= MORPH_GRAPHICS=blocks"), 100, 30);
    ASSERT_TRUE(t.ok());
    OpenPreview(t);
    // White strokes, once the picture is complete and the picker runs.
    EXPECT_TRUE(t.WaitFor([](const std::string& e) { return CountCells(e, "5;231m") >= 2; }, true, 20000))
        << t.Pane(true);
    t.Keys("Escape");
}

TEST(TerminalMorphast, ThePreviewIn256ColoursKeepsItsColours) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    std::filesystem::copy_file(std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx", dir.file("tintcard.pcx"));
    Tmux t(Morphast(dir.path().string(), "COLORTERM= MORPH_GRAPHICS=blocks"), 160, 50);
    ASSERT_TRUE(t.ok());
    OpenPreview(t);
    // The bars in their own cube colours (white, yellow, cyan, green,
    // magenta, red, blue); the dark red and green ramps stay red and green
    // (cube entries of red alone or green alone), not grey or olive.
    auto bars = [](const std::string& e) {
        int fewest = 1 << 30;
        for (const char* c : {"5;231m", "5;226m", "5;51m", "5;46m", "5;201m", "5;196m", "5;21m"})
            fewest = std::min(fewest, CountCells(e, c));
        return fewest;
    };
    auto ramps = [](const std::string& e, int step) {
        int n = 0;
        for (int k = 1; k <= 4; ++k) n += CountCells(e, "5;" + std::to_string(16 + step * k) + "m");
        return n;
    };
    // Polled: the picture arrives line by line.
    t.WaitFor([&](const std::string& e) { return bars(e) >= 10 && ramps(e, 36) >= 20 && ramps(e, 6) >= 20; }, true,
              20000);
    const std::string e = t.Pane(true);
    EXPECT_EQ(e.find(";2;"), std::string::npos);  // no 24-bit colours
    EXPECT_GE(bars(e), 10);
    EXPECT_GE(ramps(e, 36), 20);
    EXPECT_GE(ramps(e, 6), 20);
    t.Keys("Escape");
}

TEST(TerminalMorphast, KeysWhileTheTerminalIsTooSmallAreNotPassedOn) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    Tmux t(Morphast(dir.path().string(), ""), 70, 20);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.WaitText("at least 80 x 25")) << t.Pane();
    // Unseen, Esc would close the type list and Left open Resize.
    t.Keys("Escape");
    t.Keys("Left");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    t.Resize(100, 30);
    ASSERT_TRUE(t.WaitText("STARBASE")) << t.Pane();
    EXPECT_EQ(t.Pane().find("No Resizing"), std::string::npos) << t.Pane();
    Steps(t, {{"", "Right"}, {"Yes", "y"}});
}

}  // namespace

// ---- the interactive converter stopped during a conversion ----

namespace {

// Names in dir (hidden ones too).
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether pid writes a file under dir other than the input: the staged
// output, unnamed or in its private directory.
bool WritesOutput(int pid, const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string to = std::filesystem::read_symlink(e.path(), lec).string();
        if (!lec && to.rfind(dir + "/", 0) == 0 && to.find("BIG.TGA") == std::string::npos) return true;
    }
    return false;
}

// The signal that ended a process not yet reaped (0 while it lives or
// when it exited): the last field of its stat is the wait status.
int ZombieSignal(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z') return 0;
    const size_t last = line.find_last_of(' ');
    return std::atoi(line.c_str() + last + 1) & 0x7f;
}

}  // namespace

// Ctrl-C stops the conversion as Esc does and the program goes on; a
// hang-up ends it. Either way the old output stays and no name is left,
// with the staging unnamed or in its named directory.
TEST(TerminalConvert, CtrlCAndHangUpDuringAConversionLeaveNothing) {
    REQUIRE_TOOL("tmux");
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    // A picture whose conversion lasts long enough to be stopped.
    ASSERT_EQ(testutil::Run(testutil::Quote(MORPHAST_PATH) + " --convert " + testutil::Quote(SAMPLE_PATH) + " " +
                            testutil::Quote(d + "/BIG.TGA") + " --colours rgb --size 8000x6000 --quiet"),
              0);
    struct Case {
        const char* name;
        bool hangUp;
        bool named;
    } cases[] = {{"Ctrl-C", false, false}, {"Ctrl-C, named staging", false, true},
                 {"hang-up", true, false}, {"hang-up, named staging", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(d + "/BIG.GIF") << "OLD";
        std::filesystem::remove(d + "/QUILLMAR.CFG");
        Tmux t("cd " + testutil::Quote(d) + " && exec env QMSETUP=" + testutil::Quote(d) + " MORPH_DRIVES=" +
               (c.named ? " MORPH_STAGING=named " : " ") + testutil::Quote(MORPHAST_PATH));
        ASSERT_TRUE(t.ok());
        const int pid = std::atoi(t.Display("#{pane_pid}").c_str());
        ASSERT_GT(pid, 0);
        // First start: the setup asks for the output type; then Convert,
        // where the browser lists the picture.
        ASSERT_TRUE(t.WaitText("TIFF (LZW)"));
        t.Keys("g");
        ASSERT_TRUE(t.WaitText("Output File Type    : GIF"));
        for (const char* item : {"No Resizing", "Full Image", "BIG.TGA"}) {
            t.Keys("Left");
            ASSERT_TRUE(t.WaitText(item)) << t.Pane();
        }
        // The browser lists BIG.GIF (the old output) first.
        t.Keys("Down");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        t.Keys("Enter");
        ASSERT_TRUE(t.WaitText("Output File   : BIG.GIF", 20000)) << t.Pane();
        t.Keys("c");
        bool writing = false;
        for (int i = 0; i < 6000 && !writing; ++i) {
            writing = WritesOutput(pid, d);
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        if (c.hangUp) {
            ASSERT_EQ(kill(pid, SIGHUP), 0);
            // How it ended: from tmux once it has reaped the program, else
            // from the kernel's record of the zombie (tmux under load can be
            // slow to reap).
            int endedBy = 0;
            for (int i = 0; i < 3000 && endedBy == 0; ++i) {
                const std::string signal = t.Display("#{pane_dead_signal}");
                if (!signal.empty()) endedBy = std::atoi(signal.c_str());
                else endedBy = ZombieSignal(pid);
                if (endedBy == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(endedBy, SIGHUP) << t.Pane();
        } else {
            t.Keys("C-c");
            // Back at the Convert pull-down, the program still running.
            ASSERT_TRUE(t.WaitFor([&](const std::string&) { return !WritesOutput(pid, d); }, false, 20000));
            ASSERT_TRUE(t.WaitText("Select Image", 20000));
            EXPECT_EQ(t.Display("#{pane_dead}"), "0");
        }
        std::ifstream in(d + "/BIG.GIF");
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "OLD");
        EXPECT_EQ(Names(d), (std::vector<std::string>{"BIG.GIF", "BIG.TGA"}));
    }
}
