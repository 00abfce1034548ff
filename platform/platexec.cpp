// Program chaining and the small command interpreter behind it. Programs
// run from argument vectors only; the interpreter's built-ins work through
// the DOS file calls of this layer, so they see the same drives and the
// same case-blind names as the programs that hand them command lines.
#include "platexec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dosint.hpp"
#include "platint.hpp"
#include "platdos.hpp"
#include "platkbd.hpp"
#include "platout.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

extern char** environ;

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IEq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool HasWild(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Where the directory part of a DOS or host path ends (one past its last
// separator); 0 when there is none.
size_t NameStart(const std::string& p) {
    size_t cut = p.find_last_of("\\/:");
    return cut == std::string::npos ? 0 : cut + 1;
}

// Appends a name to a directory written the DOS or the host way.
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '\\' || last == '/' || last == ':') return dir + name;
    bool host = dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos;
    return dir + (host ? "/" : "\\") + name;
}

std::string HostCwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

std::string Absolute(const std::string& host) {
    if (host.empty() || host[0] == '/') return host;
    return HostCwd() + "/" + host;
}

int ExecErrno(int e) {
    switch (e) {
    case ENOENT: case ENOTDIR: case ELOOP: case ENAMETOOLONG: return PLAT_EXEC_ENOENT;
    case E2BIG: return PLAT_EXEC_E2BIG;
    case ENOEXEC: case ETXTBSY: return PLAT_EXEC_ENOEXEC;
    case ENOMEM: case EAGAIN: return PLAT_EXEC_ENOMEM;
    case EACCES: case EPERM: return PLAT_EXEC_EACCES;
    default: return PLAT_EXEC_EINVAL;
    }
}

// Can the host run this file? Checked before the screen is handed back, so
// that a failure keeps the running program's screen.
int Runnable(const std::string& host) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return ExecErrno(errno);
    if (!S_ISREG(st.st_mode)) return PLAT_EXEC_EACCES;
    if (access(host.c_str(), X_OK) != 0) return PLAT_EXEC_EACCES;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ExecErrno(errno);
    unsigned char magic[4] = {};
    ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    bool elf = n == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
    return elf || script ? PLAT_EXEC_OK : PLAT_EXEC_ENOEXEC;
}

bool Readable(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(host.c_str(), R_OK) == 0;
}

// The host file in a directory whose name matches without regard to case
// (the exact spelling first). dir is a DOS or host directory, "" for the
// current one.
std::string MatchInDir(const std::string& dir, const std::string& name) {
    if (name.empty() || HasWild(name)) return {};
    PlatFind f;
    std::string first;
    for (unsigned e = PlatFindFirst(JoinPath(dir, name).c_str(), PLAT_A_HIDDEN, &f); e == 0; e = PlatFindNext(&f)) {
        if (std::strcmp(f.name, name.c_str()) == 0) return f.name;
        // "NAME.*" rules do not apply here: a mask without wildcards still
        // matches only the whole name.
        if (strcasecmp(f.name, name.c_str()) == 0 && first.empty()) first = f.name;
    }
    return first;
}

std::string HostDir(const std::string& dir) {
    if (dir.empty()) return HostCwd();
    std::string h = PlatHostPath(dir.c_str(), false);
    return Absolute(h);
}

struct Lookup {
    std::string host;
    int err = PLAT_EXEC_ENOENT;
};

// Tries the candidate names of one program in one directory.
bool FindIn(const std::string& dir, const std::string& base, const std::string& ext, Lookup* out) {
    std::vector<std::pair<std::string, bool>> cands;  // name, batch
    std::string e = Upper(ext);
    if (e.empty()) {
        cands = {{base + ".COM", false}, {base + ".EXE", false}, {base, false}, {base + ".BAT", true}};
    } else if (e == "COM" || e == "EXE") {
        cands = {{base + "." + ext, false}, {base, false}};
    } else if (e == "BAT") {
        cands = {{base + "." + ext, true}};
    } else {
        cands = {{base + "." + ext, false}};
    }
    std::string hostDir;
    bool haveDir = false;
    for (auto& [name, batch] : cands) {
        std::string m = MatchInDir(dir, name);
        if (m.empty()) continue;
        if (!haveDir) {
            hostDir = HostDir(dir);
            haveDir = true;
        }
        std::string host = hostDir == "/" ? "/" + m : hostDir + "/" + m;
        if (batch || PlatIsBatchFile(host)) {
            if (Readable(host)) {
                out->host = host;
                out->err = PLAT_EXEC_OK;
                return true;
            }
            out->err = PLAT_EXEC_EACCES;
            continue;
        }
        int r = Runnable(host);
        if (r == PLAT_EXEC_OK) {
            out->host = host;
            out->err = PLAT_EXEC_OK;
            return true;
        }
        // A bare name that is a directory or a data file is not the
        // program; keep looking, but remember why a named one failed.
        if (out->err == PLAT_EXEC_ENOENT) out->err = r;
    }
    return false;
}

// A PATH entry that names a directory wherever the current one is: a host
// path from the root or a DOS path from a drive's root ("C:\\QMVANT"). One
// from the current drive's root ("\\QMVANT") depends on the drive the user
// stands on, as a relative one depends on the directory.
bool AbsoluteDir(const std::string& d) {
    if (d.empty()) return false;
    if (d[0] == '/') return true;
    return d.size() >= 3 && std::isalpha(static_cast<unsigned char>(d[0])) && d[1] == ':' && d[2] == '\\';
}

// The PATH entries searched for a program. Entries that depend on the
// current directory or drive (empty ones, ".", "bin", "C:BIN", "\\BIN")
// are skipped: a program is never taken from wherever the user happens to
// stand.
std::vector<std::string> PathDirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("PATH");
    if (!env) return dirs;
    std::string s = env;
    char sep = s.find(';') != std::string::npos || s.find('\\') != std::string::npos ? ';' : ':';
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find(sep, pos);
        if (end == std::string::npos) end = s.size();
        std::string d = s.substr(pos, end - pos);
        pos = end + 1;
        if (AbsoluteDir(d)) dirs.push_back(d);
    }
    return dirs;
}

std::string programDirOverride;

// The host directory of the running program's own file.
std::string OwnProgramDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    std::string exe = buf;
    size_t cut = exe.find_last_of('/');
    return cut == std::string::npos ? std::string() : cut == 0 ? std::string("/") : exe.substr(0, cut);
}

Lookup FindProgram(const std::string& name) {
    Lookup out;
    if (name.empty() || HasWild(name)) return out;
    size_t ns = NameStart(name);
    std::string dir = name.substr(0, ns), file = name.substr(ns);
    if (file.empty()) return out;
    std::string base = file, ext;
    size_t dot = file.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        base = file.substr(0, dot);
        ext = file.substr(dot + 1);
    }
    if (!dir.empty()) {
        FindIn(dir, base, ext, &out);
        return out;
    }
    // The suite's own programs come first, so a file that happens to bear
    // a suite program's name elsewhere on the PATH cannot stand in for it;
    // the current directory is not searched (a name with a directory part,
    // ".\\X", runs a program from there).
    std::string own = PlatProgramDir();
    if (!own.empty() && FindIn(own, base, ext, &out)) return out;
    for (const std::string& d : PathDirs())
        if (FindIn(d, base, ext, &out)) return out;
    return out;
}

// ---- DOS devices -----------------------------------------------------------

// The reserved names of DOS: in any directory and with any extension they
// are devices, never files ("COPY X NUL" discards, "ECHO A > CON" shows).
// The host has no printer or serial ports behind PRN, AUX, COMn and LPTn:
// using them fails, and no file of that name is ever made.
enum class Device { None, Console, Null, Absent };

// The device name a DOS path stands for ("NUL" for "C:\\X\\nul.txt"), or
// empty. Host paths ("/tmp/con") keep their host meaning.
std::string DeviceName(const std::string& path) {
    if (path.find('/') != std::string::npos && path.find('\\') == std::string::npos) return {};
    std::string p = path;
    if (p.size() > 2 && p.back() == ':') p.pop_back();
    std::string name = Upper(p.substr(NameStart(p)));
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    static const char* const kDevices[] = {"CON",  "NUL",  "PRN",  "AUX",  "COM1", "COM2",
                                           "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
    for (const char* d : kDevices)
        if (name == d) return name;
    return {};
}

Device DeviceOf(const std::string& path) {
    std::string name = DeviceName(path);
    if (name.empty()) return Device::None;
    if (name == "CON") return Device::Console;
    if (name == "NUL") return Device::Null;
    return Device::Absent;
}

// ---- Output of a command --------------------------------------------------

// Set while a batch file runs in place of the program that started it: its
// console is that program's text screen, as DOS's console was the screen.
bool consoleIsScreen = false;

bool ConsoleOnScreen() { return consoleIsScreen || PlatCurrentBackend() == PlatBackend::Terminal; }

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { Close(); }

    // Opens a redirection target; false (with a message on the console)
    // when it cannot be opened.
    bool Open(const std::string& target, bool append) {
        switch (DeviceOf(target)) {
        case Device::Console: return true;
        case Device::Null: file_ = std::fopen("/dev/null", "wb"); break;
        case Device::Absent: return false;
        case Device::None: file_ = PlatFopen(target.c_str(), append ? "ab" : "wb"); break;
        }
        return file_ != nullptr;
    }
    // Writes where another output writes, without owning its file: the
    // lines of a batch file whose call was redirected.
    void Borrow(const Output* other) {
        if (other && other->file_) {
            file_ = other->file_;
            owned_ = false;
        }
    }
    bool Redirected() const { return file_ != nullptr; }
    int Fd() const { return file_ ? fileno(file_) : 1; }

    void Write(const std::string& text) {
        if (file_) {
            std::fwrite(text.data(), 1, text.size(), file_);
            std::fflush(file_);
        } else if (ConsoleOnScreen()) {
            // Line ends as the console takes them: "\r\n" and "\n" start a row.
            std::string shown;
            for (size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
            PlatOutText(shown.c_str());
            PlatFlush();
        } else {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    }
    // A line of the interpreter's own (ECHO, a message): a file gets the
    // CR LF that DOS writes and DOS programs reading it expect; the console
    // a plain line end.
    void Line(const std::string& text) { Write(text + (file_ ? "\r\n" : "\n")); }
    // A text file shown as TYPE shows it: bytes as they are into a file; on
    // the console CR LF and LF both end a line.
    void Text(const std::string& text) {
        if (file_ || ConsoleOnScreen()) {
            Write(text);
            return;
        }
        std::string shown;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
        Write(shown);
    }

    void Close() {
        if (file_ && owned_) std::fclose(file_);
        file_ = nullptr;
        owned_ = true;
    }

private:
    FILE* file_ = nullptr;
    bool owned_ = true;
};

// ---- Parsing ---------------------------------------------------------------

struct Parsed {
    std::vector<std::string> words;
    std::vector<size_t> wordEnd;  // end of each word in text
    std::string text;             // the line after substitution, redirections cut out
    std::string target;           // redirection target, empty when none
    bool append = false;
    bool hidden = false;          // '@'
    bool bad = false;             // syntax error
};

Parsed Parse(const std::string& line, const std::vector<std::string>* params) {
    Parsed p;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '@') {
        p.hidden = true;
        ++i;
    }
    std::string word;
    bool inWord = false;  // a word has begun (quotes make even an empty one)
    bool quoted = false;
    int redirect = 0;     // 0 none; 1 the next word is the target
    bool haveTarget = false;
    auto endWord = [&]() {
        if (!inWord) return;
        if (redirect == 1) {
            p.target = word;
            haveTarget = true;
            redirect = 0;
        } else {
            p.words.push_back(word);
            p.wordEnd.push_back(p.text.size());
        }
        word.clear();
        inWord = false;
    };
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (params && c == '%' && i + 1 < line.size()) {
            char n = line[i + 1];
            if (n == '%') {
                word += '%';
                inWord = true;
                if (redirect != 1) p.text += '%';
                ++i;
                continue;
            }
            if (n >= '0' && n <= '9') {
                size_t k = static_cast<size_t>(n - '0');
                std::string v = k < params->size() ? (*params)[k] : std::string();
                // Kept inside the word as written; an empty one alone makes
                // no word.
                if (!v.empty()) {
                    word += v;
                    inWord = true;
                    if (redirect != 1) p.text += v;
                }
                ++i;
                continue;
            }
        }
        if (quoted) {
            if (c == '"') quoted = false;
            else word += c;
            if (redirect != 1) p.text += c;
            continue;
        }
        if (c == '"') {
            quoted = true;
            inWord = true;
            if (redirect != 1) p.text += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            endWord();
            if (redirect != 1) p.text += c;
            continue;
        }
        if (c == '>') {
            endWord();
            if (redirect == 1 || haveTarget) p.bad = true;
            p.append = i + 1 < line.size() && line[i + 1] == '>';
            if (p.append) ++i;
            redirect = 1;
            continue;
        }
        if (c == '<' || c == '|') {
            p.bad = true;
            continue;
        }
        word += c;
        inWord = true;
        if (redirect != 1) p.text += c;
    }
    endWord();
    if (quoted || redirect == 1) p.bad = true;
    return p;
}

// ---- The interpreter -------------------------------------------------------

constexpr int kMaxCallDepth = 32;

struct Session {
    bool echo = true;
    const Output* console = nullptr;  // where a redirected batch call's lines write
    int depth = 0;
    bool replace = false;  // the process was handed over: a last program call replaces it
};

struct Result {
    int status = 0;
    bool handOver = false;  // a batch file took over the rest of the current one
};

int RunBatchFile(Session& s, const std::string& host, std::vector<std::string> params, bool tail);

std::string DosMessage(unsigned e) {
    switch (e) {
    case PLAT_EFILENOTFOUND: return "File not found";
    case PLAT_EPATHNOTFOUND: return "Path not found";
    case PLAT_EACCESS: return "Access denied";
    case PLAT_EINVALIDDRIVE: return "Invalid drive";
    case PLAT_ENOTREADY: return "Drive not ready";
    case PLAT_EWRITEPROTECT: return "Write protect error";
    default: return "General failure";
    }
}

std::vector<std::string> SplitSwitches(const std::vector<std::string>& words, const char* allowed, std::string* bad) {
    std::vector<std::string> args;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.size() == 2 && w[0] == '/') {
            if (std::strchr(allowed, std::toupper(static_cast<unsigned char>(w[1])))) continue;
        }
        if (!w.empty() && w[0] == '/') {
            if (bad->empty()) *bad = w;
            continue;
        }
        args.push_back(w);
    }
    return args;
}

bool IsDirectory(const std::string& path) {
    unsigned a = 0;
    return PlatGetFileAttr(path.c_str(), &a) == 0 && (a & PLAT_A_SUBDIR);
}

// The names of the files a path (with * and ? in its name) stands for; a
// directory stands for its files.
unsigned ListFiles(std::string path, std::string* dir, std::vector<std::string>* names) {
    if (IsDirectory(path)) path = JoinPath(path, "*.*");
    size_t ns = NameStart(path);
    *dir = path.substr(0, ns);
    std::string mask = path.substr(ns);
    // A name given in full may be hidden; a mask skips hidden names.
    unsigned attrib = HasWild(mask) ? 0u : unsigned{PLAT_A_HIDDEN};
    PlatFind f;
    unsigned e = PlatFindFirst(path.c_str(), attrib, &f);
    for (; e == 0; e = PlatFindNext(&f))
        if (!(f.attrib & PLAT_A_SUBDIR)) names->push_back(f.name);
    if (e != PLAT_ENOMOREFILES) return e;
    return names->empty() ? unsigned{PLAT_EFILENOTFOUND} : 0u;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An existing host file that is neither a regular file nor a directory
// (a FIFO, a socket, a device node): COPY does not open it, as opening a
// FIFO would wait for a peer that never comes.
bool SpecialHostFile(const std::string& host) {
    struct stat st;
    return !host.empty() && stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Reads up to size bytes; from the console, text ends at a Ctrl-Z.
size_t ReadChunk(FILE* in, char* buf, size_t size, bool console, bool* ended) {
    if (!console) return std::fread(buf, 1, size, in);
    size_t n = 0;
    int c;
    while (n < size && (c = std::fgetc(in)) != EOF) {
        if (c == 0x1A) {
            *ended = true;
            break;
        }
        buf[n++] = static_cast<char>(c);
    }
    return n;
}

// Copies a file or the console to a device: CON shows it, NUL drops it.
bool CopyToDevice(FILE* in, bool fromConsole, Device to) {
    Output screen;  // the console itself, whatever the command's output is sent to
    char buf[65536];
    bool ended = false;
    size_t n;
    while (!ended && (n = ReadChunk(in, buf, sizeof buf, fromConsole, &ended)) > 0)
        if (to == Device::Console) screen.Write(std::string(buf, n));
    return !std::ferror(in);
}

// One binary copy; a failed one leaves the target as it was. Either side
// may be a DOS device.
bool CopyOne(const std::string& src, const std::string& dst, Output& out) {
    const Device from = DeviceOf(src), to = DeviceOf(dst);
    if (from == Device::Absent) {
        out.Line("Read fault error reading device " + DeviceName(src));
        return false;
    }
    if (to == Device::Absent) {
        out.Line("Write fault error writing device " + DeviceName(dst));
        return false;
    }
    std::string hs = from == Device::None ? PlatHostPath(src.c_str(), false) : std::string();
    std::string hd = to == Device::None ? PlatHostPath(dst.c_str(), true) : std::string();
    if (!hs.empty() && !hd.empty() && SameFile(hs, hd)) {
        out.Line("File cannot be copied onto itself");
        return false;
    }
    if (SpecialHostFile(hs)) {
        out.Line("Access denied - " + src);
        return false;
    }
    if (SpecialHostFile(hd)) {
        out.Line("Access denied - " + dst);
        return false;
    }
    const bool fromConsole = from == Device::Console;
    FILE* in = fromConsole ? stdin : from == Device::Null ? std::fopen("/dev/null", "rb") : PlatFopen(src.c_str(), "rb");
    if (!in) {
        out.Line((errno == EACCES ? "Access denied - " : "File not found - ") + src);
        return false;
    }
    auto closeIn = [&] {
        if (!fromConsole) std::fclose(in);
        else std::clearerr(in);
    };
    if (to != Device::None) {
        bool ok = CopyToDevice(in, fromConsole, to);
        closeIn();
        if (!ok) out.Line("Read error - " + src);
        return ok;
    }
    // The copy goes where every output of the suite goes: into a file of
    // its own beside the destination, which replaces it only once it is
    // whole. A failed copy leaves the old destination as it was, and a
    // destination that is a link is replaced where the link points.
    PlatOutput o;
    if (!o.Examine(dst.c_str()) || o.Kind() != PlatOutKind::Replace || !o.Open()) {
        const int e = o.Error();
        closeIn();
        out.Line(e == EACCES || e == EROFS || e == EISDIR ? "Access denied - " + dst : "Invalid path - " + dst);
        return false;
    }
    // The host keeps programs runnable by their mode bits: a copy keeps
    // them, and the source's date and time.
    struct stat source;
    const bool sourceKnown = from == Device::None && fstat(fileno(in), &source) == 0;
    if (sourceKnown) o.GiveMode(source.st_mode & 0777);
    char buf[65536];
    bool ok = true, ended = false;
    int err = 0;
    size_t n;
    while (ok && !ended && (n = ReadChunk(in, buf, sizeof buf, fromConsole, &ended)) > 0) {
        for (size_t done = 0; done < n;) {
            const ssize_t w = write(o.Fd(), buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    const bool readFailed = std::ferror(in) != 0;
    closeIn();
    if (readFailed) ok = false;
    if (ok && sourceKnown) {
        const struct timespec times[2] = {source.st_atim, source.st_mtim};
        futimens(o.Fd(), times);
    }
    if (ok && !o.Commit()) {
        ok = false;
        err = o.Error();
    }
    if (!ok) {
        out.Line(readFailed ? "Read error - " + src : err == ENOSPC ? "Insufficient disk space" : "Write error - " + dst);
        return false;
    }
    return true;
}

int CmdCopy(const Parsed& p, Output& out) {
    std::string bad;
    std::vector<std::string> args = SplitSwitches(p.words, "BVY", &bad);
    if (!bad.empty()) {
        out.Line("Invalid switch - " + bad);
        return 1;
    }
    if (args.empty()) {
        out.Line("Required parameter missing");
        return 1;
    }
    if (args.size() > 2) {
        out.Line("Too many parameters - " + args[2]);
        return 1;
    }
    std::string dst = args.size() > 1 ? args[1] : std::string();
    {
        std::string dn = dst.substr(NameStart(dst));
        if (dn == "*.*" || dn == "*") dst.resize(dst.size() - dn.size());
        else if (HasWild(dn)) {
            out.Line("Invalid parameter - " + args[1]);
            return 1;
        }
    }
    const bool toDevice = DeviceOf(dst) != Device::None;
    bool toDir = !toDevice && (dst.empty() || NameStart(dst) == dst.size() || IsDirectory(dst));
    std::string srcDir;
    std::vector<std::string> names;
    if (DeviceOf(args[0]) != Device::None) {
        // A device is copied from as it is named; "COPY CON X" makes X from
        // what is typed, up to a Ctrl-Z.
        if (toDir) dst = JoinPath(dst, DeviceName(args[0]));
        bool ok = CopyOne(args[0], dst, out);
        out.Line(ok ? "        1 file(s) copied" : "        0 file(s) copied");
        return ok ? 0 : 1;
    }
    unsigned e = ListFiles(args[0], &srcDir, &names);
    if (e) {
        out.Line(e == PLAT_EFILENOTFOUND ? "File not found - " + args[0] : DosMessage(e) + " - " + args[0]);
        out.Line("        0 file(s) copied");
        return 1;
    }
    if (!toDir && !toDevice && names.size() > 1) {
        out.Line("Cannot copy several files into one file - " + dst);
        out.Line("        0 file(s) copied");
        return 1;
    }
    unsigned copied = 0;
    for (const std::string& n : names)
        if (CopyOne(JoinPath(srcDir, n), toDir ? JoinPath(dst, n) : dst, out)) ++copied;
    char line[64];
    std::snprintf(line, sizeof line, "%9u file(s) copied", copied);
    out.Line(line);
    return copied == names.size() ? 0 : 1;
}

// Does this DEL argument stand for every file of a directory: a directory
// itself, or a name made of wildcards alone ("*.*", "*", "????????.???")?
bool DeletesWholeDirectory(const std::string& arg) {
    if (IsDirectory(arg)) return true;
    std::string mask = arg.substr(NameStart(arg));
    if (mask.empty() || mask.find_first_not_of("*?.") != std::string::npos) return false;
    size_t dot = mask.find('.');
    std::string base = mask.substr(0, dot);
    return mask.find('*') != std::string::npos || base.size() >= 8;
}

// The answer to a Y/N question: from the keyboard while a screen backend
// has keys for us, else a line of standard input. No answer (the end of
// the input, Esc, Ctrl-C) is a no.
bool ReadYes() {
    if (PlatCurrentBackend() == PlatBackend::Terminal || PlatKeysQueued() > 0) {
        for (;;) {
            const char c = static_cast<char>(PlatReadKey() & 0xFF);
            if (c == 'Y' || c == 'y') return true;
            if (c == 'N' || c == 'n' || c == 0x1B || c == 0x03) return false;
        }
    }
    std::string line;
    char c;
    ssize_t n;
    while ((n = read(0, &c, 1)) == 1 && c != '\n') line += c;
    size_t k = line.find_first_not_of(" \t");
    return k != std::string::npos && (line[k] == 'Y' || line[k] == 'y');
}

// DOS asks before a whole directory goes; nothing is deleted unless the
// answer is yes, so a batch file run with nobody to answer deletes nothing.
bool Confirmed(Output& out) {
    out.Line("All files in directory will be deleted!");
    out.Write("Are you sure (Y/N)?");
    const bool yes = ReadYes();
    out.Line(yes ? "Y" : "N");
    return yes;
}

// TYPE NAME: the text of one file, up to a Ctrl-Z as DOS ends text.
int CmdType(const Parsed& p, Output& out) {
    if (p.words.size() < 2) {
        out.Line("Required parameter missing");
        return 1;
    }
    if (p.words.size() > 2) {
        out.Line("Too many parameters - " + p.words[2]);
        return 1;
    }
    const std::string& name = p.words[1];
    const Device from = DeviceOf(name);
    if (from == Device::Null) return 0;
    std::string host = from == Device::None ? PlatHostPath(name.c_str(), false) : std::string();
    if (from != Device::None || SpecialHostFile(host)) {
        out.Line("Access denied - " + name);
        return 1;
    }
    FILE* in = PlatFopen(name.c_str(), "rb");
    if (!in) {
        out.Line((errno == EACCES ? "Access denied - " : "File not found - ") + name);
        return 1;
    }
    char buf[65536];
    bool ended = false;
    size_t n;
    while (!ended && (n = ReadChunk(in, buf, sizeof buf, true, &ended)) > 0) out.Text(std::string(buf, n));
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) out.Line("Read error - " + name);
    return failed ? 1 : 0;
}

int CmdDel(const Parsed& p, Output& out) {
    std::string bad;
    std::vector<std::string> args = SplitSwitches(p.words, "", &bad);
    if (!bad.empty()) {
        out.Line("Invalid switch - " + bad);
        return 1;
    }
    if (args.empty()) {
        out.Line("Required parameter missing");
        return 1;
    }
    int status = 0;
    for (const std::string& a : args) {
        if (DeviceOf(a) != Device::None) {
            out.Line("Access denied - " + a);
            status = 1;
            continue;
        }
        if (DeletesWholeDirectory(a) && !Confirmed(out)) {
            status = 1;
            continue;
        }
        std::string dir;
        std::vector<std::string> names;
        unsigned e = ListFiles(a, &dir, &names);
        if (e) {
            out.Line(e == PLAT_EFILENOTFOUND ? "File not found - " + a : DosMessage(e) + " - " + a);
            status = 1;
            continue;
        }
        for (const std::string& n : names) {
            std::string path = JoinPath(dir, n);
            unsigned attr = 0;
            unsigned r = PlatGetFileAttr(path.c_str(), &attr);
            if (r == 0 && (attr & PLAT_A_RDONLY)) r = PLAT_EACCESS;
            if (r == 0) r = PlatRemove(path.c_str());
            if (r) {
                out.Line(DosMessage(r) + " - " + path);
                status = 1;
            }
        }
    }
    return status;
}

int CmdDirectory(const std::string& cmd, const Parsed& p, Output& out) {
    std::vector<std::string> args(p.words.begin() + 1, p.words.end());
    if (cmd == "CD" || cmd == "CHDIR") {
        if (args.empty()) {
            char buf[PATH_MAX];
            out.Line(PlatGetCwd(buf, sizeof buf) ? buf : "");
            return 0;
        }
        if (PlatChDir(args[0].c_str()) != 0) {
            out.Line("Invalid directory");
            return 1;
        }
        return 0;
    }
    if (args.empty()) {
        out.Line("Required parameter missing");
        return 1;
    }
    if (cmd == "MD" || cmd == "MKDIR") {
        if (DeviceOf(args[0]) != Device::None || PlatMkDir(args[0].c_str()) != 0) {
            out.Line("Unable to create directory");
            return 1;
        }
        return 0;
    }
    if (PlatRmDir(args[0].c_str()) != 0) {
        out.Line("Invalid path, not directory,");
        out.Line("or directory not empty");
        return 1;
    }
    return 0;
}

int WaitFor(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return 1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

std::vector<char*> Argv(const std::string& host, const std::vector<std::string>& args) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>(host.c_str()));
    for (size_t i = 1; i < args.size(); ++i) v.push_back(const_cast<char*>(args[i].c_str()));
    v.push_back(nullptr);
    return v;
}

int Spawn(const std::string& host, const std::vector<std::string>& args, Output& out) {
    std::vector<char*> argv = Argv(host, args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out.Redirected()) posix_spawn_file_actions_adddup2(&fa, out.Fd(), 1);
    // On the program's own screen a child's output is copied there.
    int captured[2] = {-1, -1};
    if (!out.Redirected() && consoleIsScreen && pipe2(captured, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, captured[1], 1);
        posix_spawn_file_actions_adddup2(&fa, captured[1], 2);
    }
    std::fflush(nullptr);
    // A child that writes to the terminal itself gets it lent for its run,
    // so that its output never lands on the program's screen.
    const bool lent = !out.Redirected() && captured[0] < 0 && PlatCurrentBackend() == PlatBackend::Terminal;
    if (lent) PlatLendTerminal();
    pid_t pid = 0;
    int e = posix_spawn(&pid, host.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (captured[1] >= 0) close(captured[1]);
    if (lent && e != 0) PlatReclaimTerminal();
    if (e != 0) {
        if (captured[0] >= 0) close(captured[0]);
        out.Line(ExecErrno(e) == PLAT_EXEC_ENOMEM ? "Insufficient memory" : "Bad command or file name");
        return 1;
    }
    if (captured[0] >= 0) {
        char buf[512];
        for (;;) {
            const ssize_t n = read(captured[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.Write(std::string(buf, static_cast<size_t>(n)));
        }
        close(captured[0]);
    }
    const int status = WaitFor(pid);
    if (lent) PlatReclaimTerminal();
    return status;
}

// Runs the words of one command. tail: nothing runs after it in this
// process; batchTail: nothing runs after the batch file it stands in.
Result Execute(Session& s, const std::vector<std::string>& words, const std::string& echoText, size_t firstEnd,
               Output& out, bool tail, bool batchTail) {
    Result r;
    if (words.empty()) return r;
    std::string cmd = Upper(words[0]);
    Parsed p;
    p.words = words;
    if (cmd == "REM") return r;
    if (cmd == "ECHO") {
        if (words.size() == 1) {
            out.Line(s.echo ? "ECHO is on" : "ECHO is off");
        } else if (words.size() == 2 && (IEq(words[1], "ON") || IEq(words[1], "OFF"))) {
            s.echo = IEq(words[1], "ON");
        } else {
            // The text as written, less the blank after ECHO.
            std::string t = firstEnd < echoText.size() ? echoText.substr(firstEnd + 1) : std::string();
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
            out.Line(t);
        }
        return r;
    }
    if (cmd == "COPY") {
        r.status = CmdCopy(p, out);
        return r;
    }
    if (cmd == "TYPE") {
        r.status = CmdType(p, out);
        return r;
    }
    if (cmd == "DEL" || cmd == "ERASE") {
        r.status = CmdDel(p, out);
        return r;
    }
    if (cmd == "CD" || cmd == "CHDIR" || cmd == "MD" || cmd == "MKDIR" || cmd == "RD" || cmd == "RMDIR") {
        r.status = CmdDirectory(cmd, p, out);
        return r;
    }
    if (cmd.size() == 2 && cmd[1] == ':' && std::isalpha(static_cast<unsigned char>(cmd[0])) && words.size() == 1) {
        if (PlatSetDrive(static_cast<unsigned>(cmd[0] - 'A' + 1), nullptr) != 0) {
            out.Line("Invalid drive");
            r.status = 1;
        }
        return r;
    }
    bool call = cmd == "CALL";
    std::vector<std::string> args = call ? std::vector<std::string>(words.begin() + 1, words.end()) : words;
    if (args.empty()) return r;
    Lookup found = FindProgram(args[0]);
    if (found.err != PLAT_EXEC_OK) {
        out.Line(found.err == PLAT_EXEC_ENOENT ? "Bad command or file name" : found.err == PLAT_EXEC_EACCES ? "Access denied" : "Bad command or file name");
        r.status = 1;
        return r;
    }
    if (PlatIsBatchFile(found.host)) {
        if (s.depth >= kMaxCallDepth) {
            out.Line("Batch files nested too deep");
            r.status = 1;
            return r;
        }
        // Without CALL the new batch file takes over the rest of this one.
        const Output* saved = s.console;
        if (out.Redirected()) s.console = &out;
        r.status = RunBatchFile(s, found.host, args, call ? tail : batchTail);
        s.console = saved;
        r.handOver = !call;
        return r;
    }
    if (s.replace && tail && !out.Redirected()) {
        std::vector<char*> argv = Argv(found.host, args);
        const PlatBackend backend = PlatCurrentBackend();
        platint::ScreenHandOver();
        PlatShutdown();
        std::fflush(nullptr);
        execv(found.host.c_str(), argv.data());
        platint::ScreenHandOverFailed();
        if (backend != PlatBackend::Headless) PlatStart(backend);
        out.Line("Bad command or file name");
        r.status = 1;
        return r;
    }
    r.status = Spawn(found.host, args, out);
    return r;
}

std::string Prompt() {
    char buf[PATH_MAX];
    return std::string(PlatGetCwd(buf, sizeof buf) ? buf : "") + ">";
}

// Runs a parsed line: the redirection opened, the command run.
Result RunParsed(Session& s, const Parsed& p, bool tail, bool batchTail) {
    Result r;
    Output console;
    console.Borrow(s.console);
    if (p.bad) {
        console.Line("Syntax error");
        r.status = 1;
        return r;
    }
    Output out;
    if (p.target.empty()) out.Borrow(s.console);
    else if (!out.Open(p.target, p.append)) {
        if (DeviceOf(p.target) == Device::Absent) console.Line("Write fault error writing device " + DeviceName(p.target));
        else console.Line("File creation error - " + p.target);
        r.status = 1;
        return r;
    }
    return Execute(s, p.words, p.text, p.wordEnd.empty() ? 0 : p.wordEnd[0], out, tail, batchTail);
}

// The lines of a batch file up to its Ctrl-Z. CR LF, a lone LF and a lone
// CR each end a line: a CR hidden in a line must not let the text after it
// pass as part of the command before it ("ECHO a<CR>DEL X" is two lines).
std::vector<std::string> ReadLines(FILE* f) {
    std::vector<std::string> lines;
    std::string cur;
    bool afterCr = false;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0x1A) {
        if (c == '\n' && afterCr) {
            afterCr = false;
            continue;
        }
        afterCr = c == '\r';
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

int RunBatchFile(Session& s, const std::string& host, std::vector<std::string> params, bool tail) {
    Output console;
    console.Borrow(s.console);
    FILE* f = PlatFopen(host.c_str(), "rb");
    if (!f) {
        console.Line("Batch file missing");
        return 1;
    }
    std::vector<std::string> lines = ReadLines(f);
    std::fclose(f);
    size_t lastLine = lines.size();
    for (size_t i = lines.size(); i-- > 0;) {
        size_t k = lines[i].find_first_not_of(" \t@");
        if (k != std::string::npos && lines[i][k] != ':') {
            lastLine = i;
            break;
        }
    }
    bool outer = s.depth == 0;
    bool savedEcho = s.echo;
    if (outer) s.echo = true;  // every batch run from outside starts echoing
    ++s.depth;
    int status = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t k = lines[i].find_first_not_of(" \t");
        if (k == std::string::npos || lines[i][k] == ':') continue;  // blank lines and labels
        Parsed p = Parse(lines[i], &params);
        if (s.echo && !p.hidden) console.Line(Prompt() + lines[i].substr(k));
        Result r = RunParsed(s, p, tail && i == lastLine, tail);
        status = r.status;
        if (r.handOver) break;
    }
    --s.depth;
    if (outer) s.echo = savedEcho;
    return status;
}

}  // namespace

bool PlatIsBatchFile(const std::string& hostPath) {
    size_t ns = NameStart(hostPath);
    std::string name = hostPath.substr(ns);
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".BAT") == 0;
}

std::string PlatFindProgram(const char* name) { return FindProgram(name ? name : "").host; }

void PlatSetProgramDir(const char* dir) { programDirOverride = dir ? dir : ""; }

std::string PlatProgramDir() { return programDirOverride.empty() ? OwnProgramDir() : programDirOverride; }

std::string PlatDosPathOf(const std::string& host) {
    if (host.empty()) return {};
    std::string abs = Absolute(host);
    char buf[PATH_MAX];
    if (realpath(abs.c_str(), buf)) abs = buf;
    int drive = dosint::DriveOf(abs);
    if (drive < 0) return {};
    return std::string(1, static_cast<char>('A' + drive)) + ":" + dosint::DosDirOf(drive, abs);
}

std::string PlatProgramPath(const char* argv0) {
    std::string a = argv0 ? argv0 : "";
    if (a.find('\\') != std::string::npos || (a.size() > 1 && a[1] == ':')) return a;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        std::string d = PlatDosPathOf(buf);
        if (!d.empty()) return d;
    }
    if (a.find('/') != std::string::npos) {
        std::string d = PlatDosPathOf(a);
        return d.empty() ? a : d;
    }
    if (const char* path = std::getenv("PATH")) {
        std::string s = path;
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t end = s.find(':', pos);
            if (end == std::string::npos) end = s.size();
            std::string dir = s.substr(pos, end - pos);
            pos = end + 1;
            std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + a;
            if (access(cand.c_str(), X_OK) == 0) {
                std::string d = PlatDosPathOf(cand);
                if (!d.empty()) return d;
            }
        }
    }
    return a;
}

int PlatExecReplace(const char* program, const std::vector<std::string>& args) {
    if (!program || !*program || args.empty()) return PLAT_EXEC_EINVAL;
    Lookup found = FindProgram(program);
    if (found.err != PLAT_EXEC_OK) return found.err;
    PlatBackend backend = PlatCurrentBackend();
    if (PlatIsBatchFile(found.host)) {
        // The batch file runs in this process on this program's screen;
        // a program on its last line takes the screen over.
        consoleIsScreen = true;
        Session s;
        s.replace = true;
        int status = RunBatchFile(s, found.host, args, true);
        std::fflush(nullptr);
        std::exit(status);
    }
    std::vector<char*> argv = Argv(found.host, args);
    platint::ScreenHandOver();
    PlatShutdown();
    std::fflush(nullptr);
    execv(found.host.c_str(), argv.data());
    int e = ExecErrno(errno);
    platint::ScreenHandOverFailed();
    if (backend != PlatBackend::Headless) PlatStart(backend);
    return e;
}

int PlatRunCommand(const char* commandLine) {
    Session s;
    s.echo = false;
    // A command line ends at its first line break, as a DOS command tail
    // ends at its CR; nothing after it runs.
    std::string line = commandLine ? commandLine : "";
    line.resize(std::min(line.find_first_of("\r\n"), line.size()));
    Parsed p = Parse(line, nullptr);
    return RunParsed(s, p, false, false).status;
}

int PlatRunArgs(const std::vector<std::string>& args, const char* stdoutTo) {
    Session s;
    s.echo = false;
    Parsed p;
    p.words = args;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) p.text += ' ';
        p.text += args[i];
        p.wordEnd.push_back(p.text.size());
    }
    if (stdoutTo) p.target = stdoutTo;
    return RunParsed(s, p, false, false).status;
}

int PlatRunBatch(const char* batchFile, const std::vector<std::string>& args) {
    std::string name = batchFile ? batchFile : "";
    std::string host;
    if (NameStart(name) == 0) host = FindProgram(name).host;
    else host = PlatHostPath(name.c_str(), false);
    if (host.empty() || !Readable(host)) {
        Output().Line("Batch file missing");
        return 1;
    }
    Session s;
    std::vector<std::string> params = args;
    if (params.empty()) params.push_back(name);
    return RunBatchFile(s, host, params, false);
}

std::string PlatQuoteWord(const std::string& word) {
    if (word.find('"') != std::string::npos) return {};
    bool needs = word.empty() || word[0] == '@' || word.find_first_of(" \t<>|") != std::string::npos;
    return needs ? "\"" + word + "\"" : word;
}
