// The optimal palette: PalInit, PalMap, PalGetCmap, PalTerm.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "palette.hpp"
#include "prcmem.hpp"

namespace {

// Runs the palette mapper through its whole life: PalInit builds a block, PalMap turns pixel rows
// into one-byte indices while adding entries, PalGetCmap reads the colours back, PalTerm releases
// the block. Many tests also look inside the block, where entries count from 1 and 0 ends a chain,
// so an output index is the entry number minus one. Expected results come from hand-worked values
// or from small reference walks written here. Raised codes are collected in one list shared by the
// tests, which the fixture clears before each of them.
std::vector<CmnErr> palReported;
void PalRecord(CmnErr v) { palReported.push_back(v); }

class PaletteEngine : public ::testing::Test {
protected:
    void SetUp() override {
        CmnErrReset();
        palReported.clear();
        CmnErrSetSink(PalRecord);
    }
    // A test may already have released its block, and PalTerm reports an error for one that is
    // gone, hence the check. The allocation hook is removed here as well, so a refusing hook
    // cannot reach the next test.
    void TearDown() override {
        if (block) PalTerm(&block);
        PrcSetAllocHook(nullptr);
        CmnErrReset();
    }
    // Counts only the "map is full" code among those the sink received since the list was last
    // cleared. With no sink installed it stays at 0, whatever PalMap returns.
    int Warnings() const {
        return static_cast<int>(std::count_if(palReported.begin(), palReported.end(),
                                              [](CmnErr v) { return CmnSame(v, 0x09020001u); }));
    }
    // Owned by the test. It must be released before another PalInit on the same pointer, or the
    // earlier block would leak.
    PalBlock* block = nullptr;
};

using Rgb = std::array<uint8_t, 3>;

std::vector<uint8_t> Pixels(const std::vector<Rgb>& colours) {
    std::vector<uint8_t> out;
    for (auto& c : colours) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A smooth photo-like RGB image: gradients, a few blobs and noise.
std::vector<uint8_t> PhotoLike(uint32_t w, uint32_t h, uint32_t seed) {
    // A fixed seed makes the same arguments give the same image, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // Peaks at 1 in the point (0.6, 0.4) and falls off with the squared distance; at the
            // origin it is exp(-6.24), about 0.002.
            const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 12);
            const double v[3] = {200 * fx + 40 * blob, 60 + 150 * fy * (1 - fx), 90 + 120 * blob + 30 * fx * fy};
            for (int k = 0; k < 3; ++k) {
                const double s = v[k] + noise(rng);
                // Noise can push a value outside the byte range: the first component is close to 0
                // at the left edge, so it often goes negative there. Converting such a double to
                // uint8_t without the clamp would be undefined.
                img[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<uint8_t>(std::clamp(s, 0.0, 255.0));
            }
        }
    return img;
}

// Sum of the absolute component differences, the measure the radius is compared with. {100, 100,
// 100} against {111, 111, 111} gives 33. Entries are 16-bit words even when the pixels are bytes.
uint32_t Dist(const uint16_t* c, const uint8_t* p) {
    return static_cast<uint32_t>(std::abs(int(p[0]) - c[0]) + std::abs(int(p[1]) - c[1]) + std::abs(int(p[2]) - c[2]));
}

// Packs the top gridBits bits of each component into one cell number, first component highest.
// With 8-bit components and 4 grid bits, {0x40, 0xC0, 0x10} becomes 0x4C1. It must agree with the
// block's own component tables, or the reference walks start at the wrong cell.
uint32_t CellOf(const PalBlock* b, uint32_t r, uint32_t g, uint32_t bl) {
    const uint32_t n = b->gridBits, s = b->bits - n;
    return ((r >> s) << (2 * n)) | ((g >> s) << n) | (bl >> s);
}

}  // namespace

TEST_F(PaletteEngine, InitArgumentErrors) {
    // Four components are refused; the pointer must stay null, so a failed call leaves nothing to
    // release.
    EXPECT_EQ(PalInit(&block, 10, 10, 4, 8, 256, 0, nullptr, nullptr, 0, 0), 0x09040001u | CMN_REPORTED);
    EXPECT_EQ(block, nullptr);
    // 1 bit x 3 components below floor(log2(16)) = 4.
    EXPECT_EQ(PalInit(&block, 10, 10, 3, 1, 16, 0, nullptr, nullptr, 0, 0), 0x00080001u | CMN_REPORTED);
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(CmnSame(PalStatus(), 0x00080001u));
    EXPECT_EQ(PalInit(&block, 10, 10, 3, 1, 15, 0, nullptr, nullptr, 0, 0), 0u);  // floor(log2(15)) = 3
    // A component of one bit can give only one grid bit, so the usual four are cut to one here.
    EXPECT_EQ(block->gridBits, 1);
    EXPECT_EQ(block->compMax, 1);
    EXPECT_EQ(PalStatus(), 0u);
    PalTerm(&block);
    // A second release through the same pointer is an error, not a silent success, and so is a
    // null argument.
    EXPECT_EQ(PalTerm(&block), 0x00080001u | CMN_REPORTED);
    EXPECT_EQ(PalTerm(nullptr), 0x00080001u | CMN_REPORTED);
}

TEST_F(PaletteEngine, RadiusAndGrid) {
    ASSERT_EQ(PalInit(&block, 4, 1, 3, 8, 256, 13, nullptr, nullptr, 77, 0), 0u);
    // The radius is the percentage of the largest component value with the fraction dropped: 13 %
    // of 255 is 33.15, giving 33. At 100 % with 16 bits it is the full 65535.
    EXPECT_EQ(block->radius, 33u);
    EXPECT_EQ(block->gridBits, 4);
    EXPECT_EQ(block->callerValue, 77);
    EXPECT_EQ(block->nextFree, 1);
    EXPECT_EQ(block->diffusion, nullptr);
    // Component tables: the top four bits of each component.
    EXPECT_EQ(block->compTable[0x5A], 0x5 << 8);
    // The tables for the three components follow each other, 256 values apiece, already shifted
    // into place. Their bits do not overlap, so combining one value from each gives the same cell
    // number as CellOf.
    EXPECT_EQ(block->compTable[256 + 0x5A], 0x5 << 4);
    EXPECT_EQ(block->compTable[512 + 0x5A], 0x5);
    PalTerm(&block);
    ASSERT_EQ(PalInit(&block, 4, 1, 3, 16, 256, 100, nullptr, nullptr, 0, 1), 0u);
    EXPECT_EQ(block->radius, 65535u);
    EXPECT_EQ(block->compTable[0xABCD], 0xA << 8);
    EXPECT_NE(block->diffusion, nullptr);
}

TEST_F(PaletteEngine, RadiusThirtyThreeReusesAnEntry) {
    ASSERT_EQ(PalInit(&block, 4, 1, 3, 8, 256, 13, nullptr, nullptr, 0, 0), 0u);
    // Second colour at distance 33 (same cell): reuses entry 1; third at
    // distance 34: a new entry; fourth at 33 from the first across a cell
    // boundary (reached by the neighbourhood registration).
    auto px = Pixels({{100, 100, 100}, {111, 111, 111}, {112, 111, 111}, {100, 100, 67}});
    std::vector<uint8_t> out(4);
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), px.data(), 1, &used), 0u);
    // Distance 33 equals the radius and still counts as in reach, while 34 does not. The last
    // pixel is 67 away from the second entry, so only the first can take it.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(used, 2);
}

TEST_F(PaletteEngine, PercentageZeroKeepsFirstAppearanceOrder) {
    std::mt19937 rng(3);
    std::vector<Rgb> distinct;
    std::uniform_int_distribution<int> byte(0, 255);
    while (distinct.size() < 200) {
        Rgb c{uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng))};
        // Duplicates are dropped because the test expects exactly 200 entries, in this very order.
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
    }
    // An image that repeats the colours in a shuffled order after their
    // first appearance.
    std::vector<Rgb> image = distinct;
    for (int i = 0; i < 1000; ++i) image.push_back(distinct[rng() % distinct.size()]);
    const uint16_t w = 40;
    // 1200 pixels in rows of 40 make exactly 30 rows, so no pixel is left unmapped.
    const uint16_t h = static_cast<uint16_t>(image.size() / w);
    ASSERT_EQ(PalInit(&block, w, h, 3, 8, 256, 0, nullptr, nullptr, 0, 0), 0u);
    auto px = Pixels(image);
    std::vector<uint8_t> out(image.size());
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), px.data(), h, &used), 0u);
    EXPECT_EQ(Warnings(), 0);
    EXPECT_EQ(used, 200);
    // The filler shows which positions PalGetCmap writes.
    std::vector<uint8_t> cmap(256 * 3, 0xEE);
    uint16_t used2 = 0;
    EXPECT_EQ(PalGetCmap(block, cmap.data(), &used2), 0u);
    EXPECT_EQ(used2, 200);
    for (size_t i = 0; i < 200; ++i) {
        EXPECT_EQ(cmap[3 * i], distinct[i][0]);
        EXPECT_EQ(cmap[3 * i + 1], distinct[i][1]);
        EXPECT_EQ(cmap[3 * i + 2], distinct[i][2]);
    }
    EXPECT_EQ(cmap[3 * 200], 0xEE);  // positions of entries not in use are left alone
    // With radius 0 an entry serves only its exact colour, so looking an index up in the map must
    // return the original pixel.
    for (size_t i = 0; i < image.size(); ++i) {
        const uint8_t e = out[i];
        ASSERT_EQ((Rgb{cmap[3 * e], cmap[3 * e + 1], cmap[3 * e + 2]}), image[i]) << i;
    }
}

TEST_F(PaletteEngine, The257thColourWarnsOnce) {
    std::vector<Rgb> image;
    // The first 256 colours are {i, 0, 7}; from number 256 on they are {i - 256, 100, 7}. All 300
    // differ, so at radius 0 the map fills exactly at the 256th.
    for (int i = 0; i < 300; ++i) image.push_back({uint8_t(i % 256), uint8_t(i / 256 * 100), uint8_t(7)});
    auto px = Pixels(image);
    ASSERT_EQ(PalInit(&block, 100, 3, 3, 8, 256, 0, nullptr, nullptr, 0, 0), 0u);
    std::vector<uint8_t> out(300);
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), px.data(), 2, &used), 0u);  // 200 colours
    EXPECT_EQ(Warnings(), 0);
    // This row starts at pixel 200, byte 600. Its first 56 pixels take the last free entries and
    // the other 44 find the map full, yet only one warning may come out.
    ASSERT_EQ(PalMap(block, out.data() + 200, px.data() + 600, 1, &used), 0u);  // the 257th onwards
    EXPECT_EQ(Warnings(), 1);
    EXPECT_EQ(used, 256);
    EXPECT_EQ(block->warned, 1);
    // The 257th colour {0, 100, 7} lies in a cell that no entry reached
    // (percentage 0 registers an entry in its own cell only), so it takes
    // the nearest of all entries.
    const uint8_t* p = px.data() + 3 * 256;
    uint32_t best = UINT32_MAX;
    // Searches all entries by brute force. The distance is compared rather than the index, so the
    // check does not depend on how ties are settled.
    for (uint32_t e = 1; e <= 256; ++e) best = std::min(best, Dist(&block->colours[3 * e], p));
    const uint16_t* chosen = &block->colours[3 * (out[256] + 1)];
    EXPECT_EQ(Dist(chosen, p), best);
    // Later misses raise nothing more, in this call or the next.
    ASSERT_EQ(PalMap(block, out.data(), px.data() + 600, 1, &used), 0u);
    EXPECT_EQ(Warnings(), 1);
}

TEST_F(PaletteEngine, WarningWithoutHookComesBackFromPalMap) {
    CmnErrSetSink(nullptr);
    std::vector<Rgb> image;
    for (int i = 0; i < 4; ++i) image.push_back({uint8_t(60 * i), 0, 0});
    auto px = Pixels(image);
    ASSERT_EQ(PalInit(&block, 4, 1, 3, 8, 2, 0, nullptr, nullptr, 0, 0), 0u);
    std::vector<uint8_t> out(4, 0xAA);
    // With no sink the warning is handed back as the return value, without the CMN_REPORTED bit
    // that the reported errors carry.
    EXPECT_EQ(PalMap(block, out.data(), px.data(), 1, nullptr), 0x09020001u);
    EXPECT_EQ(PalStatus(), 0x09020001u);
    // Two entries take reds 0 and 60. Reds 120 and 180 find no room and are both nearer to 60, so
    // they get index 1.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 1, 1}));  // indices complete
    // The warning was already given for this block, so the same pixels now return 0 and the status
    // is cleared too.
    EXPECT_EQ(PalMap(block, out.data(), px.data(), 1, nullptr), 0u);
    EXPECT_EQ(PalStatus(), 0u);
}

TEST_F(PaletteEngine, FullySeededMapIsFixed) {
    // The 16 standard colours, all locked.
    const uint8_t std16[16][3] = {{0, 0, 0},       {0, 0, 170},     {0, 170, 0},     {0, 170, 170},
                                  {170, 0, 0},     {170, 0, 170},   {170, 85, 0},    {170, 170, 170},
                                  {85, 85, 85},    {85, 85, 255},   {85, 255, 85},   {85, 255, 255},
                                  {255, 85, 85},   {255, 85, 255},  {255, 255, 85},  {255, 255, 255}};
    std::vector<uint16_t> flags(16, 1);
    ASSERT_EQ(PalInit(&block, 64, 64, 3, 8, 16, 0, std16, flags.data(), 0, 0), 0u);
    // Locked seeds count as used straight after PalInit, before any pixel is mapped.
    EXPECT_EQ(block->usedEntries, 16);
    // Four bits for each of three components make 4096 cells. At percentage 0 the seeds reach only
    // their own cells, so the others are filled because the map has no room left to grow.
    for (uint32_t cell = 0; cell < 4096; ++cell) ASSERT_NE(block->grid[cell], 0) << cell;
    // An empty cell received the entry nearest to its lowest colour.
    const uint32_t cell = CellOf(block, 0x40, 0xC0, 0x10);
    const uint8_t lowest[3] = {0x40, 0xC0, 0x10};
    uint32_t best = UINT32_MAX, bestE = 0;
    for (uint32_t e = 1; e <= 16; ++e) {
        const uint32_t d = Dist(&block->colours[3 * e], lowest);
        // The strict comparison keeps the first of equally near entries. Here {0, 170, 0}, entry
        // 3, wins at 64 + 22 + 16 = 102.
        if (d < best) best = d, bestE = e;
    }
    EXPECT_EQ(block->grid[cell], bestE);

    auto img = PhotoLike(64, 64, 5);
    std::vector<uint8_t> out(64 * 64);
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), img.data(), 64, &used), 0u);
    EXPECT_EQ(used, 16);
    EXPECT_LE(Warnings(), 1);
    std::vector<uint8_t> cmap(48);
    PalGetCmap(block, cmap.data(), nullptr);
    EXPECT_EQ(0, std::memcmp(cmap.data(), std16, 48));
    // Every pixel maps into its cell's candidate chain: the first entry in
    // reach, else the nearest of the chain (the first of equals).
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* p = &img[3 * i];
        // Starts at the head of the cell's chain and follows the links until 0. Order matters: the
        // first entry within the radius wins even if a later one is nearer.
        uint32_t e = block->grid[CellOf(block, p[0], p[1], p[2])];
        uint32_t expect = 0, nearest = UINT32_MAX;
        for (; e; e = block->chain[e]) {
            const uint32_t d = Dist(&block->colours[3 * e], p);
            if (d <= block->radius) {
                expect = e;
                break;
            }
            if (d < nearest) nearest = d, expect = e;
        }
        ASSERT_EQ(out[i] + 1u, expect) << i;
    }
}

// A full map never changes, so the mapping looks colours up in lists and
// boxes laid out once; every colour must still get the entry the walk along
// the cell's chain gives, at every radius (boxes near a boundary of the
// radius, boxes the nearest-of-all rule decides, and shared chains).
TEST_F(PaletteEngine, FullMapGivesEveryColourTheEntryOfItsChain) {
    uint32_t seed = 12345;
    auto next = [&] {
        // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods.
        // Unsigned overflow wraps, so the sequence is the same on every platform.
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    std::vector<uint8_t> map(256 * 3);
    for (auto& v : map) v = next();
    const std::vector<uint16_t> flags(256, 1);
    constexpr uint32_t width = 4096, rows = 64;
    std::vector<uint8_t> colours(size_t(width) * rows * 3);
    // The first row is a regular ramp that wraps at 256, the other 63 rows are pseudo-random, so
    // both ordered and scattered colours are looked up.
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = i < 3 * width ? uint8_t(i * 7 / 3) : next();
    for (uint8_t pct : {0, 5, 15, 23, 60}) {
        ASSERT_EQ(PalInit(&block, width, rows, 3, 8, 256, pct, map.data(), flags.data(), 0, 0), 0u);
        std::vector<uint8_t> out(size_t(width) * rows);
        // The map is full from the start, so a colour out of reach raises the warning. The
        // reported bit is removed to compare the bare code.
        const CmnErr mapped = CmnUnreported(PalMap(block, out.data(), colours.data(), rows, nullptr));
        ASSERT_TRUE(mapped == 0 || mapped == 0x09020001u) << std::hex << mapped;  // or "quality not kept"
        for (size_t i = 0; i < out.size(); ++i) {
            const uint8_t* p = &colours[3 * i];
            // Walks the chain itself as the reference: first entry in reach, otherwise the
            // nearest. Each run rebuilds the block, since the radius and the chains depend on the
            // percentage.
            uint32_t expect = 0, nearest = UINT32_MAX;
            for (uint32_t e = block->grid[CellOf(block, p[0], p[1], p[2])]; e; e = block->chain[e]) {
                const uint32_t d = Dist(&block->colours[3 * e], p);
                if (d <= block->radius) {
                    expect = e;
                    break;
                }
                if (d < nearest) nearest = d, expect = e;
            }
            ASSERT_EQ(out[i] + 1u, expect) << "colour " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                                           << " at " << int(pct) << " %";
        }
        PalTerm(&block);
    }
}

TEST_F(PaletteEngine, SeedsPartlyTakenFillFromTheFirstFreeEntry) {
    const uint8_t seed[4][3] = {{1, 2, 3}, {0, 0, 0}, {200, 10, 10}, {0, 0, 0}};
    const uint16_t flags[4] = {1, 0, 1, 0};
    ASSERT_EQ(PalInit(&block, 2, 1, 3, 8, 4, 0, seed, flags, 0, 0), 0u);
    // Only seeds flagged 1 are taken, here entries 1 and 3. The free search therefore starts at 2
    // and must step over 3, which gives indices 1 and 3 for the two new colours.
    EXPECT_EQ(block->usedEntries, 2);
    EXPECT_EQ(block->nextFree, 2);
    auto px = Pixels({{50, 50, 50}, {60, 60, 60}});
    std::vector<uint8_t> out(2);
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), px.data(), 1, &used), 0u);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(used, 4);
}

TEST_F(PaletteEngine, MaximumEntriesAboveTwoHundredFiftySixFailsPalMap) {
    // PalInit accepts 300 entries, but indices are single bytes and can name only 256, so the
    // refusal comes from PalMap.
    ASSERT_EQ(PalInit(&block, 4, 1, 3, 8, 300, 0, nullptr, nullptr, 0, 0), 0u);
    auto px = Pixels({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}});
    std::vector<uint8_t> out(4, 0x55);
    EXPECT_EQ(PalMap(block, out.data(), px.data(), 1, nullptr), 0x09040002u | CMN_REPORTED);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0x55));  // nothing mapped
    EXPECT_EQ(block->usedEntries, 0);
}

TEST_F(PaletteEngine, InPlaceEqualsTwoBuffers) {
    for (uint16_t diffusion : {0, 1}) {
        for (uint8_t pct : {0, 10, 23}) {
            SCOPED_TRACE(testing::Message() << "diffusion " << diffusion << " pct " << int(pct));
            const uint16_t w = 97, h = 41;
            auto img = PhotoLike(w, h, 9 + pct);
            PalBlock* a = nullptr;
            PalBlock* b = nullptr;
            // Both blocks get the same settings and pixels but different call sizes, one row
            // against seven. With diffusion on, equal results also require the carried error to
            // survive from call to call.
            ASSERT_EQ(PalInit(&a, w, h, 3, 8, 256, pct, nullptr, nullptr, 0, diffusion), 0u);
            ASSERT_EQ(PalInit(&b, w, h, 3, 8, 256, pct, nullptr, nullptr, 0, diffusion), 0u);
            std::vector<uint8_t> separate(static_cast<size_t>(w) * h);
            std::vector<uint8_t> inPlace = img;
            // Two buffers, row by row; in place, several rows per call.
            for (uint16_t y = 0; y < h; ++y)
                PalMap(a, separate.data() + y * w, img.data() + static_cast<size_t>(y) * w * 3, 1, nullptr);
            for (uint16_t y = 0; y < h; y += 7) {
                // 41 rows make five calls of seven and a last one of six.
                const uint16_t rows = static_cast<uint16_t>(std::min<int>(7, h - y));
                uint8_t* p = inPlace.data() + static_cast<size_t>(y) * w * 3;
                PalMap(b, p, p, rows, nullptr);
                // The rows' indices sit at the start of their part of the buffer.
                std::memmove(inPlace.data() + static_cast<size_t>(y) * w, p, static_cast<size_t>(rows) * w);
            }
            inPlace.resize(static_cast<size_t>(w) * h);
            EXPECT_EQ(inPlace, separate);
            PalTerm(&a);
            PalTerm(&b);
        }
    }
}

namespace {

// Reference of the diffusion arithmetic with a fixed black and
// white map (percentage 0): pixel -> the cell's entry, computed here from
// the cell's lowest colour.
std::vector<uint8_t> DiffuseBlackWhite(const std::vector<uint8_t>& img, int w, int h) {
    // Shifts the magnitude, so negative errors round towards zero. A plain right shift would round
    // them down: -5 by one bit gives -2 here, not -3.
    auto t = [](int v, int k) { return v >= 0 ? (v >> k) : -((-v) >> k); };
    // One pixel wider than the row, because the sum reads position x + 1. That extra pixel is
    // never written and stays zero.
    std::vector<int> buf(3 * (w + 1), 0);
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
        // Error does not run from the end of one row into the start of the next.
        int L[3] = {0, 0, 0};
        for (int x = 0; x < w; ++x) {
            int c[3];
            for (int k = 0; k < 3; ++k) {
                // Weights 3/8 and 3/8 for two errors of the row above and 1/4 for the left
                // neighbour. Since slot x holds the error of pixel x - 1, the two slots stand for
                // the upper left and upper pixels. Three quarters of the sum is then added: a left
                // error of 100 alone gives 25, then 18.
                const int s = t(3 * buf[3 * x + k], 3) + t(3 * buf[3 * (x + 1) + k], 3) + t(L[k], 2);
                int v = img[(y * w + x) * 3 + k] + t(3 * s, 2);
                c[k] = v < 0 ? 0 : v > 255 ? 255 : v;
                // Stored only after slot x was read for this pixel. The value is the error of the
                // pixel to the left, which shifts the buffer by one position.
                buf[3 * x + k] = L[k];
            }
            // The choice is made for the cell's lowest colour, not for the pixel itself. {130,
            // 130, 130} drops to 384 in sum, 381 from white, so it becomes white; {120, 130, 140}
            // drops to 368 and becomes black. The total 765 is odd, so there are no ties.
            const int low = (c[0] & 0xF0) + (c[1] & 0xF0) + (c[2] & 0xF0);
            const bool white = (c[0] >= 0xF0 && c[1] >= 0xF0 && c[2] >= 0xF0) ||
                               (!(c[0] < 0x10 && c[1] < 0x10 && c[2] < 0x10) && 765 - low < low);
            out.push_back(white ? 1 : 0);
            // The error is measured from the clamped value, which keeps it between -255 and 255.
            for (int k = 0; k < 3; ++k) L[k] = c[k] - (white ? 255 : 0);
        }
    }
    return out;
}

}  // namespace

TEST_F(PaletteEngine, DiffusionArithmetic) {
    const uint8_t bw[2][3] = {{0, 0, 0}, {255, 255, 255}};
    const uint16_t flags[2] = {1, 1};
    const int w = 53, h = 19;
    auto img = PhotoLike(w, h, 21);
    ASSERT_EQ(PalInit(&block, w, h, 3, 8, 2, 0, bw, flags, 0, 1), 0u);
    std::vector<uint8_t> out(w * h);
    // One row per call, so the block itself has to keep the error row between calls as the
    // reference does in its buffer.
    for (int y = 0; y < h; ++y) PalMap(block, out.data() + y * w, img.data() + y * w * 3, 1, nullptr);
    EXPECT_EQ(out, DiffuseBlackWhite(img, w, h));
    // Diffusion dithers: a mid grey gives both indices.
    EXPECT_GT(std::count(out.begin(), out.end(), 1), 0);
    EXPECT_GT(std::count(out.begin(), out.end(), 0), 0);
}

TEST_F(PaletteEngine, SixteenBitComponents) {
    const uint16_t w = 3;
    // The first two colours differ by 1 and share a cell, so they stay apart only if all 16 bits
    // are compared.
    std::vector<uint16_t> px = {1000, 2000, 3000, 1001, 2000, 3000, 60000, 5, 5};
    ASSERT_EQ(PalInit(&block, w, 1, 3, 16, 256, 0, nullptr, nullptr, 0, 0), 0u);
    std::vector<uint8_t> out(w);
    uint16_t used = 0;
    ASSERT_EQ(PalMap(block, out.data(), px.data(), 1, &used), 0u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2}));
    std::vector<uint16_t> cmap(9);
    PalGetCmap(block, cmap.data(), nullptr);
    EXPECT_EQ(cmap, px);
    // In place with words: the indices land at the start of the buffer.
    PalTerm(&block);
    // Diffusion is on, yet the indices must match the earlier run: each colour gets an exact
    // entry, so there is no error to pass on.
    ASSERT_EQ(PalInit(&block, w, 1, 3, 16, 256, 0, nullptr, nullptr, 0, 1), 0u);
    std::vector<uint16_t> copy = px;
    PalMap(block, reinterpret_cast<uint8_t*>(copy.data()), copy.data(), 1, nullptr);
    EXPECT_EQ(0, std::memcmp(copy.data(), out.data(), 3));
}

TEST_F(PaletteEngine, PropertyRandomImages) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 40; ++iter) {
        const uint16_t w = static_cast<uint16_t>(1 + rng() % 120), h = static_cast<uint16_t>(1 + rng() % 40);
        const uint16_t maxE = static_cast<uint16_t>(1 + rng() % 256);
        const uint8_t pct = static_cast<uint8_t>(rng() % 30);
        const uint16_t diffusion = rng() % 2;
        auto img = (iter % 2) ? PhotoLike(w, h, iter) : std::vector<uint8_t>(static_cast<size_t>(w) * h * 3);
        if (iter % 2 == 0)
            for (auto& v : img) v = static_cast<uint8_t>(rng() % 8 * 32);
        ASSERT_EQ(PalInit(&block, w, h, 3, 8, maxE, pct, nullptr, nullptr, 0, diffusion), 0u);
        std::vector<uint8_t> out(static_cast<size_t>(w) * h);
        uint16_t used = 0;
        PalMap(block, out.data(), img.data(), h, &used);
        EXPECT_LE(used, maxE);
        // An index must name an entry in use, even when the map was full and the nearest one had
        // to be taken.
        for (uint8_t i : out) ASSERT_LT(i, used);
        if (!diffusion) {
            // Without diffusion every pixel lies within the radius of its
            // entry while the map has room.
            if (Warnings() == 0) {
                // Without a warning no pixel was forced onto a distant entry, so the radius is a
                // hard bound. With diffusion it would not be, because the error is added before
                // the lookup.
                for (size_t i = 0; i < out.size(); ++i)
                    ASSERT_LE(Dist(&block->colours[3 * (out[i] + 1)], &img[3 * i]), block->radius);
            }
        }
        PalTerm(&block);
        // Clears the list so that Warnings() speaks for one round only.
        palReported.clear();
    }
}

namespace {
size_t failBytes = 0;
int palAllocCalls = 0, palFailAt = -1;
// The hook refuses an allocation by returning false, here every one of exactly failBytes bytes.
bool FailGridOfSize(size_t bytes) { return bytes != failBytes; }
// Refuses the single call whose number, counted from 0, equals palFailAt; -1 refuses none. Refused
// calls are counted too, so the retry that follows has the next number and succeeds.
bool FailNth(size_t) { return palAllocCalls++ != palFailAt; }
}  // namespace

TEST_F(PaletteEngine, GridBitsLowerWhenAllocationFails) {
    failBytes = 4096 * 2;  // the 2^12-cell grid
    PrcSetAllocHook(FailGridOfSize);
    ASSERT_EQ(PalInit(&block, 8, 8, 3, 8, 256, 0, nullptr, nullptr, 0, 0), 0u);
    EXPECT_EQ(block->gridBits, 3);
    // With three grid bits the first component moves up by 2 * 3 = 6, and 0xFF keeps its top three
    // bits, 7.
    EXPECT_EQ(block->compTable[0xFF], 7 << 6);
    auto img = PhotoLike(8, 8, 1);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(PalMap(block, out.data(), img.data(), 8, nullptr), 0u);
}

TEST_F(PaletteEngine, MemoryShortageLeavesNoBlock) {
    palAllocCalls = 0;
    palFailAt = -1;
    PrcSetAllocHook(FailNth);
    // A run without refusals counts the allocations. Diffusion is on so that its buffer is among
    // them.
    ASSERT_EQ(PalInit(&block, 8, 8, 3, 8, 256, 0, nullptr, nullptr, 0, 1), 0u);
    const int total = palAllocCalls;
    PalTerm(&block);
    for (int i = 0; i < total; ++i) {
        palAllocCalls = 0;
        palFailAt = i;
        const CmnErr e = PalInit(&block, 8, 8, 3, 8, 256, 0, nullptr, nullptr, 0, 1);
        // The third allocation is the grid. This number depends on the order of allocations inside
        // PalInit and must change with it.
        if (i == 2) {
            // The grid: retried with fewer bits.
            EXPECT_EQ(e, 0u);
            EXPECT_EQ(block->gridBits, 3);
            PalTerm(&block);
            continue;
        }
        EXPECT_EQ(e, 0x00040003u | CMN_REPORTED) << i;
        EXPECT_EQ(block, nullptr);
    }
}

// The classic two-pass reduction ends its palette pass once the map is
// settled: no later row may change an entry, with diffusion or without,
// whether the map fills as it goes or is full from the start. Rows of one
// pixel: the map is looked at after every colour.
TEST_F(PaletteEngine, ASettledMapNeverChanges) {
    const uint32_t pixels = 64 * 48;
    const std::vector<uint8_t> photo = PhotoLike(64, 48, 5);
    struct Case {
        const char* name;
        uint16_t entries, diffusion;
        // When lockedSeeds equals entries the map has no free entry from the start.
        uint16_t lockedSeeds;  // seeds flagged 1 from entry 1 on; the rest are free
    } cases[] = {
        {"fills, diffused", 24, 1, 4},
        {"fills, not diffused", 24, 0, 4},
        {"seeded full", 8, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> seeds(3 * c.entries, 0);
        std::vector<uint16_t> flags(c.entries, 0);
        for (uint16_t e = 0; e < c.lockedSeeds; ++e) {
            seeds[3 * e] = static_cast<uint8_t>(e * 30);
            flags[e] = 1;
        }
        ASSERT_EQ(PalInit(&block, 1, pixels, 3, 8, c.entries, 5, seeds.data(), flags.data(), 0, c.diffusion), 0u);
        uint8_t out = 0;
        uint32_t p = 0;
        // Stops at the first pixel after which the map reports itself settled, or before the first
        // one if it already is.
        for (; p < pixels && !PalMapSettled(block); ++p) PalMap(block, &out, &photo[3 * p], 1, nullptr);
        ASSERT_TRUE(PalMapSettled(block)) << "the photo fills the map";
        ASSERT_LT(p, pixels) << "pixels are left after the map settles";
        std::vector<uint8_t> settled(3 * c.entries), later(3 * c.entries);
        uint16_t used = 0, usedLater = 0;
        // Snapshot at the moment of settling, taken to compare with the map after all later
        // pixels.
        PalGetCmap(block, settled.data(), &used);
        // The rest of the photo, then colours far from every entry.
        for (; p < pixels; ++p) PalMap(block, &out, &photo[3 * p], 1, nullptr);
        for (const uint8_t far : {0, 128, 255}) {
            // Gives {255, 0, 255}, {255, 128, 127} and {255, 255, 0}, strong colours that would
            // claim new entries if the map could still grow.
            const uint8_t colour[3] = {255, far, uint8_t(255 - far)};
            PalMap(block, &out, colour, 1, nullptr);
        }
        PalGetCmap(block, later.data(), &usedLater);
        EXPECT_EQ(usedLater, used);
        EXPECT_EQ(later, settled);
        PalTerm(&block);
    }
}
