// The AUTOEXEC.BAT edit: the line rules on in-memory files, then the
// update on a fake C: with its backups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "insauto.hpp"
#include "plat.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

using Problems = std::vector<std::string>;

InsAutoexecChoice Choose(const char* which) {
    InsAutoexecChoice c;
    c.path = std::strchr(which, 'P');
    c.capture = std::strchr(which, 'S');
    c.timeouts = std::strchr(which, 'M');
    c.qmsetup = std::strchr(which, 'Q');
    c.installDir = "C:\\QMVANT";
    c.tempDir = "D:\\TMP";
    return c;
}

std::string Edit(const std::string& in, const char* which, Problems* problems) {
    std::vector<InsLine> lines = InsSplitLines(in);
    InsEditLines(lines, Choose(which), *problems);
    return InsJoinLines(lines);
}

const std::string kAlready = "Path C:\\QMVANT Was Already Found And Has Not Been Added";
const std::string kTooLong1 = "Path Specification Has Not Been Updated Since";
const std::string kTooLong2 = "The Limit Of 128 Characters Would Have Been Exeeded";
const std::string kNoPath = "Path Specification Could Not Be Found";

TEST(InsAutoexec, PathLines) {
    const std::string v108(108, 'x'), v109(109, 'x');
    struct Case {
        std::string in, out;
        Problems problems;
    } cases[] = {
        {"PATH C:\\DOS\r\n", "set PATH=C:\\QMVANT;C:\\DOS\r\n", {}},
        {"SET PATH=C:\\QMVANT;C:\\DOS\r\n", "SET PATH=C:\\QMVANT;C:\\DOS\r\n", {kAlready}},
        {"PATH C:\\DOS;C:\\QMVANT;\r\n", "PATH C:\\DOS;C:\\QMVANT;\r\n", {kAlready}},  // a final ';' adds no entry
        // Entries compare case-sensitively, so a lower-case entry is not the directory.
        {"path=c:\\qmvant\r\n", "set PATH=C:\\QMVANT;c:\\qmvant\r\n", {}},
        {"Set Path=C:\\DOS\r\n", "set PATH=C:\\QMVANT;C:\\DOS\r\n", {}},
        {"PATH = ;C:\\DOS\r\n", "set PATH=C:\\QMVANT;;C:\\DOS\r\n", {}},
        {"PATH C:\\QMVANT2\r\n", "set PATH=C:\\QMVANT;C:\\QMVANT2\r\n", {}},
        // Not PATH lines: two blanks after SET, a longer word, a leading blank, no value separator.
        {"SET  PATH=C:\\DOS\r\n", "SET  PATH=C:\\DOS\r\n", {kNoPath}},
        {"PATHS=C:\\DOS\r\n", "PATHS=C:\\DOS\r\n", {kNoPath}},
        {" PATH C:\\DOS\r\n", " PATH C:\\DOS\r\n", {kNoPath}},
        {"PATH\r\n", "PATH\r\n", {kNoPath}},
        {"", "", {kNoPath}},
        // The new line may be 127 characters long, not one more.
        {"SET PATH=" + v108 + "\r\n", "set PATH=C:\\QMVANT;" + v108 + "\r\n", {}},
        {"SET PATH=" + v109 + "\r\n", "SET PATH=" + v109 + "\r\n", {kTooLong1, kTooLong2}},
        {"PATH " + v109 + "\r\n", "PATH " + v109 + "\r\n", {kTooLong1, kTooLong2}},
        // Only the first line that can take the directory is changed.
        {"PATH C:\\DOS\r\nPATH C:\\BIN\r\n", "set PATH=C:\\QMVANT;C:\\DOS\r\nPATH C:\\BIN\r\n", {}},
        {"PATH C:\\QMVANT\r\nPATH C:\\BIN\r\n", "PATH C:\\QMVANT\r\nset PATH=C:\\QMVANT;C:\\BIN\r\n", {kAlready}},
        {"SET PATH=" + v109 + "\r\nPATH C:\\BIN\r\n", "SET PATH=" + v109 + "\r\nset PATH=C:\\QMVANT;C:\\BIN\r\n",
         {kTooLong1, kTooLong2}},
        // The last line keeps its missing line break.
        {"ECHO OFF\r\nPATH C:\\DOS", "ECHO OFF\r\nset PATH=C:\\QMVANT;C:\\DOS", {}},
    };
    for (const Case& c : cases) {
        Problems problems;
        EXPECT_EQ(Edit(c.in, "P", &problems), c.out) << c.in;
        EXPECT_EQ(problems, c.problems) << c.in;
    }
}

TEST(InsAutoexec, AddedLines) {
    struct Case {
        const char* which;
        std::string in, out;
        Problems problems;
    } cases[] = {
        {"S", "ECHO OFF\r\n", "ECHO OFF\r\nSNAPWELL\r\n", {}},
        {"S", "ECHO OFF", "ECHO OFF\r\nSNAPWELL\r\n", {}},  // SNAPWELL on its own line
        // A last line without a break after the PATH line must not swallow SNAPWELL.
        {"S", "PATH C:\\DOS\r\nECHO HI", "PATH C:\\DOS\r\nECHO HI\r\nSNAPWELL\r\n", {}},
        {"S", "SNAPWELL\r\nCLS\r\n", "SNAPWELL\r\nCLS\r\n", {"SNAPWELL Was Already Called And Has Not Been Added"}},
        {"S", "", "SNAPWELL\r\n", {}},
        {"M", "ECHO OFF\r\nPATH C:\\DOS\r\nCLS\r\n", "ECHO OFF\r\nPATH C:\\DOS\r\nMODE LPT1,,p\r\nCLS\r\n", {}},
        {"M", "ECHO OFF\r\nCLS", "ECHO OFF\r\nCLS\r\nMODE LPT1,,p\r\n", {}},
        {"M", "MODE LPT1,,p\r\n", "MODE LPT1,,p\r\n", {"MODE LPT1,,p Was Already Called And Has Not Been Added"}},
        {"M", "mode lpt1,,p\r\n", "mode lpt1,,p\r\nMODE LPT1,,p\r\n", {}},  // only the exact line counts
        // Mixed case is not taken as a QMSETUP line: a second one goes after the PATH line.
        {"Q", "Set QMSETUP=X\r\nPATH C:\\DOS\r\nCLS\r\n", "Set QMSETUP=X\r\nPATH C:\\DOS\r\nSET QMSETUP=D:\\TMP\r\nCLS\r\n", {}},
        {"Q", "SET QMSETUP=A\r\nset qmsetup=B\r\nCLS\r\n", "SET QMSETUP=A\r\nSET QMSETUP=D:\\TMP\r\nCLS\r\n",
         {"The Environment Variable QMSETUP Was Already Set And Has Been Updated"}},
        // Everything: SNAPWELL at the end moves the insertion point one line
        // down, so MODE and QMSETUP go after the line that follows PATH.
        {"PSMQ", "@ECHO OFF\r\nPATH C:\\DOS\r\nPROMPT $P$G\r\nCLS\r\n",
         "@ECHO OFF\r\nset PATH=C:\\QMVANT;C:\\DOS\r\nPROMPT $P$G\r\nMODE LPT1,,p\r\nSET QMSETUP=D:\\TMP\r\nCLS\r\nSNAPWELL\r\n", {}},
        // Without SNAPWELL they stay beside the PATH line.
        {"PMQ", "@ECHO OFF\r\nPATH C:\\DOS\r\nPROMPT $P$G\r\n",
         "@ECHO OFF\r\nset PATH=C:\\QMVANT;C:\\DOS\r\nMODE LPT1,,p\r\nSET QMSETUP=D:\\TMP\r\nPROMPT $P$G\r\n", {}},
        // No PATH line: everything at the end, in order.
        {"PSMQ", "CLS", "CLS\r\nSNAPWELL\r\nMODE LPT1,,p\r\nSET QMSETUP=D:\\TMP\r\n", {kNoPath}},
        {"PSMQ", "PATH C:\\DOS", "set PATH=C:\\QMVANT;C:\\DOS\r\nSNAPWELL\r\nMODE LPT1,,p\r\nSET QMSETUP=D:\\TMP\r\n", {}},
    };
    for (const Case& c : cases) {
        Problems problems;
        EXPECT_EQ(Edit(c.in, c.which, &problems), c.out) << c.which << " " << c.in;
        EXPECT_EQ(problems, c.problems) << c.which << " " << c.in;
    }
}

TEST(InsAutoexec, TextModeLinesAreKeptWhole) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A\nB\n", "A\r\nB\r\n"},                  // lone line feeds read as line breaks
        {"A\r\nB\r\n\x1A", "A\r\nB\r\n"},          // Ctrl+Z ends the text
        {"A\r\n\x1AJUNK", "A\r\n"},
        {"A\rB\r\n", "A\rB\r\n"},                  // a lone CR is part of the line
        {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(InsJoinLines(InsSplitLines(c.in)), c.out);

    // Long lines and long files go through whole.
    std::string big;
    for (int i = 0; i < 150; ++i) big += "REM " + std::string(200 + i, static_cast<char>('a' + i % 26)) + "\r\n";
    Problems problems;
    EXPECT_EQ(Edit(big + "PATH C:\\DOS\r\n", "PS", &problems), big + "set PATH=C:\\QMVANT;C:\\DOS\r\nSNAPWELL\r\n");
    EXPECT_TRUE(problems.empty());
}

class InsAutoexecFile : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = dir_.path() / "C";
        fs::create_directories(c_);
        setenv("MORPH_DRIVES", ("C=" + c_.string()).c_str(), 1);
        PlatReset();
    }
    void TearDown() override {
        unsetenv("MORPH_DRIVES");
        PlatReset();
    }
    void Put(const char* name, const std::string& s) { testutil::WriteFile((c_ / name).string(), {s.begin(), s.end()}); }
    std::string Get(const char* name) {
        auto b = testutil::ReadFile((c_ / name).string());
        return {b.begin(), b.end()};
    }
    testutil::TempDir dir_;
    fs::path c_;
};

TEST_F(InsAutoexecFile, BackupGoesToOldThenPrv) {
    const std::string first = "PATH C:\\DOS\r\n";
    Put("AUTOEXEC.BAT", first);
    EXPECT_EQ(InsBackupName(), "C:\\AUTOEXEC.OLD");
    InsReport report;
    InsUpdateAutoexec(Choose("P"), InsBackupName(), report);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(report.updated);
    EXPECT_EQ(Get("AUTOEXEC.OLD"), first);
    const std::string second = Get("AUTOEXEC.BAT");
    EXPECT_EQ(second, "set PATH=C:\\QMVANT;C:\\DOS\r\n");

    // The next installation keeps the first backup and replaces an older .PRV.
    Put("AUTOEXEC.PRV", "stale");
    EXPECT_EQ(InsBackupName(), "C:\\AUTOEXEC.PRV");
    InsReport again;
    InsUpdateAutoexec(Choose("S"), InsBackupName(), again);
    EXPECT_EQ(Get("AUTOEXEC.OLD"), first);
    EXPECT_EQ(Get("AUTOEXEC.PRV"), second);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), second + "SNAPWELL\r\n");
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.$$$"));
}

TEST_F(InsAutoexecFile, FoundCaseBlindOnTheHost) {
    Put("autoexec.bat", "CLS\r\n");
    InsReport report;
    InsUpdateAutoexec(Choose("M"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_EQ(Get("autoexec.bat"), "CLS\r\nMODE LPT1,,p\r\n");
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.BAT"));
}

TEST_F(InsAutoexecFile, MissingFileIsReportedAndNothingWritten) {
    InsReport report;
    InsUpdateAutoexec(Choose("PSMQ"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_EQ(report.problems, Problems{"Cannot Open C:\\AUTOEXEC.BAT"});
    EXPECT_FALSE(report.autoexecFound);
    EXPECT_FALSE(report.updated);
    EXPECT_TRUE(fs::is_empty(c_));
}

TEST_F(InsAutoexecFile, FailedWriteLeavesTheFileAsItWas) {
    const std::string old = "PATH C:\\DOS\r\nCLS\r\n";
    Put("AUTOEXEC.BAT", old);
    fs::create_directory(c_ / "AUTOEXEC.$$$");  // the new contents cannot be written
    InsReport report;
    InsUpdateAutoexec(Choose("PS"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_EQ(report.problems, Problems{"Cannot Write To C:\\AUTOEXEC.BAT"});
    EXPECT_TRUE(report.autoexecFound);
    EXPECT_FALSE(report.updated);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), old);
    EXPECT_EQ(Get("AUTOEXEC.OLD"), old);
}

TEST_F(InsAutoexecFile, NoBackupNoEdit) {
    const std::string old = "PATH C:\\DOS\r\n";
    Put("AUTOEXEC.BAT", old);
    InsReport report;
    InsUpdateAutoexec(Choose("P"), "Q:\\AUTOEXEC.OLD", report);  // no drive Q:
    EXPECT_EQ(report.problems, Problems{"Cannot Copy C:\\AUTOEXEC.BAT To Q:\\AUTOEXEC.OLD"});
    EXPECT_FALSE(report.updated);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), old);
}

}  // namespace
