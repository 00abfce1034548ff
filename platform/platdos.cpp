// The DOS directory calls, PlatFopen, free space, drive presence and the
// critical-error (interrupt 24h) hook, over the drive table of dospath.cpp.
#include "platdos.hpp"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "dosint.hpp"

// A search is a snapshot: PlatFindFirst collects and sorts all matches at once, and next is the
// index of the entry to hand out. Files created or deleted during the walk do not disturb it.
struct PlatFindState {
    std::vector<PlatFind> entries;
    size_t next = 0;
};

namespace {

// While this is null, device errors go straight back to the caller without a question or a retry.
PlatCritHook gHook = nullptr;
// A simulated failure for one drive, used up by DriveState; -1 means none is set.
int gSimDrive = -1;
int gSimErr = 0;
unsigned gSimCount = 0;

// Is this errno a device error (the drive, not the file)?
bool DeviceErr(int e, bool writing) { return e == ENOMEDIUM || e == EIO || (e == EROFS && writing); }

// Turns an errno into the code DOS callers expect; unlisted values become the general failure.
// Calls that work on directories turn ENOENT into "path not found" themselves before coming here.
unsigned DosCode(int e, bool pathPart = false) {
    switch (e) {
    case 0: return 0;
    case ENOENT: return pathPart ? PLAT_EPATHNOTFOUND : PLAT_EFILENOTFOUND;
    case ENOTDIR: return PLAT_EPATHNOTFOUND;
    case EACCES: case EPERM: case EISDIR: case ENOTEMPTY: case EEXIST: case EBUSY: return PLAT_EACCESS;
    case EXDEV: return PLAT_ENOTSAMEDEV;
    case ENOMEDIUM: return PLAT_ENOTREADY;
    case EROFS: return PLAT_EWRITEPROTECT;
    case EIO: return PLAT_EGENERAL;
    default: return PLAT_EGENERAL;
    }
}

// The interrupt 24h error code for a device errno.
uint16_t CritCode(int e, bool writing) {
    if (e == EROFS) return 0;                 // write protect
    if (e == ENOMEDIUM) return 2;             // not ready
    if (e == EIO) return writing ? 10 : 11;   // write fault / read fault
    return 12;                                // general failure
}

// The drive's own state: a mapped directory that is missing or unreadable
// is a drive that is not ready.
int DriveState(int drive) {
    // A negative drive means a host path under no mapped root, which has no drive state to test.
    if (drive < 0) return 0;
    if (gSimCount > 0 && drive == gSimDrive) {
        // Each check uses up one simulated failure, retries included. With a count of 2, the first
        // try and one retry fail and the second retry reaches the real drive.
        --gSimCount;
        return gSimErr;
    }
    std::string root = dosint::Root(drive);
    if (root.empty()) return 0;
    // Must come before the stat below, or the default C: would be reported as not ready on its
    // first use.
    dosint::EnsureDefaultC(drive);
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOMEDIUM;
    if (access(root.c_str(), R_OK | X_OK) != 0) return ENOMEDIUM;
    return 0;
}

// Runs op (returning 0 or an errno) under the critical-error rules.
template <class Op>
int WithCrit(int drive, bool writing, Op op) {
    // The drive is tested before op in each round, so op does not run on a drive that is not
    // ready. After a retry op may run again, so it must be repeatable and must set its results
    // afresh.
    for (int tries = 0;; ++tries) {
        int e = DriveState(drive);
        if (e == 0) e = op();
        // Ordinary file errors such as ENOENT return at once; only device errors reach the hook.
        // The limit of 100 stops a hook that keeps answering retry from looping for ever.
        if (!DeviceErr(e, writing) || !gHook || tries >= 100) return e;
        // The drive number sits in the low byte and bit 8 marks a write: writing to B: gives
        // 0x0101.
        uint16_t word = static_cast<uint16_t>((drive < 0 ? 0 : drive) | (writing ? 0x0100 : 0));
        PlatDevHeader dev{};
        dev.attribute = 0;
        // The name is eight characters padded with blanks and not ended by a zero, so the hook
        // must not treat it as a C string.
        std::memcpy(dev.name, "        ", 8);
        dev.name[0] = static_cast<char>('A' + (drive < 0 ? 0 : drive));
        int16_t answer = gHook(word, CritCode(e, writing), &dev);
        // Every answer other than retry has the same effect here: the errno goes back and the
        // operation counts as failed.
        if (answer != PLAT_CRIT_RETRY) return e;
    }
}

// Letter case is ignored, and "?" needs exactly one character. A star tries the rest of the mask
// at each later position: for "*.txt" and "a.b.txt" the try at ".b.txt" fails and the one at
// ".txt" succeeds.
bool WildMatch(const char* m, const char* n) {
    for (; *m; ++m) {
        if (*m == '*') {
            while (m[1] == '*') ++m;
            if (!m[1]) return true;
            for (const char* k = n; *k; ++k)
                if (WildMatch(m + 1, k)) return true;
            return WildMatch(m + 1, "");
        }
        if (!*n) return false;
        if (*m != '?' && std::tolower(static_cast<unsigned char>(*m)) != std::tolower(static_cast<unsigned char>(*n)))
            return false;
        ++n;
    }
    return *n == 0;
}

// DOS mask rules over whole host names: "*.*" and "*" match everything, a
// mask ending in "." matches names without an extension.
bool MaskMatch(const std::string& mask, const std::string& name) {
    if (mask == "*.*" || mask == "*") return true;
    // "README." matches "readme" but not "readme.txt". The dot is cut off before comparing,
    // because the host name does not carry it.
    if (mask.size() > 1 && mask.back() == '.' && mask != "..") {
        if (name.find('.') != std::string::npos && name != "." && name != "..") return false;
        return WildMatch(mask.substr(0, mask.size() - 1).c_str(), name.c_str());
    }
    if (WildMatch(mask.c_str(), name.c_str())) return true;
    // "NAME.*" also matches "NAME" (no extension), as in DOS.
    if (mask.size() > 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 && name.find('.') == std::string::npos)
        return WildMatch(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
    return false;
}

// Host files have no DOS attributes, so they are derived: a leading dot means hidden, except for
// "." and "..", and read-only means that this process may not write, whatever the mode bits say.
unsigned AttrOf(const std::string& host, const std::string& name, const struct stat& st) {
    unsigned a = 0;
    if (S_ISDIR(st.st_mode)) a |= PLAT_A_SUBDIR;
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= PLAT_A_HIDDEN;
    if (access(host.c_str(), W_OK) != 0) a |= PLAT_A_RDONLY;
    if (!S_ISDIR(st.st_mode)) a |= PLAT_A_ARCH;
    return a;
}

void FillTimes(PlatFind& f, const struct stat& st) {
    struct tm tm {};
    time_t t = st.st_mtime;
    localtime_r(&t, &tm);
    // The year has seven bits counted from 1980, so dates are held to the range 1980 to 2107
    // rather than spilling into other fields.
    int year = tm.tm_year + 1900 - 1980;
    if (year < 0) year = 0;
    if (year > 127) year = 127;
    // Year, month and day take 7, 4 and 5 bits: 15 March 2024 is 44, 3 and 15, packed as 0x586F.
    f.wrDate = static_cast<uint16_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Seconds are stored in steps of two, so an odd second is rounded down: 13:45:31 packs as
    // 0x6DAF, the same as 13:45:30.
    f.wrTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    // The size field has 32 bits; files of 4 GB and more report the largest value instead of
    // wrapping to a small one.
    f.size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

unsigned PlatFindFirst(const char* path, unsigned attrib, PlatFind* find) {
    if (!find) return PLAT_EGENERAL;
    // Drops an earlier search first, so that after a failed call PlatFindNext reports no more
    // files instead of going on with the old list.
    find->state.reset();
    std::string p = path ? path : "";
    // Splits after the last separator or drive colon: "C:\DATA\*.TXT" gives "C:\DATA\" and
    // "*.TXT", while "C:*.TXT" gives "C:" and "*.TXT".
    size_t cut = p.find_last_of("\\/:");
    std::string dirPart = cut == std::string::npos ? "" : p.substr(0, cut + 1);
    std::string mask = cut == std::string::npos ? p : p.substr(cut + 1);
    dosint::Resolved r;
    if (dirPart.empty()) r = dosint::Resolve(".", false);
    else if (dosint::IsHostPath(p.c_str())) {
        r.host = true;
        r.path = dirPart;
        r.drive = -1;
    } else {
        // Resolve "C:" as the drive's current directory, "C:\" as its root.
        r = dosint::Resolve(dirPart.back() == ':' ? (dirPart + ".").c_str() : dirPart.c_str(), false);
    }
    if (r.err) return r.err;
    if (mask.empty()) return PLAT_ENOMOREFILES;
    // Root directories have no "." and ".." entries in DOS, so both are left out there, though the
    // host lists them.
    bool atRoot = !r.host && r.path == dosint::Root(r.drive);
    if (r.host && (r.path == "/")) atRoot = true;
    std::vector<PlatFind> out;
    int e = WithCrit(r.drive, false, [&]() -> int {
        // A retry runs this body again; without clearing, entries from the earlier attempt would
        // appear twice.
        out.clear();
        DIR* dp = opendir(r.path.c_str());
        if (!dp) return errno;
        while (dirent* de = readdir(dp)) {
            std::string name = de->d_name;
            if (atRoot && (name == "." || name == "..")) continue;
            if (!MaskMatch(mask, name)) continue;
            std::string host = Join(r.path, name);
            struct stat st;
            if (stat(host.c_str(), &st) != 0) continue;  // dangling link
            unsigned a = AttrOf(host, name, st);
            // Subdirectories and hidden files appear only when asked for. The read-only and
            // archive bits are reported but never keep a file out.
            if ((a & PLAT_A_SUBDIR) && !(attrib & PLAT_A_SUBDIR)) continue;
            if ((a & PLAT_A_HIDDEN) && !(attrib & PLAT_A_HIDDEN)) continue;
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // devices, sockets
            PlatFind f;
            f.attrib = static_cast<uint8_t>(a);
            FillTimes(f, st);
            std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
            out.push_back(f);
        }
        closedir(dp);
        return 0;
    });
    if (e) return e == ENOENT || e == ENOTDIR ? PLAT_EPATHNOTFOUND : DosCode(e);
    // Puts "." and ".." first and then sorts without regard to case. Names equal but for case fall
    // back to byte order, so the result does not depend on the order of readdir.
    std::sort(out.begin(), out.end(), [](const PlatFind& a, const PlatFind& b) {
        auto rank = [](const char* n) { return std::strcmp(n, ".") == 0 ? 0 : std::strcmp(n, "..") == 0 ? 1 : 2; };
        int ra = rank(a.name), rb = rank(b.name);
        if (ra != rb) return ra < rb;
        int c = strcasecmp(a.name, b.name);
        return c ? c < 0 : std::strcmp(a.name, b.name) < 0;
    });
    if (out.empty()) return PLAT_ENOMOREFILES;
    auto st = std::make_shared<PlatFindState>();
    st->entries = std::move(out);
    find->state = st;
    // The first match is handed out by PlatFindNext too, so both calls fill the caller's fields in
    // the same way.
    return PlatFindNext(find);
}

unsigned PlatFindNext(PlatFind* find) {
    if (!find || !find->state || find->state->next >= find->state->entries.size()) return PLAT_ENOMOREFILES;
    auto st = find->state;
    const PlatFind& e = st->entries[st->next++];
    // Fields are copied one by one because the stored entries carry no state of their own;
    // assigning the whole struct would end the search.
    find->attrib = e.attrib;
    find->wrTime = e.wrTime;
    find->wrDate = e.wrDate;
    find->size = e.size;
    std::memcpy(find->name, e.name, sizeof find->name);
    return 0;
}

unsigned PlatGetFileAttr(const char* path, unsigned* attrib) {
    dosint::Resolved r = dosint::Resolve(path, false);
    if (r.err) return r.err;
    struct stat st;
    int e = WithCrit(r.drive, false, [&]() -> int { return stat(r.path.c_str(), &st) == 0 ? 0 : errno; });
    if (e) return DosCode(e);
    // Only the last component goes to AttrOf, which looks for the leading dot there.
    std::string name = r.path.substr(r.path.find_last_of('/') + 1);
    if (attrib) *attrib = AttrOf(r.path, name, st);
    return 0;
}

void PlatGetDrive(unsigned* drive) {
    // Callers count drives from 1 for A, the table from 0.
    if (drive) *drive = static_cast<unsigned>(dosint::CurrentDrive() + 1);
}

unsigned PlatSetDrive(unsigned drive, unsigned* count) {
    // The count is filled in even when the drive turns out to be invalid.
    if (count) *count = 26;
    if (drive < 1 || drive > 26 || dosint::Root(static_cast<int>(drive) - 1).empty()) return PLAT_EINVALIDDRIVE;
    int d = static_cast<int>(drive) - 1;
    // The process moves first and the drive is recorded only on success. In the other order a
    // failed chdir would leave the table naming a drive the process is not on.
    int e = WithCrit(d, false, [&]() -> int {
        std::string dir = dosint::DriveCwd(d);
        return chdir(dir.c_str()) == 0 ? 0 : errno;
    });
    if (e) return DosCode(e);
    dosint::SetCurrentDrive(d);
    return 0;
}

unsigned PlatGetDriveCwd(unsigned drive, std::string* dir) {
    // Drive 0 asks for the current one; 1 stands for A.
    int d = drive == 0 ? dosint::CurrentDrive() : static_cast<int>(drive) - 1;
    if (d < 0 || d > 25 || dosint::Root(d).empty()) return PLAT_EINVALIDDRIVE;
    if (dir) *dir = dosint::DosDirOf(d, dosint::DriveCwd(d));
    return 0;
}

char* PlatGetCwd(char* buf, size_t size) {
    int d = dosint::CurrentDrive();
    std::string s = std::string(1, static_cast<char>('A' + d)) + ":" + dosint::DosDirOf(d, dosint::DriveCwd(d));
    // The buffer needs room for the terminator too: "C:\DATA" takes 8 bytes. If it is too small,
    // nothing is written.
    if (!buf || s.size() + 1 > size) return nullptr;
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
}

unsigned PlatChDir(const char* path) {
    dosint::Resolved r = dosint::Resolve(path, false);
    if (r.err) return r.err;
    struct stat st;
    int e = WithCrit(r.drive, false, [&]() -> int { return stat(r.path.c_str(), &st) == 0 ? 0 : errno; });
    if (e) return e == ENOENT ? PLAT_EPATHNOTFOUND : DosCode(e);
    if (!S_ISDIR(st.st_mode)) return PLAT_EPATHNOTFOUND;
    int d = r.drive;
    // A host directory outside every mapped root moves the process only, as there is no drive
    // entry to update.
    if (d < 0) return chdir(r.path.c_str()) == 0 ? 0 : DosCode(errno);
    std::string canon = r.path;
    // Resolved without links, so that it can be compared by prefix with the drive roots, which
    // Canon has treated likewise. If realpath fails, the path is used as it stands.
    if (char* rp = realpath(r.path.c_str(), nullptr)) {
        canon = rp;
        std::free(rp);
    }
    // As in DOS, changing the directory of another drive is only remembered: "D:\X" while on C:
    // leaves the process where it is until D: is selected.
    if (d == dosint::CurrentDrive() || r.host) {
        if (chdir(canon.c_str()) != 0) return DosCode(errno);
        // CurrentDrive reads the process's directory at its next call and switches drives if
        // needed, so nothing is recorded here.
        if (r.host) return 0;
    }
    dosint::SetDriveCwd(d, canon);
    return 0;
}

unsigned PlatMkDir(const char* path) {
    dosint::Resolved r = dosint::Resolve(path, true);
    if (r.err) return r.err;
    int e = WithCrit(r.drive, true, [&]() -> int { return mkdir(r.path.c_str(), 0777) == 0 ? 0 : errno; });
    return e == ENOENT ? PLAT_EPATHNOTFOUND : DosCode(e);
}

unsigned PlatRmDir(const char* path) {
    dosint::Resolved r = dosint::Resolve(path, false);
    if (r.err) return r.err;
    // rmdir removes empty directories only; a filled one fails with ENOTEMPTY, which DosCode
    // reports as access denied.
    int e = WithCrit(r.drive, true, [&]() -> int { return rmdir(r.path.c_str()) == 0 ? 0 : errno; });
    return e == ENOENT ? PLAT_EPATHNOTFOUND : DosCode(e);
}

unsigned PlatRemove(const char* path) {
    dosint::Resolved r = dosint::Resolve(path, false);
    if (r.err) return r.err;
    int e = WithCrit(r.drive, true, [&]() -> int {
        struct stat st;
        // Directories are refused here so that the caller gets access denied whatever errno unlink
        // would choose. stat follows links, so a link to a directory is refused as well.
        if (stat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EACCES;
        return unlink(r.path.c_str()) == 0 ? 0 : errno;
    });
    return DosCode(e);
}

unsigned PlatRename(const char* from, const char* to) {
    dosint::Resolved a = dosint::Resolve(from, false);
    if (a.err) return a.err;
    dosint::Resolved b = dosint::Resolve(to, true);
    if (b.err) return b.err;
    // Two letters mapped to the same root count as one device. Host paths without a drive pass,
    // and rename itself reports EXDEV if the file systems differ.
    if (a.drive != b.drive && a.drive >= 0 && b.drive >= 0 && dosint::Root(a.drive) != dosint::Root(b.drive))
        return PLAT_ENOTSAMEDEV;
    int e = WithCrit(b.drive, true, [&]() -> int {
        struct stat st;
        // The test is needed because the host's rename would silently replace an existing target.
        if (lstat(b.path.c_str(), &st) == 0 && strcasecmp(a.path.c_str(), b.path.c_str()) != 0) return EACCES;  // DOS: no overwrite
        return rename(a.path.c_str(), b.path.c_str()) == 0 ? 0 : errno;
    });
    return DosCode(e);
}

unsigned PlatGetDiskFree(unsigned drive, PlatDiskFree* info) {
    int d = drive == 0 ? dosint::CurrentDrive() : static_cast<int>(drive) - 1;
    if (d < 0 || d > 25 || dosint::Root(d).empty()) return PLAT_EINVALIDDRIVE;
    struct statvfs vs {};
    std::string root = dosint::Root(d);
    int e = WithCrit(d, false, [&]() -> int { return statvfs(root.c_str(), &vs) == 0 ? 0 : errno; });
    if (e) return DosCode(e);
    // A file system that reports no fragment size is counted in 512-byte units, which also avoids
    // a zero cluster size.
    uint64_t frsize = vs.f_frsize ? vs.f_frsize : 512;
    uint32_t spc = static_cast<uint32_t>(std::max<uint64_t>(1, frsize / 512));
    uint64_t clusterBytes = static_cast<uint64_t>(spc) * 512;
    // Keep clusters x sectors x bytes below 2^31, as DOS reported big disks.
    uint64_t cap = 0x7FFFFFFFull / clusterBytes;
    uint64_t total = static_cast<uint64_t>(vs.f_blocks) * frsize / clusterBytes;
    // f_bavail leaves out the blocks reserved for the superuser, so the figure is what an ordinary
    // program can fill.
    uint64_t avail = static_cast<uint64_t>(vs.f_bavail) * frsize / clusterBytes;
    if (info) {
        info->bytesPerSector = 512;
        info->sectorsPerCluster = spc;
        info->totalClusters = static_cast<uint32_t>(std::min(total, cap));
        info->availClusters = static_cast<uint32_t>(std::min(avail, cap));
    }
    return 0;
}

// Looks at the directory directly instead of through WithCrit, so a program can probe for drives
// without the critical-error hook being called. Mapped drives are reported as local.
unsigned PlatIoctlRemote(unsigned drive, bool* remote) {
    if (remote) *remote = false;
    if (drive < 1 || drive > 26) return PLAT_EINVALIDDRIVE;
    int d = static_cast<int>(drive) - 1;
    std::string root = dosint::Root(d);
    if (root.empty()) return PLAT_EINVALIDDRIVE;
    dosint::EnsureDefaultC(d);
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PLAT_EINVALIDDRIVE;
    return 0;
}

std::string PlatDriveRoot(char letter) {
    if (!std::isalpha(static_cast<unsigned char>(letter))) return {};
    return dosint::Root(std::toupper(static_cast<unsigned char>(letter)) - 'A');
}

FILE* PlatFopen(const char* path, const char* mode) {
    std::string m;
    for (const char* c = mode ? mode : "r"; *c; ++c)
        if (*c != 't') m += *c;
    // Any mode that can write counts, "r+" included, so a read-only file system is then treated as
    // a device error.
    bool writing = m.find_first_of("wa+") != std::string::npos;
    dosint::Resolved r = dosint::Resolve(path, writing);
    if (r.err) {
        // An unmapped drive has no errno of its own; ENXIO lets callers tell it from a missing
        // file.
        errno = ENXIO;
        return nullptr;
    }
    FILE* f = nullptr;
    int e = WithCrit(r.drive, writing, [&]() -> int {
        f = std::fopen(r.path.c_str(), m.c_str());
        return f ? 0 : errno;
    });
    if (e) {
        if (f) std::fclose(f);
        errno = e;
        return nullptr;
    }
    return f;
}

int PlatWithCritical(const char* path, bool writing, const std::function<int()>& op) {
    dosint::Resolved r = dosint::Resolve(path, writing);
    // Without a drive op runs once, and its result goes back without the hook being asked, even
    // when the path did not resolve.
    if (r.err || r.drive < 0) return op();
    return WithCrit(r.drive, writing, op);
}

void PlatDosReset() { dosint::Reset(); }

// Hands back the previous hook so that a caller can install its own for a while and then restore
// the old one.
PlatCritHook PlatSetCritHook(PlatCritHook hook) {
    PlatCritHook old = gHook;
    gHook = hook;
    return old;
}

PlatCritHook PlatGetCritHook() { return gHook; }

// err is an errno value. ENOMEDIUM and EIO reach the hook, EROFS does so only for writes, and
// others are simply returned by the failing call. A drive that is not a letter switches the
// simulation off.
void PlatSimulateDeviceError(char drive, int err, unsigned count) {
    gSimDrive = std::isalpha(static_cast<unsigned char>(drive)) ? std::toupper(static_cast<unsigned char>(drive)) - 'A' : -1;
    gSimErr = err;
    gSimCount = gSimDrive >= 0 ? count : 0;
}
