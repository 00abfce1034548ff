// The frames of an animated GIF, chosen by page: each as a browser shows it,
// composed with the frames before it on the logical screen, every frame's
// disposal applied; counted by --identify.
#include <gtest/gtest.h>

#include <string>

#include "interop.hpp"
#include "testutil.hpp"

namespace {

std::string Morphast() { return testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast"); }

std::string Output(const std::string& args) {
    testutil::TempDir tmp;
    const std::string out = tmp.file("out.txt");
    testutil::Run(Morphast() + " " + args + " >" + testutil::Quote(out) + " 2>&1");
    const auto text = testutil::ReadFile(out);
    return std::string(text.begin(), text.end());
}

// Every frame of the file equals ImageMagick's -coalesce of it, where an
// area a frame gave back to the background shows the background colour
// (ImageMagick leaves it transparent: `background`, when given, is what
// its frames are composed on).
void ExpectFramesAsCoalesced(const std::string& gif, uint32_t frames, const std::string& background,
                             const testutil::TempDir& tmp) {
    const std::string frame = tmp.file("frame");
    const std::string flatten = background.empty() ? "" : " -background '" + background + "' -alpha remove";
    ASSERT_EQ(interop::RunPeer("convert %i -coalesce" + flatten + " -depth 8 %o-%d.ppm", gif, frame), 0);
    for (uint32_t page = 0; page < frames; ++page) {
        SCOPED_TRACE(page);
        const auto ours = interop::DecodePage(gif, page);
        ASSERT_EQ(ours.error, 0u) << std::hex << ours.error;
        EXPECT_EQ(ours.foundType, IFF_TYPE_GIF);
        const auto want = interop::ReadPnm(frame + "-" + std::to_string(page) + ".ppm");
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(interop::Compare(*want, ours.image), "");
    }
    EXPECT_EQ(interop::DecodePage(gif, frames).error, 0x060400B9u);
}

TEST(GifFrames, EveryFrameIsComposedAsABrowserShowsIt) {
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    // Left in place, restored to what was there, restored to the background,
    // then a frame over what that left.
    const std::string gif = tmp.file("anim.gif");
    ASSERT_EQ(testutil::Run("convert -size 16x12 xc:red -set dispose none "
                            "\\( -size 6x5 xc:blue -repage 16x12+3+2 -set dispose previous \\) "
                            "\\( -size 4x4 xc:lime -repage 16x12+8+6 -set dispose background \\) "
                            "\\( -size 5x5 xc:yellow -repage 16x12+1+1 -set dispose none \\) -loop 0 " +
                            testutil::Quote(gif)),
              0);
    ExpectFramesAsCoalesced(gif, 4, "red", tmp);
    EXPECT_EQ(Output("--identify " + testutil::Quote(gif)), gif + ": GIF 16x12, 2 colours, 4 images\n");
    EXPECT_NE(Output("--convert " + testutil::Quote(gif) + " " + testutil::Quote(tmp.file("o.png")) + " --page 5")
                  .find("No image 5 in the file: it holds 4"),
              std::string::npos);
}

TEST(GifFrames, TheSharedAnimationsReadFrameByFrame) {
    const std::string dir = testutil::TestImagesDir() + "/gif";
    REQUIRE_PATH(dir);
    REQUIRE_TOOL("convert");
    testutil::TempDir tmp;
    for (const auto& [file, frames] : {std::pair<const char*, uint32_t>{"gif_animation.gif", 3},
                                       {"gif_test_disposal_method.gif", 4}}) {
        SCOPED_TRACE(file);
        const std::string path = dir + "/" + file;
        REQUIRE_PATH(path);
        ExpectFramesAsCoalesced(path, frames, "", tmp);
    }
}

}  // namespace
