#include "insauto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "insexec.hpp"
#include "platdos.hpp"
#include "platout.hpp"

namespace {

const char kAutoexec[] = "C:\\AUTOEXEC.BAT";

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

std::vector<InsLine> InsSplitLines(const std::string& bytes, std::string* fromCtrlZ) {
    std::vector<InsLine> lines;
    size_t end = bytes.find('\x1A');
    if (end == std::string::npos) end = bytes.size();
    if (fromCtrlZ) *fromCtrlZ = bytes.substr(end);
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

std::string InsJoinLines(const std::vector<InsLine>& lines, const std::string& fromCtrlZ) {
    std::string out;
    for (const InsLine& l : lines) {
        out += l.text;
        if (l.lineFeed) out += "\r\n";
    }
    return out + fromCtrlZ;
}

bool InsDosDeviceName(const std::string& component) {
    // The part before any extension decides: DOS opens NUL.DIR as NUL.
    std::string base = component.substr(0, component.find('.'));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kDevices[] = {"NUL", "CON", "PRN", "AUX", "CLOCK$"};
    for (const char* device : kDevices)
        if (base == device) return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

bool InsDosPathOk(const std::string& path) {
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\')
        return false;
    for (size_t i = 3; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F || std::strchr(" ;,=+<>|\"[]*?", c)) return false;
    }
    // A device name is no directory: DOS cannot make one of that name.
    for (size_t start = 3; start < path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (InsDosDeviceName(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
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

void InsEditLines(std::vector<InsLine>& lines, const InsAutoexecChoice& chosen, std::vector<std::string>& problems) {
    // A directory goes into a PATH or SET line only when DOS could name it:
    // a ';' or '|' in it would add entries or commands of its own.
    InsAutoexecChoice choice = chosen;
    if (choice.path && !InsDosPathOk(choice.installDir)) {
        choice.path = false;
        problems.push_back("The Directory " + choice.installDir + " Is Not A Valid DOS Name");
    }
    if (choice.qmsetup && !InsDosPathOk(choice.tempDir)) {
        choice.qmsetup = false;
        problems.push_back("The Directory " + choice.tempDir + " Is Not A Valid DOS Name");
    }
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

namespace {

// The DOS read-only attribute is the owner's write bit; it holds for root
// too, who could write the file anyway.
bool ReadOnly(const std::string& host, const struct stat& st) {
    return (st.st_mode & S_IWUSR) == 0 || access(host.c_str(), W_OK) != 0;
}

// Writes the new contents to a scratch file of our own beside target and
// renames it over target, as every output of the suite is written: the
// scratch file has no name until it replaces target (where the file system
// allows unnamed files), so nothing planted can be written through and not
// even a kill leaves it behind; it takes the old file's mode and, where the
// process may, its owner and group. It reaches the disk before it takes
// the old file's place.
bool ReplaceContents(const std::string& target, const std::string& contents) {
    PlatOutput out;
    if (!out.Examine(target.c_str()) || out.Kind() != PlatOutKind::Replace || !out.Open()) return false;
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = write(out.Fd(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fsync(out.Fd()) == 0 && out.Commit();
}

// An existing name that is not a plain file (a link, a FIFO, a device) is
// no place for COPY to write a backup: it would write through it.
bool FitForBackup(const std::string& backupName) {
    const std::string host = PlatHostPath(backupName.c_str(), true);
    struct stat st;
    return !host.empty() && (lstat(host.c_str(), &st) != 0 || S_ISREG(st.st_mode));
}

}  // namespace

void InsUpdateAutoexec(const InsAutoexecChoice& choice, const std::string& backupName, InsReport& report) {
    // A link is followed to the file it names: that file is edited and the
    // link stays as it is.
    const std::string named = PlatHostPath(kAutoexec, false);
    struct stat st;
    if (named.empty() || stat(named.c_str(), &st) != 0) {
        report.problems.push_back("Cannot Open C:\\AUTOEXEC.BAT");
        report.autoexecFound = false;
        return;
    }
    // A FIFO would never answer, a device is no file to edit.
    if (!S_ISREG(st.st_mode)) {
        report.problems.push_back("C:\\AUTOEXEC.BAT Is Not A Plain File And Has Not Been Updated");
        return;
    }
    char* resolved = realpath(named.c_str(), nullptr);
    if (!resolved) {
        report.problems.push_back("Cannot Open C:\\AUTOEXEC.BAT");
        report.autoexecFound = false;
        return;
    }
    const std::string target = resolved;
    std::free(resolved);

    std::string bytes;
    if (!ReadAll(kAutoexec, bytes)) {
        report.problems.push_back("Cannot Open C:\\AUTOEXEC.BAT");
        report.autoexecFound = false;
        return;
    }
    // A read-only file stays as it is, even though the directory would let
    // the new contents be renamed over it, and even for root; nothing is
    // written, so no backup is made either (the next run would otherwise
    // take the .PRV name for nothing).
    if (ReadOnly(target, st)) {
        report.problems.push_back("Cannot Write To C:\\AUTOEXEC.BAT");
        return;
    }
    // The user was told the old file would be kept; without that copy the
    // only one is not touched.
    if (!FitForBackup(backupName) || !InsRun({InsCommand::Copy, {"c:\\autoexec.bat", backupName}})) {
        report.problems.push_back("Cannot Copy C:\\AUTOEXEC.BAT To " + backupName);
        return;
    }

    // Whatever follows a Ctrl-Z is no text to DOS, but it is the user's:
    // it goes back byte for byte after the edited lines.
    std::string afterText;
    std::vector<InsLine> lines = InsSplitLines(bytes, &afterText);
    InsEditLines(lines, choice, report.problems);

    // The new contents replace the old in one step, so a full disk cannot
    // leave half a file behind.
    if (!ReplaceContents(target, InsJoinLines(lines, afterText))) {
        report.problems.push_back("Cannot Write To C:\\AUTOEXEC.BAT");
        return;
    }
    report.updated = true;
}
