// Drive letters mapped to host directories and DOS path resolution: drive
// letters, backslashes, "." and "..", each component matched exactly first
// and then without regard to letter case.
#include "dospath.hpp"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "dosint.hpp"

namespace fs = std::filesystem;

namespace dosint {

namespace {

// An empty root marks an unmapped letter, and index 0 stands for A throughout. Load fills the
// whole table once; after that only CurrentDrive, SetCurrentDrive, DriveCwd and SetDriveCwd change
// it, until Reset loads it again.
struct Table {
    bool loaded = false;
    std::string root[26];
    bool defaultC = false;
    std::string cwd[26];  // host directory per drive (current drive: the process's)
    int current = 25;
};

Table& T() {
    static Table t;
    return t;
}

// The table is the process's: conversions on several threads resolve their
// names at once, and even a reading call keeps the current directory in
// step. Every call that touches it holds this (calls nest).
std::recursive_mutex& TableLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Resolves links in the part of the path that exists and tidies the rest, so a root may be named
// before its directory is created. Trailing slashes go because Contains expects the separator
// right after the root: "/data/" becomes "/data".
std::string Canon(const std::string& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(fs::path(p), ec);
    std::string s = ec ? p : c.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "/" : s;
}

// An empty variable counts as unset. With HOME=/home/u and no XDG_DATA_HOME the result is
// /home/u/.local/share/morphast/C.
std::string DefaultCRoot() {
    const char* x = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (x && *x) base = x;
    else {
        const char* h = std::getenv("HOME");
        base = std::string(h && *h ? h : "/tmp") + "/.local/share";
    }
    return base + "/morphast/C";
}

// The character after the prefix must be a slash, so "/data" holds "/data/x" but not "/database".
// Callers skip empty roots first, since an empty one would seem to hold every absolute path.
bool Contains(const std::string& root, const std::string& p) {
    if (root == "/") return !p.empty() && p[0] == '/';
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

std::string HostCwd() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return "/";
    return buf;
}

void Load() {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Table& t = T();
    if (t.loaded) return;
    // Set before the work is done: DriveOf below calls Load again, and without the flag the two
    // would recurse without end.
    t.loaded = true;
    for (auto& r : t.root) r.clear();
    t.root[25] = "/";
    t.root[2] = Canon(DefaultCRoot());
    t.defaultC = true;
    // Entries look like "D=/data;E=/mnt/x" and override the defaults. An entry with nothing after
    // the equals sign unmaps its letter.
    if (const char* env = std::getenv("MORPH_DRIVES")) {
        std::string s = env;
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t end = s.find(';', pos);
            if (end == std::string::npos) end = s.size();
            std::string item = s.substr(pos, end - pos);
            pos = end + 1;
            size_t eq = item.find('=');
            // The equals sign must be the second character. For "D=/data" eq is 1 and d becomes 3;
            // longer names and items without the sign are skipped.
            if (eq != 1 || !std::isalpha(static_cast<unsigned char>(item[0]))) continue;
            int d = std::toupper(static_cast<unsigned char>(item[0])) - 'A';
            std::string dir = item.substr(2);
            t.root[d] = dir.empty() ? std::string() : Canon(dir);
            // Naming C at all, even to unmap it, stops EnsureDefaultC from creating a directory
            // there.
            if (d == 2) t.defaultC = false;
        }
    }
    for (int d = 0; d < 26; ++d) t.cwd[d] = t.root[d];
    std::string here = HostCwd();
    int d = DriveOf(here);
    if (d >= 0) {
        t.current = d;
        t.cwd[d] = here;
    } else {
        // Reached only when Z no longer covers "/", as the default Z holds every absolute path.
        t.current = t.root[25].empty() ? 2 : 25;
    }
}

// Finds the host name of one component in dir: exact first, then without
// regard to case (the first in name order). Empty when neither exists.
std::string MatchIn(const std::string& dir, const std::string& comp) {
    std::string full = dir == "/" ? "/" + comp : dir + "/" + comp;
    struct stat st;
    // lstat, not stat, so a link whose target is gone still counts as an existing name.
    if (lstat(full.c_str(), &st) == 0) return comp;
    DIR* dp = opendir(dir.c_str());
    if (!dp) return {};
    std::vector<std::string> hits;
    while (dirent* e = readdir(dp))
        if (strcasecmp(e->d_name, comp.c_str()) == 0) hits.emplace_back(e->d_name);
    closedir(dp);
    if (hits.empty()) return {};
    // readdir has no fixed order; sorting makes the choice repeatable. Of "Readme" and "README"
    // the second wins, as capitals sort first.
    std::sort(hits.begin(), hits.end());
    return hits.front();
}

}  // namespace

std::string Root(int drive) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    return drive >= 0 && drive < 26 ? T().root[drive] : std::string();
}

void EnsureDefaultC(int drive) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    if (drive == 2 && T().defaultC && !T().root[2].empty()) {
        std::error_code ec;
        fs::create_directories(T().root[2], ec);
    }
}

// The longest root wins: with Z at "/" and D at "/data", "/data/x" gives 3 and "/home" gives 25.
// Of two letters with the same root, the earlier is taken.
int DriveOf(const std::string& p) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    int best = -1;
    size_t len = 0;
    for (int d = 0; d < 26; ++d) {
        const std::string& r = T().root[d];
        if (r.empty() || !Contains(r, p)) continue;
        if (best < 0 || r.size() > len) {
            best = d;
            len = r.size();
        }
    }
    return best;
}

int CurrentDrive() {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    Table& t = T();
    // In step with the host: when the process moved outside the current
    // drive, the drive that holds the new directory becomes current.
    std::string here = HostCwd();
    // The current drive is kept as long as its root still holds the directory, even if another
    // drive has a longer match. On Z at "/", moving to "/data/x" stays on Z although D is mapped
    // to "/data".
    if (t.root[t.current].empty() || !Contains(t.root[t.current], here)) {
        int d = DriveOf(here);
        if (d >= 0) t.current = d;
    }
    if (!t.root[t.current].empty() && Contains(t.root[t.current], here)) t.cwd[t.current] = here;
    return t.current;
}

// The process must already be in a directory of the drive, as PlatSetDrive arranges with chdir;
// otherwise the next CurrentDrive may switch away again.
void SetCurrentDrive(int drive) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    T().current = drive;
}

std::string DriveCwd(int drive) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    // CurrentDrive has just refreshed this entry from the process's directory, so it needs no
    // check of its own.
    if (drive == CurrentDrive()) return T().cwd[drive];
    Table& t = T();
    // A drive's remembered directory that vanished falls back to its root.
    struct stat st;
    if (stat(t.cwd[drive].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) t.cwd[drive] = t.root[drive];
    return t.cwd[drive];
}

void SetDriveCwd(int drive, const std::string& host) {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    Load();
    T().cwd[drive] = host;
}

// Cuts the root off by length without comparing it, so host must lie below the drive's root: root
// "/data" and host "/data/a/b" give "\a\b".
std::string DosDirOf(int drive, const std::string& host) {
    std::string root = Root(drive);
    std::string rest = root == "/" ? host : (host.size() > root.size() ? host.substr(root.size()) : "");
    if (rest.empty()) return "\\";
    std::replace(rest.begin(), rest.end(), '/', '\\');
    if (rest[0] != '\\') rest = "\\" + rest;
    return rest;
}

// Reads the environment and the process's directory anew; the directories remembered for other
// drives are lost.
void Reset() {
    std::lock_guard<std::recursive_mutex> hold(TableLock());
    T().loaded = false;
    Load();
}

// "a/b" is a host path, while "C:/a", "a\b/c" and a bare "name" go through the DOS rules.
bool IsHostPath(const char* p) {
    if (!p || !*p) return false;
    if (p[0] == '/') return true;
    bool drive = std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
    return !drive && std::strchr(p, '/') && !std::strchr(p, '\\');
}

Resolved Resolve(const char* dosPath, bool /*creating*/) {
    Load();
    Resolved r;
    const char* p = dosPath ? dosPath : "";
    if (IsHostPath(p)) {
        r.host = true;
        r.path = p;
        // The absolute form serves only to find the drive. The path handed back stays as the
        // caller wrote it, and a host path never sets err.
        std::string abs = p[0] == '/' ? std::string(p) : HostCwd() + "/" + p;
        r.drive = DriveOf(Canon(abs));
        return r;
    }
    int drive;
    if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        drive = std::toupper(static_cast<unsigned char>(p[0])) - 'A';
        p += 2;
    } else {
        drive = CurrentDrive();
    }
    r.drive = drive;
    std::string root = Root(drive);
    if (root.empty()) {
        r.err = 15;  // invalid drive
        return r;
    }
    EnsureDefaultC(drive);
    // Components below the drive's root, as host names.
    std::vector<std::string> comps;
    // Without a leading separator the path starts at the drive's own directory, so "D:name"
    // depends on where D was left, even while C is current.
    if (*p != '\\' && *p != '/') {
        std::string cwd = DriveCwd(drive);
        std::string rel = root == "/" ? cwd : (cwd.size() > root.size() ? cwd.substr(root.size()) : "");
        size_t i = 0;
        while (i < rel.size()) {
            size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            if (j > i) comps.push_back(rel.substr(i, j - i));
            i = j + 1;
        }
    }
    std::string s = p;
    size_t i = 0;
    bool matching = true;  // while every component so far exists
    auto dirOf = [&]() {
        std::string d = root;
        for (auto& c : comps) d = d == "/" ? "/" + c : d + "/" + c;
        return d;
    };
    while (i <= s.size()) {
        size_t j = s.find_first_of("\\/", i);
        if (j == std::string::npos) j = s.size();
        std::string c = s.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // The list holds only what lies below the root, so ".." at the root has no effect:
            // "C:\..\..\X" comes out as X directly under C's root.
            if (!comps.empty()) comps.pop_back();
            // The parent may exist even if the component just dropped did not. If it is missing
            // too, the next MatchIn fails and clears the flag again.
            matching = true;
            continue;
        }
        if (matching) {
            std::string m = MatchIn(dirOf(), c);
            // From the first missing component on, names are kept as typed, so a file about to be
            // created gets the caller's spelling.
            if (m.empty()) matching = false;
            else c = m;
        }
        comps.push_back(c);
    }
    r.path = dirOf();
    return r;
}

}  // namespace dosint

// An unmapped drive yields an empty string and the DOS error code is dropped, so callers must test
// for empty before opening.
std::string PlatHostPath(const char* dosPath, bool creating) {
    dosint::Resolved r = dosint::Resolve(dosPath, creating);
    if (r.err) return {};
    return r.path;
}
