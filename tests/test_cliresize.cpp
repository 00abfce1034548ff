// The command line's resizing options end to end: the sizes of --scale,
// --size and --fit (as ImageMagick gives them), their refusals, and
// --classic --scale keeping the interactive program's sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
