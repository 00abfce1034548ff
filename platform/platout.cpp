#include "platout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "dospath.hpp"
#include "platdos.hpp"

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kNameTries = 100;
constexpr const char* kLinkRuleReason =
    "Permission denied: a link in a sticky world-writable directory, owned by neither this user nor the "
    "directory's owner";

// ---- names a signal handler removes ---------------------------------------

enum : int { kSlotFree = 0, kSlotFile = 1, kSlotDir = 2, kSlotFilling = 3 };
// A staged file and its directory for every output written at once, and a
// few to spare.
constexpr int kSlots = 2 * PLAT_MAX_OUTPUTS_AT_ONCE + 8;

// A slot is taken by moving it from free to filling (so no other thread
// takes it), and handed to the handler only once its path is whole: a
// handler on any thread reads only the slots marked file or directory.
struct Slot {
    char path[PATH_MAX];
    std::atomic<int> kind{kSlotFree};
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read the slots");
Slot gSlots[kSlots];

// Called with the signals held.
int Register(const std::string& path, int kind) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kSlotFree;
        if (!gSlots[i].kind.compare_exchange_strong(expected, kSlotFilling)) continue;
        std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
        gSlots[i].kind.store(kind);
        return i;
    }
    return -1;
}

void Unregister(int& slot) {
    if (slot >= 0) gSlots[slot].kind.store(kSlotFree);
    slot = -1;
}

// Outputs written straight through that are open now, for the handlers:
// a stop cannot wait for a line to end when a reader that has stopped
// reading holds the write.
std::atomic<int> gStreamsOpen{0};

bool NamedStagingForced() {
    const char* v = std::getenv("MORPH_STAGING");
    return v && std::strcmp(v, "named") == 0;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The path the kernel gives for a descriptor ("" when /proc cannot say).
std::string PathOfDescriptor(int fd) {
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = readlink(self, path.data(), PATH_MAX);
    if (n <= 0 || path[0] != '/') return "";
    return std::string(path.data(), static_cast<size_t>(n));
}

// The descriptor a name of this process's own descriptor table stands for
// (/proc/self/fd/N, which /dev/fd/N and /dev/stdout lead to), or -1: such a
// name is the descriptor the process inherited, not the file behind it.
int OwnDescriptorNamed(const std::string& realDir, const std::string& base) {
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos || base.size() > 9) return -1;
    const std::string pid = std::to_string(getpid());
    const std::string tid = std::to_string(gettid());
    if (realDir != "/proc/" + pid + "/fd" && realDir != "/proc/" + pid + "/task/" + tid + "/fd" &&
        realDir != "/proc/self/fd" && realDir != "/proc/thread-self/fd")
        return -1;
    return std::stoi(base);
}

// The kernel's rule for links in sticky world-writable directories (as
// fs.protected_symlinks): such a link is followed only by its owner or
// when it belongs to the directory's owner, so that a link planted in /tmp
// by one user cannot lead another to a file of theirs.
bool MayFollowLink(const struct stat& dir, const struct stat& link) {
    if (link.st_uid == geteuid()) return true;
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == dir.st_uid;
}

// Closes a descriptor when it goes out of scope.
struct HeldFd {
    int fd;
    explicit HeldFd(int f) : fd(f) {}
    ~HeldFd() {
        if (fd >= 0) close(fd);
    }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
};

// The link rule was what refused a directory (errno is EACCES then).
constexpr int kRefusedByLinkRule = -2;

// Opens a directory one name at a time, each link on the way followed only
// under MayFollowLink, whatever fs.protected_symlinks says: a directory
// link planted in /tmp leads nowhere either. -1 with errno when a name is
// missing or no directory; kRefusedByLinkRule for a link the rule refuses.
int OpenDirectoryUnderLinkRule(const std::string& path) {
    std::vector<std::string> names;  // still to walk, the next one last
    auto push = [&names](const std::string& text) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= text.size();) {
            size_t slash = text.find('/', at);
            if (slash == std::string::npos) slash = text.size();
            if (slash > at) parts.push_back(text.substr(at, slash - at));
            at = slash + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    int fd = open(path.empty() || path[0] != '/' ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    push(path);
    for (int hops = 0; fd >= 0 && !names.empty();) {
        const std::string name = names.back();
        names.pop_back();
        if (name == ".") continue;
        struct stat st;
        if (name != ".." && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            struct stat dir;
            if (fstat(fd, &dir) != 0 || !MayFollowLink(dir, st)) {
                close(fd);
                errno = EACCES;
                return kRefusedByLinkRule;
            }
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t n = readlinkat(fd, name.c_str(), link.data(), PATH_MAX);
            if (n <= 0 || ++hops > kMaxLinkHops) {
                close(fd);
                errno = n <= 0 ? ENOENT : ELOOP;
                return -1;
            }
            const std::string target(link.data(), static_cast<size_t>(n));
            if (target[0] == '/') {
                close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            push(target);
            continue;
        }
        const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        close(fd);
        errno = e;
        fd = next;
    }
    return fd;
}

// Whose a passing or staging name is: this boot of this host and this pid
// namespace (a directory on a network file system, or one shared with a
// container, sees names of processes this one cannot ask about).
unsigned OwnerTag() {
    unsigned tag = 2166136261u;
    auto mix = [&tag](const char* text) {
        for (const char* c = text; *c; ++c) tag = (tag ^ static_cast<unsigned char>(*c)) * 16777619u;
    };
    char boot[64] = "";
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
        if (!std::fgets(boot, sizeof(boot), f)) boot[0] = 0;
        std::fclose(f);
    }
    mix(boot);
    struct stat ns;
    if (stat("/proc/self/ns/pid", &ns) == 0) mix(std::to_string(static_cast<unsigned long>(ns.st_ino)).c_str());
    return tag;
}

// ".morphast-TAG-PID-", the start of every name this process leaves for an
// instant; what follows is random.
std::string OwnedPrefix(pid_t pid) {
    static const unsigned tag = OwnerTag();  // fixed for the process's life
    char text[48];
    std::snprintf(text, sizeof(text), "%s%08x-%ld-", PLAT_PASSING_PREFIX, tag, static_cast<long>(pid));
    return text;
}

std::string RandomHex() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) != sizeof(bits)) {
        static std::atomic<uint64_t> counter{0};
        bits = (static_cast<uint64_t>(std::time(nullptr)) << 20) ^ counter.fetch_add(1) ^
               reinterpret_cast<uintptr_t>(&bits);
    }
    char text[24];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// A name for the instant between linking the staged file in and renaming
// it over the target; the link fails on a clash and another is tried.
std::string PassingName(const std::string& dir) { return JoinPath(dir, OwnedPrefix(getpid()) + RandomHex()); }

// The process a name of this boot and pid namespace says it belongs to,
// or 0 when the name is not one of ours.
pid_t OwnerOfName(const char* name) {
    static const std::string ours = OwnedPrefix(0);
    const std::string tagPart = ours.substr(0, ours.size() - 2);  // up to and with "TAG-"
    if (std::strncmp(name, tagPart.c_str(), tagPart.size()) != 0) return 0;
    const char* p = name + tagPart.size();
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || pid <= 0 || !end[1]) return 0;
    return static_cast<pid_t>(pid);
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Removes one name left by a process that no longer exists: a passing
// file, or a staging directory with the staged file inside.
void RemoveLeftName(int dirFd, const char* name) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
        unlinkat(dirFd, name, 0);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    const int inner = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return;
    if (DIR* d = fdopendir(inner)) {
        while (dirent* e = readdir(d)) {
            struct stat one;
            if (fstatat(inner, e->d_name, &one, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(one.st_mode))
                unlinkat(inner, e->d_name, 0);
        }
        closedir(d);
    } else {
        close(inner);
    }
    unlinkat(dirFd, name, AT_REMOVEDIR);
}

// The directories swept in this run: one sweep each, not one per output of
// a batch of thousands.
std::mutex gSweptLock;
std::set<std::string> gSwept;

bool FirstVisit(const std::string& dir) {
    std::lock_guard<std::mutex> hold(gSweptLock);
    return gSwept.insert(dir).second;
}

}  // namespace

PlatSignalsHeld::PlatSignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

PlatSignalsHeld::~PlatSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool PlatStreamOutputOpen() { return gStreamsOpen.load() > 0; }

void PlatRemoveStaging() {
    for (int i = 0; i < kSlots; ++i)
        if (gSlots[i].kind.load() == kSlotFile) unlink(gSlots[i].path);
    for (int i = 0; i < kSlots; ++i) {
        int expected = kSlotDir;
        if (gSlots[i].kind.load() == kSlotDir) rmdir(gSlots[i].path);
        gSlots[i].kind.compare_exchange_strong(expected, kSlotFree);
        expected = kSlotFile;
        gSlots[i].kind.compare_exchange_strong(expected, kSlotFree);
    }
}

bool PlatNoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int PlatUnnamedFile(const std::string& dir, mode_t mode) {
    if (NamedStagingForced()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int PlatScratchFile(const std::string& dir) {
    int fd = PlatUnnamedFile(dir);
    if (fd >= 0 || !PlatNoUnnamedFiles(errno)) return fd;
    PlatSignalsHeld held;
    std::string templ = dir + "/morphast-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) unlink(buf.data());
    return fd;
}

// ---- one output --------------------------------------------------------------

PlatOutput::~PlatOutput() { Discard(); }

bool PlatOutput::Refuse(int err, const char* reason) {
    error_ = err;
    reason_ = reason ? reason : std::strerror(err);
    return false;
}

// Walks the name to the file it ends at, one link at a time, every link
// on the way (of the directories and of the last part) read here under the
// kernel's rule for sticky directories.
bool PlatOutput::FollowLinks(const std::string& host) {
    std::string path = host;
    for (int hop = 0;; ++hop) {
        if (hop > kMaxLinkHops) return Refuse(ELOOP);
        const std::string base = BaseOf(path);
        if (base.empty() || base == "." || base == "..") return Refuse(EISDIR);
        HeldFd dir(OpenDirectoryUnderLinkRule(ParentOf(path)));
        if (dir.fd == kRefusedByLinkRule) return Refuse(EACCES, kLinkRuleReason);
        if (dir.fd < 0 && errno != ENOENT && errno != ENOTDIR) return Refuse(errno);
        if (dir.fd < 0) {
            // A missing directory is Open's to report, as the place the
            // bytes cannot go.
            exists_ = false;
            break;
        }
        std::string realDir = PathOfDescriptor(dir.fd);
        if (realDir.empty()) realDir = ParentOf(path);
        inheritedFd_ = OwnDescriptorNamed(realDir, base);
        if (inheritedFd_ >= 0) return true;
        path = JoinPath(realDir, base);
        struct stat st;
        if (fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A link to nothing yet names the file to create.
            if (errno != ENOENT) return Refuse(errno);
            exists_ = false;
            break;
        }
        exists_ = true;
        old_ = st;
        if (!S_ISLNK(st.st_mode)) break;
        struct stat dirSt;
        if (fstat(dir.fd, &dirSt) != 0) return Refuse(errno);
        if (!MayFollowLink(dirSt, st)) return Refuse(EACCES, kLinkRuleReason);
        struct stat to;
        if (fstatat(dir.fd, base.c_str(), &to, 0) == 0 && !S_ISREG(to.st_mode) && !S_ISDIR(to.st_mode)) {
            // A device, a FIFO or anything else is opened through the link
            // itself: links of /proc name no path to follow.
            old_ = to;
            break;
        }
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlinkat(dir.fd, base.c_str(), link.data(), PATH_MAX);
        if (n <= 0) return Refuse(n < 0 ? errno : ENOENT);
        const std::string target(link.data(), static_cast<size_t>(n));
        path = target[0] == '/' ? target : JoinPath(realDir, target);
    }
    target_ = path;
    dir_ = ParentOf(path);
    base_ = BaseOf(path);
    return true;
}

// The file's mode bits decide, for root as for anyone: a file without a
// write bit for the caller is not replaced. A read-only file system is left
// to Open, where the write-protect question is asked.
bool PlatOutput::CheckWritable() {
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0 && errno != EROFS) return Refuse(errno);
    if (geteuid() == 0 && (old_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Refuse(EACCES);
    return true;
}

bool PlatOutput::Examine(const char* name) {
    Discard();
    modeGiven_ = false;
    kind_ = PlatOutKind::Unknown;
    error_ = 0;
    reason_.clear();
    name_ = name ? name : "";
    laterDir_.clear();
    std::string host = PlatHostPath(name_.c_str(), true);
    if (host.empty()) return Refuse(ENOENT, "Invalid drive or path");
    inheritedFd_ = -1;
    if (!FollowLinks(host)) return false;
    if (inheritedFd_ >= 0) return ExamineInherited();
    if (!exists_) {
        kind_ = PlatOutKind::Replace;
        return true;
    }
    const mode_t type = old_.st_mode & S_IFMT;
    if (type == S_IFDIR) return Refuse(EISDIR);
    if (type == S_IFBLK) return Refuse(0, "Is a block device");
    if (type == S_IFSOCK) return Refuse(0, "Is a socket");
    if (type != S_IFREG && type != S_IFCHR && type != S_IFIFO) return Refuse(0, "Is not a regular file");
    if (!CheckWritable()) return false;
    kind_ = type == S_IFREG ? PlatOutKind::Replace : PlatOutKind::Stream;
    return true;
}

// A descriptor named through /proc/self/fd is written as standard output
// is: in order, from where it stands, appending where it was opened so.
bool PlatOutput::ExamineInherited() {
    const int flags = fcntl(inheritedFd_, F_GETFL);
    if (flags < 0) return Refuse(EBADF, "Bad file descriptor: the descriptor is not open");
    if ((flags & O_ACCMODE) == O_RDONLY) return Refuse(EBADF, "Bad file descriptor: the descriptor is open for reading only");
    target_ = name_;
    kind_ = PlatOutKind::Stream;
    return true;
}

bool PlatOutput::AdoptStream(int fd) {
    Discard();
    error_ = 0;
    reason_.clear();
    struct stat st;
    if (fstat(fd, &st) != 0) return Refuse(errno);
    kind_ = PlatOutKind::Stream;
    fd_ = fd;
    adopted_ = true;
    open_ = true;
    CountStream(true);
    return true;
}

int PlatOutput::CreateNamedStaging() {
    PlatSignalsHeld held;
    std::string templ = JoinPath(dir_, OwnedPrefix(getpid()) + "XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return errno;
    stageDir_ = buf.data();
    dirSlot_ = Register(stageDir_, kSlotDir);
    // The driver sees the output's own base name (XWD stores it).
    stagePath_ = stageDir_ + "/" + base_;
    fd_ = open(stagePath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int e = errno;
        rmdir(stageDir_.c_str());
        Unregister(dirSlot_);
        stageDir_.clear();
        stagePath_.clear();
        return e;
    }
    fileSlot_ = Register(stagePath_, kSlotFile);
    return 0;
}

int PlatOutput::CreateStaged() {
    // The kernel takes the umask (or the directory's default ACL) off the
    // mode, as for any new file: the umask is never read, so no thread
    // changes it under another.
    fd_ = PlatUnnamedFile(dir_, 0666);
    if (fd_ >= 0) return 0;
    if (!PlatNoUnnamedFiles(errno)) return errno;
    return CreateNamedStaging();
}

bool PlatOutput::Open() {
    if (open_) return true;
    if (kind_ == PlatOutKind::Unknown) return Refuse(EINVAL);
    if (inheritedFd_ >= 0) {
        fd_ = inheritedFd_;
        adopted_ = true;
        open_ = true;
        CountStream(true);
        return true;
    }
    if (kind_ == PlatOutKind::Replace && FirstVisit(dir_)) PlatRemoveDeadPassingNames(dir_);
    int e = PlatWithCritical(name_.c_str(), true, [this]() -> int {
        if (kind_ == PlatOutKind::Replace) return CreateStaged();
        fd_ = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return fd_ < 0 ? errno : 0;
    });
    if (e != 0) {
        fd_ = -1;
        return Refuse(e);
    }
    if (kind_ == PlatOutKind::Stream) {
        // What was opened must still be what was examined.
        struct stat st;
        if (fstat(fd_, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
            CloseFd();
            return Refuse(0, "Is not a device or a FIFO");
        }
        CountStream(true);
    }
    open_ = true;
    return true;
}

// Mode, owner and group of the file being replaced, as it is now. An owner
// or group the process may not give drops the set-id bit that goes with it.
// Its extended attributes and access control list go along (after the
// mode, which an ACL's mask would otherwise widen); false with Reason when
// one cannot, and the old file stays.
bool PlatOutput::MatchReplacedFile() {
    struct stat now;
    if (lstat(target_.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        if (!exists_) {
            if (modeGiven_) fchmod(fd_, givenMode_);
            return true;
        }
        now = old_;
    }
    mode_t mode = modeGiven_ ? givenMode_ : now.st_mode & 07777;
    if (fchown(fd_, now.st_uid, now.st_gid) != 0) {
        if (fchown(fd_, static_cast<uid_t>(-1), now.st_gid) != 0) {
        }
    }
    struct stat mine;
    if (fstat(fd_, &mine) == 0) {
        if (mine.st_uid != now.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (mine.st_gid != now.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
    }
    fchmod(fd_, mode);
    return CopyAttributes();
}

// The attributes a replacement keeps: every one the old file lists but the
// security ones, which the system's policy gives each new file itself. A
// given mode (a copy keeps its source's) keeps no ACL, which would set it.
bool PlatOutput::CopyAttributes() {
    const ssize_t size = llistxattr(target_.c_str(), nullptr, 0);
    if (size <= 0) return true;  // none, or a file system without them
    std::vector<char> names(static_cast<size_t>(size));
    const ssize_t got = llistxattr(target_.c_str(), names.data(), names.size());
    if (got < 0) return Refuse(errno, (std::string("cannot list the extended attributes of the file it replaces: ") +
                                       std::strerror(errno)).c_str());
    for (size_t at = 0; at < static_cast<size_t>(got);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.rfind("security.", 0) == 0) continue;
        if (modeGiven_ && name == "system.posix_acl_access") continue;
        if (!CopyAttribute(name)) return false;
    }
    return true;
}

bool PlatOutput::CopyAttribute(const std::string& name) {
    std::vector<char> value;
    ssize_t n = lgetxattr(target_.c_str(), name.c_str(), nullptr, 0);
    if (n > 0) {
        value.resize(static_cast<size_t>(n));
        n = lgetxattr(target_.c_str(), name.c_str(), value.data(), value.size());
    }
    if (n < 0 || fsetxattr(fd_, name.c_str(), value.data(), static_cast<size_t>(n), 0) != 0) {
        const int e = errno;
        const std::string what = name == "system.posix_acl_access" ? "the access control list" : "the attribute " + name;
        return Refuse(e, ("cannot keep " + what + " of the file it replaces: " + std::strerror(e)).c_str());
    }
    return true;
}

bool PlatOutput::LinkAndRename() {
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_);
    PlatSignalsHeld held;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string passing = PassingName(dir_);
        int rc = linkat(AT_FDCWD, self, AT_FDCWD, passing.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) rc = linkat(fd_, "", AT_FDCWD, passing.c_str(), AT_EMPTY_PATH);
        if (rc != 0) {
            if (errno == EEXIST) continue;
            return Refuse(errno);
        }
        if (rename(passing.c_str(), target_.c_str()) != 0) {
            const int e = errno;
            unlink(passing.c_str());
            return Refuse(e);
        }
        return true;
    }
    return Refuse(EEXIST);
}

bool PlatOutput::Commit() {
    if (!open_) return Refuse(EBADF);
    if (kind_ == PlatOutKind::Stream) {
        const bool adopted = adopted_;
        const int fd = fd_;
        fd_ = -1;
        open_ = false;
        CountStream(false);
        if (!adopted && close(fd) != 0 && errno != EINTR) return Refuse(errno);
        return true;
    }
    // The data is on the disk before the name leads to it: a crash after
    // the rename finds the new file whole, or the old one.
    if (!MatchReplacedFile()) return false;
    if (fsync(fd_) != 0 && errno != EINVAL) return Refuse(errno);
    bool ok;
    if (stagePath_.empty()) {
        ok = LinkAndRename();
    } else {
        PlatSignalsHeld held;
        ok = rename(stagePath_.c_str(), target_.c_str()) == 0;
        if (!ok) Refuse(errno);
        else {
            Unregister(fileSlot_);
            stagePath_.clear();
        }
    }
    if (close(fd_) != 0 && ok && errno != EINTR) {
        // The rename is done; a failed close of a file already in place
        // can lose only what the system has not written back.
        Refuse(errno);
    }
    fd_ = -1;
    open_ = false;
    DropNamedStaging();
    if (ok && !SyncDirectory()) ok = false;
    return ok;
}

// The rename is on the disk too once the directory is: now, or when the
// caller flushes the directory it said it would.
bool PlatOutput::SyncDirectory() {
    struct stat mine, later;
    if (!laterDir_.empty() && stat(dir_.c_str(), &mine) == 0 && stat(laterDir_.c_str(), &later) == 0 &&
        mine.st_dev == later.st_dev && mine.st_ino == later.st_ino)
        return true;
    const int e = PlatSyncDirectory(dir_);
    return e == 0 || Refuse(e);
}

int PlatSyncDirectory(const std::string& dir) {
    HeldFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened for reading (mode -wx) cannot be
    // flushed by this process; nor can some file systems flush one.
    if (fd.fd < 0 || fsync(fd.fd) == 0 || errno == EINVAL || errno == EBADF) return 0;
    return errno;
}

std::string PlatOwnedNamePrefix(pid_t pid) { return OwnedPrefix(pid); }

void PlatRemoveDeadPassingNames(const std::string& dir) {
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* d = fdopendir(dirFd);
    if (!d) {
        close(dirFd);
        return;
    }
    const pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') continue;
        const pid_t owner = OwnerOfName(e->d_name);
        if (owner == 0 || owner == self || !ProcessGone(owner)) continue;
        RemoveLeftName(dirFd, e->d_name);
    }
    closedir(d);
}

void PlatOutput::CloseFd() {
    if (fd_ >= 0 && !adopted_) close(fd_);
    fd_ = -1;
}

void PlatOutput::DropNamedStaging() {
    if (stageDir_.empty()) return;
    PlatSignalsHeld held;
    if (!stagePath_.empty()) unlink(stagePath_.c_str());
    rmdir(stageDir_.c_str());
    Unregister(fileSlot_);
    Unregister(dirSlot_);
    stagePath_.clear();
    stageDir_.clear();
}

void PlatOutput::CountStream(bool open) {
    if (open == counted_) return;
    counted_ = open;
    gStreamsOpen += open ? 1 : -1;
}

void PlatOutput::Discard() {
    CountStream(false);
    CloseFd();
    DropNamedStaging();
    open_ = false;
    adopted_ = false;
}
