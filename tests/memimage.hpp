// Reading and writing images through the library from and to memory, with a
// log of every absolute seek, for driver tests that need to see the raw
// colour map, the raw lines or how a driver walks its file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ifi.hpp"
#include "iff.hpp"

namespace memimage {

struct Store {
    std::vector<uint8_t> data;
    size_t pos = 0;
    std::vector<uint32_t> seeks;  // targets of seeks from the start
    size_t allSeeks = 0;          // seeks of any origin
    bool failClose = false;
};

inline Store& Mem() {
    static Store store;
    return store;
}

inline CmnErr MemOpen(const IffOpenRec*, int16_t mode, uint32_t* handle) {
    Store& s = Mem();
    if (mode == IFF_MODE_WRITE) s.data.clear();
    s.pos = 0;
    s.seeks.clear();
    s.allSeeks = 0;
    *handle = 0;
    return CMN_OK;
}
inline CmnErr MemClose(uint32_t) { return Mem().failClose ? 0x00040014u : CMN_OK; }
inline CmnErr MemSeek(uint32_t, int64_t offset, int16_t origin) {
    Store& s = Mem();
    long long base = origin == 0   ? 0
                     : origin == 1 ? static_cast<long long>(s.pos)
                                   : static_cast<long long>(s.data.size());
    if (base + offset < 0) return 0x08080005u;
    s.pos = static_cast<size_t>(base + offset);
    ++s.allSeeks;
    if (origin == 0) s.seeks.push_back(static_cast<uint32_t>(offset));
    return CMN_OK;
}
inline CmnErr MemTell(uint32_t, uint64_t* position) {
    *position = static_cast<uint64_t>(Mem().pos);
    return CMN_OK;
}
inline CmnErr MemRead(void* buffer, size_t size, size_t count, uint32_t) {
    Store& s = Mem();
    size_t want = static_cast<size_t>(size) * count;
    if (s.pos > s.data.size() || s.data.size() - s.pos < want) return 0x0808000Au;
    if (want) std::memcpy(buffer, s.data.data() + s.pos, want);
    s.pos += want;
    return CMN_OK;
}
inline CmnErr MemWrite(const void* buffer, size_t size, size_t count, uint32_t) {
    Store& s = Mem();
    size_t n = static_cast<size_t>(size) * count;
    if (s.data.size() < s.pos + n) s.data.resize(s.pos + n);
    if (n) std::memcpy(s.data.data() + s.pos, buffer, n);
    s.pos += n;
    return CMN_OK;
}

inline CmnErr MemReadUpTo(void* buffer, size_t count, size_t* got, uint32_t) {
    Store& s = Mem();
    *got = s.pos >= s.data.size() ? 0 : std::min(count, s.data.size() - s.pos);
    if (*got) std::memcpy(buffer, s.data.data() + s.pos, *got);
    s.pos += *got;
    return CMN_OK;
}

inline const IfiCallbacks* Callbacks() {
    static const IfiCallbacks table = {MemOpen, MemClose, MemSeek, MemTell, MemRead, MemWrite, MemReadUpTo};
    return &table;
}

struct Read {
    CmnErr error = 0;  // first error, reported flag cleared
    int16_t found = 0;
    uint32_t width = 0, height = 0;
    uint16_t aspectX = 0, aspectY = 0, cmapSize = 0, bits = 0;
    int16_t hasCmap = 0, grey = 0, orientation = 0, mirrored = 0;
    std::vector<uint8_t> cmap;
    std::vector<std::vector<uint8_t>> lines;
    size_t failedLine = 0;  // with an error in the lines: the line that failed
};

// Reads the whole image from memory; errors stop the walk.
inline Read ReadImage(const std::vector<uint8_t>& bytes, int16_t fileType) {
    Mem().data = bytes;
    Read r;
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{nullptr, Callbacks()};
    auto finish = [&](CmnErr e) {
        r.error = CmnUnreported(e);
        IffTerm(&cb);
        CmnErrSetSink(saved);
        return r;
    };
    CmnErr e = IffInit(&cb, IFF_MODE_READ, &ref, fileType, 1, &r.found);
    if (e || !r.found) return finish(e);
    IffInterlace il{};
    e = IffRdHd(cb, &r.width, &r.height, &r.aspectX, &r.aspectY, &r.hasCmap, &r.grey, &r.cmapSize, &r.bits,
                &r.orientation, &r.mirrored, &il, nullptr);
    if (e) return finish(e);
    if (r.hasCmap) {
        r.cmap.assign(IffCmapBytes(r.cmapSize, r.grey, r.bits), 0);
        if ((e = IffRdCm(cb, r.cmap.data()))) return finish(e);
    }
    size_t comps = r.hasCmap || r.grey ? 1 : 3;
    for (uint32_t y = 0; y < r.height; ++y) {
        std::vector<uint8_t> line(r.width * comps, 0xEE);
        if ((e = IffRdSc(cb, 1, y, line.data()))) {
            r.failedLine = y;
            return finish(e);
        }
        r.lines.push_back(std::move(line));
    }
    return finish(CMN_OK);
}

// Opens the in-memory file as fileType and reads its header, reports off;
// the caller reads lines and calls Close.
struct HeaderReader {
    IffCB* cb = nullptr;
    CmnReportHook saved = CmnErrSetSink(nullptr);
    CmnErr error = 0;
    uint32_t width = 0, height = 0;
    explicit HeaderReader(int16_t fileType) {
        IffFileRef ref{nullptr, Callbacks()};
        int16_t found = 0;
        IffHeader h;
        error = IffInit(&cb, IFF_MODE_READ, &ref, fileType, 0, &found);
        if (!error) error = IffReadHeader(cb, &h);
        width = h.width;
        height = h.height;
    }
    ~HeaderReader() {
        IffTerm(&cb);
        CmnErrSetSink(saved);
    }
};

struct Image {
    uint32_t width = 0, height = 0;
    int16_t hasCmap = 0, grey = 0;
    uint16_t cmapSize = 0, bits = 8;
    int16_t compression = 0;
    int16_t orientation = 0;
    uint16_t aspectX = 1, aspectY = 1;
    std::vector<uint8_t> cmap;
    std::vector<std::vector<uint8_t>> lines;
};

// Writes the image to memory (Mem().data); returns the first error.
inline CmnErr WriteImage(const Image& img, int16_t fileType) {
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    IffCB* cb = nullptr;
    IffFileRef ref{nullptr, Callbacks()};
    int16_t found = 0;
    auto finish = [&](CmnErr e) {
        CmnErr t = IffTerm(&cb);
        if (cb) IffTerm(&cb);  // a failing close keeps the block, its driver state gone
        CmnErrSetSink(saved);
        return CmnUnreported(e ? e : t);
    };
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, fileType, 1, &found);
    if (e) return finish(e);
    int16_t comp[3] = {img.compression, 1, 0};
    e = IffWtHd(cb, img.width, img.height, img.aspectX, img.aspectY, img.hasCmap, img.grey, img.cmapSize, img.bits,
                comp, img.orientation, 0, nullptr);
    if (e) return finish(e);
    if (img.hasCmap && (e = IffWtCm(cb, img.cmap.data()))) return finish(e);
    for (uint32_t y = 0; y < img.lines.size(); ++y)
        if ((e = IffWtSc(cb, y, img.lines[y].data()))) return finish(e);
    return finish(CMN_OK);
}

}  // namespace memimage
