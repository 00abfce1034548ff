// The drivers' file I/O layer: one handle over named files and over files
// that the application serves through callbacks. Named files read through
// a leading QVMCMD block see positions relative to the byte after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/types.h>
#include <sys/uio.h>

#include "cmnerror.hpp"
#include "cmnerrors.hpp"
#include "iff.hpp"

struct IfiCallbacks {
    CmnErr (*open)(const IffOpenRec* rec, int16_t mode, uint32_t* handle);
    CmnErr (*close)(uint32_t handle);
    CmnErr (*seek)(uint32_t handle, int64_t offset, int16_t origin);
    CmnErr (*tell)(uint32_t handle, uint64_t* position);
    CmnErr (*read)(void* buffer, size_t size, size_t count, uint32_t handle);
    CmnErr (*write)(const void* buffer, size_t size, size_t count, uint32_t handle);
    // Optional: reads at most count bytes and says how many came (fewer only
    // at the end of the data). Without it IfiReadUpTo reads byte by byte.
    CmnErr (*readUpTo)(void* buffer, size_t count, size_t* got, uint32_t handle);
};

struct IfiWriter;
struct IfiWriterEnd {
    void operator()(IfiWriter* writer) const;  // drops what is in flight and joins the thread
};

// What a wait of the threaded writers returns once the user has asked to
// cancel (see WorkRequestCancel): the work stops and the file is not
// complete. The converter treats it as the cancel it is.
constexpr CmnErr IFI_CANCELLED = ERR_CANCELLED;

struct IfiFile {
    FILE* stream;
    uint64_t dataOrigin;
    IffMode mode;
    IfiCallbacks callbacks;
    bool usesStream;  // a host stream, not the application's callbacks
    uint32_t handle;
    bool opened;  // callback mode: the application's open succeeded
    // Named files being written: full buffers go to the disk on a thread of
    // their own while the caller goes on. A failed write is reported by the
    // next call on the file, or by the close.
    std::unique_ptr<IfiWriter, IfiWriterEnd> writer;
    // The stream is IffInit's shared one (IffOpenRec::sharedStream): closing
    // the file leaves it open.
    bool borrowed;
    // Where the host's reason for a failed call goes: the opener's record
    // (IffOpenRec::hostError), or ownHostError when it gave none. The writer
    // thread stores into it too, before the failure it reports is seen.
    std::atomic<int>* hostError;
    std::atomic<int> ownHostError{0};
};

enum : int16_t { IFI_SEEK_SET = 0, IFI_SEEK_CUR = 1, IFI_SEEK_END = 2 };
enum : int16_t { IFI_BUF_FULL = 0, IFI_BUF_LINE = 64, IFI_BUF_NONE = 4 };

// Turns a file name the library is given into the host path it opens;
// creating is true for a file about to be written. The interactive program
// plugs in the platform's DOS drive rules (PlatHostPath); without a resolver
// (the command line) names are host paths, opened as given. Set it once,
// before any file is opened.
using IfiPathResolver = std::string (*)(const char* name, bool creating);
void IfiSetPathResolver(IfiPathResolver resolver);
std::string IfiHostPath(const char* name, bool creating);

CmnErr IfiOpen(const IffOpenRec* rec, int16_t mode, IfiFile** file);
// Closes and releases the file; the pointer is set to null.
CmnErr IfiClose(IfiFile** file);
// Positions are 64-bit: files of any size the host holds are read and
// written. A read or write call carries any size x count bytes.
CmnErr IfiSeek(IfiFile* file, int64_t offset, int16_t origin);
CmnErr IfiTell(IfiFile* file, uint64_t* position);
CmnErr IfiRead(void* buffer, size_t size, size_t count, IfiFile* file);
CmnErr IfiWrite(const void* buffer, size_t size, size_t count, IfiFile* file);
CmnErr IfiSetBuf(IfiFile* file, char* buffer, int16_t mode, size_t size);
// The size of the file from its data origin on, the position kept.
CmnErr IfiSize(IfiFile* file, uint64_t* size);
CmnErr IfiRemove(const char* fileName);

// The host's errno of the last failed open, write, seek or close of this
// file (0 when none failed): the reason behind an error value such as
// "Cannot write file". The same value reaches the opener's record.
int IfiHostError(const IfiFile* file);

// Reads at most count bytes; *got says how many. The end of the file is not
// an error here: *got is then below count (0 right at the end). For decoders
// that read ahead in blocks and must not fail on a short last block.
CmnErr IfiReadUpTo(void* buffer, size_t count, size_t* got, IfiFile* file);

// Reads or writes any byte count (the names of the callers that once
// needed pieces the 16-bit calls could carry).
CmnErr IfiReadBytes(void* buffer, size_t count, IfiFile* file);
CmnErr IfiWriteBytes(const void* buffer, size_t count, IfiFile* file);

// The file will hold this many bytes from its start (a format whose size is
// known from its header): on a file the caller flushes when done
// (IffOpenRec::flushedWhenDone) the disk space is set aside now, so that
// the file system allocates it once instead of block by block as the
// bytes come. Only advice: where the space cannot be set aside (no room,
// a file system without it, a pipe), the writes go on as before and a
// full disk is reported by the write that meets it.
void IfiReserve(IfiFile* file, uint64_t bytes);

// The call the writer thread puts bytes on the disk with (pwritev by
// default); tests put a slow or failing one in place. Null restores the
// default.
using IfiPositionedWrite = ssize_t (*)(int fd, const iovec* iov, int count, off_t at);
void IfiSetPositionedWrite(IfiPositionedWrite write);

// The call the writer thread hands written ranges to the disk with, and
// waits for them (sync_file_range by default); tests put a failing one in
// place. Null restores the default.
using IfiRangeSync = int (*)(int fd, int64_t at, int64_t length, unsigned flags);
void IfiSetRangeSync(IfiRangeSync sync);
