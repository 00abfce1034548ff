// Golden outputs: a fixed set of conversions through the command-line
// converter whose output bytes must stay exactly as recorded. The codecs,
// the buffering and the pipeline are tuned for speed; this is what says the
// tuning changed no byte. A mismatch prints the new hash of every case, so a
// deliberate change of output is re-recorded by copying them in.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

// Gradients, a fine pattern and grain: enough distinct colours to fill a
// 256-entry palette, runs for the run-length coders and repeats for LZW.
interop::Image Photo(uint32_t width, uint32_t height) {
    interop::Image img;
    img.width = width;
    img.height = height;
    img.rgb.resize(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t seed = y * 2654435761u + 977u;
        for (uint32_t x = 0; x < width; ++x) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            uint8_t* p = img.at(x, y);
            const int grain = static_cast<int>(seed % 9) - 4;
            // A flat band gives long runs; integer arithmetic keeps the image
            // the same on every compiler.
            if (y % 23 < 4) {
                p[0] = 200, p[1] = 40, p[2] = 90;
                continue;
            }
            const int v[3] = {static_cast<int>(x * 255 / width), static_cast<int>(y * 255 / height),
                              static_cast<int>(((x + y) * 7) & 0xFF)};
            for (int c = 0; c < 3; ++c) {
                const int s = v[c] + grain;
                p[c] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
            }
        }
    }
    return img;
}

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

struct Case {
    const char* args;  // run in the work directory; the output is the file named after --convert IN
    uint64_t hash;
};

// In order: later cases read the outputs of earlier ones.
const Case kCases[] = {
    // The benchmark's workloads, small.
    {"--convert photo.tga w1.gif --colours 256 --diffusion --classic", 0x9dee9a6c7ee810f4ull},
    {"--convert photo.tga w2.gif --colours 256 --classic", 0x8474c260b3cd9d77ull},
    {"--convert photo.tga w3.tif --type tiff-lzw --colours rgb --classic", 0x75ddcb6741a8d386ull},
    {"--convert photo.tif w4.tif --crop 10,10,191,77 --scale 0.9 --colours rgb --classic", 0x9bfe57c85d4c5e80ull},
    {"--convert w1.gif w5.pcx --colours 256 --classic", 0x20a7fd467c8b5175ull},
    {"--convert w5.pcx w6.tga --scale 2 --colours rgb --classic", 0x975c9df11df72adaull},
    // Every writer, and the other colour reductions.
    {"--convert photo.tga o.qvm --type qvm --classic", 0xe7c352a3fff97bc5ull},
    {"--convert photo.tga o.cat --type catia --classic", 0x2b9e55fb2e3e267eull},
    {"--convert photo.tga o.sgi --type sgi --colours rgb --classic", 0x151cbd8a2e2b7530ull},
    {"--convert photo.tga o.sb --type starbase --classic", 0x2387e8c5c806b385ull},
    {"--convert photo.tga o.ras --type sun --colours 256 --classic", 0x6cf837df9e4e8cf3ull},
    {"--convert photo.tga o.xwd --type xwd --colours 256 --diffusion --classic", 0x679b1ed4670e889bull},
    {"--convert photo.tga g16.gif --colours 16 --diffusion --classic", 0x3efcfb2732de4c4dull},
    {"--convert photo.tga g16n.pcx --colours 16 --classic", 0x132f6933b97518b4ull},
    {"--convert photo.tga k2.tif --type tiff --colours 2-grey --diffusion --classic", 0x46a3c59c71442de0ull},
    {"--convert photo.tga k16.tif --type tiff-lzw --colours 16-grey --classic", 0x723a9a98876d02f7ull},
    {"--convert photo.tga k256.tga --colours 256-grey --classic", 0xf7f3eb221ff863d9ull},
    // Scaling both ways, with and without interpolation.
    {"--convert photo.tga s1.tga --scale 0.5 --colours rgb --classic", 0x269d5655ba655db0ull},
    {"--convert photo.tga s2.tga --size 300x150 --colours rgb --classic", 0x92121ba7905f4871ull},
    {"--convert photo.tga s3.tif --scale 3 --colours rgb --classic", 0x41376650add4c083ull},
    {"--convert w2.gif s4.gif --size 97x203 --classic", 0x25bff7ce952fae9full},
    // Every reader back to RGB.
    {"--convert w3.tif r1.tga --colours rgb --classic", 0x20f80fab92cc0957ull},
    {"--convert packbits.tif r2.tga --colours rgb --classic", 0x20f80fab92cc0957ull},
    {"--convert w1.gif r3.tga --colours rgb --classic", 0x4f9a295ed8da79d0ull},
    {"--convert o.sgi r4.tga --colours rgb --classic", 0x20f80fab92cc0957ull},
    {"--convert o.ras r5.tif --type tiff --colours rgb --classic", 0x35d9e0057743f148ull},
    {"--convert o.xwd r6.tga --colours rgb --classic", 0x4f9a295ed8da79d0ull},
    {"--convert o.qvm r7.pcx --colours 256 --classic", 0x496ff6bc960c0506ull},
    {"--convert o.sb r8.gif --classic", 0x8474c260b3cd9d77ull},
    {"--convert o.cat r9.tga --classic", 0x20f80fab92cc0957ull},
    {"--convert k16.tif r10.pcx --classic", 0x1a60d954850fad5bull},
    // The command line's own defaults: best palette, TIFF predictor, the resampler (cubic
    // shrinking, lanczos3 enlarging), sizes rounded on each side.
    {"--convert photo.tga d1.gif --colours 256 --diffusion", 0xdfd8545253b02470ull},
    {"--convert photo.tga d2.gif --colours 256", 0x9caf40666707e43eull},
    {"--convert photo.tga d3.tif --type tiff-lzw --colours rgb", 0xee1ffc99c33bf100ull},
    {"--convert photo.tif d4.tif --crop 10,10,191,77 --scale 0.9 --colours rgb", 0x782a69ccc1f4efbcull},
    {"--convert photo.tga d5.pcx --colours 16 --diffusion", 0x44d33f1d10d2bf75ull},
    {"--convert photo.tga d6.gif --colours 16-grey --diffusion", 0x2ff824664bdf5019ull},
    {"--convert photo.tga d7.tif --type tiff-lzw --colours 256-grey", 0x6003b21ceec86a9dull},
    {"--convert d2.gif d8.gif --scale 1.7", 0x41747d560855415dull},
};

std::string OutputOf(const std::string& args) {
    const size_t at = args.find("--convert ") + 10;
    const size_t out = args.find(' ', at) + 1;
    return args.substr(out, args.find(' ', out) - out);
}

// Two greys of a colour picture go by luma, as the other grey outputs do:
// without diffusion pure green (luma 150) and yellow (226) are white, blue
// (29) and red (76) black; with diffusion each band's mean is its luma. So
// whichever palette, from an RGB or a mapped input.
TEST(Golden, TwoGreysOfColoursGoByLuma) {
    testutil::TempDir dir;
    interop::Image img;
    img.width = 64;
    img.height = 32;
    img.rgb.resize(size_t(img.width) * img.height * 3);
    const uint8_t colours[4][3] = {{0, 255, 0}, {0, 0, 255}, {255, 0, 0}, {255, 255, 0}};
    const double luma[4] = {150, 29, 76, 226};
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x) std::memcpy(img.at(x, y), colours[x / 16], 3);
    ASSERT_TRUE(interop::WritePpm(img, dir.file("flat.ppm")));
    ASSERT_EQ(testutil::Run(kMorphast + " --convert " + dir.file("flat.ppm") + " " + dir.file("flat.gif") +
                            " --colours 16 >/dev/null 2>&1"),
              0);
    for (const char* input : {"flat.ppm", "flat.gif"})
        for (const char* options : {"--classic", "--classic --diffusion", "", "--diffusion"}) {
            const bool diffused = std::strstr(options, "diffusion") != nullptr;
            const std::string out = dir.file("two.pcx");
            std::remove(out.c_str());
            const std::string cmd = kMorphast + " --convert " + dir.file(input) + " " + out + " --colours 2-grey " +
                                    options + " >/dev/null 2>&1";
            ASSERT_EQ(testutil::Run(cmd), 0) << cmd;
            const interop::Decoded d = interop::Decode(out);
            ASSERT_EQ(d.error, 0) << cmd;
            for (int band = 0; band < 4; ++band) {
                double sum = 0;
                for (uint32_t y = 0; y < img.height; ++y)
                    for (uint32_t x = band * 16u; x < band * 16u + 16; ++x) sum += d.image.at(x, y)[0];
                const double mean = sum / (16.0 * img.height);
                const double expected = diffused ? luma[band] : luma[band] >= 128 ? 255 : 0;
                EXPECT_NEAR(mean, expected, diffused ? 30 : 0) << input << " " << options << " band " << band;
            }
        }
}

TEST(Golden, ConversionsKeepTheirBytes) {
    testutil::TempDir dir;
    const interop::Image photo = Photo(211, 97);
    ASSERT_EQ(interop::Encode(photo, dir.file("photo.tga"), IFF_TYPE_TARGA, {}), 0u);
    ASSERT_EQ(interop::Encode(photo, dir.file("photo.tif"), IFF_TYPE_TIFF, {}), 0u);
    // Our writer packs only bilevel images; libtiff makes the RGB PackBits input.
    REQUIRE_TOOL("tiffcp");
    ASSERT_EQ(testutil::Run("tiffcp -c packbits " + testutil::Quote(dir.file("photo.tif")) + " " +
                            testutil::Quote(dir.file("packbits.tif"))),
              0);

    std::string table;
    bool same = true;
    for (const Case& c : kCases) {
        const std::string out = OutputOf(c.args);
        const int status = testutil::Run("cd " + testutil::Quote(dir.path().string()) + " && " +
                                         testutil::Quote(kMorphast) + " " + c.args + " --quiet");
        ASSERT_EQ(status, 0) << c.args;
        const uint64_t h = Fnv1a(testutil::ReadFile(dir.file(out)));
        char line[256];
        std::snprintf(line, sizeof(line), "    {\"%s\", 0x%016" PRIx64 "ull},\n", c.args, h);
        table += line;
        if (h != c.hash) {
            same = false;
            ADD_FAILURE() << c.args << ": hash 0x" << std::hex << h << ", recorded 0x" << c.hash;
        }
    }
    if (!same) std::printf("new hashes:\n%s", table.c_str());
}

}  // namespace
