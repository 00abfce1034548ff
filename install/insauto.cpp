#include "insauto.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "insexec.hpp"
#include "platdos.hpp"

namespace {

const char kAutoexec[] = "C:\\AUTOEXEC.BAT";
const char kScratch[] = "C:\\AUTOEXEC.$$$";

// COMMAND.COM reads at most 127 characters of a batch line; a longer PATH
// line would be cut and leave a damaged PATH behind.
constexpr size_t kMaxLine = 127;

bool LetterIs(char c, char upper) { return std::toupper(static_cast<unsigned char>(c)) == upper; }

bool StartsCaseBlind(const std::string& s, const char* word) {
    size_t n = std::strlen(word);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (word[i] == ' ' || word[i] == '=' ? s[i] != word[i] : !LetterIs(s[i], word[i])) return false;
    return true;
}

bool HasLine(const std::vector<InsLine>& lines, const char* text) {
    for (const InsLine& l : lines)
        if (l.text == text) return true;
    return false;
}

// Puts a line after index `after` (-1: at the top). The line it follows
// gets a line break first if it lacked one, so the new line stands on its
// own rather than running onto the end of the old last line.
void InsertAfter(std::vector<InsLine>& lines, int after, const std::string& text) {
    if (after >= 0 && !lines[after].lineFeed) lines[after].lineFeed = true;
    lines.insert(lines.begin() + (after + 1), InsLine{text, true});
}

bool ReadAll(const char* path, std::string& out) {
    FILE* f = PlatFopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

std::vector<InsLine> InsSplitLines(const std::string& bytes) {
    std::vector<InsLine> lines;
    size_t end = bytes.find('\x1A');
    if (end == std::string::npos) end = bytes.size();
    size_t start = 0;
    while (start < end) {
        size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos || lf >= end) {
            lines.push_back({bytes.substr(start, end - start), false});
            break;
        }
        size_t stop = lf;
        if (stop > start && bytes[stop - 1] == '\r') --stop;
        lines.push_back({bytes.substr(start, stop - start), true});
        start = lf + 1;
    }
    return lines;
}

std::string InsJoinLines(const std::vector<InsLine>& lines) {
    std::string out;
    for (const InsLine& l : lines) {
        out += l.text;
        if (l.lineFeed) out += "\r\n";
    }
    return out;
}

int InsPathValueStart(const std::string& line) {
    if (StartsCaseBlind(line, "SET PATH=")) return 9;
    if (line.size() >= 5 && StartsCaseBlind(line, "PATH") && (line[4] == ' ' || line[4] == '=')) {
        size_t i = 4;
        while (i < line.size() && (line[i] == ' ' || line[i] == '=')) ++i;
        return static_cast<int>(i);
    }
    return -1;
}

void InsEditLines(std::vector<InsLine>& lines, const InsAutoexecChoice& choice, std::vector<std::string>& problems) {
    int firstPath = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (InsPathValueStart(lines[i].text) >= 0) {
            firstPath = static_cast<int>(i);
            break;
        }

    if (choice.path) {
        const std::string& dir = choice.installDir;
        for (InsLine& line : lines) {
            int start = InsPathValueStart(line.text);
            if (start < 0) continue;
            std::string value = line.text.substr(static_cast<size_t>(start));
            bool present = false;
            for (size_t p = 0; p < value.size() && !present;) {
                size_t semi = value.find(';', p);
                if (semi == std::string::npos) semi = value.size();
                present = value.compare(p, semi - p, dir) == 0;
                p = semi + 1;
            }
            if (present) {
                problems.push_back("Path " + dir + " Was Already Found And Has Not Been Added");
                continue;
            }
            std::string replaced = "set PATH=" + dir + ";" + value;
            if (replaced.size() <= kMaxLine) {
                line.text = replaced;
                break;
            }
            problems.push_back("Path Specification Has Not Been Updated Since");
            problems.push_back("The Limit Of 128 Characters Would Have Been Exeeded");
        }
        if (firstPath < 0) problems.push_back("Path Specification Could Not Be Found");
    }

    int insertAt = firstPath >= 0 ? firstPath : static_cast<int>(lines.size()) - 1;

    if (choice.capture) {
        if (!HasLine(lines, "SNAPWELL")) {
            int last = static_cast<int>(lines.size()) - 1;
            InsertAfter(lines, last, "SNAPWELL");
            // The insertion point moves down a line whatever it was, so with
            // a line after PATH the next lines go after that one.
            ++insertAt;
        } else {
            problems.push_back("SNAPWELL Was Already Called And Has Not Been Added");
        }
    }

    if (choice.timeouts) {
        if (!HasLine(lines, "MODE LPT1,,p")) {
            InsertAfter(lines, insertAt, "MODE LPT1,,p");
            ++insertAt;
        } else {
            problems.push_back("MODE LPT1,,p Was Already Called And Has Not Been Added");
        }
    }

    if (choice.qmsetup) {
        int found = -1;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.rfind("SET QMSETUP=", 0) == 0 || lines[i].text.rfind("set qmsetup=", 0) == 0)
                found = static_cast<int>(i);
        std::string set = "SET QMSETUP=" + choice.tempDir;
        if (found < 0) {
            InsertAfter(lines, insertAt, set);
            ++insertAt;
        } else {
            lines[found] = InsLine{set, true};
            problems.push_back("The Environment Variable QMSETUP Was Already Set And Has Been Updated");
        }
    }
}

std::string InsBackupName() {
    if (FILE* f = PlatFopen("C:\\AUTOEXEC.OLD", "r")) {
        std::fclose(f);
        return "C:\\AUTOEXEC.PRV";
    }
    return "C:\\AUTOEXEC.OLD";
}

void InsUpdateAutoexec(const InsAutoexecChoice& choice, const std::string& backupName, InsReport& report) {
    const bool backedUp = InsRun({InsCommand::Copy, {"c:\\autoexec.bat", backupName}});

    std::string bytes;
    if (!ReadAll(kAutoexec, bytes)) {
        report.problems.push_back("Cannot Open C:\\AUTOEXEC.BAT");
        report.autoexecFound = false;
        return;
    }
    // The user was told the old file would be kept; without that copy the
    // only one is not touched.
    if (!backedUp) {
        report.problems.push_back("Cannot Copy C:\\AUTOEXEC.BAT To " + backupName);
        return;
    }
    // A read-only file stays as it is, even though the directory would let
    // the new contents be renamed over it.
    FILE* probe = PlatFopen(kAutoexec, "r+b");
    if (!probe) {
        report.problems.push_back("Cannot Write To C:\\AUTOEXEC.BAT");
        return;
    }
    std::fclose(probe);

    std::vector<InsLine> lines = InsSplitLines(bytes);
    InsEditLines(lines, choice, report.problems);
    const std::string out = InsJoinLines(lines);

    // The new contents go to a scratch file first and replace the old one
    // in one step, so a full disk cannot leave half a file behind.
    const std::string scratch = PlatHostPath(kScratch, true);
    const std::string target = PlatHostPath(kAutoexec, false);
    bool written = false;
    if (FILE* f = PlatFopen(kScratch, "wb")) {
        written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        written = (std::fflush(f) == 0) && written;
        written = (std::fclose(f) == 0) && written;
    }
    if (!written || std::rename(scratch.c_str(), target.c_str()) != 0) {
        PlatRemove(kScratch);
        report.problems.push_back("Cannot Write To C:\\AUTOEXEC.BAT");
        return;
    }
    report.updated = true;
}
