// The command line's file names are host paths, exactly as the shell gave
// them: a backslash or a drive-like "c:" is part of the name, never a DOS
// separator or drive (those rules are the interactive program's). Each name
// opens, and writes, the one file it names, and nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;
using testutil::Quote;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

int RunIn(const testutil::TempDir& dir, const std::string& args) {
    return testutil::Run("cd " + Quote(dir.path().string()) + " && " + Quote(kMorphast) + " " + args +
                         " --quiet 2>" + Quote(dir.file(".err")));
}

std::vector<std::string> Names(const testutil::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != ".err") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliNames, BackslashesAndDriveLettersArePartOfHostNames) {
    struct Case {
        const char* input;   // made from the sample under this name
        const char* output;  // converted to this name
    };
    const Case cases[] = {
        {"./we\\ird.tga", "o.gif"},        // a backslash in a relative path
        {"c:pic.tga", "c:out.gif"},        // a drive letter's colon, in and out
        {"back\\slash.tga", "a\\b.png"},   // a backslash in the output as well
        {"sub/x:\\y.tga", "sub/\\z.pnm"},  // below a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        testutil::TempDir dir;
        fs::create_directory(dir.file("sub"));
        ASSERT_EQ(RunIn(dir, "--convert " + Quote(kSample) + " " + Quote(c.input) + " --colours rgb --size 24x18"), 0);
        ASSERT_EQ(RunIn(dir, "--convert " + Quote(c.input) + " " + Quote(c.output)), 0)
            << testutil::ReadFile(dir.file(".err")).size() << " bytes of messages";
        std::vector<std::string> want = {"sub"};
        for (const char* n : {c.input, c.output}) {
            const fs::path p = fs::path(dir.path()) / n;
            EXPECT_TRUE(fs::is_regular_file(p)) << n;
            if (p.parent_path() == fs::path(dir.path()) || p.parent_path() == fs::path(dir.path()) / ".")
                want.push_back(p.filename().string());
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(Names(dir), want);  // no file under another spelling of the name
        EXPECT_EQ(RunIn(dir, "--identify " + Quote(c.output) + " >/dev/null"), 0);
    }
}

TEST(CliNames, IdentifyReadsAJpegWithABackslashInItsName) {
    REQUIRE_TOOL("cjpeg");
    testutil::TempDir dir;
    ASSERT_EQ(RunIn(dir, "--convert " + Quote(kSample) + " p.pnm --colours rgb --size 32x24"), 0);
    ASSERT_EQ(testutil::Run("cjpeg " + Quote(dir.file("p.pnm")) + " > " + Quote(dir.file("back\\slash.jpg"))), 0);
    const std::string out = dir.file("id.txt");
    ASSERT_EQ(RunIn(dir, "--identify " + Quote("back\\slash.jpg") + " >" + Quote(out)), 0);
    const std::vector<uint8_t> text = testutil::ReadFile(out);
    EXPECT_EQ(std::string(text.begin(), text.end()), "back\\slash.jpg: JPEG 32x24, 24-bit RGB\n");
}

}  // namespace
