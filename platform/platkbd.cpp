// Keyboard: the BIOS key queue, key scripts and names, and the decoder that
// turns what terminals send into BIOS words.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platint.hpp"

namespace {

// Special keys and their BIOS words: plain, with Shift, Ctrl, Alt.
struct Special {
    // The spelling that PlatKeyFromName accepts in either letter case and that PlatKeyName prints
    // back.
    const char* name;
    // High byte is the scan code, low byte the character, 0 where the key types none. Up is
    // 0x4800, Enter is 0x1C0D and Ctrl+Enter 0x1C0A.
    uint16_t plain, shift, ctrl, alt;
};

// The order is fixed: the index constants below count into this table, and F1 to F12 must stay
// side by side because the decoder reaches them as kF1 plus an offset. PlatKeyName takes the first
// entry that fits, so order also decides between entries that would share a word.
const Special kSpecials[] = {
    {"Up", 0x4800, 0x4800, 0x8D00, 0x9800},      {"Down", 0x5000, 0x5000, 0x9100, 0xA000},
    {"Left", 0x4B00, 0x4B00, 0x7300, 0x9B00},    {"Right", 0x4D00, 0x4D00, 0x7400, 0x9D00},
    {"Home", 0x4700, 0x4700, 0x7700, 0x9700},    {"End", 0x4F00, 0x4F00, 0x7500, 0x9F00},
    {"PgUp", 0x4900, 0x4900, 0x8400, 0x9900},    {"PgDn", 0x5100, 0x5100, 0x7600, 0xA100},
    {"Ins", 0x5200, 0x5200, 0x9200, 0xA200},     {"Del", 0x5300, 0x5300, 0x9300, 0xA300},
    {"F1", 0x3B00, 0x5400, 0x5E00, 0x6800},      {"F2", 0x3C00, 0x5500, 0x5F00, 0x6900},
    {"F3", 0x3D00, 0x5600, 0x6000, 0x6A00},      {"F4", 0x3E00, 0x5700, 0x6100, 0x6B00},
    {"F5", 0x3F00, 0x5800, 0x6200, 0x6C00},      {"F6", 0x4000, 0x5900, 0x6300, 0x6D00},
    {"F7", 0x4100, 0x5A00, 0x6400, 0x6E00},      {"F8", 0x4200, 0x5B00, 0x6500, 0x6F00},
    {"F9", 0x4300, 0x5C00, 0x6600, 0x7000},      {"F10", 0x4400, 0x5D00, 0x6700, 0x7100},
    {"F11", 0x8500, 0x8700, 0x8900, 0x8B00},     {"F12", 0x8600, 0x8800, 0x8A00, 0x8C00},
    {"Enter", 0x1C0D, 0x1C0D, 0x1C0A, 0x1C00},   {"Esc", 0x011B, 0x011B, 0x011B, 0x0100},
    {"Tab", 0x0F09, 0x0F00, 0x9400, 0xA500},     {"BSpace", 0x0E08, 0x0E08, 0x0E7F, 0x0E00},
    {"Space", 0x3920, 0x3920, 0x3920, 0x3920},
};
// Positions in kSpecials, to be changed together with it. F2 to F12 are 11 to 21, found from kF1,
// which is why Enter comes at 22.
constexpr int kUp = 0, kDown = 1, kRight = 3, kLeft = 2, kHome = 4, kEnd = 5, kPgUp = 6, kPgDn = 7, kIns = 8,
              kDel = 9, kF1 = 10, kEnter = 22, kEsc = 23, kTab = 24, kBSpace = 25;

// The bit values are those of the terminal modifier parameter less one, so ModsFromParam can
// convert by a plain subtraction. They are not the BIOS shift bits, which ShiftBits makes from
// them.
enum : unsigned { M_SHIFT = 1, M_ALT = 2, M_CTRL = 4 };

uint8_t ShiftBits(unsigned mods) {
    uint8_t s = 0;
    if (mods & M_SHIFT) s |= PLAT_SHIFT_LEFT;
    if (mods & M_CTRL) s |= PLAT_SHIFT_CTRL;
    if (mods & M_ALT) s |= PLAT_SHIFT_ALT;
    return s;
}

// A BIOS word has room for one modifier, so Alt wins over Ctrl and Ctrl over Shift, while the
// shift byte keeps them all. Ctrl+Shift+Left gives the word 0x7300 with both bits set. The index
// is not checked and must lie inside kSpecials.
PlatKey SpecialKey(int idx, unsigned mods) {
    const Special& k = kSpecials[idx];
    uint16_t w = (mods & M_ALT) ? k.alt : (mods & M_CTRL) ? k.ctrl : (mods & M_SHIFT) ? k.shift : k.plain;
    return {w, ShiftBits(mods)};
}

// Scan codes of the US keyboard for ASCII 0x20-0x7E (0 for none).
uint8_t ScanOf(uint8_t c) {
    // Rows of keys whose scan codes run on without a gap. Each character in srows must stand at
    // the same place as its unshifted partner in rows, since the position alone gives the code.
    static const char* rows[] = {"`1234567890-=", "qwertyuiop[]", "asdfghjkl;'", "zxcvbnm,./"};
    static const char* srows[] = {"~!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"", "ZXCVBNM<>?"};
    static const uint8_t base[] = {0x29, 0x10, 0x1E, 0x2C};
    if (c == ' ') return 0x39;
    if (c == '\\' || c == '|') return 0x2B;
    for (int r = 0; r < 4; ++r) {
        const char* p = std::strchr(rows[r], c);
        const char* q = std::strchr(srows[r], c);
        const char* hit = p ? p : q;
        const char* row = p ? rows[r] : srows[r];
        // strchr finds the closing null when asked for character 0, so c is tested too; otherwise
        // 0 would get a scan code instead of none.
        if (hit && c) {
            int i = static_cast<int>(hit - row);
            // The backquote (0x29) lies outside the run of the digit row, where '1' at position 1
            // is 0x02 and '=' at position 12 is 0x0D. The other rows simply add the position to
            // their base: 'c' is 0x2C + 2 = 0x2E.
            if (r == 0) return i == 0 ? 0x29 : static_cast<uint8_t>(0x01 + i);
            return static_cast<uint8_t>(base[r] + i);
        }
    }
    return 0;
}

bool IsShifted(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || std::strchr("~!@#$%^&*()_+{}:\"<>?|", c) != nullptr;
}

// Alt is tried before Ctrl, so a character with both gets the Alt word. Shift never picks the word
// here, it only sets its bit.
PlatKey CharKey(uint8_t c, unsigned mods) {
    if (mods & M_ALT) {
        uint8_t lc = static_cast<uint8_t>(std::tolower(c));
        uint16_t w;
        // Alt with the digit row has codes of its own instead of the keys' scan codes: Alt+1 is
        // 0x7800, Alt+9 0x8000, Alt+0 0x8100. The low byte stays 0, which makes PlatGetCh deliver
        // such a key in two parts.
        if (lc >= '1' && lc <= '9') w = static_cast<uint16_t>((0x78 + lc - '1') << 8);
        else if (lc == '0') w = 0x8100;
        else if (lc == '-') w = 0x8200;
        else if (lc == '=') w = 0x8300;
        else w = static_cast<uint16_t>(ScanOf(lc) << 8);
        return {w, static_cast<uint8_t>(ShiftBits(mods) | (IsShifted(c) ? PLAT_SHIFT_LEFT : 0))};
    }
    if (mods & M_CTRL) {
        uint8_t lc = static_cast<uint8_t>(std::tolower(c));
        // Ctrl with a letter keeps the letter's scan code and takes its place in the alphabet as
        // the character: Ctrl+C is 0x2E03. Both letter cases give the same word.
        if (lc >= 'a' && lc <= 'z') return {static_cast<uint16_t>((ScanOf(lc) << 8) | (lc - 'a' + 1)), ShiftBits(mods)};
        if (lc == '[') return {0x1A1B, ShiftBits(mods)};
        if (lc == '\\') return {0x2B1C, ShiftBits(mods)};
        if (lc == ']') return {0x1B1D, ShiftBits(mods)};
        if (lc == '6' || lc == '^') return {0x071E, ShiftBits(mods)};
        if (lc == '-' || lc == '_') return {0x0C1F, ShiftBits(mods)};
        if (lc == '2' || lc == '@' || lc == ' ') return {0x0300, ShiftBits(mods)};
    }
    // Also reached by Ctrl with a character that has no control code: Ctrl+1 stays 0x0231 and only
    // gains the Ctrl bit. The bits are OR-ed in because PlatKeyForChar may already have set Shift
    // for a character such as 'A'.
    PlatKey k = PlatKeyForChar(c);
    k.shift |= ShiftBits(mods);
    return k;
}

// The device-attributes reply seen last (for the terminal backend).
std::string gDaReply;

bool Ieq(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

namespace platint {
// Holds the reply from its '[' to the final 'c', without the leading ESC; empty until DecodeCsi
// has met one.
const std::string& LastDaReply() { return gDaReply; }
}  // namespace platint

PlatKey PlatKeyForChar(uint8_t ch) {
    if (ch == '\r') return {PLAT_KEY_ENTER, 0};
    if (ch == 0x1B) return {PLAT_KEY_ESC, 0};
    if (ch == '\t') return {PLAT_KEY_TAB, 0};
    if (ch == 0x08 || ch == 0x7F) return {PLAT_KEY_BACKSPACE, 0};
    if (ch == '\n') return {0x1C0A, PLAT_SHIFT_CTRL};
    if (ch >= 1 && ch <= 26) return {static_cast<uint16_t>((ScanOf(static_cast<uint8_t>('a' + ch - 1)) << 8) | ch), PLAT_SHIFT_CTRL};
    if (ch >= 0x20 && ch < 0x7F)
        return {static_cast<uint16_t>((ScanOf(ch) << 8) | ch), static_cast<uint8_t>(IsShifted(ch) ? PLAT_SHIFT_LEFT : 0)};
    return {ch, 0};  // other bytes: as typed with Alt and the keypad
}

namespace {

// Moves a single scripted key, and only into an empty queue, so keys already waiting are read
// first and the rest of the script stays out of reach of a flush.
void ArriveScripted(platint::State& s) {
    if (s.keys.empty() && !s.scripted.empty()) {
        s.keys.push_back(s.scripted.front());
        s.scripted.pop_front();
    }
}

}  // namespace

namespace {
PlatKeyObserver keyObserver = nullptr;
}  // namespace

void PlatSetKeyObserver(PlatKeyObserver observer) { keyObserver = observer; }

// Takes no key out, though it may bring a scripted one into the queue. The second half of a key
// that PlatGetCh has begun counts as waiting, and the backend is asked last, with a timeout of 0
// so that it need not wait.
bool PlatKeyWaiting() {
    platint::Ensure();
    auto& s = platint::S();
    if (s.pendingScan >= 0) return true;
    ArriveScripted(s);
    if (s.keys.empty() && s.driver) s.driver->Poll(0);
    return !s.keys.empty();
}

uint16_t PlatReadKey() {
    platint::Ensure();
    if (keyObserver) keyObserver();
    auto& s = platint::S();
    // A word is read whole, so a scan code still owed by PlatGetCh is dropped here. PlatGetCh
    // therefore has to store its own after this call, not before.
    s.pendingScan = -1;
    ArriveScripted(s);
    // Only the terminal backend waits for a key; with another one an empty queue goes on to the
    // starvation count below. The screen is presented first so that the user sees the current
    // picture during the wait.
    if (s.keys.empty() && s.driver && s.driver->Kind() == PlatBackend::Terminal) {
        s.driver->Present(false);
        while (s.keys.empty()) s.driver->Poll(-1);
        // All that arrived with the wake-up is one burst. After a paste of five keys the count is
        // 5, the key returned below lowers it to 4, and PlatFlushKeys then spares those four.
        s.burstKeys = s.keys.size();
        s.burstAt = std::chrono::steady_clock::now();
    }
    if (s.keys.empty()) {
        // Counts empty reads in a row. The first 999 answer Esc, which lets a program back out of
        // its menus; the 1000th ends the process with status 3, so a loop that ignores Esc cannot
        // run for ever.
        if (++s.starved >= 1000) {
            std::fprintf(stderr, "platform: the key script ran out (1000 reads with no key)\n");
            std::exit(3);
        }
        s.lastShift = 0;
        return PLAT_KEY_ESC;
    }
    s.starved = 0;
    PlatKey k = s.keys.front();
    s.keys.pop_front();
    // Burst keys stand at the front of the queue, so while the count is above 0 the key just taken
    // was one of them.
    if (s.burstKeys > 0) --s.burstKeys;
    s.lastShift = k.shift;
    return k.word;
}

// Gives a key without a character in two calls: first 0, then its scan code. Up (0x4800) returns 0
// and then 72; 'a' (0x1E61) returns 97 at once.
int PlatGetCh() {
    platint::Ensure();
    auto& s = platint::S();
    if (s.pendingScan >= 0) {
        int c = s.pendingScan;
        s.pendingScan = -1;
        return c;
    }
    uint16_t w = PlatReadKey();
    uint8_t ascii = static_cast<uint8_t>(w & 0xFF);
    if (ascii == 0 || ascii == 0xE0) {
        s.pendingScan = w >> 8;
        return 0;
    }
    return ascii;
}

// The modifiers that came with the key last read, not those held down at this moment.
uint8_t PlatShiftState() {
    platint::Ensure();
    return platint::S().lastShift;
}

namespace {
// Keys read this soon after a burst woke a key wait are the rest of it (a
// burst may span reads); a person typing ahead of a busy program is slower.
constexpr auto kBurstWindow = std::chrono::milliseconds(100);
}  // namespace

void PlatFlushKeys() {
    platint::Ensure();
    auto& s = platint::S();
    // Fetches what the backend already has, so that keys typed but not yet read are subject to the
    // flush too.
    if (s.driver) s.driver->Poll(0);
    // Within 100 ms of the burst, later arrivals are counted in, so nothing in the queue is
    // dropped. After that only the old count is kept: with 3 burst keys left and 2 typed later,
    // the queue shrinks from 5 to 3.
    if (std::chrono::steady_clock::now() - s.burstAt <= kBurstWindow) s.burstKeys = s.keys.size();
    // Cuts from the back, where the later keys are. The minimum keeps resize from adding empty
    // keys should the count exceed the queue.
    s.keys.resize(std::min(s.burstKeys, s.keys.size()));
    s.burstKeys = s.keys.size();
    s.pendingScan = -1;
}

// The key joins the script rather than the live queue, so it arrives only when the program looks
// for a key.
void PlatPushKey(uint16_t word, uint8_t shift) {
    platint::Ensure();
    platint::S().scripted.push_back({word, shift});
}

// Counts live and scripted keys together without polling the backend; a scan code still owed by
// PlatGetCh is not included.
size_t PlatKeysQueued() {
    platint::Ensure();
    return platint::S().keys.size() + platint::S().scripted.size();
}

unsigned PlatKeysStarved() {
    platint::Ensure();
    return platint::S().starved;
}

bool PlatKeyFromName(const std::string& nameIn, PlatKey* key) {
    std::string name = nameIn;
    unsigned mods = 0;
    // Prefixes may be stacked in any order, as in "C-S-Left".
    for (;;) {
        auto pre = [&](const char* p) {
            size_t n = std::strlen(p);
            // Something must remain after the prefix, so a name is never stripped to nothing, and
            // "C--" reads as Ctrl with the minus key.
            if (name.size() > n && Ieq(name.substr(0, n), p)) {
                name = name.substr(n);
                return true;
            }
            return false;
        };
        if (pre("S-") || pre("Shift+") || pre("Shift-")) mods |= M_SHIFT;
        else if (pre("C-") || pre("Ctrl+") || pre("Ctrl-")) mods |= M_CTRL;
        else if (pre("A-") || pre("M-") || pre("Alt+") || pre("Alt-")) mods |= M_ALT;
        else break;
    }
    if (name.empty()) return false;
    // A raw BIOS word: "0x4800" is Up. Here a modifier prefix sets shift bits only and leaves the
    // word as given. Trailing characters or a value above 0xFFFF make the name invalid.
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(name.c_str() + 2, &end, 16);
        if (*end || v > 0xFFFF) return false;
        *key = {static_cast<uint16_t>(v), ShiftBits(mods)};
        return true;
    }
    // Other spellings for input only; PlatKeyName answers with the names in kSpecials.
    static const struct {
        const char* alias;
        int idx;
    } aliases[] = {{"Backspace", kBSpace}, {"BS", kBSpace}, {"Escape", kEsc}, {"Return", kEnter},
                   {"PageUp", kPgUp},      {"PPage", kPgUp}, {"PageDown", kPgDn}, {"NPage", kPgDn},
                   {"Insert", kIns},      {"IC", kIns},     {"Delete", kDel},     {"DC", kDel}};
    for (int i = 0; i < static_cast<int>(sizeof(kSpecials) / sizeof(kSpecials[0])); ++i)
        if (Ieq(name, kSpecials[i].name)) {
            *key = SpecialKey(i, mods);
            return true;
        }
    for (const auto& a : aliases)
        if (Ieq(name, a.alias)) {
            *key = SpecialKey(a.idx, mods);
            return true;
        }
    if (name.size() == 1) {
        *key = CharKey(static_cast<uint8_t>(name[0]), mods);
        return true;
    }
    // One UTF-8 character that CP437 has.
    std::string cp = PlatUtf8ToCp437(name);
    // A plain '?' is one byte long and was dealt with above, so a '?' here is taken as a character
    // without a CP437 match. The word is the CP437 byte with scan code 0.
    if (cp.size() == 1 && cp[0] != '?') {
        *key = {static_cast<uint8_t>(cp[0]), ShiftBits(mods)};
        return true;
    }
    return false;
}

std::string PlatKeyName(uint16_t word, uint8_t shift) {
    for (const auto& k : kSpecials) {
        // Several keys use one word for more than one modifier, so the shift state decides: 0x4800
        // is "Up", or "S-Up" with Shift. The last test catches a plain word whose modifiers fit no
        // column, so Up with only the Ctrl bit is still "Up".
        const char* pre = nullptr;
        if (word == k.plain && !(shift & (PLAT_SHIFT_ANY | PLAT_SHIFT_CTRL | PLAT_SHIFT_ALT))) pre = "";
        else if (word == k.shift && (shift & PLAT_SHIFT_ANY)) pre = "S-";
        else if (word == k.ctrl && (shift & PLAT_SHIFT_CTRL)) pre = "C-";
        else if (word == k.alt && (shift & PLAT_SHIFT_ALT)) pre = "A-";
        else if (word == k.plain) pre = "";
        if (pre) return std::string(pre) + k.name;
    }
    uint8_t a = word & 0xFF;
    if (a >= 0x20 && a < 0x7F) return std::string(1, static_cast<char>(a));
    if (a >= 1 && a <= 26) return std::string("C-") + static_cast<char>('a' + a - 1);
    char buf[16];
    // The form for words with neither a name nor a character, such as 0x1E00 for Alt+A.
    // PlatKeyFromName reads it back as the same word.
    std::snprintf(buf, sizeof buf, "0x%04X", word);
    return buf;
}

// Keys are gathered first and queued only after the whole script has been understood, so a script
// with an error queues nothing. A null or empty script succeeds with no keys.
bool PlatKeyScript(const char* script) {
    std::vector<PlatKey> keys;
    std::string s = script ? script : "";
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == ',' || s[i] == '\t' || s[i] == '\n') {
            ++i;
            continue;
        }
        // A quoted run is typed character by character, and separators inside it are ordinary
        // characters. There is no escape for a quote inside the run, and an unclosed one fails the
        // script. A quote as the very last character is the quote key itself.
        if (s[i] == '"' && s.size() - i > 1) {
            size_t j = s.find('"', i + 1);
            if (j == std::string::npos) return false;
            std::string cp = PlatUtf8ToCp437(s.substr(i + 1, j - i - 1));
            for (char c : cp) keys.push_back(PlatKeyForChar(static_cast<uint8_t>(c)));
            i = j + 1;
            continue;
        }
        // A token also ends at a comma, so the comma key has to be written in quotes.
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && !(s[j] == ',' && j > i)) ++j;
        PlatKey k;
        if (!PlatKeyFromName(s.substr(i, j - i), &k)) return false;
        keys.push_back(k);
        i = j;
    }
    for (const auto& k : keys) PlatPushKey(k.word, k.shift);
    return true;
}

// ---- Terminal decoder --------------------------------------------------

namespace {

// Terminals send 1 plus the modifier bits: 2 is Shift, 3 Alt, 5 Ctrl, 6 Ctrl+Shift. A missing
// parameter reads as 0 and, like 1, means no modifier.
unsigned ModsFromParam(int p) { return p >= 2 ? static_cast<unsigned>(p - 1) : 0; }

// The final letters that CSI and SS3 sequences share: arrows, Home, End and
// F1 to F4.
bool CursorOrFunctionKey(uint8_t fin, unsigned mods, std::vector<PlatKey>& out) {
    switch (fin) {
    case 'A': out.push_back(SpecialKey(kUp, mods)); return true;
    case 'B': out.push_back(SpecialKey(kDown, mods)); return true;
    case 'C': out.push_back(SpecialKey(kRight, mods)); return true;
    case 'D': out.push_back(SpecialKey(kLeft, mods)); return true;
    case 'H': out.push_back(SpecialKey(kHome, mods)); return true;
    case 'F': out.push_back(SpecialKey(kEnd, mods)); return true;
    case 'P': case 'Q': case 'R': case 'S': out.push_back(SpecialKey(kF1 + (fin - 'P'), mods)); return true;
    default: return false;
    }
}

// Decodes one CSI sequence (the bytes after ESC '['); returns its length
// from the '[' on, 0 when incomplete.
size_t DecodeCsi(const uint8_t* b, size_t n, std::vector<PlatKey>& out) {
    // b[0] == '['
    if (n < 2) return 0;
    if (b[1] == '[') {  // linux console F1-F5: ESC [ [ A..E
        if (n < 3) return 0;
        if (b[2] >= 'A' && b[2] <= 'E') out.push_back(SpecialKey(kF1 + (b[2] - 'A'), 0));
        return 3;
    }
    size_t i = 1;
    char priv = 0;
    if (b[i] == '?' || b[i] == '>' || b[i] == '<' || b[i] == '=') priv = static_cast<char>(b[i++]);
    // Parameters left out read as 0. During the scan np is the index being filled, afterwards the
    // count. For "[1;5C" the values are 1 and 5 and np ends as 2, so the modifier is Ctrl, the key
    // is Right (0x7400) and the length 5.
    int params[8] = {0};
    int np = 0;
    bool any = false;
    while (i < n && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';' || b[i] == ':')) {
        if (b[i] == ';' || b[i] == ':') {
            // Stays at the last slot when a sequence has more than eight parameters, so the array
            // is not overrun.
            if (np < 7) ++np;
        } else {
            params[np] = params[np] * 10 + (b[i] - '0');
            any = true;
        }
        ++i;
    }
    if (any || np) ++np;
    while (i < n && b[i] >= 0x20 && b[i] <= 0x2F) ++i;  // intermediates
    // The final byte has not arrived yet; 0 tells PlatDecodeKeys to wait for more or, at the end
    // of input, to give up on the sequence.
    if (i >= n) return 0;
    uint8_t fin = b[i];
    size_t len = i + 1;
    if (fin < 0x40 || fin > 0x7E) return len;  // malformed: drop
    // Replies are consumed whole so that their digits and letters are not taken for typing. Of
    // these only the device-attributes reply is kept.
    if (priv) {
        if (priv == '?' && fin == 'c') gDaReply.assign(reinterpret_cast<const char*>(b), len);
        return len;  // replies are not keys
    }
    unsigned mods = np >= 2 ? ModsFromParam(params[1]) : 0;
    if (CursorOrFunctionKey(fin, mods, out)) return len;
    switch (fin) {
    case 'Z': out.push_back(SpecialKey(kTab, M_SHIFT | mods)); break;
    case 'u': {  // CSI code ; mods u (fixterms / kitty)
        // The parameter is the character code, so "[97;5u" is Ctrl+A, 0x1E01. Codes without a key
        // here are swallowed.
        int code = params[0];
        if (code == 13) out.push_back(SpecialKey(kEnter, mods));
        else if (code == 27) out.push_back(SpecialKey(kEsc, mods));
        else if (code == 9) out.push_back(SpecialKey(kTab, mods));
        else if (code == 127 || code == 8) out.push_back(SpecialKey(kBSpace, mods));
        else if (code >= 0x20 && code < 0x7F) out.push_back(CharKey(static_cast<uint8_t>(code), mods));
        break;
    }
    case '~': {
        int c = params[0];
        int idx = -1;
        switch (c) {
        case 1: case 7: idx = kHome; break;
        case 2: idx = kIns; break;
        case 3: idx = kDel; break;
        case 4: case 8: idx = kEnd; break;
        case 5: idx = kPgUp; break;
        case 6: idx = kPgDn; break;
        case 11: case 12: case 13: case 14: case 15: idx = kF1 + (c - 11); break;
        // The numbering skips 16 and 22, hence the separate groups: 17 gives index 10 + 5 = 15,
        // which is F6, and 24 gives 21, which is F12.
        case 17: case 18: case 19: case 20: case 21: idx = kF1 + 5 + (c - 17); break;
        case 23: case 24: idx = kF1 + 10 + (c - 23); break;
        case 25: case 26: idx = kF1 + 2 + (c - 25); mods |= M_SHIFT; break;  // rxvt Shift+F3/F4
        case 27: {  // xterm modifyOtherKeys: CSI 27 ; mods ; code ~
            // The key code is the third parameter: "[27;5;13~" is Ctrl+Enter. The key is added
            // right here and idx stays -1, so the push after the switch does not add a second one.
            int code = np >= 3 ? params[2] : 0;
            if (code == 13) out.push_back(SpecialKey(kEnter, mods));
            else if (code == 27) out.push_back(SpecialKey(kEsc, mods));
            else if (code == 9) out.push_back(SpecialKey(kTab, mods));
            else if (code == 127 || code == 8) out.push_back(SpecialKey(kBSpace, mods));
            else if (code >= 0x20 && code < 0x7F) out.push_back(CharKey(static_cast<uint8_t>(code), mods));
            break;
        }
        default: break;
        }
        if (idx >= 0) out.push_back(SpecialKey(idx, mods));
        break;
    }
    default: break;  // focus events, mouse and others: ignored
    }
    return len;
}

// Judges by the first byte alone. A stray continuation byte counts as 1, so the decoder always
// moves forward.
size_t Utf8Len(uint8_t b) {
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

// Appends keys to out and returns how many bytes were used. Unless final is set, it stops at the
// start of a sequence that may be incomplete; the caller must pass those bytes again with what
// follows them. With final set, nothing more is expected and the rest is decoded as it stands.
size_t PlatDecodeKeys(const uint8_t* b, size_t n, bool final, std::vector<PlatKey>& out) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = b[i];
        if (c == 0x1B) {
            if (i + 1 >= n) {
                // A lone ESC may be the key or the start of a sequence, and only the absence of
                // further bytes tells them apart.
                if (!final) return i;
                out.push_back(SpecialKey(kEsc, 0));
                ++i;
                continue;
            }
            uint8_t d = b[i + 1];
            if (d == '[') {
                size_t len = DecodeCsi(b + i + 1, n - i - 1, out);
                if (len == 0) {
                    if (!final) return i;
                    // Incomplete after the timeout: Alt+[ would be odd; take Esc.
                    out.push_back(SpecialKey(kEsc, 0));
                    // Steps over the ESC only, so the '[' and what follows are then decoded as
                    // ordinary characters.
                    ++i;
                    continue;
                }
                // The length from DecodeCsi starts at '[', so the ESC is added.
                i += 1 + len;
                continue;
            }
            if (d == 'O') {
                if (i + 2 >= n) {
                    if (!final) return i;
                    out.push_back(CharKey('O', M_ALT));
                    i += 2;
                    continue;
                }
                uint8_t e = b[i + 2];
                unsigned mods = 0;
                size_t len = 3;
                if (e >= '2' && e <= '8' && i + 3 < n) {  // ESC O 2 P (some terminals)
                    mods = ModsFromParam(e - '0');
                    e = b[i + 3];
                    len = 4;
                }
                // Other unknown final letters produce no key, but their bytes are still skipped
                // below.
                if (!CursorOrFunctionKey(e, mods, out) && e == 'M')
                    out.push_back(SpecialKey(kEnter, mods));  // keypad Enter
                i += len;
                continue;
            }
            if (d == 0x1B) {  // Esc Esc: the first is a lone Esc
                out.push_back(SpecialKey(kEsc, 0));
                // The second ESC is left in place because it may open a sequence of its own: ESC
                // ESC [ A gives Esc and then Up.
                ++i;
                continue;
            }
            // Alt + key.
            if (d == '\r') out.push_back(SpecialKey(kEnter, M_ALT));
            else if (d == '\t') out.push_back(SpecialKey(kTab, M_ALT));
            else if (d == 0x7F || d == 0x08) out.push_back(SpecialKey(kBSpace, M_ALT));
            else if (d >= 1 && d <= 26) out.push_back(CharKey(static_cast<uint8_t>('a' + d - 1), M_ALT | M_CTRL));
            else if (d >= 0x20 && d < 0x7F) out.push_back(CharKey(d, M_ALT));
            i += 2;
            continue;
        }
        if (c >= 0x80) {
            size_t len = Utf8Len(c);
            // A character cut off at the end of the buffer is kept for the next call, or dropped
            // when no more will come.
            if (i + len > n) {
                if (!final) return i;
                i = n;
                break;
            }
            std::string cp = PlatUtf8ToCp437(std::string(reinterpret_cast<const char*>(b + i), len));
            if (cp.size() == 1 && cp[0] != '?') out.push_back({static_cast<uint8_t>(cp[0]), 0});
            i += len;
            continue;
        }
        // These control bytes lie outside the letter range of PlatKeyForChar, which would return
        // them with scan code 0. The words match those CharKey makes for Ctrl with 2, \, ], 6 and
        // minus.
        if (c == 0) out.push_back({0x0300, PLAT_SHIFT_CTRL});
        else if (c == 0x1C) out.push_back({0x2B1C, PLAT_SHIFT_CTRL});
        else if (c == 0x1D) out.push_back({0x1B1D, PLAT_SHIFT_CTRL});
        else if (c == 0x1E) out.push_back({0x071E, PLAT_SHIFT_CTRL});
        else if (c == 0x1F) out.push_back({0x0C1F, PLAT_SHIFT_CTRL});
        else out.push_back(PlatKeyForChar(c));
        ++i;
    }
    return i;
}
