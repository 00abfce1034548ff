/*
 * Runs a piece of UI against a freshly reset platform and toolkit, then checks the text cells it
 * left behind. Diff decodes each picture row into 80 code points and compares them with the cells,
 * converted from code page 437 to Unicode. The screen is the platform layer's own state, so Diff
 * and Dump see whatever the latest drawing left there.
 */
#include "screen.hpp"

#include <sstream>

#include "menu.hpp"
#include "platkbd.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

namespace screen {

void Run(const char* keyScript, long clockSeconds, const std::function<void()>& ui) {
    PlatReset();
    MnuReset();
    if (keyScript && *keyScript) PlatKeyScript(keyScript);
    PlatSetFakeClock(static_cast<time_t>(clockSeconds));
    ui();
}

std::vector<std::string> Lines(const char* picture) {
    std::vector<std::string> lines;
    std::string s = picture ? picture : "";
    // Only one newline goes, so "\n\nA" still gives a blank first row and puts A on row 2.
    if (!s.empty() && s[0] == '\n') s.erase(0, 1);
    std::stringstream in(s);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

namespace {

// Code points of one UTF-8 line, padded with blanks to 80.
std::vector<uint32_t> CodePoints(const std::string& utf8) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        // The lead byte gives the number of continuation bytes: E2 94 8C has two, keeps 2 from E2,
        // then builds 0x94 and 0x250C, the corner glyph.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        out.push_back(cp);
        i += 1 + extra;
    }
    // Also cuts longer lines, so Diff can index columns 1 to 80 without a check.
    out.resize(80, ' ');
    return out;
}

uint32_t Shown(uint8_t ch) {
    // A cell holding 0 looks blank, so it must match the padding.
    if (ch == 0 || ch == 0x20) return ' ';
    return PlatCp437ToUnicode(ch);
}

}  // namespace

std::string Diff(const std::vector<std::string>& text, const std::vector<std::string>& attrs,
                 const std::map<char, unsigned char>& legend) {
    std::ostringstream out;
    for (int row = 1; row <= 25; ++row) {
        // A missing row counts as blanks, unlike a missing attribute row, which matches anything.
        const std::vector<uint32_t> want = CodePoints(row <= static_cast<int>(text.size()) ? text[row - 1] : "");
        const std::string keys = row <= static_cast<int>(attrs.size()) ? attrs[row - 1] : "";
        for (int col = 1; col <= 80; ++col) {
            const uint32_t got = Shown(PlatCellChar(row, col));
            if (got != want[col - 1]) {
                std::string a, b;
                PlatAppendUtf8(a, want[col - 1]);
                PlatAppendUtf8(b, got);
                out << "row " << row << " col " << col << ": expected '" << a << "' got '" << b << "'\n";
            }
            if (col <= static_cast<int>(keys.size()) && keys[col - 1] != '.') {
                auto it = legend.find(keys[col - 1]);
                if (it == legend.end()) {
                    out << "row " << row << " col " << col << ": no legend for '" << keys[col - 1] << "'\n";
                } else if (PlatCellAttr(row, col) != it->second) {
                    // The casts print numbers instead of characters; std::dec keeps later row and
                    // column numbers decimal.
                    out << "row " << row << " col " << col << ": attribute 0x" << std::hex
                        << int(PlatCellAttr(row, col)) << " expected 0x" << int(it->second) << std::dec << "\n";
                }
            }
        }
    }
    return out.str();
}

std::string Dump() {
    std::ostringstream out;
    for (int row = 1; row <= 25; ++row) out << PlatRowUtf8(row) << "\n";
    return out.str();
}

}  // namespace screen
