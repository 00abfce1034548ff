// The command line and a picture of non-square pixels: by default the
// pixels are kept and their aspect recorded where the output format has a
// field for it; --square-pixels stretches them to squares; --classic
// stretches as the interactive program does. Sizes and stored fields are
// read back with ImageMagick and libtiff's tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";

std::string Output(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    pclose(p);
    return text;
}

void WriteGrey(const std::string& path, uint32_t w, uint32_t h) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    for (uint32_t i = 0; i < w * h; ++i) out.put(static_cast<char>(i * 7));
}

uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A PNG's pHYs as "X:Y unit N", "none" without one.
std::string PngPhysical(const std::vector<uint8_t>& f) {
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t length = Big32(&f[at]);
        const std::string type(f.begin() + static_cast<long>(at) + 4, f.begin() + static_cast<long>(at) + 8);
        if (type == "pHYs" && length == 9 && at + 17 <= f.size())
            return std::to_string(Big32(&f[at + 8])) + ":" + std::to_string(Big32(&f[at + 12])) + " unit " +
                   std::to_string(f[at + 16]);
        if (type == "IDAT") break;  // pHYs must come before the data
        at += 12 + size_t(length);
    }
    return "none";
}

// What the output stores of the pixel aspect, in the format's own terms:
// PNG pHYs, TIFF resolutions as tiffinfo tells them, GIF's screen byte,
// QVM's two words; "-" for a format with no field.
std::string StoredAspect(const std::string& path, const std::string& type) {
    const std::vector<uint8_t> f = testutil::ReadFile(path);
    if (type == "png") return PngPhysical(f);
    if (type == "gif") return f.size() > 12 ? "byte " + std::to_string(f[12]) : "short";
    if (type == "qvm") return f.size() > 18 ? std::to_string(Little16(&f[15])) + ":" + std::to_string(Little16(&f[17])) : "short";
    if (type == "tif") {
        const std::string info = Output("tiffinfo " + testutil::Quote(path) + " 2>/dev/null");
        const size_t at = info.find("Resolution: ");
        return at == std::string::npos ? "none" : info.substr(at + 12, info.find('\n', at) - at - 12);
    }
    return "-";
}

// The size a peer reads ("320x200"); QVM from its header.
std::string SizeOf(const std::string& path, const std::string& type) {
    if (type == "qvm") {
        const std::vector<uint8_t> f = testutil::ReadFile(path);
        return f.size() > 14 ? std::to_string(Little16(&f[11])) + "x" + std::to_string(Little16(&f[13])) : "short";
    }
    return Output("identify -format '%wx%h' " + testutil::Quote(path) + " 2>/dev/null");
}

TEST(CliAspect, KeptSquaredOrClassicByOutputType) {
    REQUIRE_TOOL("identify");
    REQUIRE_TOOL("tiffinfo");
    testutil::TempDir dir;
    // 320x200 is a 4:3 screen's mode: a PCX of it has pixels 5 wide to 6
    // high. 100x80 has square ones.
    WriteGrey(dir.file("screen.pgm"), 320, 200);
    WriteGrey(dir.file("square.pgm"), 100, 80);
    for (const char* name : {"screen", "square"})
        ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file(name + std::string(".pgm"))) +
                                " " + testutil::Quote(dir.file(name + std::string(".pcx"))) + " --quiet"),
                  0);
    struct Case {
        const char* input;
        const char* type;
        const char* options;
        const char* size;
        const char* stored;
    };
    const Case cases[] = {
        // Kept: the size the input has, the aspect where the format holds it.
        {"screen", "png", "", "320x200", "6:5 unit 0"},
        {"screen", "tif", "", "320x200", "6, 5 (unitless)"},
        {"screen", "qvm", "", "320x200", "800:960"},
        {"screen", "gif", "", "320x200", "byte 0"},  // GIF87a reserves the byte
        {"screen", "pgm", "", "320x200", "-"},
        {"screen", "png", "--scale 0.5", "160x100", "6:5 unit 0"},
        // Square: stretched for every type, recorded as square.
        {"screen", "png", "--square-pixels", "320x240", "none"},
        {"screen", "tif", "--square-pixels", "320x240", "1, 1 (unitless)"},
        {"screen", "qvm", "--square-pixels", "320x240", "1:1"},
        {"screen", "gif", "--square-pixels", "320x240", "byte 0"},
        {"screen", "pgm", "--square-pixels", "320x240", "-"},
        {"screen", "png", "--square-pixels --fit 100x100", "100x75", "none"},
        // Classic: the interactive program's stretch and fields, untouched.
        {"screen", "png", "--classic", "320x240", "none"},
        {"screen", "tif", "--classic", "320x200", "960, 800"},
        {"screen", "qvm", "--classic", "320x200", "800:960"},
        {"screen", "gif", "--classic", "320x200", "byte 76"},
        {"screen", "pgm", "--classic", "320x240", "-"},
        // Square pixels need no record, and no stretch.
        {"square", "png", "", "100x80", "none"},
        {"square", "tif", "", "100x80", "1, 1 (unitless)"},
        {"square", "gif", "", "100x80", "byte 0"},
        {"square", "gif", "--classic", "100x80", "byte 64"},
    };
    for (const Case& c : cases) {
        const std::string out = dir.file(std::string("out.") + c.type);
        std::remove(out.c_str());
        const std::string cmd = testutil::Quote(kMorphast) + " --convert " +
                                testutil::Quote(dir.file(c.input + std::string(".pcx"))) + " " + testutil::Quote(out) +
                                " --quiet " + c.options;
        const std::string what = std::string(c.input) + " " + c.type + " " + c.options;
        ASSERT_EQ(testutil::Run(cmd), 0) << what;
        EXPECT_EQ(SizeOf(out, c.type), c.size) << what;
        EXPECT_EQ(StoredAspect(out, c.type), c.stored) << what;
    }
}

// A peer reads the recorded aspect as the pixel's shape: ImageMagick's
// resolutions of the kept PNG and TIFF say a pixel 5 wide to 6 high, and
// the two agree with --identify's size.
TEST(CliAspect, PeerReadsTheKeptAspect) {
    REQUIRE_TOOL("identify");
    testutil::TempDir dir;
    WriteGrey(dir.file("screen.pgm"), 320, 200);
    const std::string pcx = dir.file("screen.pcx");
    ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(dir.file("screen.pgm")) + " " +
                            testutil::Quote(pcx) + " --quiet"),
              0);
    EXPECT_NE(Output(testutil::Quote(kMorphast) + " --identify " + testutil::Quote(pcx)).find("320x200"),
              std::string::npos);
    for (const char* type : {"png", "tif"}) {
        const std::string out = dir.file(std::string("kept.") + type);
        ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --convert " + testutil::Quote(pcx) + " " +
                                testutil::Quote(out) + " --quiet"),
                  0);
        EXPECT_EQ(Output("identify -format '%w %h %x %y %U' " + testutil::Quote(out)), "320 200 6 5 Undefined") << type;
    }
}

}  // namespace
