// The threaded writers under stress: the PCX run-length coder, the TIFF LZW
// strip workers and the output-file writer write pictures whose sizes sit at
// and around every batch, ring and buffer boundary, many times over, on all
// cores and pinned to one (where a worker that falls behind is most likely),
// each under a watchdog that fails the run on a hang. Every file must be
// byte for byte the one the single-threaded path writes.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "iff.hpp"
#include "ifi.hpp"
#include "gifcodec.hpp"
#include "pngwrite.hpp"
#include "testutil.hpp"
#include "tiff.hpp"
#include "onecore.hpp"
#include "watchdog.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<Bytes>;

#ifdef MORPH_SANITIZED
constexpr int kRounds = 3;  // the sanitizers slow every run down many times
#else
constexpr int kRounds = 8;
#endif

struct QuietErrors {
    CmnReportHook saved = CmnErrSetSink(nullptr);
    ~QuietErrors() { CmnErrSetSink(saved); }
};

// Runs and noise on alternate lines: short and long runs for the
// run-length coder, tables that fill and clear for LZW.
Lines Picture(uint32_t width, uint32_t height, uint32_t bytesPerPixel, uint32_t values) {
    Lines lines(height, Bytes(size_t(width) * bytesPerPixel));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < lines[y].size(); ++x) {
            uint32_t v = y % 3 == 0 ? x / 9 + y : (x * 2654435761u ^ y * 97u) >> 11;
            lines[y][x] = static_cast<uint8_t>(v % values);
        }
    return lines;
}

// Writes the lines as one picture (only the first `written` of them, for a
// file closed early); the first error, reported flag cleared.
CmnErr WritePicture(const std::string& path, int16_t type, uint32_t width, const Lines& lines, uint16_t colours,
                    int16_t compression, size_t written = SIZE_MAX) {
    QuietErrors quiet;
    IffCB* cb = nullptr;
    IffFileRef ref{path.c_str(), nullptr};
    int16_t found = 0;
    int16_t comp[3] = {compression, 1, 0};
    const int16_t mapped = colours ? 1 : 0;
    CmnErr e = IffInit(&cb, IFF_MODE_WRITE, &ref, type, 0, &found);
    if (!e) e = IffWtHd(cb, width, static_cast<uint32_t>(lines.size()), 1, 1, mapped, 0, colours, 8, comp, 0, 0, nullptr);
    Bytes cmap(3 * size_t(colours));
    for (size_t i = 0; i < cmap.size(); ++i) cmap[i] = static_cast<uint8_t>(i * 7);
    if (!e && mapped) e = IffWtCm(cb, cmap.data());
    for (uint32_t y = 0; !e && y < std::min(lines.size(), written); ++y) e = IffWtSc(cb, y, lines[y].data());
    CmnErr t = IffTerm(&cb);
    if (cb) IffTerm(&cb);
    return CmnUnreported(e ? e : t);
}

const uint32_t kHeights[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 192, 193, 256, 383, 384, 385};

// ---- PCX: 64 lines a batch (fewer for lines wider than 2 KB, at most
// 128 KB a batch), three batches in flight ----

// The single-threaded file: a picture of at most one batch is coded line by
// line as it comes, so the long one is written in pieces that short and
// their lines put together under the long picture's header.
Bytes PcxInLine(const std::string& path, uint32_t width, const Lines& lines, uint16_t colours,
                uint32_t kPiece = 64) {
    Bytes out;
    const uint32_t height = static_cast<uint32_t>(lines.size());
    const size_t trailer = colours == 256 ? 769 : 0;
    for (uint32_t y = 0; y < height; y += kPiece) {
        Lines piece(lines.begin() + y, lines.begin() + std::min(height, y + kPiece));
        if (WritePicture(path, IFF_TYPE_PCX, width, piece, colours, IFF_COMP_RLE) != 0) return {};
        Bytes f = testutil::ReadFile(path);
        if (y == 0) out.assign(f.begin(), f.begin() + 128);
        out.insert(out.end(), f.begin() + 128, f.end() - trailer);
        if (y + kPiece >= height) out.insert(out.end(), f.end() - trailer, f.end());
    }
    out[10] = out[14] = static_cast<uint8_t>(height - 1);
    out[11] = out[15] = static_cast<uint8_t>((height - 1) >> 8);
    return out;
}

TEST(ThreadsStress, PcxCoderAtEveryBatchBoundary) {
    testutil::Watchdog dog("the PCX stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.pcx");
    for (uint32_t width : {1u, 903u})
        for (uint16_t colours : {2, 16, 256})
            for (uint32_t height : kHeights) {
                const std::string what = "PCX " + std::to_string(width) + "x" + std::to_string(height) + ", " +
                                         std::to_string(colours) + " colours";
                SCOPED_TRACE(what);
                const Lines lines = Picture(width, height, 1, colours);
                const Bytes expected = PcxInLine(dir.file("inline.pcx"), width, lines, colours);
                ASSERT_FALSE(expected.empty());
                for (bool pinned : {false, true}) {
                    dog.Doing(what + (pinned ? ", one core" : ", all cores"));
                    for (int round = 0; round < kRounds; ++round) {
                        std::optional<OneCore> core;
                        if (pinned) core.emplace();
                        ASSERT_EQ(WritePicture(path, IFF_TYPE_PCX, width, lines, colours, IFF_COMP_RLE), 0u);
                        core.reset();
                        ASSERT_TRUE(testutil::ReadFile(path) == expected) << (pinned ? "one core" : "all cores");
                    }
                }
            }
}

// Wide lines make short batches: 40000 pixels, 3 lines a batch with 256
// colours (one plane), 6 with 16 (four planes of 5000 bytes), 26 with 2.
TEST(ThreadsStress, PcxCoderWithWideLinesAtEveryBatchBoundary) {
    testutil::Watchdog dog("the wide PCX stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.pcx");
    const uint32_t width = 40000;
    struct Case {
        uint16_t colours;
        std::vector<uint32_t> heights;
    } cases[] = {{256, {1, 2, 3, 4, 6, 8, 9, 10, 12}}, {16, {5, 6, 7, 17, 18, 19}}, {2, {25, 26, 27, 78, 79}}};
    for (const auto& c : cases)
        for (uint32_t height : c.heights) {
            const std::string what = "PCX 40000x" + std::to_string(height) + ", " + std::to_string(c.colours) + " colours";
            SCOPED_TRACE(what);
            const Lines lines = Picture(width, height, 1, c.colours);
            const Bytes expected = PcxInLine(dir.file("inline.pcx"), width, lines, c.colours, 1);
            ASSERT_FALSE(expected.empty());
            for (bool pinned : {false, true}) {
                dog.Doing(what + (pinned ? ", one core" : ", all cores"));
                std::optional<OneCore> core;
                if (pinned) core.emplace();
                ASSERT_EQ(WritePicture(path, IFF_TYPE_PCX, width, lines, c.colours, IFF_COMP_RLE), 0u);
                core.reset();
                ASSERT_TRUE(testutil::ReadFile(path) == expected) << (pinned ? "one core" : "all cores");
            }
        }
}

// ---- TIFF LZW: strips of about 8 KB, a ring of eight strips a worker
// (fewer for strips above 1 MiB / 8 a worker, but one more than the
// workers) ----

// An encoder's thread count set for a test and put back after it.
template <unsigned (*Get)(), void (*Set)(unsigned)>
struct ThreadCount {
    unsigned saved = Get();
    explicit ThreadCount(unsigned n) { Set(n); }
    ~ThreadCount() { Set(saved); }
};
using EncodeThreads = ThreadCount<TiffEncodeThreads, TiffSetEncodeThreads>;

TEST(ThreadsStress, TiffStripWorkersAtEveryRingBoundary) {
    testutil::Watchdog dog("the TIFF LZW stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.tif");
    EncodeThreads restore(0);
    // One strip in all; three rows a strip; one row a strip, so that the
    // heights count strips and meet every ring size.
    for (uint32_t width : {1u, 1000u, 2731u})
        for (uint32_t height : kHeights) {
            const std::string what = "TIFF LZW " + std::to_string(width) + "x" + std::to_string(height);
            SCOPED_TRACE(what);
            const Lines lines = Picture(width, height, 3, 256);
            TiffSetEncodeThreads(0);
            ASSERT_EQ(WritePicture(path, IFF_TYPE_TIFF, width, lines, 0, IFF_COMP_LZW), 0u);
            const Bytes expected = testutil::ReadFile(path);
            for (unsigned workers : {1u, 2u, 8u})
                for (bool pinned : {false, true}) {
                    dog.Doing(what + ", " + std::to_string(workers) + " workers" + (pinned ? ", one core" : ""));
                    TiffSetEncodeThreads(workers);
                    for (int round = 0; round < kRounds / 2 + 1; ++round) {
                        std::optional<OneCore> core;
                        if (pinned) core.emplace();
                        ASSERT_EQ(WritePicture(path, IFF_TYPE_TIFF, width, lines, 0, IFF_COMP_LZW), 0u);
                        core.reset();
                        ASSERT_TRUE(testutil::ReadFile(path) == expected) << workers << " workers";
                    }
                }
        }
}

// Rows of 180000 bytes: a ring of five strips for one or two workers,
// nine (one more than the workers) for eight.
TEST(ThreadsStress, TiffStripWorkersWithWideRowsAtEveryRingBoundary) {
    testutil::Watchdog dog("the wide TIFF LZW stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.tif");
    EncodeThreads restore(0);
    const uint32_t width = 60000;
    for (uint32_t height : {2u, 4u, 5u, 6u, 9u, 10u, 11u}) {
        const std::string what = "TIFF LZW 60000x" + std::to_string(height);
        SCOPED_TRACE(what);
        const Lines lines = Picture(width, height, 3, 256);
        TiffSetEncodeThreads(0);
        ASSERT_EQ(WritePicture(path, IFF_TYPE_TIFF, width, lines, 0, IFF_COMP_LZW), 0u);
        const Bytes expected = testutil::ReadFile(path);
        for (unsigned workers : {1u, 2u, 8u})
            for (bool pinned : {false, true}) {
                dog.Doing(what + ", " + std::to_string(workers) + " workers" + (pinned ? ", one core" : ""));
                TiffSetEncodeThreads(workers);
                std::optional<OneCore> core;
                if (pinned) core.emplace();
                ASSERT_EQ(WritePicture(path, IFF_TYPE_TIFF, width, lines, 0, IFF_COMP_LZW), 0u);
                core.reset();
                ASSERT_TRUE(testutil::ReadFile(path) == expected) << workers << " workers";
            }
    }
}

// ---- GIF: the LZW coder's thread, runs of 64 K pixels (64 lines 1024
// pixels wide, one line 65535 wide), four in flight ----

struct GifThreadFrom {
    uint64_t saved = GifCodingThreadFrom();
    explicit GifThreadFrom(uint64_t pixels) { GifSetCodingThreadFrom(pixels); }
    ~GifThreadFrom() { GifSetCodingThreadFrom(saved); }
};

// Every height of kHeights at 1024 wide, and files closed after some of
// their lines (what the lines given so far code to, as in line).
TEST(ThreadsStress, GifCoderAtEveryRunAndRingBoundary) {
    testutil::Watchdog dog("the GIF coder stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.gif");
    GifThreadFrom restore(UINT64_MAX);
    struct Shape {
        uint32_t width;
        std::vector<uint32_t> heights;
        uint16_t colours;
    };
    std::vector<uint32_t> tall(std::begin(kHeights), std::end(kHeights));
    const Shape shapes[] = {{1024, tall, 256}, {1024, {65, 256, 385}, 2}, {3, {1, 385}, 16}, {65535, {1, 3, 4, 5, 8, 9}, 256}};
    for (const Shape& shape : shapes)
        for (uint32_t height : shape.heights) {
            const Lines lines = Picture(shape.width, height, 1, shape.colours);
            for (size_t written : {size_t(height), size_t(height) / 2 + 1}) {
                const std::string what = "GIF " + std::to_string(shape.width) + "x" + std::to_string(height) + ", " +
                                         std::to_string(shape.colours) + " colours, " + std::to_string(written) +
                                         " lines written";
                SCOPED_TRACE(what);
                GifSetCodingThreadFrom(UINT64_MAX);
                const CmnErr inLine = WritePicture(path, IFF_TYPE_GIF, shape.width, lines, shape.colours, IFF_COMP_LZW, written);
                const Bytes expected = testutil::ReadFile(path);
                ASSERT_FALSE(expected.empty());
                GifSetCodingThreadFrom(0);
                for (int round = 0; round < kRounds / 2; ++round)
                    for (bool pinned : {false, true}) {
                        dog.Doing(what + (pinned ? ", one core" : ", all cores"));
                        std::optional<OneCore> core;
                        if (pinned) core.emplace();
                        ASSERT_EQ(WritePicture(path, IFF_TYPE_GIF, shape.width, lines, shape.colours, IFF_COMP_LZW, written),
                                  inLine);
                        core.reset();
                        ASSERT_TRUE(testutil::ReadFile(path) == expected) << (pinned ? "one core" : "all cores");
                    }
            }
        }
}

// ---- PNG: bands of 256 KB of filtered rows (87 rows 1000 pixels wide,
// 1304 rows of 200 indices), a ring of two bands a worker and one more ----

using PngThreads = ThreadCount<PngEncodeThreads, PngSetEncodeThreads>;

TEST(ThreadsStress, PngBandWorkersAtEveryBandAndRingBoundary) {
    testutil::Watchdog dog("the PNG band stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.png");
    PngThreads restore(0);
    struct Case {
        uint32_t width, height;
        uint16_t colours;  // 0: RGB
    } cases[] = {
        {1000, 1, 0}, {1000, 86, 0}, {1000, 87, 0}, {1000, 88, 0}, {1000, 174, 0}, {1000, 175, 0}, {1000, 523, 0},
        // 20 bands: past the ring of eight workers.
        {200, 26200, 256}, {200, 26201, 256},
    };
    for (const Case& c : cases) {
        const std::string what = "PNG " + std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(what);
        const Lines lines = Picture(c.width, c.height, c.colours ? 1 : 3, c.colours ? c.colours : 256);
        PngSetEncodeThreads(0);
        ASSERT_EQ(WritePicture(path, IFF_TYPE_PNG, c.width, lines, c.colours, 0), 0u);
        const Bytes expected = testutil::ReadFile(path);
        for (unsigned workers : {1u, 2u, 8u})
            for (bool pinned : {false, true}) {
                dog.Doing(what + ", " + std::to_string(workers) + " workers" + (pinned ? ", one core" : ""));
                PngSetEncodeThreads(workers);
                std::optional<OneCore> core;
                if (pinned) core.emplace();
                ASSERT_EQ(WritePicture(path, IFF_TYPE_PNG, c.width, lines, c.colours, 0), 0u);
                core.reset();
                ASSERT_TRUE(testutil::ReadFile(path) == expected) << workers << " workers";
            }
    }
}

// ---- the output-file writer: buffers of 512 KB, four of them, 256 pieces
// a buffer ----

struct Piece {
    int64_t at;
    size_t length;
};

// The file the pieces make, each byte telling its piece and place.
Bytes Expected(const std::vector<Piece>& pieces) {
    Bytes out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (out.size() < p.at + p.length) out.resize(p.at + p.length);
        for (size_t k = 0; k < p.length; ++k) out[p.at + k] = static_cast<uint8_t>(i * 13 + k * 7 + (k >> 10));
    }
    return out;
}

CmnErr WritePieces(const std::string& path, const std::vector<Piece>& pieces) {
    QuietErrors quiet;
    IffOpenRec rec{path.c_str(), nullptr, IFF_MODE_WRITE, 0};
    IfiFile* file = nullptr;
    CmnErr e = IfiOpen(&rec, IFF_MODE_WRITE, &file);
    Bytes data;
    for (size_t i = 0; !e && i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        data.resize(p.length);
        for (size_t k = 0; k < p.length; ++k) data[k] = static_cast<uint8_t>(i * 13 + k * 7 + (k >> 10));
        e = IfiSeek(file, static_cast<int32_t>(p.at), IFI_SEEK_SET);
        if (!e) e = IfiWriteBytes(data.data(), data.size(), file);
    }
    CmnErr c = IfiClose(&file);
    return CmnUnreported(e ? e : c);
}

std::vector<Piece> InOrder(size_t total, size_t chunk) {
    std::vector<Piece> pieces;
    for (size_t at = 0; at < total; at += chunk) pieces.push_back({int64_t(at), std::min(chunk, total - at)});
    return pieces;
}

std::vector<Piece> BackToFront(size_t count, size_t length) {
    std::vector<Piece> pieces;
    for (size_t i = count; i-- > 0;) pieces.push_back({int64_t(i * length), length});
    return pieces;
}

TEST(ThreadsStress, FileWriterAtEveryBufferBoundary) {
    testutil::Watchdog dog("the file writer stress run");
    testutil::TempDir dir;
    const std::string path = dir.file("s.bin");
    constexpr size_t kBuffer = size_t(512) << 10;
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
    };
    std::vector<Case> cases;
    for (size_t total : {size_t(1), kBuffer - 1, kBuffer, kBuffer + 1, 4 * kBuffer - 1, 4 * kBuffer, 4 * kBuffer + 1,
                         5 * kBuffer + 7})
        for (size_t chunk : {size_t(24000), size_t(4099)})
            cases.push_back({std::to_string(total) + " bytes in " + std::to_string(chunk), InOrder(total, chunk)});
    for (size_t count : {255u, 256u, 257u, 1023u, 1024u, 1025u})
        cases.push_back({std::to_string(count) + " pieces back to front", BackToFront(count, 100)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = Expected(c.pieces);
        for (bool pinned : {false, true}) {
            dog.Doing(c.name + (pinned ? ", one core" : ", all cores"));
            for (int round = 0; round < kRounds; ++round) {
                std::optional<OneCore> core;
                if (pinned) core.emplace();
                ASSERT_EQ(WritePieces(path, c.pieces), 0u);
                core.reset();
                ASSERT_TRUE(testutil::ReadFile(path) == expected);
            }
        }
    }
}

}  // namespace
