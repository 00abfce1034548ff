// The DOS file personality: drive letters mapped to host directories, DOS
// path resolution and the DOS directory calls the programs make, plus the
// critical-error (interrupt 24h) hook.
//
// Drives. Z: is the host root "/"; C: is a per-user directory,
// $XDG_DATA_HOME/morphast/C (else ~/.local/share/morphast/C), created on
// first use. MORPH_DRIVES adds or replaces mappings:
//     MORPH_DRIVES="C=/srv/dosc;D=/media/cdrom;A=/tmp/floppy"
// (letter=directory, separated by ';'; an empty directory unmaps a drive).
// At start the current drive is the one whose directory holds the host's
// working directory (the longest match; Z: when nothing else does), and
// its current DOS directory is the working directory. Every other drive's
// current directory is its root. Changing directory on the current drive
// changes the process's working directory, so relative host paths agree.
//
// Resolution (PlatHostPath in dospath.hpp, used by every call here): a
// path holding '/' or starting with '/' is a host path and passes through
// unchanged. Otherwise it is split at '\' (and '/'), "." and ".." are
// handled (".." stops at the drive's root), and each component is matched
// against the host directory exactly first, then without regard to letter
// case; a component that does not exist keeps the case it was given (so a
// new file keeps its case). Drive letters are case-blind.
//
// Return values: 0 on success, else a DOS error code (below), as the
// _dos_* calls of the DOS C libraries do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "dospath.hpp"

// DOS error codes.
enum : unsigned {
    PLAT_EOK = 0,
    PLAT_EFILENOTFOUND = 2,
    PLAT_EPATHNOTFOUND = 3,
    PLAT_EACCESS = 5,
    PLAT_EINVALIDDRIVE = 15,
    PLAT_ECURDIR = 16,       // attempt to remove the current directory
    PLAT_ENOTSAMEDEV = 17,
    PLAT_ENOMOREFILES = 18,
    PLAT_EWRITEPROTECT = 19,
    PLAT_ENOTREADY = 21,
    PLAT_EGENERAL = 31,
    PLAT_EFILEEXISTS = 80,
    PLAT_EFAILINT24 = 83,    // the critical-error hook answered "fail"
};

// File attributes (find-first masks and get-attributes).
enum : unsigned {
    PLAT_A_NORMAL = 0x00,
    PLAT_A_RDONLY = 0x01,
    PLAT_A_HIDDEN = 0x02,   // names starting with '.' other than "." and ".."
    PLAT_A_SYSTEM = 0x04,
    PLAT_A_VOLID = 0x08,
    PLAT_A_SUBDIR = 0x10,
    PLAT_A_ARCH = 0x20,
};

struct PlatFindState;  // the sorted listing behind a search

// The find-first/find-next record (like DOS's find_t). name holds the whole
// host name, never cut to 8.3; display fields cut it themselves.
struct PlatFind {
    uint8_t attrib = 0;
    uint16_t wrTime = 0;  // DOS packed time and date of the last write
    uint16_t wrDate = 0;
    uint32_t size = 0;    // bytes (capped at 0xFFFFFFFF)
    char name[256] = {};
    std::shared_ptr<PlatFindState> state;
};

// Find-first: path is a directory part (may be empty) plus a mask of '*'
// and '?' (matched without regard to case; "*.*" matches every name, and
// as in DOS a name without a dot matches "X*." and "*.*"). The attribute
// mask selects what is returned beyond normal files: PLAT_A_SUBDIR adds
// directories, PLAT_A_HIDDEN adds hidden names. Entries come sorted by name
// (case-blind), with "." and ".." first in a subdirectory (not at a root).
// Returns 0, PLAT_ENOMOREFILES when nothing matches, PLAT_EPATHNOTFOUND
// when the directory does not exist, PLAT_EINVALIDDRIVE for an unmapped
// drive; a device error asks the critical-error hook.
unsigned PlatFindFirst(const char* path, unsigned attrib, PlatFind* find);
// The next entry; PLAT_ENOMOREFILES at the end.
unsigned PlatFindNext(PlatFind* find);

// Get attributes (21h/4300h): PLAT_A_SUBDIR for directories, PLAT_A_RDONLY
// when not writable, PLAT_A_HIDDEN for dot names, else PLAT_A_ARCH.
unsigned PlatGetFileAttr(const char* path, unsigned* attrib);

// Current drive, 1 = A (21h/19h); setting it (21h/0Eh) gives the number of
// drive letters (26) through count when count is not null.
void PlatGetDrive(unsigned* drive);
unsigned PlatSetDrive(unsigned drive, unsigned* count);
// Current directory of the current drive, "C:\QMVANT" ("C:\" at a root),
// in at most size bytes including the terminating zero; null when it does
// not fit (like getcwd). A host directory outside every mapped drive shows
// as Z:.
char* PlatGetCwd(char* buf, size_t size);
// Current directory of a drive (1 = A), "\QMVANT" style without the drive,
// "\" at the root.
unsigned PlatGetDriveCwd(unsigned drive, std::string* dir);
// Change directory (21h/3Bh); with a drive letter it changes that drive's
// current directory (and the host's working directory when it is the
// current drive), without changing drives.
unsigned PlatChDir(const char* path);
unsigned PlatMkDir(const char* path);
unsigned PlatRmDir(const char* path);
unsigned PlatRemove(const char* path);   // delete a file (21h/41h)
unsigned PlatRename(const char* from, const char* to);

// Free space of a drive (21h/36h) from statvfs; drive 0 = current, 1 = A.
// The cluster counts are capped at 0xFFFF with the cluster size scaled up
// (as DOS did for big disks), so avail x sectors x bytes stays exact to
// the cluster and never overflows 32 bits in the product's factors.
struct PlatDiskFree {
    uint32_t totalClusters;
    uint32_t availClusters;
    uint32_t sectorsPerCluster;
    uint32_t bytesPerSector;
};
unsigned PlatGetDiskFree(unsigned drive, PlatDiskFree* info);

// IOCTL 44h/09h (is the block device remote): 0 when the drive (1 = A) is
// mapped and its directory exists, with *remote false; PLAT_EINVALIDDRIVE
// otherwise.
unsigned PlatIoctlRemote(unsigned drive, bool* remote);
// The host directory a drive letter maps to, empty when none.
std::string PlatDriveRoot(char letter);

// Opens a DOS or host path with fopen modes ("rb", "wb", "r", "w", "a",
// ...; a 't' is dropped). Resolution as above, with the critical-error hook
// asked on device errors. Null on failure with errno set.
FILE* PlatFopen(const char* path, const char* mode);

// Re-reads MORPH_DRIVES and the working directory (PlatReset does it too).
void PlatDosReset();

// ---- Critical errors (interrupt 24h) ---------------------------
//
// The hook gets the error word (low byte drive, 0 = A; bit 8 set when
// writing; bit 15 set for a character device), the error code (0-15: 0
// write protect, 2 not ready, 12 general failure, ...) and the device
// header, and answers.
enum : int16_t { PLAT_CRIT_IGNORE = 0, PLAT_CRIT_RETRY = 1, PLAT_CRIT_ABORT = 2, PLAT_CRIT_FAIL = 3 };
struct PlatDevHeader {
    uint16_t attribute;  // bit 15 character device; bit 0 stdin, 1 stdout, 2 NUL, 3 clock
    char name[8];        // blank-padded device name
};
using PlatCritHook = int16_t (*)(uint16_t errorWord, uint16_t errorCode, const PlatDevHeader* device);
// Installs a hook (null removes it); returns the previous one.
PlatCritHook PlatSetCritHook(PlatCritHook hook);
PlatCritHook PlatGetCritHook();
// When an operation of this layer meets a device error (the drive's mapped
// directory is missing or unreadable, ENOMEDIUM, EIO, or EROFS on writing),
// the hook is asked: retry repeats the operation (up to 100 times in a row),
// fail (and abort and ignore, which have no meaning here) returns the
// error: PLAT_ENOTREADY, PLAT_EWRITEPROTECT or PLAT_EGENERAL for the
// directory calls, null with errno set for PlatFopen. Without a hook the
// error returns at once.
//
// Tests: the next `count` operations touching drive letter `drive` fail
// with host errno `err` (ENOMEDIUM, EIO, EROFS, ...) before they reach the
// host; count 0 clears.
void PlatSimulateDeviceError(char drive, int err, unsigned count);

// Runs op (which returns 0 or a host errno) on a file of the given DOS or
// host path under the rules above: a device error on a drive the path lies
// on asks the hook, and retry runs op again. Returns op's last errno. A
// host path outside every drive runs op once.
int PlatWithCritical(const char* path, bool writing, const std::function<int()>& op);
