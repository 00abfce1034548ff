#include "ifi.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "dospath.hpp"

namespace {

constexpr const char* CMN_TAG = "ifi";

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
    if (std::fread(magic, 1, sizeof(magic), f->stream) != sizeof(magic)) return CMN_RAISE(0x00040011u, name);
    if (std::memcmp(magic, "QVMCMD", 6) != 0) {
        if (std::fseek(f->stream, 0, SEEK_SET) != 0) return CMN_RAISE(0x08080005u);
        return CMN_OK;
    }
    for (;;) {
        LineEnd end = ReadBlockLine(f->stream);
        if (end == LineEnd::EndOfFile) return CMN_RAISE(0x00040011u, name);
        if (end == LineEnd::Marker) break;
    }
    long pos = std::ftell(f->stream);
    if (pos < 0 || pos > 0x7FFFFFFFL) return CMN_RAISE(0x00040011u, name);
    f->dataOrigin = static_cast<uint32_t>(pos);
    return CMN_OK;
}

}  // namespace

CmnErr IfiOpen(const IffOpenRec* rec, int16_t mode, IfiFile** file) {
    if (!rec || !file) return CMN_RAISE(0x00080001u);
    IfiFile* f = new (std::nothrow) IfiFile{};
    if (!f) return CMN_RAISE(0x00040003u);
    *file = f;
    if (rec->callbacks) {
        f->stream = nullptr;
        f->usesStream = 0;
        f->dataOrigin = 0;
        f->callbacks = *rec->callbacks;
        f->mode = mode;
        CmnErr e = f->callbacks.open(rec, mode, &f->handle);
        f->opened = e == CMN_OK ? 1 : 0;
        return e;
    }
    f->usesStream = 1;
    f->dataOrigin = 0;
    const char* name = rec->fileName ? rec->fileName : "";
    if (mode != 0 && mode != 1) return CMN_RAISE(0x00080001u);
    std::string host = PlatHostPath(name, mode == 1);
    f->stream = std::fopen(host.c_str(), mode == 0 ? "rb" : "wb");
    if (!f->stream) return CMN_RAISE(0x00040011u, name);
    if (mode == 0) {
        if (CmnErr e = SkipCommandBlock(f, name)) return e;
    }
    f->mode = mode;
    return CMN_OK;
}

CmnErr IfiClose(IfiFile** file) {
    if (!file || !*file) return CMN_OK;
    IfiFile* f = *file;
    if (!f->usesStream) {
        // A handle the application never gave is not handed back to it.
        CmnErr e = f->opened && f->callbacks.close ? f->callbacks.close(f->handle) : CMN_OK;
        delete f;
        *file = nullptr;
        return e;
    }
    if (!f->stream) {
        // An open that failed leaves no stream: release the record all the same.
        delete f;
        *file = nullptr;
        return CMN_RAISE(0x0808000Du);
    }
    int rc = std::fclose(f->stream);
    delete f;
    *file = nullptr;
    if (rc != 0) return CMN_RAISE(0x08080004u);
    return CMN_OK;
}

CmnErr IfiSeek(IfiFile* f, int32_t offset, int16_t origin) {
    if (!f) return CMN_RAISE(0x0808000Du);
    if (!f->usesStream) return f->callbacks.seek(f->handle, offset, origin);
    if (!f->stream) return CMN_RAISE(0x0808000Du);
    int whence;
    long pos = offset;
    switch (origin) {
        case 0: whence = SEEK_SET; pos += static_cast<long>(f->dataOrigin); break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return CMN_RAISE(0x00080001u);
    }
    if (std::fseek(f->stream, pos, whence) != 0) return CMN_RAISE(0x08080005u);
    return CMN_OK;
}

CmnErr IfiTell(IfiFile* f, uint32_t* position) {
    if (!f) return CMN_RAISE(0x0808000Du);
    if (!f->usesStream) return f->callbacks.tell(f->handle, position);
    if (!f->stream) return CMN_RAISE(0x0808000Du);
    long pos = std::ftell(f->stream);
    if (pos < 0) return errno == EBADF ? CMN_RAISE(0x0808000Cu) : CMN_RAISE(0x0808000Du);
    *position = static_cast<uint32_t>(pos);
    return CMN_OK;
}

CmnErr IfiRead(void* buffer, uint16_t size, uint16_t count, IfiFile* f) {
    if (!f) return CMN_RAISE(0x0808000Du);
    if (!f->usesStream) return f->callbacks.read(buffer, size, count, f->handle);
    if (!f->stream) return CMN_RAISE(0x0808000Du);
    if (!buffer) return CMN_RAISE(0x00080001u);
    if (std::fread(buffer, size, count, f->stream) < count) {
        return std::feof(f->stream) ? CMN_RAISE(0x0808000Au) : CMN_RAISE(0x08080006u);
    }
    return CMN_OK;
}

CmnErr IfiWrite(const void* buffer, uint16_t size, uint16_t count, IfiFile* f) {
    if (!f) return CMN_RAISE(0x0808000Du);
    if (!f->usesStream) return f->callbacks.write(buffer, size, count, f->handle);
    if (!f->stream) return CMN_RAISE(0x0808000Du);
    if (!buffer) return CMN_RAISE(0x00080001u);
    if (std::fwrite(buffer, size, count, f->stream) < count) return CMN_RAISE(0x00040014u);
    return CMN_OK;
}

CmnErr IfiSetBuf(IfiFile* f, char* buffer, int16_t mode, uint16_t size) {
    if (!f) return CMN_RAISE(0x0808000Du);
    if (!f->usesStream) return CMN_OK;
    if (!f->stream) return CMN_RAISE(0x0808000Du);
    int how;
    switch (mode) {
        case IFI_BUF_FULL: how = _IOFBF; break;
        case IFI_BUF_LINE: how = _IOLBF; break;
        case IFI_BUF_NONE: how = _IONBF; break;
        default: return CMN_RAISE(0x00080001u);
    }
    if (std::setvbuf(f->stream, buffer, how, size) != 0) return CMN_RAISE(0x0808000Bu);
    return CMN_OK;
}

CmnErr IfiRemove(const char* fileName) {
    if (!fileName || !*fileName) return CMN_RAISE(0x00080001u);
    std::string host = PlatHostPath(fileName, false);
    if (std::remove(host.c_str()) != 0) return errno == EACCES ? CMN_RAISE(0x00040004u) : CMN_RAISE(0x08080009u);
    return CMN_OK;
}

CmnErr IfiReadBytes(void* buffer, size_t count, IfiFile* file) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        uint16_t piece = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
        if (CmnErr e = IfiRead(p, 1, piece, file)) return e;
        p += piece;
        count -= piece;
    }
    return CMN_OK;
}

CmnErr IfiWriteBytes(const void* buffer, size_t count, IfiFile* file) {
    auto* p = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        uint16_t piece = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
        if (CmnErr e = IfiWrite(p, 1, piece, file)) return e;
        p += piece;
        count -= piece;
    }
    return CMN_OK;
}
