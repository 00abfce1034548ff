// A conversion opens its input once to describe it and once to convert it
// (once more for the optimal palette's second pass); --identify opens it
// once. Counted with strace on the morphast program itself.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "iff.hpp"
#include "testutil.hpp"

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

// How many times the program opened the file, by its name. The leak checker
// of a sanitizer build refuses to run under ptrace, so it is turned off for
// the traced run.
int Opens(const testutil::TempDir& dir, const std::string& args, const std::string& file) {
    const std::string log = dir.file("trace");
    const int status = testutil::Run("cd " + testutil::Quote(dir.path().string()) + " && ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -qq -e trace=openat -o " +
                                     testutil::Quote(log) + " " + testutil::Quote(kMorphast) + " " + args +
                                     " >/dev/null 2>&1");
    if (status != 0) return -1;
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("/" + file + "\"") != std::string::npos || line.find("\"" + file + "\"") != std::string::npos) ++n;
    return n;
}

TEST(InputOpens, OnceToDescribeOnceToConvert) {
    REQUIRE_TOOL("strace");
    testutil::TempDir dir;
    const std::string pcx = dir.file("in.pcx");
    std::filesystem::copy_file(kSample, pcx);
    ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(pcx) + " " +
                            testutil::Quote(dir.file("in.ras")) + " --colours rgb"),
              0);
    ASSERT_EQ(testutil::Run(testutil::Quote(kMorphast) + " --quiet --convert " + testutil::Quote(pcx) + " " +
                            testutil::Quote(dir.file("in.gif"))),
              0);
    const struct {
        const char* args;
        const char* input;
        int opens;
    } cases[] = {
        {"--identify in.ras", "in.ras", 1},  // found late in the probing order
        {"--identify in.gif", "in.gif", 1},
        {"--quiet --convert in.pcx out.tga --colours rgb", "in.pcx", 2},
        {"--quiet --convert in.gif out.pcx", "in.gif", 2},              // GIF decoding starts over on its stream
        {"--quiet --convert in.ras out.gif --colours 256", "in.ras", 3},  // the optimal palette reads it twice
    };
    for (const auto& c : cases) EXPECT_EQ(Opens(dir, c.args, c.input), c.opens) << c.args;
}

}  // namespace
