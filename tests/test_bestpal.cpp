// The best palette: the entries it chooses, the exactness of its nearest
// look-up, the diffusion and the grey ramp.
#include <gtest/gtest.h>

#include <algorithm>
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

std::unique_ptr<BestPalette> Make(uint32_t width, uint16_t entries, BestKind kind, bool diffuse) {
    std::unique_ptr<BestPalette> p;
    EXPECT_EQ(BestPalette::Create(p, width, entries, kind, diffuse), 0u);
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
    auto p = Make(width, 256, BestKind::Colour, false);
    for (int y = 0; y < 5; ++y) p->AddPixels(row.data(), width);
    std::vector<uint8_t> map(256 * 3);
    p->Choose(map.data());
    std::vector<uint8_t> out(width);
    p->MapRow(row.data(), out.data());
    for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(SquaredDistance(&map[3 * out[x]], &row[3 * x]), 0u) << x;
}

// A picture of few hues, a smooth field of some 2,000 colours within 24
// values of each component, is drawn with its entries spread over it: the
// histogram's cells, 4 values wide, would give it a few dozen at most.
TEST(BestPalette, FewHuesGetFineEntries) {
    constexpr uint32_t width = 2000;
    std::vector<uint8_t> row(3 * width);
    for (uint32_t x = 0; x < width; ++x) {
        row[3 * x] = uint8_t(120 + x % 24);
        row[3 * x + 1] = uint8_t(90 + (x / 24) % 12);
        row[3 * x + 2] = uint8_t(60 + x / 288);
    }
    auto p = Make(width, 256, BestKind::Colour, false);
    for (int y = 0; y < 4; ++y) p->AddPixels(row.data(), width);
    std::vector<uint8_t> map(256 * 3);
    p->Choose(map.data());
    std::vector<uint8_t> out(width);
    p->MapRow(row.data(), out.data());
    double squared = 0;
    std::vector<bool> used(256);
    for (uint32_t x = 0; x < width; ++x) {
        squared += SquaredDistance(&map[3 * out[x]], &row[3 * x]);
        used[out[x]] = true;
    }
    EXPECT_GT(std::count(used.begin(), used.end(), true), 200);
    EXPECT_LT(squared / (3 * width), 1.0);  // a PSNR above 48 dB
}

// The squared error of a map of the colours (each weighed by its pixels)
// onto entries, each colour to its nearest.
double MappedError(const std::vector<uint8_t>& colours, const std::vector<double>& pixels, const std::vector<double>& entries) {
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        double best = 1e300;
        for (size_t e = 0; e < entries.size(); e += 3) {
            double d = 0;
            for (int k = 0; k < 3; ++k) d += (colours[3 * i + k] - entries[e + k]) * (colours[3 * i + k] - entries[e + k]);
            best = std::min(best, d);
        }
        sum += pixels[i] * best;
    }
    return sum;
}

// The least error that k-means finds from 40 random starts.
double BestOfManyStarts(const std::vector<uint8_t>& colours, const std::vector<double>& pixels, size_t entries) {
    uint32_t seed = 99;
    double best = 1e300;
    const size_t n = pixels.size();
    for (int start = 0; start < 40; ++start) {
        std::vector<double> at;
        for (size_t e = 0; e < entries; ++e) {
            const size_t i = NextRandom(seed) % n;
            for (int k = 0; k < 3; ++k) at.push_back(colours[3 * i + k]);
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<double> sums(4 * entries, 0);
            for (size_t i = 0; i < n; ++i) {
                double near = 1e300;
                size_t to = 0;
                for (size_t e = 0; e < entries; ++e) {
                    double d = 0;
                    for (int k = 0; k < 3; ++k) d += (colours[3 * i + k] - at[3 * e + k]) * (colours[3 * i + k] - at[3 * e + k]);
                    if (d < near) near = d, to = e;
                }
                for (int k = 0; k < 3; ++k) sums[4 * to + k] += pixels[i] * colours[3 * i + k];
                sums[4 * to + 3] += pixels[i];
            }
            for (size_t e = 0; e < entries; ++e)
                if (sums[4 * e + 3] > 0)
                    for (int k = 0; k < 3; ++k) at[3 * e + k] = sums[4 * e + k] / sums[4 * e + 3];
        }
        best = std::min(best, MappedError(colours, pixels, at));
    }
    return best;
}

// Pictures of more clusters of colour than entries, of uneven sizes and
// spreads: the entries settle within 4 % of the least squared error that
// k-means finds from 40 random starts, not in the first local optimum that
// the rounds from the cut's boxes reach (8 and 14 % above it on these two).
TEST(BestPalette, FewEntriesComeNearTheLeastError) {
    for (uint32_t picture : {1u, 5u}) {
        SCOPED_TRACE(picture);
        uint32_t seed = picture * 7919;
        // Half a megapixel, enough for the moves to take their full course.
        constexpr uint32_t width = 4096, rows = 128, run = 128;
        constexpr uint16_t entries = 16;
        // 40 clusters; each run of pixels takes one colour of its cluster,
        // so that the pixels weigh alike.
        std::vector<int> centre, spread, share;
        for (int c = 0; c < 40; ++c) {
            for (int k = 0; k < 3; ++k) centre.push_back(int(NextRandom(seed) % 256));
            spread.push_back(1 + int(NextRandom(seed) % 24));
            share.push_back(1 + int(NextRandom(seed) % 8));
        }
        std::vector<int> pick;
        for (int c = 0; c < 40; ++c) pick.insert(pick.end(), size_t(share[size_t(c)]), c);
        auto p = Make(width, entries, BestKind::Colour, false);
        std::vector<uint8_t> picturePixels;
        for (uint32_t y = 0; y < rows; ++y) {
            std::vector<uint8_t> row(3 * width);
            for (uint32_t x = 0; x < width; x += run) {
                const int c = pick[NextRandom(seed) % pick.size()];
                uint8_t colour[3];
                for (int k = 0; k < 3; ++k)
                    colour[k] = uint8_t(std::clamp(centre[3 * size_t(c) + k] + int(NextRandom(seed) % uint32_t(2 * spread[size_t(c)] + 1)) - spread[size_t(c)], 0, 255));
                for (uint32_t i = x; i < x + run; ++i) std::memcpy(&row[3 * i], colour, 3);
            }
            p->AddPixels(row.data(), width);
            picturePixels.insert(picturePixels.end(), row.begin(), row.end());
        }
        std::vector<uint8_t> map(3 * entries);
        p->Choose(map.data());
        // One pixel of each run stands for it.
        std::vector<uint8_t> colours;
        std::vector<double> pixels;
        for (size_t i = 0; i < picturePixels.size() / 3; i += run) {
            colours.insert(colours.end(), &picturePixels[3 * i], &picturePixels[3 * i] + 3);
            pixels.push_back(1);
        }
        const double ours = MappedError(colours, pixels, std::vector<double>(map.begin(), map.end()));
        const double best = BestOfManyStarts(colours, pixels, entries);
        EXPECT_LT(ours, best * 1.04) << "ours " << ours << ", best of many starts " << best;
    }
}

// Every colour gets its nearest entry (the first of equals), whatever the
// number of entries and wherever the colour lies in its look-up cell; both
// in a small picture (each pixel searched from the entry of the one before)
// and in a large one (the full look-up).
TEST(BestPalette, MapsEveryColourToItsNearestEntry) {
    struct Case {
        uint16_t entries;
        uint32_t rows;  // counted, of 4096 pixels
    };
    for (const Case& test : {Case{2, 1}, Case{16, 1}, Case{256, 1}, Case{16, 200}, Case{256, 200}}) {
        const uint16_t entries = test.entries;
        SCOPED_TRACE(testing::Message() << entries << " entries, " << test.rows << " rows");
        uint32_t seed = entries;
        constexpr uint32_t width = 4096;
        std::vector<uint8_t> row(3 * width);
        for (auto& v : row) v = uint8_t(NextRandom(seed));
        auto p = Make(width, entries, BestKind::Colour, false);
        for (uint32_t y = 0; y < test.rows; ++y) p->AddPixels(row.data(), width);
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
        BestKind kind;
        uint16_t entries;
        uint8_t value;
    } cases[] = {
        {"colour", BestKind::Colour, 2, 100},
        {"2 greys", BestKind::GreyRamp, 2, 64},
        {"16 greys", BestKind::GreyRamp, 16, 40},
        {"16 chosen greys", BestKind::GreyChosen, 16, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint32_t width = 301, rows = 40;
        auto p = Make(width, c.entries, c.kind, true);
        auto q = Make(width, c.entries, c.kind, true);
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
        EXPECT_NEAR(mean, c.kind != BestKind::Colour ? BestPalette::Luma(c.value, c.value, c.value) : c.value, 1.0);
    }
}

// Diffusion over chosen grey levels passes no error across edges and
// texture: there it is noise the eye does not miss, and passed on it only
// adds more. A texture of steps of at least 16 maps as it would without
// diffusion, pixel by pixel, while a smooth area beside it is still
// diffused (its mean kept).
TEST(BestPalette, ChosenGreyDiffusionLeavesTextureAlone) {
    constexpr uint32_t width = 400, rows = 30, textured = 200;
    auto p = Make(width, 2, BestKind::GreyChosen, true);
    auto plain = Make(width, 2, BestKind::GreyChosen, false);
    std::vector<uint8_t> levels(3 * width);
    for (uint32_t x = 0; x < width; ++x) std::memset(&levels[3 * x], x % 2 ? 255 : 0, 3);
    p->AddPixels(levels.data(), width);
    plain->AddPixels(levels.data(), width);
    std::vector<uint8_t> map(6), plainMap(6);
    p->Choose(map.data());
    plain->Choose(plainMap.data());
    ASSERT_EQ(map, plainMap);
    uint32_t seed = 5;
    double smooth = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(3 * width);
        for (uint32_t x = 0; x < width; ++x) {
            // Texture: columns by turns darker and lighter than the middle
            // of the two levels, by 10 to 25; then a smooth grey of 60.
            const int level = x >= textured ? 60 : x % 2 ? 137 + int(NextRandom(seed) % 16) : 118 - int(NextRandom(seed) % 16);
            std::memset(&row[3 * x], level, 3);
        }
        std::vector<uint8_t> out(width), expected(width);
        p->MapRow(row.data(), out.data());
        plain->MapRow(row.data(), expected.data());
        for (uint32_t x = 0; x + 1 < textured; ++x) ASSERT_EQ(out[x], expected[x]) << "pixel " << x << ", row " << y;
        for (uint32_t x = textured + 1; x < width; ++x) smooth += map[3 * out[x]];
    }
    EXPECT_NEAR(smooth / (rows * (width - textured - 1)), 60.0, 2.0);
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
        auto p = Make(6, c.entries, BestKind::GreyRamp, false);
        std::vector<uint8_t> map(3 * size_t(c.entries));
        p->Choose(map.data());
        EXPECT_EQ(map[3 * (c.entries - 1)], 255);
        EXPECT_EQ(map[0], 0);
        std::vector<uint8_t> out(6);
        p->MapRow(pixels, out.data());
        EXPECT_EQ(out, c.levels) << c.entries << " levels";
    }
}

// Grey levels chosen from the picture: the split of its lumas into runs of
// least squared error, each level its run's mean; no more lumas than
// levels come back exactly.
TEST(BestPalette, ChosenGreyLevelsHaveTheLeastSquaredError) {
    struct Case {
        const char* name;
        uint16_t entries;
        std::vector<std::pair<uint8_t, int>> lumas;  // grey value, pixels of it
        std::vector<uint8_t> levels;                 // the first entries
    } cases[] = {
        // 10 and 20 apart cost 5000; 10 and 20 together (mean 17.5) 7500.
        {"weights decide", 3, {{10, 100}, {20, 300}, {200, 100}, {210, 100}}, {10, 20, 205}},
        {"fewer lumas than levels", 16, {{0, 5}, {33, 1}, {34, 1}, {250, 9}}, {0, 33, 34, 250, 250}},
        {"one luma", 4, {{77, 3}}, {77, 77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> row;
        for (const auto& [v, n] : c.lumas)
            for (int i = 0; i < n; ++i) row.insert(row.end(), {v, v, v});
        const uint32_t width = uint32_t(row.size() / 3);
        auto p = Make(width, c.entries, BestKind::GreyChosen, false);
        ASSERT_TRUE(p->NeedsPixels());
        p->AddPixels(row.data(), width);
        std::vector<uint8_t> map(3 * size_t(c.entries));
        p->Choose(map.data());
        for (size_t e = 0; e < c.levels.size(); ++e) EXPECT_EQ(map[3 * e], c.levels[e]) << "entry " << e;
        std::vector<uint8_t> out(width);
        p->MapRow(row.data(), out.data());
        if (c.lumas.size() <= c.entries)
            for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(map[3 * out[x]], row[3 * x]) << x;
    }
}

TEST(BestPalette, RefusesWhatItCannotMake) {
    std::unique_ptr<BestPalette> p;
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 10, 1, BestKind::Colour, false)), 0u);
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 10, 257, BestKind::Colour, false)), 0u);
    EXPECT_NE(CmnUnreported(BestPalette::Create(p, 0, 16, BestKind::Colour, false)), 0u);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
