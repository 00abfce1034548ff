// Writing an output file on the host without harming what is there: the
// one place that decides where the bytes of an output go and how they
// replace what the name held.
//
// - A regular file, or a name that does not exist yet, is replaced whole.
//   The bytes go into a staged file beside it: an unnamed file (O_TMPFILE
//   in the target's directory) where the file system allows it, so that not
//   even SIGKILL leaves a name behind; else a file in a private
//   ".morphast-XXXXXX" directory beside the target, which the signal
//   handlers remove (PlatRemoveStaging). On commit the staged file takes
//   the mode and, where the process may, the owner and group of the file
//   it replaces, and is renamed over it: the replaced file gets a new
//   inode, and hard links to the old one keep the old contents.
//   Before the rename the staged data is flushed to the disk, and the
//   directory after it, so that success means the file is on the disk; the
//   replaced file's extended attributes and ACL go to the new one.
// - A symlink is followed to its final target; the staging happens beside
//   that target, so the link stays a link. Every link on the way is read
//   here, one name at a time, under the kernel's rule for links in sticky
//   world-writable directories (whatever fs.protected_symlinks says).
// - A name of the process's own descriptor table (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N) is the descriptor the process inherited, written as
//   a stream in order, never the file behind it.
// - A character device or a FIFO is written straight through, in order: no
//   staging, no rename. A format whose writer must seek cannot be written
//   there; the caller asks Kind() before any work starts. A descriptor the
//   caller already holds (standard output) is written the same way through
//   AdoptStream.
// - A directory, a block device, a socket, or an existing file the user may
//   not write (for root too: a file with no write bit at all) is refused
//   by Examine, before anything is created.
//
// MORPH_STAGING=named (for tests) skips the unnamed file and uses the
// private directory, as on a file system without O_TMPFILE.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

enum class PlatOutKind : uint8_t {
    Unknown,  // not examined yet, or refused
    Replace,  // staged beside the target, renamed over it on commit
    Stream,   // written straight through, in order
};

class PlatOutput {
public:
    PlatOutput() = default;
    ~PlatOutput();  // discards what was not committed
    PlatOutput(const PlatOutput&) = delete;
    PlatOutput& operator=(const PlatOutput&) = delete;

    // Looks at what the name (DOS or host path) holds and decides how it is
    // written; creates nothing. False when it is refused (Reason says why).
    bool Examine(const char* name);
    // A descriptor the caller holds, written through as a stream; it is
    // not closed here.
    bool AdoptStream(int fd);
    // Makes the place the bytes go (the staged file, or the opened device
    // or FIFO), under the critical-error rules of the name's drive, so that
    // a write-protected drive asks its question. False with Reason.
    bool Open();
    // Makes what was written the output. False with Reason: nothing that
    // was there has changed.
    bool Commit();
    // Drops what was written (a staged file); a stream is only closed.
    void Discard();
    // The mode bits the committed file takes in place of the replaced
    // file's (a copy keeps its source's).
    void GiveMode(mode_t mode) {
        givenMode_ = mode;
        modeGiven_ = true;
    }

    // The caller flushes dir once after all its outputs (a batch, with
    // PlatSyncDirectory): an output renamed into dir skips its own flush
    // of the directory. Given after Examine.
    void SyncDirectoryLater(const std::string& dir) { laterDir_ = dir; }

    PlatOutKind Kind() const { return kind_; }
    int Fd() const { return fd_; }
    // The descriptor the examined name stands for (/dev/stdout,
    // /dev/fd/N, /proc/self/fd/N), or -1 for a file.
    int InheritedDescriptor() const { return inheritedFd_; }
    const std::string& Target() const { return target_; }  // links followed
    int Error() const { return error_; }                   // errno, 0 when none applies
    const std::string& Reason() const { return reason_; }  // "Permission denied", "Is a directory", ...

private:
    bool Refuse(int err, const char* reason = nullptr);
    bool FollowLinks(const std::string& host);
    bool ExamineInherited();
    bool CheckWritable();
    int CreateStaged();
    int CreateNamedStaging();
    bool MatchReplacedFile();
    bool CopyAttributes();
    bool CopyAttribute(const std::string& name);
    bool SyncDirectory();
    bool LinkAndRename();
    void CloseFd();
    void DropNamedStaging();
    void CountStream(bool open);

    std::string name_;
    std::string target_;
    std::string dir_;
    std::string base_;
    bool exists_ = false;
    struct stat old_ {};
    bool modeGiven_ = false;
    mode_t givenMode_ = 0;
    PlatOutKind kind_ = PlatOutKind::Unknown;
    int fd_ = -1;
    int inheritedFd_ = -1;  // the name is one of the process's own descriptors
    bool adopted_ = false;
    bool open_ = false;
    bool counted_ = false;  // counted among the open streams
    std::string laterDir_;
    std::string stageDir_;
    std::string stagePath_;
    int fileSlot_ = -1;
    int dirSlot_ = -1;
    int error_ = 0;
    std::string reason_;
};

// Outputs one process writes at once (a batch on threads): each has its
// staged name kept where the signal handlers find it.
inline constexpr int PLAT_MAX_OUTPUTS_AT_ONCE = 256;

// Async-signal-safe: removes every named staging file and directory still
// in use, for handlers of signals that end the process.
void PlatRemoveStaging();
// Flushes a directory's entries to the disk (the renames into it): 0, or
// the errno of the failure.
int PlatSyncDirectory(const std::string& dir);

// Every name an output passes through for an instant, and every private
// staging directory, starts so, followed by whose it is: a tag of this
// boot and pid namespace, the process id, and a random part
// (".morphast-1a2b3c4d-4242-9f..."). A process killed by SIGKILL between
// linking and renaming leaves a complete picture under such a name.
inline constexpr const char* PLAT_PASSING_PREFIX = ".morphast-";
// Removes from dir the names of that form whose process no longer exists
// (of this boot and pid namespace only). Open does it once per directory
// and run before the first output there.
void PlatRemoveDeadPassingNames(const std::string& dir);
// The start of such names for process pid of this boot and namespace
// (".morphast-1a2b3c4d-4242-").
std::string PlatOwnedNamePrefix(pid_t pid);

// Async-signal-safe: whether an output written straight through (a FIFO, a
// device, standard output) is open. Its bytes are the reader's already, so
// a stop need not wait for the line to end: a write that a reader holds
// back could keep it waiting for ever.
bool PlatStreamOutputOpen();

// An unnamed scratch file (O_TMPFILE) in dir, read and write; -1 with errno
// set when it cannot be made (EOPNOTSUPP where the file system has no
// unnamed files, or MORPH_STAGING=named).
int PlatUnnamedFile(const std::string& dir, mode_t mode = 0600);
// A scratch file in dir that only this process sees: unnamed where the
// file system allows it, else created under a unique name and unlinked at
// once (with the signals held, so no handled signal can leave the name).
int PlatScratchFile(const std::string& dir);
// Whether errno tells that the file system has no unnamed files.
bool PlatNoUnnamedFiles(int err);

// While it lives, every signal that can be held is held back, so that a
// handler never sees a name half made or half removed.
class PlatSignalsHeld {
public:
    PlatSignalsHeld();
    ~PlatSignalsHeld();
    PlatSignalsHeld(const PlatSignalsHeld&) = delete;
    PlatSignalsHeld& operator=(const PlatSignalsHeld&) = delete;

private:
    sigset_t saved_;
};
