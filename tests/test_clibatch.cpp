// The rules of large batches: where outputs go (flat or keeping the tree),
// the fixed slices of a list, make's up-to-date rule and the results lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "clibatch.hpp"
#include "cli.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Flat keeps only what follows the last slash. KeepTree also keeps the directories, less any
// leading slash, and resolves ".." as it goes: "a/../b/x.pcx" gives "b/x.png", but "a/../../x.pcx"
// would climb above the output's root and is refused. Just the last extension is replaced, so
// "pic.x.y" becomes "pic.x.png", and the dot that starts ".hidden" does not count as one.
TEST(CliBatch, OutputPathsKeepTheNamesCaseAndTakeALowerCaseExtension) {
    const int16_t png = CliTypeFromName("png"), gif = CliTypeFromName("gif");
    struct Case {
        const char* input;
        int16_t type;
        CliTreeMode mode;
        const char* output;  // null: refused
    } cases[] = {
        {"IMG_0001.JPG", png, CliTreeMode::Flat, "IMG_0001.png"},
        {"/in/Photo.tif", gif, CliTreeMode::Flat, "Photo.gif"},
        {"d1/pic.x.y", png, CliTreeMode::Flat, "pic.x.png"},
        {"/in/.hidden", gif, CliTreeMode::Flat, ".hidden.gif"},
        {"noext", png, CliTreeMode::Flat, "noext.png"},
        {"a:b\\c.pcx", png, CliTreeMode::Flat, "a:b\\c.png"},  // POSIX names: only / separates
        {"legacy/a/x.gif", png, CliTreeMode::KeepTree, "legacy/a/x.png"},
        {"./legacy//a/./x.gif", png, CliTreeMode::KeepTree, "x.png"},  // what follows /./ is kept
        {"/data/legacy/b/My Pic.PCX", png, CliTreeMode::KeepTree, "data/legacy/b/My Pic.png"},
        {"/data/./legacy/b/café.pcx", png, CliTreeMode::KeepTree, "legacy/b/café.png"},
        {"a/../b/x.pcx", png, CliTreeMode::KeepTree, "b/x.png"},
        {"../x.pcx", png, CliTreeMode::KeepTree, nullptr},
        {"a/../../x.pcx", png, CliTreeMode::KeepTree, nullptr},
        {"dir/", png, CliTreeMode::KeepTree, nullptr},
        {"dir/", png, CliTreeMode::Flat, nullptr},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a reason left by an earlier refusal cannot satisfy the check
        // below.
        std::string why;
        const auto got = CliBatchOutputPath(c.input, c.type, c.mode, why);
        if (!c.output) {
            // The message is evaluated only when the expectation fails, that is when got holds a
            // value, so *got is valid there.
            EXPECT_FALSE(got) << c.input << " gave " << *got;
            EXPECT_FALSE(why.empty()) << c.input;
        } else {
            // Fatal, since the next line dereferences got.
            ASSERT_TRUE(got) << c.input << ": " << why;
            EXPECT_EQ(*got, c.output) << c.input;
        }
    }
}

// The index counts from 0 and must be below the count, so "3/4" is the last slice of four and
// "4/4" is refused. The whole text has to match, and a number beyond 64 bits is an error instead
// of wrapping round.
TEST(CliBatch, SlicesAreParsedStrictly) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t index, count;
    } cases[] = {
        {"0/1", true, 0, 1},   {"3/4", true, 3, 4},   {"999/4000", true, 999, 4000},
        {"4/4", false, 0, 0},  {"1/0", false, 0, 0},  {"-1/4", false, 0, 0},
        {"1/", false, 0, 0},   {"/4", false, 0, 0},   {"1", false, 0, 0},
        {"1/4x", false, 0, 0}, {"1 /4", false, 0, 0}, {"99999999999999999999/1", false, 0, 0},
    };
    for (const auto& c : cases) {
        CliSlice s;
        EXPECT_EQ(CliParseSlice(c.text, s), c.ok) << c.text;
        // The zeros in the refused rows are fillers; what s holds after a refusal is not checked.
        if (c.ok) {
            EXPECT_EQ(s.index, c.index) << c.text;
            EXPECT_EQ(s.count, c.count) << c.text;
        }
    }
}

// Every name lies in exactly one slice, the slices are near even, and the
// slice of a name does not depend on the other names of the list.
TEST(CliBatch, SlicesCoverTheListOnceAndEvenly) {
    const uint64_t count = 16;
    std::map<uint64_t, int> sizes;
    const int names = 20000;
    for (int i = 0; i < names; ++i) {
        // The running number makes each name unique, while i % 97 spreads the names over 97
        // directories.
        const std::string name = "legacy/d" + std::to_string(i % 97) + "/IMG_" + std::to_string(i) + ".png";
        int in = 0;
        for (uint64_t k = 0; k < count; ++k) {
            if (CliInSlice(name, CliSlice{k, count})) {
                ++in;
                // An entry appears only when a name falls in slice k, so a slice that got nothing
                // shows up as a missing key in the size check after the loop.
                ++sizes[k];
            }
        }
        ASSERT_EQ(in, 1) << name;
    }
    ASSERT_EQ(sizes.size(), count);
    for (const auto& [k, n] : sizes) {
        // In whole numbers 20000 / 16 is 1250, so each slice must hold more than 1000 and fewer
        // than 1500 names.
        EXPECT_GT(n, names / count * 8 / 10) << "slice " << k;
        EXPECT_LT(n, names / count * 12 / 10) << "slice " << k;
    }
    // Fixed across releases: a re-run task takes the names it took before.
    EXPECT_TRUE(CliInSlice("legacy/a/x.png", CliSlice{28, 32}));  // FNV-1a, 64 bits
}

TEST(CliBatch, AnOutputNotOlderThanItsInputIsUpToDate) {
    testutil::TempDir dir;
    const std::string in = dir.file("in.pcx"), out = dir.file("out.png");
    testutil::WriteFile(in, {'i'});
    EXPECT_FALSE(CliOutputUpToDate(in, out));  // missing
    testutil::WriteFile(out, {'o'});
    // Sets access and modification time alike. A failed ASSERT leaves only the lambda, not the
    // test, and needs the lambda to return void.
    auto setTime = [](const std::string& path, time_t sec, long nsec) {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Nanoseconds decide only between equal seconds: an output at 1000.999999999 is older than an
    // input at 1001.0, and equal times count as up to date.
    struct Case {
        time_t inSec;
        long inNsec;
        time_t outSec;
        long outNsec;
        bool upToDate;
    } cases[] = {
        {1000, 0, 2000, 0, true},     {2000, 0, 1000, 0, false},  {1000, 5, 1000, 5, true},
        {1000, 6, 1000, 5, false},    {1000, 5, 1000, 6, true},   {1001, 0, 1000, 999999999, false},
    };
    for (const auto& c : cases) {
        setTime(in, c.inSec, c.inNsec);
        setTime(out, c.outSec, c.outNsec);
        EXPECT_EQ(CliOutputUpToDate(in, out), c.upToDate) << c.inSec << "." << c.inNsec << " " << c.outSec;
    }
    // A directory in the output's place is never taken for an output.
    fs::remove(out);
    // The new directory carries the present time, far later than the input's 1001 seconds, so the
    // times alone would pass it; the refusal has to come from the kind of file.
    fs::create_directory(out);
    EXPECT_FALSE(CliOutputUpToDate(in, out));
}

TEST(CliBatch, DirectoriesAreMadeWithTheirParentsOrRefusedWithTheReason) {
    testutil::TempDir dir;
    std::string why;
    EXPECT_TRUE(CliMakeDirectories(dir.file("a/b/c"), why)) << why;
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
    EXPECT_TRUE(CliMakeDirectories(dir.file("a/b/c"), why)) << why;  // there already
    testutil::WriteFile(dir.file("f"), {'x'});
    // A plain file at the end of the path gets the same reason as one in the middle ("f/g" below),
    // although mkdir itself reports an existing file as "File exists".
    EXPECT_FALSE(CliMakeDirectories(dir.file("f"), why));
    EXPECT_EQ(why, "Not a directory");
    EXPECT_FALSE(CliMakeDirectories(dir.file("f/g"), why));
    EXPECT_EQ(why, "Not a directory");
}

// An empty output is written as null, and seconds are rounded to three decimals. The expected
// texts are raw strings, so \n and \" in them are the two-character JSON escapes, while é passes
// through unescaped.
TEST(CliBatch, ResultLinesHoldEveryField) {
    EXPECT_EQ(CliResultLine("a b/é.pcx", "png/a b/é.png", CliResultStatus::Converted, "", 0.0125),
              R"({"input":"a b/é.pcx","output":"png/a b/é.png","status":"converted","error":null,"seconds":0.013})");
    EXPECT_EQ(CliResultLine("x\n\"y", "", CliResultStatus::Failed, "No such file or directory", 0),
              R"({"input":"x\n\"y","output":null,"status":"failed","error":"No such file or directory","seconds":0.000})");
    // The error text is written for a failure but dropped for a skipped file, even when one is
    // given.
    EXPECT_EQ(CliResultLine("x", "o", CliResultStatus::Skipped, "ignored", 0),
              R"({"input":"x","output":"o","status":"skipped","error":null,"seconds":0.000})");
}

}  // namespace
