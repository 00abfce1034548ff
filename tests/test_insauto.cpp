// The AUTOEXEC.BAT edit: the line rules on in-memory files, then the
// update on a fake C: with its backups.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
        // Ctrl+Z ends the text; what follows it comes back unchanged.
        {"A\r\nB\r\n\x1A", "A\r\nB\r\n\x1A"},
        {"A\r\n\x1AJUNK\r\nPATH X\r\n\x1A\xFF", "A\r\n\x1AJUNK\r\nPATH X\r\n\x1A\xFF"},
        {"A\x1A\nB", "A\x1A\nB"},
        {"A\rB\r\n", "A\rB\r\n"},                  // a lone CR is part of the line
        {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string rest;
        std::vector<InsLine> lines = InsSplitLines(c.in, &rest);
        EXPECT_EQ(InsJoinLines(lines, rest), c.out);
    }
    // Lines added at the end go before the Ctrl+Z, where DOS reads them;
    // a PATH line after it is not DOS's and is not edited.
    struct Edited {
        const char* which;
        std::string in, out;
    } edits[] = {
        {"S", "CLS\r\n\x1AREM after\r\n", "CLS\r\nSNAPWELL\r\n\x1AREM after\r\n"},
        {"S", "CLS\x1A", "CLS\r\nSNAPWELL\r\n\x1A"},
        {"P", "PATH C:\\DOS\r\n\x1APATH C:\\X\r\n", "set PATH=C:\\QMVANT;C:\\DOS\r\n\x1APATH C:\\X\r\n"},
    };
    for (const Edited& e : edits) {
        std::string rest;
        std::vector<InsLine> lines = InsSplitLines(e.in, &rest);
        Problems problems;
        InsEditLines(lines, Choose(e.which), problems);
        EXPECT_EQ(InsJoinLines(lines, rest), e.out) << e.in;
    }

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
    // The names in C:, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(c_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs f in a forked child; its exit status (-1 when it did not exit).
    template <class F>
    static int InChild(F f) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) _exit(f());
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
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
    // In a child whose files may not grow past the old file's size (a full
    // disk as far as the new contents go): the backup fits, the edit not.
    const int status = InChild([&] {
        struct rlimit limit = {old.size(), old.size()};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        InsReport report;
        InsUpdateAutoexec(Choose("PS"), "C:\\AUTOEXEC.OLD", report);
        return report.problems == Problems{"Cannot Write To C:\\AUTOEXEC.BAT"} && report.autoexecFound &&
                       !report.updated
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), old);
    EXPECT_EQ(Get("AUTOEXEC.OLD"), old);
    EXPECT_EQ(Names(), (std::vector<std::string>{"AUTOEXEC.BAT", "AUTOEXEC.OLD"}));  // no scratch file left
}

TEST_F(InsAutoexecFile, NeverWritesThroughAPlantedScratchName) {
    const fs::path victim = dir_.path() / "outside.txt";
    testutil::WriteFile(victim.string(), {'k', 'e', 'e', 'p'});
    Put("AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
    fs::create_symlink(victim, c_ / "AUTOEXEC.$$$");
    InsReport report;
    InsUpdateAutoexec(Choose("P"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_TRUE(report.updated);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), "set PATH=C:\\QMVANT;C:\\DOS\r\n");
    EXPECT_FALSE(fs::is_symlink(c_ / "AUTOEXEC.BAT"));
    EXPECT_EQ(testutil::ReadFile(victim.string()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(c_ / "AUTOEXEC.$$$"));  // not ours: left as it was
    // A backup name that is a link is not written through either.
    fs::remove(c_ / "AUTOEXEC.OLD");
    fs::create_symlink(victim, c_ / "AUTOEXEC.OLD");
    InsReport again;
    InsUpdateAutoexec(Choose("S"), "C:\\AUTOEXEC.OLD", again);
    EXPECT_FALSE(again.updated);
    EXPECT_EQ(testutil::ReadFile(victim.string()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(InsAutoexecFile, KeepsModeAndOwner) {
    Put("AUTOEXEC.BAT", "CLS\r\n");
    const fs::path file = c_ / "AUTOEXEC.BAT";
    chmod(file.c_str(), 0640);
    const bool root = geteuid() == 0;
    if (root) ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    InsReport report;
    InsUpdateAutoexec(Choose("M"), "C:\\AUTOEXEC.OLD", report);
    ASSERT_TRUE(report.updated);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

TEST_F(InsAutoexecFile, ALinkedFileIsEditedAndTheLinkKept) {
    const fs::path real = dir_.path() / "dotfiles" / "autoexec.bat";
    fs::create_directories(real.parent_path());
    testutil::WriteFile(real.string(), {'C', 'L', 'S', '\r', '\n'});
    fs::create_symlink(real, c_ / "AUTOEXEC.BAT");
    InsReport report;
    InsUpdateAutoexec(Choose("S"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_TRUE(report.updated);
    EXPECT_TRUE(fs::is_symlink(c_ / "AUTOEXEC.BAT"));
    EXPECT_EQ(fs::read_symlink(c_ / "AUTOEXEC.BAT"), real);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), "CLS\r\nSNAPWELL\r\n");
    EXPECT_EQ(Get("AUTOEXEC.OLD"), "CLS\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(InsAutoexecFile, ReadOnlyAndSpecialFilesAreLeftAlone) {
    // Read-only: the owner's write bit is off; root could write, and must not.
    Put("AUTOEXEC.BAT", "CLS\r\n");
    chmod((c_ / "AUTOEXEC.BAT").c_str(), 0444);
    InsReport report;
    InsUpdateAutoexec(Choose("S"), "C:\\AUTOEXEC.OLD", report);
    EXPECT_EQ(report.problems, Problems{"Cannot Write To C:\\AUTOEXEC.BAT"});
    EXPECT_FALSE(report.updated);
    EXPECT_EQ(Get("AUTOEXEC.BAT"), "CLS\r\n");
    struct stat st {};
    stat((c_ / "AUTOEXEC.BAT").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // Nothing was written, so nothing was backed up: the next run still
    // backs up to AUTOEXEC.OLD.
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.OLD"));

    // A FIFO (which would never answer), a socket, a directory: refused at
    // once, in a child with a watchdog so a hang fails rather than waits.
    const std::string notPlain = "C:\\AUTOEXEC.BAT Is Not A Plain File And Has Not Been Updated";
    for (const char* kind : {"fifo", "socket", "directory"}) {
        fs::remove_all(c_);
        fs::create_directories(c_);
        const fs::path name = c_ / "AUTOEXEC.BAT";
        const std::string k = kind;
        if (k == "fifo") ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
        if (k == "directory") fs::create_directory(name);
        int sock = -1;
        if (k == "socket") {
            sock = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(name.string().size(), sizeof addr.sun_path);
            std::strcpy(addr.sun_path, name.c_str());
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        const int status = InChild([&] {
            alarm(10);
            InsReport r;
            InsUpdateAutoexec(Choose("PSMQ"), "C:\\AUTOEXEC.OLD", r);
            return r.problems == Problems{notPlain} && r.autoexecFound && !r.updated ? 0 : 1;
        });
        if (sock >= 0) close(sock);
        EXPECT_EQ(status, 0) << kind;
        EXPECT_EQ(Names(), std::vector<std::string>{"AUTOEXEC.BAT"}) << kind;
    }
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
