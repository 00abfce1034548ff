#include "platout.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "dospath.hpp"
#include "platdos.hpp"

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kNameTries = 100;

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

// A name for the instant between linking the staged file in and renaming
// it over the target; the link fails on a clash and another is tried.
std::string PassingName(const std::string& dir, int attempt) {
    static std::atomic<unsigned> counter{0};
    char tail[48];
    std::snprintf(tail, sizeof(tail), "/.morphast-%x%x%x", static_cast<unsigned>(getpid()),
                  counter.fetch_add(1) + static_cast<unsigned>(attempt), static_cast<unsigned>(std::time(nullptr) & 0xFFFF));
    return dir + tail;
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

int PlatUnnamedFile(const std::string& dir) {
    if (NamedStagingForced()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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

bool PlatOutput::FollowLinks(const std::string& host) {
    std::string path = host;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            // A device, a FIFO or anything else is opened through the link
            // itself: links of /proc (/dev/stdout) name no path to follow.
            exists_ = true;
            old_ = st;
            target_ = path;
            dir_ = ParentOf(path);
            base_ = BaseOf(path);
            return true;
        }
        std::vector<char> real(PATH_MAX + 1);
        if (!realpath(path.c_str(), real.data())) return Refuse(errno);
        path = real.data();
    }
    // A link to nothing yet names the file to create.
    for (int hop = 0;; ++hop) {
        if (hop > kMaxLinkHops) return Refuse(ELOOP);
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return Refuse(errno);
            exists_ = false;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists_ = true;
            old_ = st;
            break;
        }
        std::vector<char> link(PATH_MAX + 1);
        ssize_t n = readlink(path.c_str(), link.data(), PATH_MAX);
        if (n < 0) return Refuse(errno);
        std::string to(link.data(), static_cast<size_t>(n));
        path = to[0] == '/' ? to : ParentOf(path) + "/" + to;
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
    std::string host = PlatHostPath(name_.c_str(), true);
    if (host.empty()) return Refuse(ENOENT, "Invalid drive or path");
    if (!FollowLinks(host)) return false;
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
    std::string templ = dir_ + "/.morphast-XXXXXX";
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
    fd_ = PlatUnnamedFile(dir_);
    if (fd_ >= 0) {
        // O_TMPFILE takes the mode given, less the umask, as open does.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
        return 0;
    }
    if (!PlatNoUnnamedFiles(errno)) return errno;
    return CreateNamedStaging();
}

bool PlatOutput::Open() {
    if (open_) return true;
    if (kind_ == PlatOutKind::Unknown) return Refuse(EINVAL);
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
void PlatOutput::MatchReplacedFile() {
    struct stat now;
    if (lstat(target_.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
        if (!exists_) {
            if (modeGiven_) fchmod(fd_, givenMode_);
            return;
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
}

bool PlatOutput::LinkAndRename() {
    char self[64];
    std::snprintf(self, sizeof(self), "/proc/self/fd/%d", fd_);
    PlatSignalsHeld held;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string passing = PassingName(dir_, attempt);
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
    MatchReplacedFile();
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
    return ok;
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
