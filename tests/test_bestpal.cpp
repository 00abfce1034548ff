// The best palette: the entries it chooses, the exactness of its nearest
// look-up, the diffusion and the grey ramp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bestpal.hpp"

namespace {

uint32_t NextRandom(uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

std::unique_ptr<BestPalette> Make(uint32_t width, uint16_t entries, bool grey, bool diffuse) {
    std::unique_ptr<BestPalette> p;
    EXPECT_EQ(BestPalette::Create(p, width, entries, grey, diffuse), 0u);
    return p;
}

uint32_t SquaredDistance(const uint8_t* a, const uint8_t* b) {
    uint32_t d = 0;
    for (int k = 0; k < 3; ++k) d += uint32_t((int(a[k]) - b[k]) * (int(a[k]) - b[k]));
    return d;
}

// A picture of fewer colours than entries, each alone in its part of the
// colour cube, comes back exactly.
TEST(BestPalette, FewColoursComeBackExactly) {
    uint32_t seed = 7;
    std::vector<uint8_t> colours;
    for (int i = 0; i < 200; ++i)
        for (int k = 0; k < 3; ++k) colours.push_back(uint8_t((NextRandom(seed) % 32) * 8 + 3));
    constexpr uint32_t width = 1000;
    std::vector<uint8_t> row(3 * width);
    for (uint32_t x = 0; x < width; ++x) std::memcpy(&row[3 * x], &colours[3 * (x % 200)], 3);
    auto p = Make(width, 256, false, false);
    for (int y = 0; y < 5; ++y) p->AddPixels(row.data(), width);
    std::vector<uint8_t> map(256 * 3);
    p->Choose(map.data());
    std::vector<uint8_t> out(width);
    p->MapRow(row.data(), out.data());
    for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(SquaredDistance(&map[3 * out[x]], &row[3 * x]), 0u) << x;
}

// Every colour gets its nearest entry (the first of equals), whatever the
// number of entries and wherever the colour lies in its look-up cell.
TEST(BestPalette, MapsEveryColourToItsNearestEntry) {
    for (uint16_t entries : {2, 16, 256}) {
        SCOPED_TRACE(entries);
        uint32_t seed = entries;
        constexpr uint32_t width = 4096;
        std::vector<uint8_t> row(3 * width);
        for (auto& v : row) v = uint8_t(NextRandom(seed));
        auto p = Make(width, entries, false, false);
        p->AddPixels(row.data(), width);
        std::vector<uint8_t> map(3 * size_t(entries));
        p->Choose(map.data());
        for (int pass = 0; pass < 8; ++pass) {
            for (auto& v : row) v = uint8_t(NextRandom(seed));
            std::vector<uint8_t> out(width);
            p->MapRow(row.data(), out.data());
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t best = UINT32_MAX, bestE = 0;
                for (uint32_t e = 0; e < entries; ++e) {
                    const uint32_t d = SquaredDistance(&map[3 * e], &row[3 * x]);
                    if (d < best) best = d, bestE = e;
                }
                ASSERT_EQ(out[x], bestE) << "pixel " << x;
            }
        }
    }
}

// A smooth area between two entries is diffused into a mix of both whose
// mean is the area's colour; rows run both ways, and the output may overlay
// the input.
TEST(BestPalette, DiffusionKeepsTheMeanOfSmoothAreas) {
    struct Case {
        const char* name;
        bool grey;
        uint16_t entries;
        uint8_t value;
    } cases[] = {
        {"colour", false, 2, 100},
        {"2 greys", true, 2, 64},
        {"16 greys", true, 16, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint32_t width = 301, rows = 40;
        auto p = Make(width, c.entries, c.grey, true);
        auto q = Make(width, c.entries, c.grey, true);
        std::vector<uint8_t> row(3 * width);
        // Two colours to choose from: black and white.
        for (uint32_t x = 0; x < width; ++x) std::memset(&row[3 * x], x % 2 ? 255 : 0, 3);
        p->AddPixels(row.data(), width);
        q->AddPixels(row.data(), width);
        std::vector<uint8_t> map(3 * size_t(c.entries)), again(map.size());
        p->Choose(map.data());
        q->Choose(again.data());
        double sum = 0;
        for (uint32_t y = 0; y < rows; ++y) {
            std::vector<uint8_t> in(3 * width, c.value), out(width);
            p->MapRow(in.data(), out.data());
            q->MapRow(in.data(), in.data());
            for (uint32_t x = 0; x < width; ++x) {
                ASSERT_EQ(in[x], out[x]) << "overlaid output differs at " << x << ", row " << y;
                sum += map[3 * out[x]];
            }
        }
        const double mean = sum / (width * rows);
        EXPECT_NEAR(mean, c.grey ? BestPalette::Luma(c.value, c.value, c.value) : c.value, 1.0);
    }
}

// Grey outputs show the luma of a pixel on an even ramp of levels.
TEST(BestPalette, GreyLevelsAreLumaOnAnEvenRamp) {
    const uint8_t pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 120, 130, 140};
    struct Case {
        uint16_t entries;
        std::vector<uint8_t> levels;
    } cases[] = {
        {256, {77, 149, 29, 255, 0, 128}},
        {16, {5, 9, 2, 15, 0, 8}},
        {2, {0, 1, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        auto p = Make(6, c.entries, true, false);
        std::vector<uint8_t> map(3 * size_t(c.entries));
        p->Choose(map.data());
        EXPECT_EQ(map[3 * (c.entries - 1)], 255);
        EXPECT_EQ(map[0], 0);
        std::vector<uint8_t> out(6);
        p->MapRow(pixels, out.data());
        EXPECT_EQ(out, c.levels) << c.entries << " levels";
    }
}

TEST(BestPalette, RefusesWhatItCannotMake) {
    std::unique_ptr<BestPalette> p;
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 10, 1, false, false)), 0u);
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 10, 257, false, false)), 0u);
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 0, 16, false, false)), 0u);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
