/*
 * Feeds the image library from memory and walks an input through it. ReadWholeImage stores the
 * input as the source, then ReadOnce takes it through open, header, colour map and lines, with
 * file access going to the Mem functions through the callback table. The source, the written bytes
 * and the cursors are shared by the whole file without a lock, so runs must not overlap. The
 * source is borrowed rather than copied and must outlive the reads.
 */
#include "fuzzmem.hpp"

#include <cstring>
#include <memory>

#include "cmnowned.hpp"

namespace fuzzmem {
namespace {

constexpr const char* CMN_TAG = "fuzzmem";

const uint8_t* sourceData = nullptr;
size_t sourceSize = 0;
std::vector<uint8_t> written;

// One open file: mode 0 reads the source, mode 1 writes to the shared output. Its index in the
// table is the handle.
struct Cursor {
    bool inUse = false;
    int16_t mode = 0;
    size_t pos = 0;
};
Cursor cursors[16];

Cursor* Get(uint32_t handle) {
    if (handle >= 16 || !cursors[handle].inUse) return nullptr;
    return &cursors[handle];
}

size_t Size(const Cursor& c) { return c.mode == 0 ? sourceSize : written.size(); }

CmnErr MemOpen(const IffOpenRec*, int16_t mode, uint32_t* handle) {
    for (uint32_t i = 0; i < 16; ++i) {
        if (!cursors[i].inUse) {
            cursors[i] = Cursor{true, mode, 0};
            // All writers share one buffer, so a new one discards what an earlier one wrote.
            if (mode == 1) written.clear();
            *handle = i;
            return CMN_OK;
        }
    }
    return CMN_RAISE(0x0004000Bu);
}

CmnErr MemClose(uint32_t handle) {
    Cursor* c = Get(handle);
    if (!c) return CMN_RAISE(0x0808000Du);
    c->inUse = false;
    return CMN_OK;
}

CmnErr MemSeek(uint32_t handle, int64_t offset, int16_t origin) {
    Cursor* c = Get(handle);
    if (!c) return CMN_RAISE(0x0808000Du);
    // Origin 0 counts from the start, 1 from the position, 2 from the end: offset -4 from the end
    // of 10 bytes gives 6. A target beyond the end is accepted.
    long long base = origin == 0 ? 0 : origin == 1 ? static_cast<long long>(c->pos) : static_cast<long long>(Size(*c));
    long long target = base + offset;
    if (origin < 0 || origin > 2 || target < 0) return CMN_RAISE(0x08080005u);
    c->pos = static_cast<size_t>(target);
    return CMN_OK;
}

CmnErr MemTell(uint32_t handle, uint64_t* position) {
    Cursor* c = Get(handle);
    if (!c) return CMN_RAISE(0x0808000Du);
    *position = static_cast<uint64_t>(c->pos);
    return CMN_OK;
}

CmnErr MemRead(void* buffer, size_t size, size_t count, uint32_t handle) {
    Cursor* c = Get(handle);
    if (!c || c->mode != 0) return CMN_RAISE(0x0808000Du);
    size_t want = static_cast<size_t>(size) * count;
    // The position is compared first because a seek may have left it past the end, where the
    // unsigned subtraction would wrap. A short read copies nothing and moves to the end: at 8 of
    // 10 bytes, asking for 4 fails and leaves 10.
    if (c->pos > sourceSize || sourceSize - c->pos < want) {
        c->pos = sourceSize;
        return CMN_RAISE(0x0808000Au);
    }
    if (want) std::memcpy(buffer, sourceData + c->pos, want);
    c->pos += want;
    return CMN_OK;
}

CmnErr MemWrite(const void* buffer, size_t size, size_t count, uint32_t handle) {
    Cursor* c = Get(handle);
    if (!c || c->mode != 1) return CMN_RAISE(0x0808000Du);
    size_t n = static_cast<size_t>(size) * count;
    // Grows but never shrinks, so writing after a seek back overwrites in place; a gap left by a
    // seek forward is filled with zeros.
    if (written.size() < c->pos + n) written.resize(c->pos + n);
    if (n) std::memcpy(written.data() + c->pos, buffer, n);
    c->pos += n;
    return CMN_OK;
}

CmnErr MemReadUpTo(void* buffer, size_t count, size_t* got, uint32_t handle) {
    Cursor* c = Get(handle);
    *got = 0;
    if (!c || c->mode != 0) return CMN_RAISE(0x0808000Du);
    // Running short is no error here: at 8 of 10 bytes, asking for 4 gives 2, and at or past the
    // end 0.
    if (c->pos < sourceSize) *got = count < sourceSize - c->pos ? count : sourceSize - c->pos;
    if (*got) std::memcpy(buffer, sourceData + c->pos, *got);
    c->pos += *got;
    return CMN_OK;
}

const IfiCallbacks memCallbacks = {MemOpen, MemClose, MemSeek, MemTell, MemRead, MemWrite, MemReadUpTo};

}  // namespace

void SetSource(const uint8_t* data, size_t size) {
    sourceData = data;
    sourceSize = size;
}

std::vector<uint8_t>& Written() { return written; }

const IfiCallbacks* Callbacks() { return &memCallbacks; }

namespace {

// How a read treats an input's alpha: dropped, composited over a colour, or
// kept as RGBA lines.
enum class AlphaRead { Drop, Composite, Keep };

// Reads the picture once; says whether the input has alpha.
bool ReadOnce(int16_t fileType, uint32_t page, AlphaRead alpha) {
    IffCB* cb = nullptr;
    IffFileRef ref{nullptr, Callbacks()};
    ref.page = page;
    // What a fuzzed input may reserve stays well inside the 256 MiB a run may take.
    ref.memoryLimit = uint64_t(128) << 20;
    int16_t found = 0;
    bool hasAlpha = false;
    CmnErr err = IffInit(&cb, IFF_MODE_READ, &ref, fileType, 0, &found);
    static const uint8_t kBackground[3] = {10, 200, 30};
    // Both alpha calls must come before the header is read.
    if (err == CMN_OK && alpha == AlphaRead::Composite) err = IffSetBackground(cb, kBackground);
    if (err == CMN_OK && alpha == AlphaRead::Keep) err = IffKeepAlpha(cb);
    if (err == CMN_OK && found != 0) {
        IffHeader hd;
        err = IffReadHeader(cb, &hd);
        // Settled by the header alone, so a later failure in the map or lines still lets the other
        // two alpha readings run.
        hasAlpha = err == CMN_OK && hd.alpha != IFF_ALPHA_NONE;
        const uint32_t w = hd.width, h = hd.height;
        // Keep one input cheap: huge declared sizes are still opened and
        // checked, but only a bounded amount of pixels is walked.
        if (err == CMN_OK && w <= (1u << 20)) {
            if (hd.hasCmap) {
                std::vector<uint8_t> cmap(IffCmapBytes(hd.cmapSize, hd.grey, hd.bits));
                err = IffRdCm(cb, cmap.data());
            }
            // RGBA is tested first, since it decides the line's layout whatever the map and grey
            // flags say.
            size_t comps = hd.rgbaLines ? 4 : (hd.hasCmap || hd.grey) ? 1 : 3;
            std::vector<uint8_t> line(static_cast<size_t>(w) * comps);
            const IffInterlace& il = hd.interlace;
            // Shared by all passes. A line costs its width plus one, so even zero-width lines use
            // it up: at width 1023, 4096 lines are read.
            uint64_t budget = 1u << 22;
            for (uint16_t p = 0; err == CMN_OK && p < il.passes && p < IFF_MAX_PASSES; ++p) {
                uint32_t start = il.passes == 1 ? 0 : il.start[p];
                // A step of 0 would never advance the loop, so it counts as 1.
                uint32_t step = il.passes == 1 ? 1 : (il.step[p] ? il.step[p] : 1);
                for (uint32_t y = start; err == CMN_OK && y < h; y += step) {
                    if (budget < w + 1) break;
                    budget -= w + 1;
                    // The library is given passes counted from 1.
                    err = IffRdSc(cb, static_cast<uint16_t>(p + 1), y, line.data());
                }
            }
        }
    }
    IffTerm(&cb);
    // A failing Close keeps the block; release what is left.
    CmnFreeOwned<IffCB>(cb);
    return hasAlpha;
}

}  // namespace

void ReadWholeImage(const uint8_t* data, size_t size, int16_t fileType, uint32_t page) {
    SetSource(data, size);
    // The report hook is taken out while the input is read and put back afterwards.
    CmnReportHook saved = CmnErrGetSink();
    CmnErrSetSink(nullptr);
    // An input with alpha is read again the two other ways.
    if (ReadOnce(fileType, page, AlphaRead::Drop)) {
        ReadOnce(fileType, page, AlphaRead::Composite);
        ReadOnce(fileType, page, AlphaRead::Keep);
    }
    CmnErrSetSink(saved);
}

std::map<std::string, FuzzFn>& Registry() {
    // Built on first use, so registrars in other source files can add to it during static
    // initialisation, whatever their order.
    static std::map<std::string, FuzzFn> registry;
    return registry;
}

}  // namespace fuzzmem
