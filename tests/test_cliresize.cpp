// The command line's resizing options end to end: the sizes of --scale,
// --size and --fit (as ImageMagick gives them), their refusals, and
// --classic --scale keeping the interactive program's sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

void WriteGrey(const std::string& path, uint32_t w, uint32_t h) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    for (uint32_t i = 0; i < w * h; ++i) out.put(static_cast<char>(i * 7));
}

// The size in a PNM file's header, "" when there is none.
std::string SizeOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t w = 0, h = 0;
    if (!(in >> magic >> w >> h)) return "";
    return std::to_string(w) + "x" + std::to_string(h);
}

TEST(CliResize, SizesOfScaleSizeAndFit) {
    testutil::TempDir dir;
    WriteGrey(dir.file("wide.pgm"), 451, 300);
    WriteGrey(dir.file("small.pgm"), 7, 5);
    struct Case {
        const char* input;
        const char* options;
        const char* size;
    };
    // Options as the shell reads them: > and ! quoted.
    const Case cases[] = {
        {"wide.pgm", "--scale 0.5", "226x150"},  // each side rounded on its own
        {"wide.pgm", "--scale 50%", "226x150"},
        {"wide.pgm", "--scale 0.37", "167x111"},
        {"wide.pgm", "--scale 1.5", "677x450"},
        {"wide.pgm", "--scale 0.5 --classic", "225x149"},  // the interactive program's sizes
        {"wide.pgm", "--size 100x100", "100x100"},
        {"wide.pgm", "--size '100x100!'", "100x100"},
        {"wide.pgm", "--size 100x", "100x67"},
        {"wide.pgm", "--size x100", "150x100"},
        {"wide.pgm", "--fit 100x100", "100x67"},
        {"wide.pgm", "--fit 200x50", "75x50"},
        {"wide.pgm", "--size '100x100>'", "100x67"},
        {"wide.pgm", "--size '1000x1000>'", "451x300"},
        {"small.pgm", "--fit 100x100", "100x71"},
        {"small.pgm", "--fit '100x100>'", "7x5"},
        {"small.pgm", "--scale 0.01", "1x1"},
        {"wide.pgm", "--crop 10,10,191,77 --scale 0.9", "172x69"},  // the crop area's sides
    };
    for (const Case& c : cases) {
        const std::string out = dir.file("out.pgm");
        const std::string cmd = testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file(c.input)) + " " +
                                testutil::Quote(out) + " --quiet " + c.options;
        EXPECT_EQ(testutil::Run(cmd), 0) << c.options;
        EXPECT_EQ(SizeOf(out), c.size) << c.input << " " << c.options;
        std::remove(out.c_str());
    }
}

// The samples of a PNM file (after its header), empty when unreadable.
std::vector<uint8_t> SamplesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t w = 0, h = 0, top = 0;
    if (!(in >> magic >> w >> h >> top)) return {};
    in.get();
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteStripes(const std::string& path, uint32_t w, uint32_t h, bool colour) {
    std::ofstream out(path, std::ios::binary);
    out << (colour ? "P6\n" : "P5\n") << w << " " << h << "\n255\n";
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            if (!colour) {
                out.put(static_cast<char>(x % 2 ? 255 : 0));
                continue;
            }
            const char colours[3][3] = {{char(255), 0, 0}, {0, char(255), 0}, {0, 0, char(255)}};
            out.write(colours[x % 3], 3);
        }
}

double Mean(const std::vector<uint8_t>& v) {
    double sum = 0;
    for (uint8_t b : v) sum += b;
    return v.empty() ? -1 : sum / v.size() / 255.0;
}

// Pixel-wide black and white stripes shrunk by the command line: grey with
// every filter but pick (the picture nearest-pixel shrinking turns black),
// brighter in linear light, and a colour map's indices always picked.
TEST(CliResize, FiltersReachTheConversion) {
    testutil::TempDir dir;
    WriteStripes(dir.file("stripes.pgm"), 96, 64, false);
    auto shrink = [&](const std::string& input, const std::string& output, const std::string& options) {
        const std::string cmd = testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file(input)) + " " +
                                testutil::Quote(dir.file(output)) + " --quiet " + options;
        EXPECT_EQ(testutil::Run(cmd), 0) << options;
        return SamplesOf(dir.file(output));
    };
    for (const char* filter : {"lanczos3", "cubic", "linear", "box", "pick"}) {
        for (const char* factor : {"0.5", "0.25"}) {
            const double mean = Mean(shrink("stripes.pgm", "out.pgm", std::string("--scale ") + factor + " --filter " + filter));
            if (std::string(filter) == "pick") EXPECT_TRUE(mean == 0.0 || mean == 1.0) << factor << ": " << mean;
            else EXPECT_NEAR(mean, 0.5, 0.05) << filter << " " << factor;
        }
    }
    EXPECT_NEAR(Mean(shrink("stripes.pgm", "out.pgm", "--scale 0.5")), 0.5, 0.05) << "the default filter";
    // Half the light of white is sRGB 188.
    EXPECT_NEAR(Mean(shrink("stripes.pgm", "out.pgm", "--scale 0.5 --linear-light")), 188 / 255.0, 0.02);

    WriteStripes(dir.file("stripes.ppm"), 96, 64, true);
    ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file("stripes.ppm")) + " " +
                            testutil::Quote(dir.file("stripes.gif")) + " --colours 256 --quiet"),
              0);
    // Blended, the indices of red, green and blue would be other entries.
    const std::vector<uint8_t> picked = shrink("stripes.gif", "pick.ppm", "--scale 0.37 --filter pick --colours rgb");
    ASSERT_FALSE(picked.empty());
    EXPECT_EQ(shrink("stripes.gif", "out.ppm", "--scale 0.37 --filter lanczos3 --colours rgb"), picked);
}

// Doubling by picking in every colour form a file gets: each output pixel
// is the pixel of the same conversion without resizing that it covers, so
// the rows the resampler hands over are mapped (indices expanded, greys,
// a palette) exactly where the form needs it and written as they are where
// it needs nothing.
TEST(CliResize, PickingTwiceTheSizeDoublesTheUnscaledConversionInEveryForm) {
    testutil::TempDir dir;
    constexpr uint32_t kW = 24, kH = 16;
    {
        std::ofstream out(dir.file("in.ppm"), std::ios::binary);
        out << "P6\n" << kW << " " << kH << "\n255\n";
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const char rgb[3] = {char(x * 10), char(y * 15), char((x * y * 37) & 0xF0)};
                out.write(rgb, 3);
            }
    }
    ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file("in.ppm")) + " " +
                            testutil::Quote(dir.file("in.gif")) + " --colours 256 --quiet"),
              0);
    const struct {
        const char* input;
        const char* output;
        const char* colours;
        uint32_t samples;  // a pixel's in the output
    } cases[] = {
        {"in.ppm", "o.ppm", "rgb", 3},       // written as resampled
        {"in.gif", "o.ppm", "rgb", 3},       // indices expanded through the map
        {"in.ppm", "o.pgm", "256-grey", 1},  // grey levels
        {"in.ppm", "o.pgm", "16-grey", 1},
        {"in.ppm", "o.pgm", "2-grey", 1},
        {"in.gif", "o.pgm", "256-grey", 1},  // a map's entries to greys
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output + " --colours " + c.colours);
        auto convert = [&](const std::string& output, const std::string& options) {
            EXPECT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file(c.input)) +
                                    " " + testutil::Quote(dir.file(output)) + " --quiet --colours " + c.colours + " " +
                                    options),
                      0);
            return SamplesOf(dir.file(output));
        };
        const std::vector<uint8_t> plain = convert(std::string("plain-") + c.output, "");
        const std::vector<uint8_t> doubled = convert(c.output, "--scale 2 --filter pick");
        ASSERT_EQ(plain.size(), size_t(kW) * kH * c.samples);
        ASSERT_EQ(doubled.size(), plain.size() * 4);
        size_t wrong = 0;
        for (uint32_t y = 0; y < 2 * kH; ++y)
            for (uint32_t x = 0; x < 2 * kW; ++x)
                for (uint32_t k = 0; k < c.samples; ++k)
                    wrong += doubled[(size_t(y) * 2 * kW + x) * c.samples + k] !=
                             plain[(size_t(y / 2) * kW + x / 2) * c.samples + k];
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(CliResize, BadValuesAreUsageErrorsThatSayWhy) {
    testutil::TempDir dir;
    WriteGrey(dir.file("in.pgm"), 9, 9);
    struct Case {
        const char* options;
        const char* says;
    };
    const Case cases[] = {
        {"--scale 0", "bad scale factor '0'"},     {"--scale 0%", "bad scale factor"},
        {"--scale 65", "bad scale factor"},        {"--scale half", "bad scale factor"},
        {"--size 0x5", "--size needs WxH"},        {"--size x", "--size needs WxH"},
        {"--size 10", "--size needs WxH"},         {"--size '10x10<'", "--size needs WxH"},
        {"--fit 100x", "--fit needs WxH"},         {"--size 'x5!'", "--size needs WxH"},
        {"--scale 2 --size 1x1", "exclude each other"}, {"--fit 5x5 --scale 2", "exclude each other"},
        {"--filter sinc", "unknown filter 'sinc'"},
    };
    for (const Case& c : cases) {
        const std::string err = dir.file("err");
        const std::string cmd = testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file("in.pgm")) + " " +
                                testutil::Quote(dir.file("out.pgm")) + " " + c.options + " 2>" + testutil::Quote(err);
        EXPECT_EQ(testutil::Run(cmd), 2) << c.options;
        std::ifstream in(err);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.says), std::string::npos) << c.options << ": " << text;
        EXPECT_FALSE(std::ifstream(dir.file("out.pgm")).good()) << c.options;
    }
}

}  // namespace
