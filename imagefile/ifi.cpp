#include "ifi.hpp"
#include "cmnerrors.hpp"

#include "cmnlimits.hpp"
#include "cmnowned.hpp"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "workqueue.hpp"

// Files over 2 GiB: the host's positions must be 64-bit.
static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

constexpr const char* CMN_TAG = "ifi";

// The host's reason for a failed call on a file, kept beside the error
// value (which has no room for it) so that the caller can say why.
void NoteHostError(std::atomic<int>* where, int e) { where->store(e ? e : EIO); }

// A second descriptor for the stream, so that the caller's stays open for
// what it does after the close (renaming a staged file into place).
FILE* OpenHeld(int fd) {
    int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return nullptr;
    FILE* stream = ::fdopen(mine, "wb");
    if (!stream) {
        const int e = errno;
        ::close(mine);
        errno = e;
    }
    return stream;
}

// Only the first nine characters of a block line matter; the rest of the
// line is consumed without being kept.
enum class LineEnd { Marker, Other, EndOfFile };

LineEnd ReadBlockLine(FILE* stream) {
    char head[9];
    size_t n = 0;
    int c;
    while ((c = std::fgetc(stream)) != EOF) {
        if (n < sizeof(head)) head[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (c == EOF) return LineEnd::EndOfFile;
    return n == sizeof(head) && std::memcmp(head, "QVMCMDEND", 9) == 0 ? LineEnd::Marker : LineEnd::Other;
}

CmnErr SkipCommandBlock(IfiFile* f, const char* name) {
    char magic[6];
    // A file shorter than the marker has no command block; its drivers
    // judge it.
    const bool whole = std::fread(magic, 1, sizeof(magic), f->stream) == sizeof(magic);
    if (!whole && std::ferror(f->stream)) return CMN_RAISE(ERR_CANNOT_OPEN_NAMED, name);
    if (!whole || std::memcmp(magic, "QVMCMD", 6) != 0) {
        if (::fseeko(f->stream, 0, SEEK_SET) != 0) return CMN_RAISE(ERR_IFI_SEEK);
        return CMN_OK;
    }
    for (;;) {
        LineEnd end = ReadBlockLine(f->stream);
        if (end == LineEnd::EndOfFile) return CMN_RAISE(ERR_CANNOT_OPEN_NAMED, name);
        if (end == LineEnd::Marker) break;
    }
    const off_t pos = ::ftello(f->stream);
    if (pos < 0) return CMN_RAISE(ERR_CANNOT_OPEN_NAMED, name);
    f->dataOrigin = static_cast<uint64_t>(pos);
    return CMN_OK;
}

}  // namespace

namespace {

std::atomic<IfiPositionedWrite> positionedWrite{nullptr};

ssize_t PositionedWrite(int fd, const iovec* iov, int count, off_t at) {
    IfiPositionedWrite write = positionedWrite.load(std::memory_order_relaxed);
    return write ? write(fd, iov, count, at) : ::pwritev(fd, iov, count, at);
}

}  // namespace

void IfiSetPositionedWrite(IfiPositionedWrite write) { positionedWrite.store(write); }

namespace {

std::atomic<IfiRangeSync> rangeSync{nullptr};

int RangeSync(int fd, int64_t at, int64_t length, unsigned flags) {
    IfiRangeSync sync = rangeSync.load(std::memory_order_relaxed);
    return sync ? sync(fd, at, length, flags) : ::sync_file_range(fd, at, length, flags);
}

// The system cannot hand a range to the disk for this file: only advice
// lost, the flush at the end does it all.
bool RangeSyncUnsupported(int e) { return e == EINVAL || e == ESPIPE || e == ENOSYS || e == EOPNOTSUPP; }

}  // namespace

void IfiSetRangeSync(IfiRangeSync sync) { rangeSync.store(sync); }

// The caller fills one buffer while the thread writes the others, in order,
// with positioned writes of their own: a seek only starts a new piece of
// the buffer, so a format written back to front (bottom-up TARGA) is still
// written behind the caller's back. Pieces that meet in the file go out as
// one call. The stream itself is used only after everything is out.
struct IfiWriter {
    static constexpr size_t BUFFER_BYTES = size_t(512) << 10;
    static constexpr size_t BUFFERS = 4;
    static constexpr size_t PIECES = 256;  // below every system's IOV_MAX
    static constexpr CmnErr WRITE_FAILED = ERR_CANNOT_WRITE;

    struct Piece {
        int64_t at;
        size_t length;
    };
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        size_t used = 0;
        Piece piece[PIECES];
        size_t pieces = 0;
    };

    // Writes are effects that must keep their order: one thread does them all.
    IfiWriter(int fd, std::atomic<int>* hostError)
        : fd(fd), hostError(hostError), queue(BUFFERS, WorkHelp::None, IFI_CANCELLED,
                        [this](Buffer& b, size_t) { return Flush(b) ? CMN_OK : WRITE_FAILED; }) {}

    int fd;
    std::atomic<int>* hostError;  // the file's record of the host's reason
    int64_t position = 0;  // where the next byte goes
    WorkQueue<Buffer> queue;

    bool WriteAll(iovec* iov, int count, int64_t at) const {
        while (count > 0) {
            ssize_t n = PositionedWrite(fd, iov, count, static_cast<off_t>(at));
            if (n < 0) {
                if (errno == EINTR) continue;
                NoteHostError(hostError, errno);
                return false;
            }
            if (n == 0) {
                NoteHostError(hostError, ENOSPC);
                return false;
            }
            at += n;
            while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
                n -= static_cast<ssize_t>(iov->iov_len);
                ++iov;
                --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
                iov->iov_len -= static_cast<size_t>(n);
            }
        }
        return true;
    }

    // The bytes written in order since the last hand-over to the disk, on a
    // file the caller flushes once it is whole: handing every few megabytes
    // to the disk as they come, and waiting here for the window before,
    // lets the disk work while the picture is made, so that the flush at
    // the end waits for the last window only, and no more than two windows
    // of dirty pages stand in memory. Only advice: a file system without it
    // is flushed at the end as before.
    static constexpr int64_t WRITE_BACK_BYTES = int64_t(8) << 20;
    bool writeBack = false;
    mutable int64_t windowStart = 0, windowEnd = 0, previousStart = -1, previousEnd = -1;
    mutable bool writeBackRefused = false;

    // False when the disk failed the bytes: a wait reports a write-back
    // error once per open file, so the flush at the end would not see it
    // again and the file must fail here.
    bool StartWriteBack(int64_t at, int64_t length) const {
        if (!writeBack || writeBackRefused) return true;
        if (at != windowEnd) {  // a seek: a new window, the old ones left to the flush
            windowStart = at;
            previousStart = previousEnd = -1;
        }
        windowEnd = at + length;
        if (windowEnd - windowStart < WRITE_BACK_BYTES) return true;
        if (RangeSync(fd, windowStart, windowEnd - windowStart, SYNC_FILE_RANGE_WRITE) != 0) {
            // Starting without waiting reports nothing the flush would not.
            writeBackRefused = true;
            return true;
        }
        if (previousStart >= 0 &&
            RangeSync(fd, previousStart, previousEnd - previousStart,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
            writeBackRefused = true;
            if (!RangeSyncUnsupported(errno)) return Failed(errno);
        }
        previousStart = windowStart;
        previousEnd = windowEnd;
        windowStart = windowEnd;
        return true;
    }

    // Bytes set aside by IfiReserve; a file that ends short of them gives
    // the rest back (cutting a file at its own size frees the blocks past
    // its end), so that no space stays taken that the file does not show.
    uint64_t reserved = 0;

    void GiveBackUnusedReservation() const {
        struct stat st;
        if (reserved == 0 || ::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= reserved) return;
        (void)::ftruncate(fd, st.st_size);
    }

    bool Failed(int e) const {
        NoteHostError(hostError, e);
        return false;
    }

    // Pieces in file order, or each one just before the last (a file written
    // back to front), are joined into one write.
    bool Flush(const Buffer& b) const {
        iovec iov[PIECES];
        const uint8_t* data = b.bytes.get();
        size_t i = 0;
        while (i < b.pieces) {
            size_t j = i + 1;
            const uint8_t* start = data;
            size_t runBytes = b.piece[i].length;
            while (j < b.pieces && b.piece[j].at + int64_t(b.piece[j].length) == b.piece[j - 1].at) {
                runBytes += b.piece[j].length;
                ++j;
            }
            int count = static_cast<int>(j - i);
            const uint8_t* p = start;
            for (size_t k = i; k < j; ++k) {
                iov[j - 1 - k] = iovec{const_cast<uint8_t*>(p), b.piece[k].length};
                p += b.piece[k].length;
            }
            if (!WriteAll(iov, count, b.piece[j - 1].at)) return false;
            if (!StartWriteBack(b.piece[j - 1].at, static_cast<int64_t>(runBytes))) return false;
            data += runBytes;
            i = j;
        }
        return true;
    }

    // Takes the oldest buffer back once it is written, ready to fill again.
    uint32_t Recycle() {
        Buffer* b = nullptr;
        if (uint32_t e = queue.Take(&b, true)) return e;
        if (!b) return CMN_OK;
        b->used = 0;
        b->pieces = 0;
        queue.Release();
        return CMN_OK;
    }

    // Hands the buffer being filled over; there is a free one after it.
    uint32_t Submit() {
        queue.Submit();
        return queue.Full() ? Recycle() : CMN_OK;
    }

    // Everything written; the failure or cancel value otherwise.
    uint32_t Drain() {
        if (uint32_t e = queue.Failure()) return e;
        if (!queue.Full() && queue.Slot().pieces)
            if (uint32_t e = Submit()) return e;
        while (!queue.Empty())
            if (uint32_t e = Recycle()) return e;
        return CMN_OK;
    }

    uint32_t Append(const uint8_t* data, size_t n) {
        while (n) {
            Buffer* b = &queue.Slot();
            if (b->used == BUFFER_BYTES) {
                if (uint32_t e = Submit()) return e;
                b = &queue.Slot();
            }
            bool extends = b->pieces && b->piece[b->pieces - 1].at + int64_t(b->piece[b->pieces - 1].length) == position;
            if (!extends && b->pieces == PIECES) {
                if (uint32_t e = Submit()) return e;
                b = &queue.Slot();
            }
            if (!extends || !b->pieces) b->piece[b->pieces++] = Piece{position, 0};
            size_t room = BUFFER_BYTES - b->used;
            size_t take = n < room ? n : room;
            std::memcpy(b->bytes.get() + b->used, data, take);
            b->used += take;
            b->piece[b->pieces - 1].length += take;
            position += static_cast<int64_t>(take);
            data += take;
            n -= take;
        }
        return CMN_OK;
    }
};

void IfiWriterEnd::operator()(IfiWriter* writer) const { std::unique_ptr<IfiWriter> end(writer); }

namespace {

// No thread, or no memory for the buffers: the file is written through the
// stream directly.
void StartWriter(IfiFile* f, bool flushedWhenDone) {
    // Positioned writes need a file that has positions: not a pipe or a device.
    struct stat st;
    if (::fstat(::fileno(f->stream), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Positions count from the start of the file: a descriptor handed over
    // part way into a file, or appending (standard output redirected with
    // >>), is written in order through the stream instead.
    const int flags = ::fcntl(::fileno(f->stream), F_GETFL);
    if (flags < 0 || (flags & O_APPEND) || ::lseek(::fileno(f->stream), 0, SEEK_CUR) != 0) return;
    std::unique_ptr<IfiWriter> w;
    try {
        w = std::make_unique<IfiWriter>(::fileno(f->stream), f->hostError);
        for (size_t i = 0; i < w->queue.Depth(); ++i)
            w->queue.JobAt(i).bytes = std::make_unique_for_overwrite<uint8_t[]>(IfiWriter::BUFFER_BYTES);
    } catch (const std::bad_alloc&) {
        return;
    }
    w->writeBack = flushedWhenDone;
    if (w->queue.Start(1) == 1) f->writer.reset(w.release());
}

// Before any other use of the stream; the write error, if one happened.
CmnErr Settle(IfiFile* f) {
    if (!f->writer) return CMN_OK;
    if (uint32_t e = f->writer->Drain()) return CMN_RAISE(e);
    return CMN_OK;
}

}  // namespace

namespace {
std::atomic<IfiPathResolver> pathResolver{nullptr};
}  // namespace

void IfiSetPathResolver(IfiPathResolver resolver) { pathResolver.store(resolver); }

std::string IfiHostPath(const char* name, bool creating) {
    const IfiPathResolver resolve = pathResolver.load();
    return resolve ? resolve(name, creating) : std::string(name);
}

CmnErr IfiOpen(const IffOpenRec* rec, int16_t mode, IfiFile** file) {
    if (!rec || !file) return CMN_RAISE(ERR_ARGUMENT);
    std::unique_ptr<IfiFile> owned = CmnMakeOwned<IfiFile>();
    if (!owned) return CMN_RAISE(ERR_NO_MEMORY);
    IfiFile* f = CmnHandOver(*file, std::move(owned));
    f->hostError = rec->hostError ? rec->hostError : &f->ownHostError;
    if (rec->callbacks) {
        f->stream = nullptr;
        f->usesStream = false;
        f->dataOrigin = 0;
        f->callbacks = *rec->callbacks;
        f->mode = static_cast<IffMode>(mode);
        CmnErr e = f->callbacks.open(rec, mode, &f->handle);
        f->opened = e == CMN_OK;
        return e;
    }
    f->usesStream = true;
    f->dataOrigin = 0;
    const char* name = rec->fileName ? rec->fileName : "";
    if (mode != 0 && mode != 1) return CMN_RAISE(ERR_ARGUMENT);
    if (rec->sharedStream && mode == IFF_MODE_READ) {
        f->stream = rec->sharedStream;
        f->borrowed = true;
        f->mode = static_cast<IffMode>(mode);
        std::clearerr(f->stream);
        if (::fseeko(f->stream, 0, SEEK_SET) != 0) return CMN_RAISE(ERR_IFI_SEEK);
        return SkipCommandBlock(f, name);
    }
    if (mode == 1 && rec->hostFd >= 0) {
        f->stream = OpenHeld(rec->hostFd);
    } else {
        std::string host = IfiHostPath(name, mode == 1);
        f->stream = std::fopen(host.c_str(), mode == 0 ? "rb" : "wb");
    }
    if (!f->stream) {
        NoteHostError(f->hostError, errno);
        return CMN_RAISE(ERR_CANNOT_OPEN_NAMED, name);
    }
    if (mode == 0) {
        if (CmnErr e = SkipCommandBlock(f, name)) return e;
    } else {
        StartWriter(f, rec->flushedWhenDone);
    }
    f->mode = static_cast<IffMode>(mode);
    return CMN_OK;
}

CmnErr IfiClose(IfiFile** file) {
    if (!file || !*file) return CMN_OK;
    std::unique_ptr<IfiFile> f = CmnAdopt<IfiFile>(*file);
    if (!f->usesStream) {
        // A handle the application never gave is not handed back to it.
        return f->opened && f->callbacks.close ? f->callbacks.close(f->handle) : CMN_OK;
    }
    if (!f->stream) {
        // An open that failed leaves no stream: the record is released all the same.
        return CMN_RAISE(ERR_IFI_STREAM);
    }
    // Buffers still in flight go out, unless a write failed or the user
    // cancelled: then the rest is dropped.
    uint32_t lost = f->writer ? f->writer->Drain() : CMN_OK;
    if (!lost && f->writer) f->writer->GiveBackUnusedReservation();
    f->writer.reset();
    int rc = f->borrowed ? 0 : std::fclose(f->stream);
    if (rc != 0) NoteHostError(f->hostError, errno);
    if (lost) return CMN_RAISE(lost);
    if (rc != 0) return CMN_RAISE(ERR_IFI_CLOSE);
    return CMN_OK;
}

CmnErr IfiSeek(IfiFile* f, int64_t offset, int16_t origin) {
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!f->usesStream) return f->callbacks.seek(f->handle, offset, origin);
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    int whence;
    int64_t pos = offset;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            // A place the host's positions cannot name fails as a seek.
            if (pos > std::numeric_limits<int64_t>::max() - int64_t(f->dataOrigin)) return CMN_RAISE(ERR_IFI_SEEK);
            pos += static_cast<int64_t>(f->dataOrigin);
            break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return CMN_RAISE(ERR_ARGUMENT);
    }
    if (IfiWriter* w = f->writer.get()) {
        // Only the end of the file needs the disk; any other place is where
        // the next piece goes. A place before the start fails as the
        // stream's own seek would.
        if (whence != SEEK_END) {
            if (whence == SEEK_CUR && pos > std::numeric_limits<int64_t>::max() - w->position)
                return CMN_RAISE(ERR_IFI_SEEK);
            int64_t target = whence == SEEK_SET ? pos : w->position + pos;
            if (target < 0) return CMN_RAISE(ERR_IFI_SEEK);
            w->position = target;
            return CMN_OK;
        }
        if (CmnErr e = Settle(f)) return e;
    }
    if (::fseeko(f->stream, static_cast<off_t>(pos), whence) != 0) {
        NoteHostError(f->hostError, errno);
        return CMN_RAISE(ERR_IFI_SEEK);
    }
    if (f->writer) {
        const off_t at = ::ftello(f->stream);
        if (at < 0) return CMN_RAISE(ERR_IFI_SEEK);
        f->writer->position = at;
    }
    return CMN_OK;
}

CmnErr IfiTell(IfiFile* f, uint64_t* position) {
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!f->usesStream) return f->callbacks.tell(f->handle, position);
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    if (f->writer) {
        *position = static_cast<uint64_t>(f->writer->position);
        return CMN_OK;
    }
    const off_t pos = ::ftello(f->stream);
    if (pos < 0) return errno == EBADF ? CMN_RAISE(ERR_IFI_NOT_OPEN) : CMN_RAISE(ERR_IFI_STREAM);
    *position = static_cast<uint64_t>(pos);
    return CMN_OK;
}

CmnErr IfiSize(IfiFile* f, uint64_t* size) {
    if (!f || !size) return CMN_RAISE(ERR_ARGUMENT);
    uint64_t here = 0, end = 0;
    if (CmnErr e = IfiTell(f, &here)) return e;
    if (CmnErr e = IfiSeek(f, 0, IFI_SEEK_END)) return e;
    if (CmnErr e = IfiTell(f, &end)) return e;
    // Tell gives host positions; the data start after a command block.
    const uint64_t origin = f->usesStream ? f->dataOrigin : 0;
    *size = end > origin ? end - origin : 0;
    return IfiSeek(f, static_cast<int64_t>(here - std::min(here, origin)), IFI_SEEK_SET);
}

CmnErr IfiRead(void* buffer, size_t size, size_t count, IfiFile* f) {
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!f->usesStream) return f->callbacks.read(buffer, size, count, f->handle);
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    if (!buffer) return CMN_RAISE(ERR_ARGUMENT);
    if (CmnErr e = Settle(f)) return e;
    if (std::fread(buffer, size, count, f->stream) < count) {
        return std::feof(f->stream) ? CMN_RAISE(ERR_IFI_EOF) : CMN_RAISE(ERR_IFI_READ);
    }
    return CMN_OK;
}

CmnErr IfiWrite(const void* buffer, size_t size, size_t count, IfiFile* f) {
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!f->usesStream) return f->callbacks.write(buffer, size, count, f->handle);
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    if (!buffer) return CMN_RAISE(ERR_ARGUMENT);
    if (IfiWriter* w = f->writer.get()) {
        if (uint32_t e = w->queue.Failure()) return CMN_RAISE(e);
        if (uint32_t e = w->Append(static_cast<const uint8_t*>(buffer), size_t(size) * count)) return CMN_RAISE(e);
        return CMN_OK;
    }
    if (std::fwrite(buffer, size, count, f->stream) < count) {
        NoteHostError(f->hostError, errno);
        return CMN_RAISE(ERR_CANNOT_WRITE);
    }
    return CMN_OK;
}

CmnErr IfiSetBuf(IfiFile* f, char* buffer, int16_t mode, size_t size) {
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!f->usesStream) return CMN_OK;
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    if (f->borrowed) return CMN_OK;  // a shared stream has been read already: its buffer stays
    int how;
    switch (mode) {
        case IFI_BUF_FULL: how = _IOFBF; break;
        case IFI_BUF_LINE: how = _IOLBF; break;
        case IFI_BUF_NONE: how = _IONBF; break;
        default: return CMN_RAISE(ERR_ARGUMENT);
    }
    if (CmnErr e = Settle(f)) return e;
    if (std::setvbuf(f->stream, buffer, how, size) != 0) return CMN_RAISE(ERR_IFI_SETBUF);
    return CMN_OK;
}

CmnErr IfiRemove(const char* fileName) {
    if (!fileName || !*fileName) return CMN_RAISE(ERR_ARGUMENT);
    std::string host = IfiHostPath(fileName, false);
    if (std::remove(host.c_str()) != 0) return errno == EACCES ? CMN_RAISE(ERR_PERMISSION) : CMN_RAISE(ERR_IFI_NOT_FOUND);
    return CMN_OK;
}

void IfiReserve(IfiFile* f, uint64_t bytes) {
    // Only a file written through the writer thread starts at position 0
    // of a regular file; KEEP_SIZE leaves the size to the bytes written,
    // so that a short file never ends in reserved zeros.
    if (!f || !f->writer || !f->writer->writeBack || bytes == 0 ||
        bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return;
    // Without room for all of it, the part set aside is the file's first
    // part, where the writes go first: the write that meets the full disk
    // reports it, as without a reservation.
    if (::fallocate(::fileno(f->stream), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0)
        f->writer->reserved = std::max(f->writer->reserved, bytes);
}

int IfiHostError(const IfiFile* file) { return file && file->hostError ? file->hostError->load() : 0; }

CmnErr IfiReadBytes(void* buffer, size_t count, IfiFile* file) {
    return count ? IfiRead(buffer, 1, count, file) : CMN_OK;
}

CmnErr IfiWriteBytes(const void* buffer, size_t count, IfiFile* file) {
    return count ? IfiWrite(buffer, 1, count, file) : CMN_OK;
}

CmnErr IfiReadUpTo(void* buffer, size_t count, size_t* got, IfiFile* f) {
    *got = 0;
    if (!f) return CMN_RAISE(ERR_IFI_STREAM);
    if (!buffer) return CMN_RAISE(ERR_ARGUMENT);
    if (!f->usesStream) {
        if (f->callbacks.readUpTo) return f->callbacks.readUpTo(buffer, count, got, f->handle);
        // An all-or-nothing reader: one byte a call, the first failure is the end.
        auto* p = static_cast<uint8_t*>(buffer);
        while (*got < count) {
            CmnErr e = f->callbacks.read(p + *got, 1, 1, f->handle);
            if (e) return *got ? CMN_OK : e;
            ++*got;
        }
        return CMN_OK;
    }
    if (!f->stream) return CMN_RAISE(ERR_IFI_STREAM);
    if (CmnErr e = Settle(f)) return e;
    *got = std::fread(buffer, 1, count, f->stream);
    if (*got < count && std::ferror(f->stream)) return CMN_RAISE(ERR_IFI_READ);
    return CMN_OK;
}
