// The installer's run, headless: a fake distribution diskette on A:, a fake
// C: and D:, key scripts for the answers, the panels read back from the
// graphics text grid.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "insauto.hpp"
#include "insexec.hpp"
#include "insflow.hpp"
#include "plat.hpp"
#include "screen.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// SetUp writes each of these with its own name as the contents, so a copy can be checked by
// comparing a file with its name; two files swapped on the way would show.
const char* const kMainFiles[] = {"VANTOR.EXE", "LOADSNAP.BAT", "MORPHAST.EXE", "QUILLMAR.EXE",
                                  "GLIMMORA.EXE", "SNAPWELL.COM", "QMPRINT.EXE", "VIDPROBE.EXE"};
// Handled like the main files, except that HUEPAK.EXE is overwritten with a shell script in SetUp
// and is gone again after a successful run, so the copy check leaves it out.
const char* const kDdtFiles[] = {"DEVLIST.DOC", "QMDDT.CNF", "LASER.PS", "COLOUR.PS", "HP500.DDT", "HUEPAK.EXE"};

// A text row of the graphics screen, trailing blanks cut.
std::string Row(int row) {
    // Columns count from 1. A cell that holds 0 was never given a character and reads as a blank,
    // so gaps between words survive.
    std::string s;
    for (int c = 1; c <= 80; ++c) {
        uint8_t ch = PlatGfxTextChar(row, c);
        s += ch ? static_cast<char>(ch) : ' ';
    }
    // On an empty row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is the
    // empty string.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}
std::string Trim(const std::string& s) {
    // Only leading blanks are cut here, as Row has already cut the trailing ones. The npos case
    // needs its own answer because substr(npos) would throw.
    size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a);
}

// Each test gets a fresh temporary directory with three host directories under it that serve as
// the drives. A test changes the diskette or C:, plays keys through Run, then checks the returned
// InsState, the host files, the command log and the last panel.
class Install : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = dir_.path() / "disk";
        c_ = dir_.path() / "C";
        d_ = dir_.path() / "D";
        for (const fs::path& p : {disk_ / "DDT", c_, d_}) fs::create_directories(p);
        for (const char* f : kMainFiles) Put(disk_ / f, f);
        // A real picture rather than a text file; the tests compare it by size only.
        fs::copy_file(fs::path(MORPH_SOURCE_DIR) / "morphast" / "tintcard.pcx", disk_ / "TINTCARD.PCX");
        // HUEPAK.EXE gets its name as contents here too, and the script below then replaces it.
        // The script succeeds only when its first argument is the default DDT directory, and it
        // writes HUE1.CX1 into whatever directory it is started in.
        for (const char* f : kDdtFiles) Put(disk_ / "DDT" / f, f);
        // The colour-correction archive unpacks into the directory it runs in.
        Put(disk_ / "DDT" / "HUEPAK.EXE", "#!/bin/sh\n[ \"$1\" = 'C:\\QMVANT\\DDT\\' ] && echo hue > HUE1.CX1\n");
        fs::permissions(disk_ / "DDT" / "HUEPAK.EXE", fs::perms::owner_all);
        // Only A:, C: and D: are mapped. The tests use Q: as a drive that does not exist, so it
        // must stay out of this list.
        setenv("MORPH_DRIVES",
               ("A=" + disk_.string() + ";C=" + c_.string() + ";D=" + d_.string()).c_str(), 1);
        // The log outlives the fixture, and tests index it from 0, so the entries of an earlier
        // test must be gone.
        InsClearLog();
    }
    void TearDown() override {
        unsetenv("MORPH_DRIVES");
        PlatReset();
    }
    static void Put(const fs::path& p, const std::string& s) { testutil::WriteFile(p.string(), {s.begin(), s.end()}); }
    static std::string Get(const fs::path& p) {
        auto b = testutil::ReadFile(p.string());
        return {b.begin(), b.end()};
    }
    // Runs the whole installation with a key script, in the 640 x 480 mode.
    InsState Run(const char* keys, const std::function<void(InsState&)>& prepare = {}) {
        // InsInstall is called directly, without the name check of InsMain, so the source
        // directory has to be set by hand. The prepare hook runs after that and before the first
        // screen, which lets a test install callbacks in the state.
        InsState s;
        screen::Run(keys, 1000, [&] {
            PlatSetVideoMode(PLAT_VRES16COLOR);
            s.sourceDir = "A:\\";
            if (prepare) prepare(s);
            InsInstall(s);
        });
        // The text grid still holds the last panel once screen::Run has returned; the tests read
        // it with Row after this call.
        return s;
    }
    testutil::TempDir dir_;
    fs::path disk_, c_, d_;
};

// The refusal must come before the video mode is changed: the message goes to stderr as plain text
// and the screen is still in text mode afterwards. A path in front of the name does not help.
TEST_F(Install, RefusesAnyOtherName) {
    for (const char* name : {"SETUP.EXE", "A:\\SETUP.EXE", "/x/installer"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(InsMain(name, "A:\\SETUP.EXE"), 1) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Rename This Program To INSTALL.EXE\n");
        EXPECT_FALSE(PlatIsGraphicsMode());
    }
}

TEST_F(Install, CopiesTheDistributionAndReturnsToDos) {
    // The keys in order: Space leaves screen 0, Enter accepts the directory on screen 1, n and
    // Enter decline the configuration on screen 3, Space leaves screen 14. Screens 2 and 16 take
    // no key.
    InsState s = Run("Space Enter n Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 14}));
    for (const char* f : kMainFiles) EXPECT_EQ(Get(c_ / "QMVANT" / f), f) << f;
    EXPECT_EQ(fs::file_size(c_ / "QMVANT" / "TINTCARD.PCX"), fs::file_size(disk_ / "TINTCARD.PCX"));
    for (const char* f : {"DEVLIST.DOC", "QMDDT.CNF", "LASER.PS", "COLOUR.PS", "HP500.DDT"})
        EXPECT_EQ(Get(c_ / "QMVANT" / "DDT" / f), f) << f;
    EXPECT_FALSE(fs::exists(c_ / "QMVANT" / "DDT" / "HUEPAK.EXE"));  // the archive goes once it has run
    // This file shows that the archive got the DDT directory both as its argument and as its
    // current directory.
    EXPECT_EQ(Get(c_ / "QMVANT" / "DDT" / "HUE1.CX1"), "hue\n");
    EXPECT_FALSE(fs::exists(c_ / "QMVANT" / "XKT"));
    // Declining the configuration means no backup either.
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.OLD"));
    const std::vector<std::string>& log = InsCommandLog();
    // An assertion rather than an expectation, because the indexes below go up to 16 and would run
    // off a shorter log. The fixed count also keeps those indexes meaningful: a step added to the
    // copying shifts them.
    ASSERT_EQ(log.size(), 17u);
    EXPECT_EQ(log[0], "copy A:\\vantor.exe C:\\QMVANT > NUL");
    EXPECT_EQ(log[4], "copy A:\\tintcard.pcx C:\\QMVANT > NUL");
    EXPECT_EQ(log[11], "copy A:\\ddt\\*.ps C:\\QMVANT\\DDT > NUL");
    EXPECT_EQ(log[14], "del C:\\QMVANT\\DDT\\*.cx*.exe > NUL");
    // The order of the last two commands matters: the archive has to run from the installed DDT
    // directory before it is deleted there.
    EXPECT_EQ(log[15], "C:\\QMVANT\\DDT\\huepak.exe C:\\QMVANT\\DDT\\ > NUL");
    EXPECT_EQ(log[16], "del C:\\QMVANT\\DDT\\huepak.exe > NUL");
    EXPECT_EQ(Trim(Row(14)), "Quillmar/Vantor 2.7 Has Now Been Installed");
    EXPECT_EQ(Row(3).substr(0, 37), "     Quillmar/Vantor 2.7 Installation");
}

TEST_F(Install, BadDirectoriesAreAskedAgain) {
    struct Case {
        const char* typed;
        const char* error;
    } cases[] = {
        {"QMVANT", "The Installation Directory Path Must Include A Drive Specification"},
        {"C:QMVANT", "The Installation Directory Must Have An Absolute Path"},
        {"A:\\QMVANT", "It Is Not Allowed To Install Onto A Floppy Drive"},
        {"b:\\QMVANT", "It Is Not Allowed To Install Onto A Floppy Drive"},
        {"C:\\NO\\SUCH", "Unable To Create The Installation Directory"},
        {"Q:\\QMVANT", "Unable To Create The Installation Directory"},  // no drive Q:
    };
    for (const Case& c : cases) {
        // N at the first question, the bad directory, then Esc: the default.
        std::string keys = std::string("Space n Enter \"") + c.typed + "\" Enter Esc n Enter Space";
        // The first directory is typed while screen 1 is still up, so screen 4 is listed once, for
        // the refusal. Esc there takes the default and the run goes on as usual.
        InsState s = Run(keys.c_str());
        EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 4, 2, 16, 3, 14})) << c.typed;
        EXPECT_EQ(s.installDir, "C:\\QMVANT") << c.typed;
        EXPECT_TRUE(fs::exists(c_ / "QMVANT" / "VANTOR.EXE")) << c.typed;
        // Without this the existence check of the next case could be met by the files of this one.
        fs::remove_all(c_ / "QMVANT");
    }
    // The panel of the failure.
    screen::Run("", 0, [] {
        PlatSetVideoMode(PLAT_VRES16COLOR);
        InsState s;
        s.defaultDir = "C:\\QMVANT";
        // InsCheckDir leaves its message in the state and InsScreen 4 displays it, so the two
        // calls need the same InsState.
        InsCheckDir(s, "A:\\QMVANT", true);
        InsScreen(s, 4);
        EXPECT_EQ(Trim(Row(10)), "It Is Not Allowed To Install Onto A Floppy Drive");
        EXPECT_EQ(Trim(Row(12)), "");
        EXPECT_EQ(Trim(Row(13)), "Type In A New Installation Directory");
        EXPECT_EQ(Trim(Row(15)), "Or Hit <ESC> To Use The Default C:\\QMVANT");
        // The result of a full disk, set by hand. The prompt then needs two lines and starts on
        // row 12, where the other failures leave a blank row and start on 13.
        s.lastCheck = 3;
        s.errorText = "Insufficient Disk Space To Install";
        InsScreen(s, 4);
        EXPECT_EQ(Trim(Row(12)), "Type In A New Installation Directory");
        EXPECT_EQ(Trim(Row(13)), "On Another Drive");
    });
}

// The closing backslash is dropped and the letters are raised in the state and in the commands,
// while the host directory keeps the typed lower case. The commands name D:\APPS and the files
// arrive in apps, so the drive lookup has to ignore case.
TEST_F(Install, TypedDirectoryIsMadeAndUpperCased) {
    // The archive unpacks only into C:\QMVANT\DDT: its failure is reported
    // (a key) before the question of screen 3.
    InsState s = Run("Space n Enter \"d:\\apps\\\" Enter Space n Enter Space");
    EXPECT_EQ(s.installDir, "D:\\APPS");
    EXPECT_TRUE(fs::exists(d_ / "apps" / "VANTOR.EXE"));
    EXPECT_TRUE(fs::exists(d_ / "apps" / "DDT" / "QMDDT.CNF"));
    EXPECT_EQ(InsCommandLog()[0], "copy A:\\vantor.exe D:\\APPS > NUL");
}

// A path needs a drive letter and a backslash after the colon. For device names the part before
// the extension must match as a whole: NUL.DIR is refused because of NUL, while X.NUL, NULL and
// LPT10 pass.
TEST_F(Install, NamesDosCannotMakeAreRefused) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"C:\\QMVANT", true}, {"D:\\", true}, {"C:\\A\\B-1_2.X~Y", true}, {"c:\\apps\\", true},
        {"C:\\*", false}, {"C:\\?", false}, {"C:\\QM*", false}, {"C:\\MY DIR", false},
        {"C:\\A;B", false}, {"C:\\A|B", false}, {"C:\\A,B", false}, {"C:\\A=B", false},
        {"C:\\A+B", false}, {"C:\\A<B", false}, {"C:\\A>B", false}, {"C:\\A\"B", false},
        {"C:\\[A]", false}, {"C:\\A\tB", false}, {"C:\\A\x7F", false}, {"C:\\A\x01", false},
        {"C:", false}, {"1:\\X", false},
        // Device names are no directories, with an extension or below too.
        {"C:\\NUL", false}, {"C:\\CON", false}, {"D:\\NUL.DIR", false}, {"C:\\QM\\prn", false},
        {"C:\\Aux\\X", false}, {"C:\\COM1", false}, {"C:\\LPT9.TXT", false}, {"C:\\CLOCK$", false},
        {"C:\\COM0", true}, {"C:\\NULL", true}, {"C:\\CONFIG", true}, {"C:\\LPT10", true}, {"C:\\X.NUL", true},
    };
    for (const Case& c : cases) EXPECT_EQ(InsDosPathOk(c.path), c.ok) << c.path;

    // Typed at the prompt: refused as a directory that cannot be made,
    // asked again; Esc takes the default. Nothing of the typed name is made.
    for (const char* typed : {"C:\\*", "C:\\?", "C:\\MY > DIR", "C:\\A;B", "C:\\A|B", "C:\\NUL", "C:\\CON.DIR"}) {
        std::string keys = std::string("Space n Enter \"") + typed + "\" Enter Esc n Enter Space";
        InsState s = Run(keys.c_str());
        EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 4, 2, 16, 3, 14})) << typed;
        EXPECT_EQ(s.installDir, "C:\\QMVANT") << typed;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(c_)) names.push_back(e.path().filename().string());
        // Only the default directory may be there; any trace of the typed name would add an entry.
        EXPECT_EQ(names, std::vector<std::string>{"QMVANT"}) << typed;
        fs::remove_all(c_ / "QMVANT");
    }
    screen::Run("", 0, [] {
        InsState s;
        // InsCheckDir returns 0 for a usable directory, 1 for one that cannot be made and 2 for a
        // write-protected one. Its last argument picks the wording: true for the installation
        // directory, false for the temporary one.
        EXPECT_EQ(InsCheckDir(s, "C:\\*", true), 1);
        EXPECT_EQ(s.errorText, "Unable To Create The Installation Directory");
        EXPECT_EQ(InsCheckDir(s, "D:\\T;X", false), 1);
        EXPECT_EQ(s.errorText, "Note : Unable To Create The Temporary Directory");
    });
    // Even handed over directly, ';' and '|' never reach a PATH or SET line.
    std::vector<InsLine> lines = InsSplitLines("PATH C:\\DOS\r\n");
    std::vector<std::string> problems;
    InsAutoexecChoice choice;
    // In a PATH line the ';' would split this name into two entries, and '|' is the pipe sign on a
    // DOS command line. Each name is refused with its own problem and the lines come back
    // unchanged.
    choice.path = choice.qmsetup = true;
    choice.installDir = "C:\\Q;C:\\EVIL";
    choice.tempDir = "D:\\T|DEL";
    InsEditLines(lines, choice, problems);
    EXPECT_EQ(InsJoinLines(lines), "PATH C:\\DOS\r\n");
    EXPECT_EQ(problems, (std::vector<std::string>{"The Directory C:\\Q;C:\\EVIL Is Not A Valid DOS Name",
                                                  "The Directory D:\\T|DEL Is Not A Valid DOS Name"}));
}

TEST_F(Install, FilesThatDoNotArriveAreProblemsAndTheSuiteIsNotCalledInstalled) {
    fs::remove(disk_ / "QUILLMAR.EXE");
    // Both PostScript files have to go, since they are copied by one command with a wildcard that
    // succeeds if either is left. Three files missing therefore make two failed steps.
    fs::remove(disk_ / "DDT" / "LASER.PS");
    fs::remove(disk_ / "DDT" / "COLOUR.PS");
    // Not configured: the problems as soon as the copying ends (before the
    // screen that says the files are copied), then the last screen.
    InsState s = Run("Space Enter Space n Enter Space");
    // Screen 11 with the problems takes one more Space than a good run, and screen 19 stands where
    // 14 would be.
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 11, 3, 19}));
    EXPECT_EQ(s.copyFailures, 2);
    EXPECT_EQ(s.problems, (std::vector<std::string>{"QUILLMAR.EXE Could Not Be Copied",
                                                    "The PostScript Files Could Not Be Copied"}));
    EXPECT_EQ(Trim(Row(12)), "Quillmar/Vantor 2.7 Is Not Completely Installed:");
    EXPECT_EQ(Trim(Row(13)), "2 Copy Steps Have Failed, As Reported.");
    EXPECT_TRUE(fs::exists(c_ / "QMVANT" / "VANTOR.EXE"));  // the rest still arrived

    // Configured: the copy problems come first, the AUTOEXEC.BAT edit is
    // made and said, and the suite is still not called installed; the
    // report is not shown twice.
    fs::remove_all(c_ / "QMVANT");
    Put(c_ / "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
    Put(c_ / "AUTOEXEC.OLD", "older");
    // After the problem screen, Enter agrees to configure; then n for PATH on screen 5, y for
    // SNAPWELL on 6, n for MODE on 7, n for QMSETUP on 8, and Enter on 12 to update the file. Only
    // the SNAPWELL line may appear in the result.
    s = Run("Space Enter Space Enter n Enter y Enter n Enter n Enter Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 11, 3, 5, 6, 7, 8, 12, 19}));
    EXPECT_EQ(s.problems, (std::vector<std::string>{"QUILLMAR.EXE Could Not Be Copied",
                                                    "The PostScript Files Could Not Be Copied"}));
    EXPECT_EQ(Get(c_ / "AUTOEXEC.BAT"), "PATH C:\\DOS\r\nSNAPWELL\r\n");
    EXPECT_EQ(Trim(Row(15)), "C:\\AUTOEXEC.BAT Is Updated; You Will Have To Re-Boot");

    // An archive that does not unpack is a problem too.
    fs::remove_all(c_ / "QMVANT");
    // COLOUR.PS stays missing on purpose of the check below: with LASER.PS back, the wildcard
    // finds a file again and the step counts as done, so the archive is the only problem left.
    for (const char* f : {"QUILLMAR.EXE", "DDT/LASER.PS"}) Put(disk_ / f, f);
    Put(disk_ / "DDT" / "HUEPAK.EXE", "#!/bin/sh\nexit 1\n");
    fs::permissions(disk_ / "DDT" / "HUEPAK.EXE", fs::perms::owner_all);
    s = Run("Space Enter Space n Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 11, 3, 19}));
    EXPECT_EQ(s.problems, std::vector<std::string>{"The Color Correction Files Could Not Be Extracted"});
    // One failure takes the singular wording, two or more the plural seen above.
    EXPECT_EQ(Trim(Row(13)), "1 Copy Step Has Failed, As Reported.");

    // The exit status says whether every copy step succeeded.
    for (const bool complete : {false, true}) {
        fs::remove_all(c_ / "QMVANT");
        if (complete) Put(disk_ / "DDT" / "HUEPAK.EXE", "#!/bin/sh\nexit 0\n");
        int code = -1;
        // The failing run needs one more Space, for the problem screen.
        screen::Run(complete ? "Space Enter n Enter Space" : "Space Enter Space n Enter Space", 1000,
                    [&] { code = InsMain("INSTALL", "A:\\INSTALL.EXE"); });
        EXPECT_EQ(code, complete ? INS_EXIT_OK : INS_EXIT_COPY_FAILED);
    }
}

// Runs the built program through the shell instead of calling into the code. Both output streams
// go to one file, so the message must be the only thing printed.
TEST(InstallProgram, BuiltProgramSaysItNeedsATerminal) {
    const std::string bin = std::string(MORPH_BIN_DIR) + "/INSTALL";
    REQUIRE_PATH(bin);
    testutil::TempDir dir;
    const std::string out = dir.file("out.txt");
    // Two ways to be without a terminal: the headless setting in the environment, and standard
    // input that is not a terminal.
    for (const char* how : {"MORPH_HEADLESS=1 ", "</dev/null "}) {
        EXPECT_EQ(testutil::Run(std::string(how) + testutil::Quote(bin) + " >" + testutil::Quote(out) + " 2>&1"),
                  INS_EXIT_NO_TERMINAL)
            << how;
        const auto text = testutil::ReadFile(out);
        EXPECT_EQ(std::string(text.begin(), text.end()), "INSTALL: the installer needs a terminal\n") << how;
    }
}

// The free space is clusters times sectors times bytes, and the limit is 2,000,000 bytes
// inclusive. With 1024-byte clusters, 1953 give 1,999,872, which is too little, and 1954 give
// 2,000,896. The largest case, 65535 * 64 * 512 = 2,147,450,880, still fits in 32 bits.
TEST_F(Install, FreeSpaceLimit) {
    struct Case {
        uint32_t clusters, sectors, bytes;
        bool enough;
    } cases[] = {
        {1999999, 1, 1, false}, {2000000, 1, 1, true}, {1953, 2, 512, false}, {1954, 2, 512, true},
        {0xFFFF, 64, 512, true}, {0, 64, 512, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InsEnoughSpace({0xFFFF, c.clusters, c.sectors, c.bytes}), c.enough) << c.clusters;
}

// The write test leaves every name in the directory as it was, whatever
// bears the name an older test used: a file of the user's, a link to a
// file elsewhere, a FIFO (which it must not wait on: a watchdog ends a
// hang) is neither opened nor replaced, and no name of its own stays, also
// where the file system has no unnamed files. A read-only drive fails it.
TEST_F(Install, WriteTestTouchesNoNameInTheDirectory) {
    const fs::path dir = c_ / "QMVANT", xkt = dir / "XKT", outside = dir_.path() / "outside.txt";
    Put(outside, "keep");
    // The contents alone would not reveal a rewrite with the same bytes; the time of the last
    // write does.
    const auto before = fs::last_write_time(outside);
    for (const char* kind : {"file", "link", "fifo"}) {
        for (const char* staging : {"unnamed", "named"}) {
            SCOPED_TRACE(std::string(kind) + " " + staging);
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (std::string(kind) == "file") Put(xkt, "mine");
            if (std::string(kind) == "link") fs::create_symlink(outside, xkt);
            if (std::string(kind) == "fifo") ASSERT_EQ(mkfifo(xkt.c_str(), 0644), 0);
            // Set before the fork so that the child inherits it, and removed in the parent as soon
            // as the child has ended.
            if (std::string(staging) == "named") setenv("MORPH_STAGING", "named", 1);
            // Buffered output would be copied into the child by the fork and could then be printed
            // twice.
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                // The signal ends the child if it hangs, so WIFEXITED is false below and the test
                // fails instead of waiting.
                alarm(20);
                int status = 1;
                screen::Run("", 0, [&] {
                    InsState s;
                    status = InsCheckDir(s, "C:\\QMVANT", true) == 0 ? 0 : 1;
                });
                // Leaving by _exit keeps the child from going on with the rest of the test and
                // from running the destructors, which would remove the temporary directory under
                // the parent.
                _exit(status);
            }
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            unsetenv("MORPH_STAGING");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"XKT"});
            if (std::string(kind) == "file") EXPECT_EQ(Get(xkt), "mine");
            if (std::string(kind) == "fifo") EXPECT_TRUE(fs::is_fifo(xkt));
            EXPECT_EQ(Get(outside), "keep");
            EXPECT_EQ(fs::last_write_time(outside), before);
        }
    }
    // A read-only C: (a bind mount in a private mount namespace, where the
    // test may make one).
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string c = c_.string();
        // The order is fixed. The new namespace comes first, then all mounts are made private so
        // that nothing spreads to the host. C: is bound onto itself to become a mount of its own,
        // and only a second call can make that mount read-only, because Linux ignores the
        // read-only flag on the first bind.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(c.c_str(), c.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, c.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(77);
        int status = 1;
        screen::Run("", 0, [&] {
            InsState s;
            status = InsCheckDir(s, "C:\\QMVANT", true) == 2 && s.errorText == "The Installation Directory Is Write Protected" ? 0 : 1;
        });
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only for a child that exited, so this has to hold before the 77 is
    // looked for.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A file where the directory should be cannot become one.
    Put(c_ / "PLAIN", "x");
    screen::Run("", 0, [] {
        InsState s;
        EXPECT_EQ(InsCheckDir(s, "C:\\PLAIN", true), 1);
        EXPECT_EQ(s.errorText, "Unable To Create The Installation Directory");
    });
}

TEST_F(Install, DiskettesAreAskedForWhenTheDdtFilesAreMissing) {
    const fs::path ddt = dir_.path() / "ddt-later";
    // Moving the directory off the diskette and back stands for changing diskettes: the hook is
    // called with the number asked for and puts the files in place.
    fs::rename(disk_ / "DDT", ddt);
    // Diskette 2 holds the DDT files: one change.
    InsState s = Run("Space Enter Space n Enter Space", [&](InsState& st) {
        st.disketteInserted = [&](int n) {
            EXPECT_EQ(n, 2);
            fs::rename(ddt, disk_ / "DDT");
        };
    });
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 15, 2, 16, 3, 14}));
    EXPECT_TRUE(fs::exists(c_ / "QMVANT" / "DDT" / "QMDDT.CNF"));

    // Only diskette 3 holds them: two changes.
    fs::remove_all(c_ / "QMVANT");
    fs::rename(disk_ / "DDT", ddt);
    std::vector<int> asked;
    s = Run("Space Enter Space Space n Enter Space", [&](InsState& st) {
        st.disketteInserted = [&](int n) {
            asked.push_back(n);
            // For diskette 2 nothing appears, so the installer has to go on and ask for diskette 3
            // on screen 18.
            if (n == 3) fs::rename(ddt, disk_ / "DDT");
        };
    });
    EXPECT_EQ(asked, (std::vector<int>{2, 3}));
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 15, 2, 18, 16, 3, 14}));
    EXPECT_TRUE(fs::exists(c_ / "QMVANT" / "DDT" / "HP500.DDT"));
}

TEST_F(Install, AReportLineTooWideForThePanelIsCutInside) {
    // A 40-character installation directory makes a report line of 86
    // characters: cut in the middle inside the widest panel, not run over
    // its frame onto the next row.
    const std::string dir = "C:\\" + std::string(37, 'Q');
    const std::string line = "Path " + dir + " Was Already Found And Has Not Been Added";
    // 5 characters before the directory, 40 for it and 41 after it.
    ASSERT_EQ(line.size(), 86u);
    screen::Run("Space", 0, [&] {
        PlatSetVideoMode(PLAT_VRES16COLOR);
        InsState s;
        s.problems = {line, "SNAPWELL Was Already Called And Has Not Been Added"};
        InsScreen(s, 11);
    });
    const std::string shown = Trim(Row(12));
    // 72 characters from column 5 end at column 76, which leaves four columns free on either side.
    // The start and the end of the sentence both survive and the dots stand in the middle.
    EXPECT_EQ(shown.size(), 72u) << shown;
    EXPECT_EQ(shown.substr(0, 20), "Path C:\\QQQQQQQQQQQQ");
    EXPECT_NE(shown.find("..."), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 18), "Has Not Been Added");
    EXPECT_EQ(Row(12).find_first_not_of(' '), 4u);  // column 5, inside the frame
    EXPECT_EQ(Trim(Row(13)), "");
    EXPECT_EQ(Trim(Row(14)), "SNAPWELL Was Already Called And Has Not Been Added");
}

TEST_F(Install, ConfiguresAutoexec) {
    Put(c_ / "AUTOEXEC.BAT", "@ECHO OFF\r\nPATH C:\\DOS\r\nCLS\r\n");
    // Y to everything, QMSETUP answered Y (its default is N on C:), D:\TMP for it.
    InsState s = Run("Space Enter Enter Enter Enter Enter y Enter \"D:\\TMP\" Enter Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 5, 6, 7, 8, 9, 12, 13}));
    // PATH is the second line, so the new lines would go in behind it; SNAPWELL at the end moves
    // that point one line down, past CLS. MODE and QMSETUP therefore land between CLS and
    // SNAPWELL.
    EXPECT_EQ(Get(c_ / "AUTOEXEC.BAT"),
              "@ECHO OFF\r\nset PATH=C:\\QMVANT;C:\\DOS\r\nCLS\r\nMODE LPT1,,p\r\nSET QMSETUP=D:\\TMP\r\nSNAPWELL\r\n");
    EXPECT_EQ(Get(c_ / "AUTOEXEC.OLD"), "@ECHO OFF\r\nPATH C:\\DOS\r\nCLS\r\n");
    EXPECT_TRUE(fs::is_directory(d_ / "TMP"));
    EXPECT_EQ(Trim(Row(12)), "C:\\AUTOEXEC.BAT Is Now Updated");
}

TEST_F(Install, QmsetupDefaultFollowsTheDrive) {
    struct Case {
        const char* dir;
        bool expected;
        const char* prompt;
    } cases[] = {
        {"C:\\QMVANT", false, "Do You Want To Define QMSETUP (Y/N) : N"},
        {"D:\\", true, "Do You Want To Define QMSETUP (Y/N) : Y"},
    };
    for (const Case& c : cases) {
        // Enter alone takes the default, so the flag afterwards shows which default was offered.
        screen::Run("Enter", 0, [&] {
            PlatSetVideoMode(PLAT_ERESCOLOR);  // the 350-line mode has row 24 too
            InsState s;
            s.installDir = c.dir;
            InsScreen(s, 8);
            EXPECT_EQ(s.qmsetup, c.expected) << c.dir;
            EXPECT_EQ(Trim(Row(24)), c.prompt);
        });
    }
}

// The last letter typed before Enter counts, and it is shown as typed, in lower case.
TEST_F(Install, YesNoPromptShowsTheLetterTyped) {
    screen::Run("n y n Enter", 0, [] {
        PlatSetVideoMode(PLAT_VRES16COLOR);
        InsState s;
        InsScreen(s, 1);
        EXPECT_FALSE(s.dirOk);
        EXPECT_EQ(Trim(Row(15)), "Is This OK ? (Y/N) : n");
    });
}

TEST_F(Install, TemporaryDirectory) {
    Put(c_ / "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
    // Esc at the prompt cancels QMSETUP; the rest goes on.
    InsState s = Run("Space Enter Enter Enter n Enter n Enter y Enter Esc Enter Space");
    EXPECT_FALSE(s.qmsetup);
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 5, 6, 7, 8, 9, 12, 13}));
    EXPECT_EQ(Get(c_ / "AUTOEXEC.BAT"), "set PATH=C:\\QMVANT;C:\\DOS\r\n");

    // A bad one is asked again, a good one is taken.
    Put(c_ / "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
    fs::remove(c_ / "AUTOEXEC.OLD");
    // The directory on A: is refused on screen 9 and screen 10 asks again. A root directory keeps
    // its backslash in the SET line, unlike a longer path, which loses a closing one.
    s = Run("Space Enter Enter n Enter n Enter n Enter y Enter \"A:\\TMP\" Enter \"C:\\\" Enter Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 5, 6, 7, 8, 9, 10, 12, 13}));
    EXPECT_EQ(Get(c_ / "AUTOEXEC.BAT"), "PATH C:\\DOS\r\nSET QMSETUP=C:\\\r\n");
}

TEST_F(Install, MissingAutoexecEndsWithItsOwnScreen) {
    // The Enter on screen 8 takes N, the default for C:, so screen 9 is skipped. The missing file
    // shows up only after the update is confirmed on 12, and the run must not create it.
    InsState s = Run("Space Enter Enter Enter Enter Enter Enter Enter Space Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 5, 6, 7, 8, 12, 11, 17}));
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.BAT"));
    EXPECT_EQ(Trim(Row(14)), "But The C:\\AUTOEXEC.BAT File Was Not Updated");
}

TEST_F(Install, DeclinedUpdateLeavesAutoexecAlone) {
    Put(c_ / "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
    Put(c_ / "AUTOEXEC.OLD", "older");
    InsState s = Run("Space Enter Enter Enter Enter Enter Enter n Enter Space");
    EXPECT_EQ(s.screens, (std::vector<int>{0, 1, 2, 16, 3, 5, 6, 7, 8, 12, 14}));
    // The backup name is chosen before the answer on screen 12 is known: AUTOEXEC.OLD is taken, so
    // it is the .PRV name, yet no such file is made when the update is declined.
    EXPECT_EQ(s.backupName, "C:\\AUTOEXEC.PRV");
    EXPECT_EQ(Get(c_ / "AUTOEXEC.BAT"), "PATH C:\\DOS\r\n");
    EXPECT_FALSE(fs::exists(c_ / "AUTOEXEC.PRV"));
}

// The lines stand two rows apart around row 13: a page of n lines starts on row 14 - n, and the
// key prompt follows three rows below the last line. Five lines start on row 9, end on 17 and have
// the prompt on 20.
TEST_F(Install, ProblemScreenLayout) {
    struct Case {
        int count;
        const char* keys;        // one key per page
        std::vector<int> rows;   // of the last page's lines
        int keyRow;
    } cases[] = {
        {1, "Space", {13}, 16},
        {2, "Space", {12, 14}, 17},
        {5, "Space", {9, 11, 13, 15, 17}, 20},
        {7, "Space Space", {12, 14}, 17},  // pages of five
    };
    for (const Case& c : cases) {
        screen::Run(c.keys, 0, [&] {
            PlatSetVideoMode(PLAT_VRES16COLOR);
            InsState s;
            for (int i = 0; i < c.count; ++i) s.problems.push_back("Problem " + std::to_string(i + 1));
            InsScreen(s, 11);
            // Index of the first problem on the last page. Seven problems give 6 / 5 * 5 = 5, so
            // Problem 6 and Problem 7 are left; five give 0, as a full page must not be followed
            // by an empty one.
            const int first = (c.count - 1) / 5 * 5;
            for (size_t i = 0; i < c.rows.size(); ++i)
                EXPECT_EQ(Trim(Row(c.rows[i])), s.problems[first + i]) << c.count;
            EXPECT_EQ(Trim(Row(c.keyRow)), "Hit Any Key To Continue") << c.count;
            // No key left over and none asked for in vain: each page takes exactly one.
            EXPECT_EQ(PlatKeysQueued(), 0u);
            EXPECT_EQ(PlatKeysStarved(), 0u) << c.count;
        });
    }
}

}  // namespace
