// JPEG files made by libjpeg-turbo's cjpeg, netpbm, ImageMagick,
// GraphicsMagick and libvips in many settings read within one step per
// sample of djpeg's decode; broken files fail with a reason; nothing writes
// JPEG.
#include <gtest/gtest.h>

#include <cstdlib>

#include "interop.hpp"
#include "testutil.hpp"

using interop::Image;

namespace {

// Where the two decodes differ, the first place and by how much.
std::string WithinOne(const Image& a, const Image& b) {
    // Equal dimensions come first because the loop is bounded by a.rgb alone and uses the same
    // index into b.rgb.
    if (a.width != b.width || a.height != b.height) return "the sizes differ";
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        const int d = std::abs(int(a.rgb[i]) - int(b.rgb[i]));
        // The index counts samples rather than pixels: at three samples a pixel, sample 7 is the
        // green of pixel 2. A difference of 1 passes, 2 is reported.
        if (d > 1) return "sample " + std::to_string(i) + " differs by " + std::to_string(d);
    }
    // Empty means agreement, so a caller that compares the result with "" gets the reason printed
    // when the test fails.
    return {};
}

struct MadeBy {
    const char* name;
    // Looked up before make is run, so it has to name the program that the command line starts.
    const char* tool;
    const char* make;  // %i: a PPM of the source picture, %o: the JPEG
    // Compared with the grey field of our own decode, so a grey file that came back as colour
    // would fail even if its samples matched.
    bool grey;
};

const MadeBy kPeerFiles[] = {
    {"cjpeg baseline", "cjpeg", "cjpeg -quality 90 %i > %o", false},
    {"cjpeg progressive", "cjpeg", "cjpeg -progressive %i > %o", false},
    {"cjpeg optimised 4:4:4", "cjpeg", "cjpeg -optimize -sample 1x1 %i > %o", false},
    {"cjpeg 4:2:2", "cjpeg", "cjpeg -sample 2x1 %i > %o", false},
    {"cjpeg grey", "cjpeg", "cjpeg -grayscale %i > %o", true},
    {"cjpeg grey progressive", "cjpeg", "cjpeg -grayscale -progressive %i > %o", true},
    {"cjpeg restart every row", "cjpeg", "cjpeg -restart 1 %i > %o", false},
    {"cjpeg restart every 3 blocks", "cjpeg", "cjpeg -restart 3B -progressive %i > %o", false},
    {"cjpeg arithmetic", "cjpeg", "cjpeg -arithmetic %i > %o", false},
    {"cjpeg rgb colour space", "cjpeg", "cjpeg -rgb %i > %o", false},
    {"pnmtojpeg baseline", "pnmtojpeg", "pnmtojpeg %i > %o", false},
    {"pnmtojpeg progressive restart", "pnmtojpeg", "pnmtojpeg -progressive -restart=2 %i > %o", false},
    {"pnmtojpeg grey", "pnmtojpeg", "pnmtojpeg -greyscale %i > %o", true},
    {"im cmyk (Adobe, inverted)", "convert", "convert %i -colorspace CMYK %o", false},
    {"im cmyk progressive", "convert", "convert %i -colorspace CMYK -interlace JPEG %o", false},
    {"im progressive", "convert", "convert %i -interlace JPEG -quality 70 %o", false},
    {"gm baseline", "gm", "gm convert %i -quality 95 %o", false},
    {"gm cmyk", "gm", "gm convert %i -colorspace CMYK %o", false},
    {"vips baseline", "vips", "vips copy %i %o[Q=80]", false},
    {"vips progressive", "vips", "vips copy %i %o[interlace,Q=60]", false},
    {"vips no subsampling", "vips", "vips copy %i %o[subsample-mode=off]", false},
};

TEST(JpegInterop, PeerFilesReadWithinOneOfDjpeg) {
    // djpeg supplies the reference for all rows, so it is required up front, while a missing
    // encoder costs just its own rows.
    REQUIRE_TOOL("djpeg");
    testutil::TempDir dir;
    const std::string source = dir.file("source.ppm");
    // Sizes that are not multiples of the blocks, so edge blocks are cut.
    ASSERT_TRUE(interop::WritePpm(interop::Gradient(53, 29), source));
    for (const auto& c : kPeerFiles) {
        SCOPED_TRACE(c.name);
        if (!testutil::HaveTool(c.tool)) {
            // ADD_FAILURE records the missing tool and lets the loop go on, so one CI run lists
            // all the absent encoders.
            if (testutil::InCi()) ADD_FAILURE() << "tool missing: " << c.tool;
            continue;
        }
        const std::string jpg = dir.file("made.jpg");
        // The rows share one made.jpg, so a failed command has to end the test here: going on
        // could decode the file of the row before.
        ASSERT_EQ(interop::RunPeer(c.make, source, jpg), 0);
        interop::Decoded ours = interop::Decode(jpg);
        ASSERT_EQ(ours.error, 0u);
        ASSERT_EQ(ours.foundType, IFF_TYPE_JPEG);
        EXPECT_EQ(ours.grey, c.grey ? 1 : 0);
        auto theirs = interop::PeerDecode("djpeg -pnm %i > %o", jpg, dir.file("djpeg.pnm"));
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(WithinOne(*theirs, ours.image), "");
    }
}

TEST(JpegRead, BrokenFilesFailWithAReason) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir dir;
    ASSERT_TRUE(interop::WritePpm(interop::Noise(64, 64, 2), dir.file("src.ppm")));
    // With no option cjpeg writes a baseline file, whose frame marker is FF C0; -progressive gives
    // FF C2. The search below therefore looks for both.
    for (const char* options : {"", "-progressive"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(interop::RunPeer(std::string("cjpeg ") + options + " %i > %o", dir.file("src.ppm"),
                                   dir.file("good.jpg")),
                  0);
        const std::vector<uint8_t> good = testutil::ReadFile(dir.file("good.jpg"));
        // The first half still opens like a JPEG but stops before its end marker.
        std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
        // Needs an encoded file of at least 200 bytes, or the end iterator would lie past the
        // vector.
        std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 200);
        // The frame marker turned into one of a lossless process.
        std::vector<uint8_t> lossless = good;
        // Starts after the two bytes of the start-of-image marker, and i + 1 is kept in range
        // because bytes are read in pairs.
        for (size_t i = 2; i + 1 < lossless.size(); ++i) {
            if (lossless[i] == 0xFF && (lossless[i + 1] == 0xC0 || lossless[i + 1] == 0xC2)) {
                // Changing one byte keeps all lengths and offsets as they were, and the break
                // leaves later bytes alone, so the process named by the frame is the sole
                // difference.
                lossless[i + 1] = 0xC3;
                break;
            }
        }
        for (const auto& bytes : {cut, headerOnly, lossless}) {
            testutil::WriteFile(dir.file("bad.jpg"), bytes);
            interop::Decoded d = interop::Decode(dir.file("bad.jpg"));
            // The mask pins the upper 16 bits of the error and leaves the lower ones free:
            // 0x06040007 would pass, 0x06050007 would not. The whole code is printed in hex on
            // failure.
            EXPECT_EQ(d.error & 0xFFFF0000u, 0x06040000u) << std::hex << d.error;
        }
    }
}

TEST(JpegWrite, IsRefusedBeforeAnyFileIsMade) {
    testutil::TempDir dir;
    // The directory is new, so a file found under this name afterwards can only come from the call
    // below.
    const std::string target = dir.file("out.jpg");
    EXPECT_NE(interop::Encode(interop::Noise(4, 4, 1), target, IFF_TYPE_JPEG, interop::WriteOptions{}), 0u);
    // The error code alone would not show a writer that creates the file first and refuses
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
