// The terminal backend: raw mode, the alternate screen, CP437 glyphs as
// Unicode, the 16 DOS colours (24-bit when COLORTERM says so, else the 16
// ANSI colours in DOS order), redrawing only changed cells, a message while
// the terminal is smaller than 80 x 25, graphics as sixel or half blocks,
// and the terminal restored on every way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platcolour.hpp"
#include "platint.hpp"
#include "platout.hpp"
#include "platsys.hpp"

namespace platint {
const std::string& LastDaReply();
}

namespace {

using platint::S;

// ---- Restoring the terminal, from anywhere --------------------------------

struct termios gSaved;
volatile sig_atomic_t gActive = 0;
volatile sig_atomic_t gWinch = 0;
const char kRestore[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

void RestoreRaw() {
    if (!gActive) return;
    gActive = 0;
    ssize_t r = write(1, kRestore, sizeof kRestore - 1);
    (void)r;
    tcsetattr(0, TCSAFLUSH, &gSaved);
}

PlatBreakHook gBreakHook = nullptr;

// Ctrl+C goes to the break hook when one is set (a conversion stops as on
// Esc); every other way the signal ends the program, with the terminal
// restored and any named staging of an output removed first.
void OnFatal(int sig) {
    if (sig == SIGINT && gBreakHook) {
        gBreakHook();
        return;
    }
    RestoreRaw();
    PlatRemoveStaging();
    signal(sig, SIG_DFL);
    raise(sig);
}

void OnWinch(int) { gWinch = 1; }

void OnExit() { RestoreRaw(); }

const int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT};

// ---- Colours -----------------------------------------------------------------

constexpr uint32_t kRgbFlag = 0x1000000;

const int kDosToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Ordered dithering of a picture's colour over the xterm colours: the
// second colour of its mix where the mix's share passes the 4 x 4 Bayer
// matrix at the half cell's place. Ramps and skies keep fine steps, and a
// colour the palette holds stays flat.
int Dithered256(PlatRgb c, int x, int y) {
    static const uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const PlatXtermMix mix = PlatXtermMixFor(c);
    return mix.share > kBayer[y & 3][x & 3] ? mix.second : mix.first;
}

// ---- The picker's overlay over a picture --------------------------------

// Relative luminance (sRGB) and the contrast ratio of two colours, as the
// web's accessibility rules measure them: 1 (the same) to 21 (black on white).
double Luminance(PlatRgb c) {
    return 0.2126 * PlatLinearLight(c.r) + 0.7152 * PlatLinearLight(c.g) + 0.0722 * PlatLinearLight(c.b);
}
double Contrast(PlatRgb a, PlatRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// A line is kept in its own colour when it stands out this much from what
// lies under it (the ratio asked of large text); else it is drawn white or
// black, whichever stands out more.
constexpr double kOverlayContrast = 3.0;
PlatRgb StandOut(PlatRgb line, PlatRgb under) {
    if (Contrast(line, under) >= kOverlayContrast) return line;
    const PlatRgb white{255, 255, 255}, black{0, 0, 0};
    return Contrast(white, under) >= Contrast(black, under) ? white : black;
}

struct Cell {
    uint32_t ch = ' ';
    uint32_t fg = 7;  // colour: kRgbFlag | rgb, or a 0-255 palette index
    uint32_t bg = 0;
    bool operator==(const Cell& o) const { return ch == o.ch && fg == o.fg && bg == o.bg; }
    bool operator!=(const Cell& o) const { return !(*this == o); }
};

class Terminal final : public platint::Driver {
public:
    bool Open();
    ~Terminal() override;
    PlatBackend Kind() const override { return PlatBackend::Terminal; }
    void Present(bool force) override;
    bool Poll(int timeoutMs) override;
    void Bell() override { Out("\a"); FlushOut(); }
    void Sleep(unsigned) override {}
    void Lend() override;
    void Reclaim() override;

private:
    void Out(const std::string& s) { out_ += s; }
    void FlushOut();
    void QuerySize();
    uint32_t DosColour(int dos, bool background) const;
    uint32_t RgbColour(PlatRgb c) const;
    // A half cell of a picture at (x, y) of the half-cell grid.
    uint32_t PictureColour(int x0, int x1, int y0, int y1, int x, int y) const;
    void ComposeText(std::vector<Cell>& grid);
    void ComposeGraphics(std::vector<Cell>& grid);
    void EmitSixel();
    void Sgr(const Cell& c);
    bool ReadInput(int timeoutMs);

    int cols_ = 0, rows_ = 0;
    bool trueColour_ = false;
    bool sixel_ = false;
    bool tooSmall_ = false;
    std::vector<Cell> shown_;   // what the terminal shows now (cols_ x rows_)
    bool shownValid_ = false;
    uint64_t shownGen_ = ~0ull;
    int16_t shownMode_ = -2;
    bool cursorShown_ = false;
    int curRow_ = -1, curCol_ = -1;
    uint32_t sgrFg_ = ~0u, sgrBg_ = ~0u;
    std::string out_;
    std::string in_;
    std::chrono::steady_clock::time_point lastPresent_{};
    struct sigaction oldAct_[sizeof kFatalSignals / sizeof kFatalSignals[0]];
    struct sigaction oldWinch_;
    struct termios raw_ {};
};

bool Terminal::Open() {
    if (!isatty(0) || !isatty(1)) return false;
    if (tcgetattr(0, &gSaved) != 0) return false;
    struct termios raw = gSaved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    raw.c_lflag |= ISIG;  // Ctrl+C stays the break key; Ctrl+Z and Ctrl+\ become keys
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSAFLUSH, &raw) != 0) return false;
    raw_ = raw;
    gActive = 1;
    static bool atexitDone = false;
    if (!atexitDone) {
        std::atexit(OnExit);
        atexitDone = true;
    }
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        struct sigaction sa {};
        sa.sa_handler = OnFatal;
        sigemptyset(&sa.sa_mask);
        sigaction(kFatalSignals[i], &sa, &oldAct_[i]);
    }
    struct sigaction sw {};
    sw.sa_handler = OnWinch;
    sigemptyset(&sw.sa_mask);
    sigaction(SIGWINCH, &sw, &oldWinch_);

    const char* ct = std::getenv("COLORTERM");
    trueColour_ = ct && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0);
    Out("\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J");
    // Primary Device Attributes: a 4 among the parameters means sixel.
    const char* g = std::getenv("MORPH_GRAPHICS");
    std::string mode = g ? g : "";
    if (mode != "blocks") {
        Out("\x1b[c");
        FlushOut();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (platint::LastDaReply().empty() && std::chrono::steady_clock::now() < until) ReadInput(30);
        const std::string& da = platint::LastDaReply();
        // ESC [ ? 6 2 ; 4 ; 2 2 c
        std::string params = da.size() > 4 ? da.substr(3, da.size() - 4) : "";
        size_t pos = 0;
        while (pos <= params.size()) {
            size_t semi = params.find(';', pos);
            if (semi == std::string::npos) semi = params.size();
            if (params.substr(pos, semi - pos) == "4") sixel_ = true;
            pos = semi + 1;
        }
    }
    if (mode == "sixel") sixel_ = true;
    if (mode == "blocks") sixel_ = false;
    FlushOut();
    QuerySize();
    return true;
}

// A child program gets the terminal as the user's shell left it: its
// output goes to the terminal's own screen and scrollback, never over the
// program's panels, and it reads lines as usual.
void Terminal::Lend() {
    FlushOut();
    RestoreRaw();
}

void Terminal::Reclaim() {
    if (gActive) return;
    if (tcsetattr(0, TCSANOW, &raw_) != 0) return;
    gActive = 1;
    Out("\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[0m\x1b[2J");
    sgrFg_ = sgrBg_ = ~0u;
    cursorShown_ = false;
    QuerySize();
    Present(true);
}

Terminal::~Terminal() {
    if (!gActive) return;
    FlushOut();
    RestoreRaw();
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) sigaction(kFatalSignals[i], &oldAct_[i], nullptr);
    sigaction(SIGWINCH, &oldWinch_, nullptr);
}

void Terminal::FlushOut() {
    size_t off = 0;
    while (off < out_.size()) {
        ssize_t n = write(1, out_.data() + off, out_.size() - off);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
    out_.clear();
}

void Terminal::QuerySize() {
    struct winsize ws {};
    int c = 80, r = 25;
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        c = ws.ws_col;
        r = ws.ws_row;
    }
    if (c != cols_ || r != rows_) {
        cols_ = c;
        rows_ = r;
        shownValid_ = false;
    }
}

uint32_t Terminal::DosColour(int dos, bool background) const {
    dos &= 15;
    if (trueColour_) {
        const uint8_t* v = platint::kVgaRgb[dos];
        return kRgbFlag | (static_cast<uint32_t>(v[0]) << 16) | (v[1] << 8) | v[2];
    }
    (void)background;
    return static_cast<uint32_t>(kDosToAnsi[dos & 7] + ((dos & 8) ? 8 : 0));  // ANSI index 0-15
}

uint32_t Terminal::RgbColour(PlatRgb c) const {
    if (trueColour_) return kRgbFlag | (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b;
    return PlatXtermNearest(c);
}

void Terminal::Sgr(const Cell& c) {
    if (c.fg == sgrFg_ && c.bg == sgrBg_) return;
    std::string s = "\x1b[";
    auto put = [&](uint32_t col, bool bg) {
        char buf[32];
        if (col & kRgbFlag)
            std::snprintf(buf, sizeof buf, "%d;2;%u;%u;%u", bg ? 48 : 38, (col >> 16) & 255, (col >> 8) & 255, col & 255);
        else if (col < 8)
            std::snprintf(buf, sizeof buf, "%u", (bg ? 40 : 30) + col);
        else if (col < 16)
            std::snprintf(buf, sizeof buf, "%u", (bg ? 100 : 90) + col - 8);
        else
            std::snprintf(buf, sizeof buf, "%d;5;%u", bg ? 48 : 38, col);
        s += buf;
    };
    bool first = true;
    if (c.fg != sgrFg_) {
        put(c.fg, false);
        first = false;
    }
    if (c.bg != sgrBg_) {
        if (!first) s += ';';
        put(c.bg, true);
    }
    s += 'm';
    Out(s);
    sgrFg_ = c.fg;
    sgrBg_ = c.bg;
}

void Terminal::ComposeText(std::vector<Cell>& grid) {
    auto& t = S().text;
    for (int r = 0; r < PLAT_TEXT_ROWS && r < rows_; ++r)
        for (int c = 0; c < PLAT_TEXT_COLS && c < cols_; ++c) {
            Cell& cell = grid[static_cast<size_t>(r) * cols_ + c];
            uint8_t a = t.attr[r][c];
            cell.ch = PlatCp437ToUnicode(t.ch[r][c]);
            cell.fg = DosColour(a & 15, false);
            cell.bg = DosColour((a >> 4) & 7, true);
        }
}

// The mean colour of the picture (overlay left out) in a rectangle, clipped
// to the screen; false when there is none.
bool PictureAround(int x0, int x1, int y0, int y1, PlatRgb* mean) {
    auto& s = S();
    unsigned r = 0, g = 0, b = 0, n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, s.gh); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, s.gw); ++x) {
            if (PlatIsOverlay(x, y)) continue;
            const PlatRgb c = PlatShownColor(s.fb[static_cast<size_t>(y) * s.gw + x]);
            r += c.r;
            g += c.g;
            b += c.b;
            ++n;
        }
    if (!n) return false;
    *mean = {static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n), static_cast<uint8_t>(b / n)};
    return true;
}

// The colour that stands for a block of the framebuffer: the colour of a
// thin line crossing it (so cross-hairs and frames stay visible when the
// picture is scaled down), else the mean of its pixels.
// An overlay pixel in the block (the picker's cross-hair or frame) wins, in
// a colour that stands out from the picture around it.
bool OverlayColour(int x0, int x1, int y0, int y1, PlatRgb* out) {
    auto& s = S();
    int lineX = -1, lineY = -1;
    for (int y = y0; y < y1 && lineX < 0; ++y)
        for (int x = x0; x < x1; ++x)
            if (PlatIsOverlay(x, y)) {
                lineX = x;
                lineY = y;
                break;
            }
    if (lineX < 0) return false;
    // What lies under it: the picture in and around the block.
    const int bw = x1 - x0, bh = y1 - y0;
    const PlatRgb line = PlatShownColor(s.fb[static_cast<size_t>(lineY) * s.gw + lineX]);
    PlatRgb under;
    *out = PictureAround(x0 - bw, x1 + bw, y0 - bh, y1 + bh, &under) ? StandOut(line, under) : line;
    return true;
}

PlatRgb BlockColour(int x0, int x1, int y0, int y1, bool* isOverlay = nullptr) {
    auto& s = S();
    if (isOverlay) *isOverlay = false;
    const uint8_t* fb = s.fb.data();
    int w = s.gw, h = s.gh;
    x1 = std::max(x1, x0 + 1);
    y1 = std::max(y1, y0 + 1);
    x1 = std::min(x1, w);
    y1 = std::min(y1, h);
    PlatRgb overlay;
    if (OverlayColour(x0, x1, y0, y1, &overlay)) {
        if (isOverlay) *isOverlay = true;
        return overlay;
    }
    auto px = [&](int x, int y) { return fb[static_cast<size_t>(y) * w + x]; };
    auto rowUniform = [&](int y, uint8_t c) {
        for (int x = x0; x < x1; ++x)
            if (px(x, y) != c) return false;
        return true;
    };
    auto colUniform = [&](int x, uint8_t c) {
        for (int y = y0; y < y1; ++y)
            if (px(x, y) != c) return false;
        return true;
    };
    if (x1 - x0 > 1 || y1 - y0 > 1) {
        for (int y = y0; y < y1; ++y) {
            uint8_t c = px(x0, y);
            if (!rowUniform(y, c)) continue;
            bool above = y > 0 && rowUniform(y - 1, c), below = y + 1 < h && rowUniform(y + 1, c);
            if (!(above && below) && !(y > 1 && above && rowUniform(y - 2, c)) && !(y + 2 < h && below && rowUniform(y + 2, c)) &&
                (y1 - y0 > 2 || !(above || below)))
                return PlatShownColor(c);
        }
        for (int x = x0; x < x1; ++x) {
            uint8_t c = px(x, y0);
            if (!colUniform(x, c)) continue;
            bool left = x > 0 && colUniform(x - 1, c), right = x + 1 < w && colUniform(x + 1, c);
            if (!(left && right) && !(x > 1 && left && colUniform(x - 2, c)) && !(x + 2 < w && right && colUniform(x + 2, c)) &&
                (x1 - x0 > 2 || !(left || right)))
                return PlatShownColor(c);
        }
    }
    unsigned r = 0, g = 0, b = 0, n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            PlatRgb c = PlatShownColor(px(x, y));
            r += c.r;
            g += c.g;
            b += c.b;
            ++n;
        }
    if (!n) return {0, 0, 0};
    return {static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n), static_cast<uint8_t>(b / n)};
}

uint32_t Terminal::PictureColour(int x0, int x1, int y0, int y1, int x, int y) const {
    bool overlay = false;
    const PlatRgb c = BlockColour(x0, x1, y0, y1, &overlay);
    if (trueColour_ || overlay) return RgbColour(c);
    return static_cast<uint32_t>(Dithered256(c, x, y));
}

void Terminal::ComposeGraphics(std::vector<Cell>& grid) {
    auto& s = S();
    const uint32_t upper = 0x2580;  // ▀
    bool hasText = std::any_of(s.gch.begin(), s.gch.end(), [](uint8_t c) { return c != 0; });
    if (hasText && s.gw == 640 && cols_ >= 80) {
        // Text layout: one terminal cell per text cell, so panels and their
        // text line up; rows shift when the terminal has fewer rows.
        int used0 = s.grows, used1 = -1;
        for (int r = 0; r < s.grows; ++r)
            for (int c = 0; c < s.gcols; ++c)
                if (s.gch[static_cast<size_t>(r) * s.gcols + c]) {
                    used0 = std::min(used0, r);
                    used1 = std::max(used1, r);
                }
        int off = 0;
        if (rows_ < s.grows) {
            off = (s.grows - rows_) / 2;
            off = std::max(off, used1 - rows_ + 1);
            off = std::min(off, used0);
            off = std::max(off, 0);
        }
        int half = s.fontH / 2;
        for (int tr = 0; tr < rows_; ++tr) {
            int r = tr + off;
            if (r >= s.grows) break;
            for (int c = 0; c < 80; ++c) {
                Cell& cell = grid[static_cast<size_t>(tr) * cols_ + c];
                int x0 = c * 8, y0 = r * s.fontH;
                uint8_t ch = s.gch[static_cast<size_t>(r) * s.gcols + c];
                if (ch) {
                    // The text over the panel colour: the commonest colour of
                    // the cell other than the text's.
                    uint8_t tc = s.gcolor[static_cast<size_t>(r) * s.gcols + c];
                    unsigned count[256] = {};
                    for (int y = y0; y < y0 + s.fontH; ++y)
                        for (int x = x0; x < x0 + 8; ++x) ++count[s.fb[static_cast<size_t>(y) * s.gw + x]];
                    int best = -1;
                    for (int k = 0; k < 256; ++k)
                        if (k != tc && count[k] && (best < 0 || count[k] > count[best])) best = k;
                    if (best < 0) best = 0;
                    cell.ch = PlatCp437ToUnicode(ch);
                    cell.fg = RgbColour(PlatShownColor(tc));
                    cell.bg = RgbColour(PlatShownColor(static_cast<uint8_t>(best)));
                } else {
                    cell.ch = upper;
                    cell.fg = PictureColour(x0, x0 + 8, y0, y0 + half, c, 2 * tr);
                    cell.bg = PictureColour(x0, x0 + 8, y0 + half, y0 + s.fontH, c, 2 * tr + 1);
                    if (cell.fg == cell.bg) cell.ch = ' ';
                }
            }
        }
        return;
    }
    // Scaled layout: the 4:3 picture fitted to the terminal, two pixels of
    // it per cell (half blocks are about square).
    int subW = std::min(cols_, rows_ * 2 * 4 / 3);
    int subH = std::min(rows_ * 2, subW * 3 / 4);
    subH -= subH % 2;
    int left = (cols_ - subW) / 2, top = (rows_ - subH / 2) / 2;
    for (int j = 0; j < subH / 2; ++j)
        for (int i = 0; i < subW; ++i) {
            Cell& cell = grid[static_cast<size_t>(top + j) * cols_ + left + i];
            int x0 = i * s.gw / subW, x1 = (i + 1) * s.gw / subW;
            int ya = (2 * j) * s.gh / subH, yb = (2 * j + 1) * s.gh / subH, yc = (2 * j + 2) * s.gh / subH;
            cell.ch = upper;
            cell.fg = PictureColour(x0, x1, ya, yb, i, 2 * j);
            cell.bg = PictureColour(x0, x1, yb, yc, i, 2 * j + 1);
            if (cell.fg == cell.bg) cell.ch = ' ';
        }
}

// A register for a colour that the picture does not hold: a free one, set
// to the colour, when the picture leaves one; else the picture's nearest.
int SixelRegisterFor(PlatRgb want, bool used[256], PlatRgb colour[256]) {
    for (int k = 0; k < 256; ++k)
        if (!used[k]) {
            used[k] = true;
            colour[k] = want;
            return k;
        }
    int best = 0;
    for (int k = 1; k < 256; ++k)
        if (PlatColourDistance(colour[k], want) < PlatColourDistance(colour[best], want)) best = k;
    return best;
}

// The register of each pixel in sixel output: its colour index, but an
// overlay pixel that would not stand out from the picture around it gets a
// register of white or black, as in the half-block drawing.
std::vector<uint8_t> SixelRegisters(bool used[256], PlatRgb colour[256]) {
    auto& s = S();
    std::vector<uint8_t> shown(s.fb);
    if (s.overlay.size() != s.fb.size()) return shown;
    constexpr int kAround = 2;  // pixels each side looked at for what lies under
    int white = -1, black = -1;
    for (int y = 0; y < s.gh; ++y)
        for (int x = 0; x < s.gw; ++x) {
            const size_t at = static_cast<size_t>(y) * s.gw + x;
            if (!s.overlay[at]) continue;
            const PlatRgb line = colour[s.fb[at]];
            PlatRgb under;
            if (!PictureAround(x - kAround, x + kAround + 1, y - kAround, y + kAround + 1, &under)) continue;
            const PlatRgb want = StandOut(line, under);
            if (want.r == line.r && want.g == line.g && want.b == line.b) continue;
            int& reg = want.r ? white : black;
            if (reg < 0) reg = SixelRegisterFor(want, used, colour);
            shown[at] = static_cast<uint8_t>(reg);
        }
    return shown;
}

void Terminal::EmitSixel() {
    auto& s = S();
    // Scale 320 x 200 by 2 so both modes fill about the same area.
    int scale = s.gw == 320 ? 2 : 1;
    int W = s.gw * scale, H = s.gh * scale;
    std::string o = "\x1b[H\x1bP0;1;0q\"1;1;" + std::to_string(W) + ";" + std::to_string(H);
    bool used[256] = {};
    for (uint8_t v : s.fb) used[v] = true;
    PlatRgb colour[256];
    for (int k = 0; k < 256; ++k) colour[k] = PlatShownColor(static_cast<uint8_t>(k));
    const std::vector<uint8_t> shown = SixelRegisters(used, colour);
    for (int k = 0; k < 256; ++k)
        if (used[k]) {
            const PlatRgb c = colour[k];
            o += "#" + std::to_string(k) + ";2;" + std::to_string(c.r * 100 / 255) + ";" + std::to_string(c.g * 100 / 255) +
                 ";" + std::to_string(c.b * 100 / 255);
        }
    std::vector<uint8_t> bits(static_cast<size_t>(W));
    for (int band = 0; band < H; band += 6) {
        bool firstColour = true;
        for (int k = 0; k < 256; ++k) {
            if (!used[k]) continue;
            bool any = false;
            for (int x = 0; x < W; ++x) {
                uint8_t b = 0;
                for (int dy = 0; dy < 6 && band + dy < H; ++dy)
                    if (shown[static_cast<size_t>((band + dy) / scale) * s.gw + x / scale] == k) b = static_cast<uint8_t>(b | (1 << dy));
                bits[static_cast<size_t>(x)] = b;
                any |= b != 0;
            }
            if (!any) continue;
            if (!firstColour) o += '$';
            firstColour = false;
            o += "#" + std::to_string(k);
            for (int x = 0; x < W;) {  // run-length encode
                int run = 1;
                while (x + run < W && bits[static_cast<size_t>(x + run)] == bits[static_cast<size_t>(x)]) ++run;
                char ch = static_cast<char>(63 + bits[static_cast<size_t>(x)]);
                if (run > 3) o += "!" + std::to_string(run) + ch;
                else o.append(static_cast<size_t>(run), ch);
                x += run;
            }
        }
        o += '-';
    }
    o += "\x1b\\";
    Out(o);
}

void Terminal::Present(bool force) {
    if (gWinch) {
        gWinch = 0;
        force = true;
    }
    QuerySize();
    auto& s = S();
    lastPresent_ = std::chrono::steady_clock::now();
    if (cols_ < PLAT_TEXT_COLS || rows_ < PLAT_TEXT_ROWS) {
        if (!tooSmall_ || force || !shownValid_) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "Please make the terminal at least 80 x 25 (it is %d x %d).", cols_, rows_);
            std::string m = msg;
            if (static_cast<int>(m.size()) > cols_) m = "Need 80x25: " + std::to_string(cols_) + "x" + std::to_string(rows_);
            if (static_cast<int>(m.size()) > cols_) m.resize(static_cast<size_t>(cols_));
            Out("\x1b[0m\x1b[2J\x1b[H\x1b[?25l" + m);
            sgrFg_ = sgrBg_ = ~0u;
            FlushOut();
        }
        tooSmall_ = true;
        shownValid_ = true;  // valid for the message
        shownGen_ = ~0ull;
        return;
    }
    if (tooSmall_) {
        tooSmall_ = false;
        shownValid_ = false;
    }
    bool gfx = s.mode != PLAT_TEXTC80 && !s.fb.empty();
    if (s.mode != shownMode_) {
        shownValid_ = false;
        shownMode_ = s.mode;
    }
    if (force) shownValid_ = false;
    if (shownValid_ && shownGen_ == s.generation) {
        FlushOut();
        return;
    }
    if (!shownValid_) {
        Out("\x1b[0m\x1b[2J");
        sgrFg_ = sgrBg_ = ~0u;
        shown_.assign(static_cast<size_t>(cols_) * rows_, Cell{' ', 0xFFFFFFFF, 0xFFFFFFFF});
    }
    shownGen_ = s.generation;
    if (gfx && sixel_) {
        if (cursorShown_) {
            Out("\x1b[?25l");
            cursorShown_ = false;
        }
        EmitSixel();
        shownValid_ = true;
        FlushOut();
        return;
    }
    std::vector<Cell> grid(static_cast<size_t>(cols_) * rows_, Cell{' ', DosColour(7, false), DosColour(0, true)});
    if (gfx) ComposeGraphics(grid);
    else ComposeText(grid);
    if (cursorShown_) {
        Out("\x1b[?25l");
        cursorShown_ = false;
    }
    int atR = -1, atC = -1;
    for (int r = 0; r < rows_; ++r)
        for (int c = 0; c < cols_; ++c) {
            const Cell& want = grid[static_cast<size_t>(r) * cols_ + c];
            Cell& have = shown_[static_cast<size_t>(r) * cols_ + c];
            if (shownValid_ && want == have) continue;
            if (atR != r || atC != c) Out("\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H");
            Sgr(want);
            std::string u;
            PlatAppendUtf8(u, want.ch);
            Out(u);
            have = want;
            atR = r;
            atC = c + 1;
        }
    shownValid_ = true;
    if (!gfx && s.cursorOn) {
        int r = s.text.row, c = std::min(s.text.col, PLAT_TEXT_COLS - 1);
        Out("\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H\x1b[?25h");
        cursorShown_ = true;
    }
    FlushOut();
}

bool Terminal::ReadInput(int timeoutMs) {
    struct pollfd pfd {0, POLLIN, 0};
    int rc = poll(&pfd, 1, timeoutMs);
    if (rc <= 0) return false;
    char buf[512];
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) {  // the terminal went away
        RestoreRaw();
        std::_Exit(1);
    }
    if (n < 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Terminal::Poll(int timeoutMs) {
    auto& s = S();
    size_t before = s.keys.size();
    auto decode = [&](bool final) {
        std::vector<PlatKey> keys;
        size_t used = PlatDecodeKeys(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), final, keys);
        in_.erase(0, used);
        // While the terminal is too small the program's screen is not
        // shown, so no key may act on it unseen.
        QuerySize();
        if (cols_ < PLAT_TEXT_COLS || rows_ < PLAT_TEXT_ROWS) {
            if (!tooSmall_) Present(true);
            return;
        }
        for (auto& k : keys) s.keys.push_back(k);
    };
    if (timeoutMs == 0) {
        // A key check: show progress now and then without a key wait.
        if (std::chrono::steady_clock::now() - lastPresent_ > std::chrono::milliseconds(40)) Present(false);
        while (ReadInput(0)) {
        }
    } else {
        for (;;) {
            if (gWinch) Present(true);
            bool got = ReadInput(timeoutMs < 0 ? 250 : timeoutMs);
            if (got || timeoutMs >= 0) break;
        }
    }
    decode(false);
    // An incomplete sequence (a lone Esc, or Esc [ ...): wait a little for the
    // rest, then take what is there as final.
    int waits = 0;
    while (!in_.empty() && waits < 3) {
        if (ReadInput(25)) {
            decode(false);
            waits = 0;
            continue;
        }
        ++waits;
    }
    if (!in_.empty()) decode(true);
    return s.keys.size() > before;
}

}  // namespace

PlatBreakHook PlatSetBreakHook(PlatBreakHook hook) {
    PlatBreakHook old = gBreakHook;
    gBreakHook = hook;
    return old;
}

namespace platint {

std::unique_ptr<Driver> MakeTerminal() {
    auto t = std::make_unique<Terminal>();
    if (!t->Open()) return nullptr;
    return t;
}

void TermRestoreNow() { RestoreRaw(); }

}  // namespace platint
