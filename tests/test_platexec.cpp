// Program chaining and the command interpreter: which host file a DOS
// program name stands for, process replacement (in a forked child), batch
// files with their arguments, and the built-in commands INSTALL's copy and
// delete lines use. The programs run here are small sh scripts that record
// how they were called.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plat.hpp"
#include "platexec.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Writes its name, its parent's pid and its arguments to rec.txt beside
// itself, prints "out:" and its first argument, and exits with $CODE.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ printf '%s\\n%s\\n' \"${0##*/}\" \"$PPID\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } "
    "> \"${0%/*}/rec.txt\"\n"
    "printf 'out:%s\\n' \"$1\"\n"
    "exit ${CODE:-0}\n";

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), executable ? 0755 : 0644);
}

class PlatExec : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        d_ = fs::canonical(dir_.path()) / "D";
        fs::create_directories(d_ / "WORK");
        fs::create_directories(d_ / "SUITE");
        // The suite's program directory, searched first: the test's own,
        // not the build's (which holds the real programs).
        PlatSetProgramDir((d_ / "SUITE").c_str());
        if (const char* p = std::getenv("PATH")) oldPath_ = p;
        setenv("MORPH_DRIVES", ("D=" + d_.string()).c_str(), 1);
        fs::current_path(d_ / "WORK");
        PlatReset();
    }
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("CODE");
        PlatSetProgramDir(nullptr);
        PlatReset();
    }
    fs::path D(const std::string& rel) const { return d_ / rel; }
    std::string Found(const char* name) const {
        std::string h = PlatFindProgram(name);
        return h.empty() ? std::string() : fs::relative(h, d_).string();
    }
    // Line i (0-based) of rec.txt in a directory below D.
    std::string Rec(const std::string& dir, int line) const {
        std::istringstream in(Slurp(D(dir) / "rec.txt"));
        std::string s;
        for (int i = 0; i <= line; ++i)
            if (!std::getline(in, s)) return "<none>";
        return s;
    }

    testutil::TempDir dir_;
    fs::path old_, d_;
    std::string oldPath_;
};

TEST_F(PlatExec, ProgramNamesMapToHostFilesCaseBlind) {
    Write(D("BIN/MORPHAST"), kRecorder, true);
    Write(D("BIN/quill.exe"), kRecorder, true);
    Write(D("BIN/LOADSNAP.BAT"), "@ECHO OFF\n");
    Write(D("BIN/two.com"), kRecorder, true);
    Write(D("BIN/two.exe"), kRecorder, true);
    Write(D("BIN/three"), kRecorder, true);
    Write(D("BIN/three.bat"), "REM\n");
    Write(D("BIN/data"), "not a program\n");
    fs::create_directories(D("BIN/prog"));
    setenv("PATH", "D:\\BIN", 1);
    struct Case {
        const char* name;
        const char* found;
    } cases[] = {
        {"morphast", "BIN/MORPHAST"},
        {"Morphast.Exe", "BIN/MORPHAST"},
        {"MORPHAST.COM", "BIN/MORPHAST"},
        {"morphast.bat", ""},  // a batch name never stands for a program
        {"QUILL", "BIN/quill.exe"},
        {"loadsnap", "BIN/LOADSNAP.BAT"},
        {"LoadSnap.Bat", "BIN/LOADSNAP.BAT"},
        {"two", "BIN/two.com"},     // .COM before .EXE
        {"three", "BIN/three"},     // a program before a batch file
        {"three.bat", "BIN/three.bat"},
        {"data", ""},               // not executable
        {"prog", ""},               // a directory
        {"MORPH*", ""},
        {"", ""},
        {"D:\\BIN\\morphast.exe", "BIN/MORPHAST"},
        {"d:\\bin\\", ""},
        {"D:\\WORK\\MORPHAST", ""},  // a directory part is searched alone
    };
    for (const Case& c : cases) EXPECT_EQ(Found(c.name), c.found) << c.name;
}

TEST_F(PlatExec, SearchesTheProgramDirectoryThenThePathButNeverTheCurrentDirectory) {
    Write(D("A/QUILLMAR.EXE"), kRecorder, true);
    Write(D("B/quillmar"), kRecorder, true);
    Write(D("B/glimmora"), kRecorder, true);
    // Planted where the user stands: never run unless named with a path.
    Write(D("WORK/quillmar.exe"), kRecorder, true);
    Write(D("WORK/morphast"), kRecorder, true);
    Write(D("WORK/LOADSNAP.BAT"), "del D:\\victim.txt\n");
    Write(D("victim.txt"), "keep");
    struct Case {
        const char* path;
        const char* name;
        const char* found;
    } cases[] = {
        {"D:\\A;D:\\NONE;D:\\B", "quillmar", "A/QUILLMAR.EXE"},
        {"D:\\A;D:\\NONE;D:\\B", "GLIMMORA.EXE", "B/glimmora"},
        {"D:\\A", "morphast", ""},
        {"D:\\A", "loadsnap", ""},
        {"D:\\A", ".\\morphast", "WORK/morphast"},
        {"D:\\A", "D:\\WORK\\quillmar.exe", "WORK/quillmar.exe"},
        {"D:\\A", "./LOADSNAP.BAT", "WORK/LOADSNAP.BAT"},
        // Entries that mean the current directory or drive are skipped.
        {".;WORK;D:WORK;D:\\A", "morphast", ""},
        {"\\WORK;D:\\A", "morphast", ""},  // the current drive's root: where the user stands
        {"\\B;/usr/bin", "glimmora", ""},
        {"", "quillmar", ""},
    };
    for (const Case& c : cases) {
        setenv("PATH", c.path, 1);
        EXPECT_EQ(Found(c.name), c.found) << c.path << " " << c.name;
    }
    // A host PATH (':' separated) works as well; its empty and relative
    // entries are the current directory too.
    const std::string b = D("B").string();
    for (const std::string& path : {"/nonexistent:" + b, ":" + b, ".:" + b, "WORK:" + b}) {
        setenv("PATH", path.c_str(), 1);
        EXPECT_EQ(Found("Glimmora.Exe"), "B/glimmora") << path;
        EXPECT_EQ(Found("morphast"), "") << path;
    }
    unsetenv("PATH");
    EXPECT_EQ(Found("glimmora"), "");

    // The suite's own directory comes before the PATH.
    Write(D("SUITE/quillmar"), kRecorder, true);
    setenv("PATH", "D:\\A", 1);
    EXPECT_EQ(Found("quillmar.exe"), "SUITE/quillmar");

    // A batch file's program calls follow the same rule.
    Write(D("SUITE/RUNS.BAT"), "@loadsnap\r\n");
    EXPECT_EQ(PlatRunCommand("runs > NUL"), 1);
    EXPECT_EQ(Slurp(D("victim.txt")), "keep");

    // By default the suite's directory is the running program's own.
    PlatSetProgramDir(nullptr);
    EXPECT_EQ(fs::path(PlatProgramDir()), fs::canonical("/proc/self/exe").parent_path());
}

TEST_F(PlatExec, DosPathsOfHostFiles) {
    Write(D("BIN/vantor"), kRecorder, true);
    EXPECT_EQ(PlatDosPathOf(D("BIN/vantor").string()), "D:\\BIN\\vantor");
    EXPECT_EQ(PlatDosPathOf("../BIN/vantor"), "D:\\BIN\\vantor");
    EXPECT_EQ(PlatDosPathOf("/"), "Z:\\");
    // Argument zero given the DOS way stays as it is; otherwise the running
    // program's own file, which resolves back to the host file.
    EXPECT_EQ(PlatProgramPath("C:\\QMVANT\\VANTOR.EXE"), "C:\\QMVANT\\VANTOR.EXE");
    std::string self = PlatProgramPath("morph_tests");
    EXPECT_EQ(fs::canonical(PlatHostPath(self.c_str(), false)), fs::canonical("/proc/self/exe")) << self;
}

TEST_F(PlatExec, FailedReplacementReturnsTheDosErrorAndKeepsTheScreen) {
    Write(D("BIN/noexec.exe"), kRecorder, false);
    Write(D("BIN/garbage.exe"), "MZ\x90\x00", true);
    setenv("PATH", "D:\\BIN", 1);
    PlatOutText("still here");
    EXPECT_EQ(PlatExecReplace("morphast.exe", {"morphast", "vantor"}), PLAT_EXEC_ENOENT);
    EXPECT_EQ(PlatExecReplace("noexec", {"noexec"}), PLAT_EXEC_EACCES);
    EXPECT_EQ(PlatExecReplace("garbage", {"garbage"}), PLAT_EXEC_ENOEXEC);
    EXPECT_EQ(PlatExecReplace("", {"x"}), PLAT_EXEC_EINVAL);
    EXPECT_EQ(PlatRowUtf8(1).substr(0, 10), "still here");
}

// Runs f in a forked child and returns the child's exit status (-1 when it
// did not exit).
template <class F>
int InChild(F f) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(PlatExec, ReplacementRunsTheProgramInPlaceWithItsArguments) {
    Write(D("BIN/QUILLMAR.EXE"), kRecorder, true);
    setenv("PATH", "D:\\BIN", 1);
    setenv("CODE", "7", 1);
    int st = InChild([] { return 100 + PlatExecReplace("quillmar.exe", {"quillmar", "vantor", "two words", ""}); });
    EXPECT_EQ(st, 7);
    EXPECT_EQ(Rec("BIN", 0), "QUILLMAR.EXE");
    EXPECT_EQ(Rec("BIN", 1), std::to_string(getpid()));  // the child process itself was replaced
    EXPECT_EQ(Rec("BIN", 2), "[vantor][two words][]");
}

TEST_F(PlatExec, BatchFileTakesArgumentsAndHandsTheProcessToItsLastProgram) {
    // The loader's pattern: %1 is empty or the launcher's directory, glued
    // to the program name; %2 holds blanks and a '>' that must stay text.
    Write(D("BIN/LOADSNAP.BAT"),
          "@ECHO OFF\r\n"
          "REM loads the resident part, then the launcher\r\n"
          "ECHO resident %2 > D:\\log.txt\r\n"
          "\r\n"
          "%1VANTOR snapwell \"%2\" %3\r\n");
    Write(D("BIN/VANTOR"), kRecorder, true);
    setenv("PATH", "D:\\NONE", 1);
    int st = InChild([] { return 100 + PlatExecReplace("D:\\BIN\\LOADSNAP", {"loadsnap", "D:\\BIN\\", "a > b", "x>D:\\y"}); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(Slurp(D("log.txt")), "resident a > b\r\n");
    EXPECT_EQ(Rec("BIN", 2), "[snapwell][a > b][x>D:\\y]");
    EXPECT_EQ(Rec("BIN", 1), std::to_string(getpid()));
    EXPECT_FALSE(fs::exists(D("y")));
    EXPECT_FALSE(fs::exists(D("WORK/b")));

    // With an empty %1 the launcher is looked up on the PATH.
    fs::remove(D("BIN/rec.txt"));
    setenv("PATH", "D:\\BIN", 1);
    st = InChild([] { return 100 + PlatExecReplace("D:\\BIN\\loadsnap", {"loadsnap", ""}); });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(Rec("BIN", 2), "[snapwell][]");
}

TEST_F(PlatExec, CommandLinesRunProgramsWithRedirectionAndStatus) {
    Write(D("BIN/HUEPAK.EXE"), kRecorder, true);
    setenv("CODE", "3", 1);
    EXPECT_EQ(PlatRunCommand("D:\\BIN\\huepak.exe D:\\DDT\\ > D:\\out.txt"), 3);
    EXPECT_EQ(Rec("BIN", 1), std::to_string(getpid()));
    EXPECT_EQ(Rec("BIN", 2), "[D:\\DDT\\]");
    EXPECT_EQ(Slurp(D("out.txt")), "out:D:\\DDT\\\n");
    EXPECT_EQ(PlatRunCommand("D:\\BIN\\huepak \"two words\" \"a>b\">>D:\\out.txt"), 3);
    EXPECT_EQ(Rec("BIN", 2), "[two words][a>b]");
    EXPECT_EQ(Slurp(D("out.txt")), "out:D:\\DDT\\\nout:two words\n");
    // Words given as a vector are never read for quotes, blanks or '>'.
    EXPECT_EQ(PlatRunArgs({"D:\\BIN\\HUEPAK", "x > D:\\z", "\"q\""}, "NUL"), 3);
    EXPECT_EQ(Rec("BIN", 2), "[x > D:\\z][\"q\"]");
    EXPECT_FALSE(fs::exists(D("z")));
    // Quoted words read back as they were.
    std::string line = "D:\\BIN\\HUEPAK";
    for (const char* w : {"", "a b", "@x", "c>d", "plain"}) line += " " + PlatQuoteWord(w);
    EXPECT_EQ(PlatRunCommand((line + " > NUL").c_str()), 3);
    EXPECT_EQ(Rec("BIN", 2), "[][a b][@x][c>d][plain]");
    EXPECT_EQ(PlatQuoteWord("say \"hi\""), "");

    struct Case {
        const char* line;
        int status;
        const char* out;
    } cases[] = {
        {"nosuchprogram a b", 1, "Bad command or file name\r\n"},
        {"D:\\BIN\\huepak.exe | more", 1, ""},
        {"D:\\BIN\\huepak.exe < in.txt", 1, ""},
        {"D:\\BIN\\huepak.exe \"open", 1, ""},
        {"D:\\BIN\\huepak.exe >", 1, ""},
        {"ECHO  two  spaces ", 0, " two  spaces\r\n"},
        {"@echo \"quoted\" 100%", 0, "\"quoted\" 100%\r\n"},
        {"REM copy a b", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        fs::remove(D("o.txt"));
        std::string l = std::string(c.line) + " > D:\\o.txt";
        EXPECT_EQ(PlatRunCommand(l.c_str()), c.status) << c.line;
        EXPECT_EQ(fs::exists(D("o.txt")) ? Slurp(D("o.txt")) : "", c.out) << c.line;
    }
}

TEST_F(PlatExec, CopyAndDeleteAsTheInstallerUsesThem) {
    Write(D("A/vantor.exe"), "VANTOR");
    Write(D("A/DDT/one.ps"), "PS1");
    Write(D("A/DDT/Two.PS"), "PS2");
    Write(D("A/DDT/qmddt.cnf"), "CNF");
    fs::create_directories(D("QMVANT/DDT"));
    fs::last_write_time(D("A/vantor.exe"), fs::file_time_type::clock::now() - std::chrono::hours(48));

    EXPECT_EQ(PlatRunCommand("copy D:\\A\\VANTOR.EXE D:\\QMVANT > NUL"), 0);
    EXPECT_EQ(Slurp(D("QMVANT/vantor.exe")), "VANTOR");
    EXPECT_EQ(fs::last_write_time(D("QMVANT/vantor.exe")), fs::last_write_time(D("A/vantor.exe")));
    EXPECT_EQ(PlatRunCommand("copy d:\\a\\ddt\\*.ps D:\\QMVANT\\DDT > D:\\log.txt"), 0);
    EXPECT_EQ(Slurp(D("QMVANT/DDT/one.ps")), "PS1");
    EXPECT_EQ(Slurp(D("QMVANT/DDT/Two.PS")), "PS2");
    EXPECT_FALSE(fs::exists(D("QMVANT/DDT/qmddt.cnf")));
    EXPECT_EQ(Slurp(D("log.txt")), "        2 file(s) copied\r\n");
    // To a new name, into the current directory, with switches.
    EXPECT_EQ(PlatRunCommand("copy /b D:\\A\\DDT\\QMDDT.CNF D:\\QMVANT\\SAVED.CNF /v > NUL"), 0);
    EXPECT_EQ(Slurp(D("QMVANT/SAVED.CNF")), "CNF");
    EXPECT_EQ(PlatRunCommand("copy D:\\A\\DDT\\QMDDT.CNF > NUL"), 0);
    EXPECT_EQ(Slurp(D("WORK/qmddt.cnf")), "CNF");

    struct Case {
        const char* line;
        const char* firstLine;  // of the output
    } failures[] = {
        {"copy D:\\A\\missing.exe D:\\QMVANT", "File not found - D:\\A\\missing.exe"},
        {"copy D:\\NODIR\\*.* D:\\QMVANT", "Path not found - D:\\NODIR\\*.*"},
        {"copy D:\\QMVANT\\SAVED.CNF D:\\QMVANT", "File cannot be copied onto itself"},
        {"copy D:\\A\\DDT\\*.ps D:\\QMVANT\\ONE.PS", "Cannot copy several files into one file - D:\\QMVANT\\ONE.PS"},
        {"copy D:\\A\\vantor.exe D:\\NODIR\\x.exe", "Invalid path - D:\\NODIR\\x.exe"},
        {"copy D:\\A\\vantor.exe D:\\QMVANT\\*.BAK", "Invalid parameter - D:\\QMVANT\\*.BAK"},
        {"copy /x D:\\A\\vantor.exe", "Invalid switch - /x"},
        {"copy", "Required parameter missing"},
        {"del D:\\QMVANT\\*.zip", "File not found - D:\\QMVANT\\*.zip"},
        {"del", "Required parameter missing"},
    };
    for (const Case& c : failures) {
        std::string l = std::string(c.line) + " > D:\\o.txt";
        EXPECT_EQ(PlatRunCommand(l.c_str()), 1) << c.line;
        std::string out = Slurp(D("o.txt"));
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.firstLine) << c.line;
    }
    EXPECT_EQ(Slurp(D("QMVANT/SAVED.CNF")), "CNF");  // copying onto itself kept it
    EXPECT_FALSE(fs::exists(D("QMVANT/ONE.PS")));

    // The colour-correction clean-up: only the names the mask matches go.
    Write(D("QMVANT/DDT/a.cx1.exe"), "x");
    Write(D("QMVANT/DDT/B.CX2.EXE"), "x");
    Write(D("QMVANT/DDT/huepak.exe"), "x");
    EXPECT_EQ(PlatRunCommand("del D:\\QMVANT\\DDT\\*.cx*.exe > NUL"), 0);
    EXPECT_FALSE(fs::exists(D("QMVANT/DDT/a.cx1.exe")));
    EXPECT_FALSE(fs::exists(D("QMVANT/DDT/B.CX2.EXE")));
    EXPECT_TRUE(fs::exists(D("QMVANT/DDT/huepak.exe")));
    EXPECT_EQ(PlatRunCommand("ERASE d:\\qmvant\\ddt\\HUEPAK.EXE"), 0);
    EXPECT_FALSE(fs::exists(D("QMVANT/DDT/huepak.exe")));
    // A read-only file stays, as under DOS.
    chmod(D("QMVANT/SAVED.CNF").c_str(), 0444);
    if (access(D("QMVANT/SAVED.CNF").c_str(), W_OK) != 0) {
        EXPECT_EQ(PlatRunCommand("del D:\\QMVANT\\SAVED.CNF > NUL"), 1);
        EXPECT_TRUE(fs::exists(D("QMVANT/SAVED.CNF")));
    }
}

TEST_F(PlatExec, DirectoryCommandsAndBatchCalls) {
    EXPECT_EQ(PlatRunCommand("MD D:\\NEW"), 0);
    EXPECT_TRUE(fs::is_directory(D("NEW")));
    EXPECT_EQ(PlatRunCommand("md D:\\NEW > NUL"), 1);
    EXPECT_EQ(PlatRunCommand("cd D:\\new"), 0);
    EXPECT_EQ(fs::current_path(), D("NEW"));
    EXPECT_EQ(PlatRunCommand("CD > D:\\cwd.txt"), 0);
    EXPECT_EQ(Slurp(D("cwd.txt")), "D:\\NEW\r\n");
    EXPECT_EQ(PlatRunCommand("cd D:\\NONE > NUL"), 1);
    EXPECT_EQ(PlatRunCommand("cd .."), 0);
    EXPECT_EQ(fs::current_path(), d_);
    EXPECT_EQ(PlatRunCommand("rd D:\\NEW"), 0);
    EXPECT_EQ(PlatRunCommand("cd WORK"), 0);
    EXPECT_FALSE(fs::exists(D("NEW")));

    // CALL comes back; a batch file named without CALL takes over, so the
    // line after it does not run. Echo shows lines until ECHO OFF.
    Write(D("WORK/INNER.BAT"), "ECHO inner %1 %9%%\n");
    Write(D("WORK/OUTER.BAT"),
          "echo first\n"
          "@echo off\n"
          "call inner one >> D:\\o.txt\n"
          "inner two >> D:\\o.txt\n"
          "echo never >> D:\\o.txt\n");
    EXPECT_EQ(PlatRunCommand("OUTER x > D:\\echo.txt"), 1);  // not taken from the current directory
    setenv("PATH", "D:\\WORK", 1);
    EXPECT_EQ(PlatRunCommand("OUTER x > D:\\echo.txt"), 0);
    EXPECT_EQ(Slurp(D("o.txt")), "inner one %\r\ninner two %\r\n");
    // Redirecting the batch call sends its echoed lines along.
    EXPECT_EQ(Slurp(D("echo.txt")), "D:\\WORK>echo first\r\nfirst\r\n");

    // A batch file that calls itself without end stops with a message.
    Write(D("WORK/LOOP.BAT"), "@call loop\n");
    EXPECT_EQ(PlatRunBatch("LOOP", {"loop"}), 1);
}

}  // namespace

namespace {

// Standard input taken from a file of the test's own for as long as it
// lives (the interpreter's questions and COPY CON read it).
class StdinFrom {
public:
    StdinFrom(const fs::path& file, const std::string& text) {
        Write(file, text);
        saved_ = dup(0);
        int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        clearerr(stdin);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

private:
    int saved_ = -1;
};

// What ECHO writes into a file has DOS line ends, and TYPE shows a text
// file with either kind of line end, up to a Ctrl-Z.
TEST_F(PlatExec, EchoWritesDosLinesAndTypeReadsBoth) {
    EXPECT_EQ(PlatRunCommand("ECHO first > D:\\WORK\\E.TXT"), 0);
    EXPECT_EQ(PlatRunCommand("ECHO second >> D:\\WORK\\E.TXT"), 0);
    EXPECT_EQ(Slurp(D("WORK/E.TXT")), "first\r\nsecond\r\n");
    Write(D("WORK/UNIX.TXT"), "one\ntwo\n");
    Write(D("WORK/END.TXT"), "shown\r\n\x1A" "hidden");
    struct Case {
        const char* line;
        int status;
        const char* shown;
    } cases[] = {
        {"TYPE E.TXT", 0, "first\nsecond\n"},
        {"type d:\\work\\unix.txt", 0, "one\ntwo\n"},
        {"TYPE END.TXT", 0, "shown\n"},
        {"TYPE NUL", 0, ""},
        {"TYPE MISSING.TXT", 1, "File not found - MISSING.TXT\n"},
        {"TYPE", 1, "Required parameter missing\n"},
        {"TYPE A.TXT B.TXT", 1, "Too many parameters - B.TXT\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(PlatRunCommand(c.line), c.status) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.line;
    }
    // Into a file TYPE copies the text as it is.
    EXPECT_EQ(PlatRunCommand("TYPE END.TXT > D:\\WORK\\COPY.TXT"), 0);
    EXPECT_EQ(Slurp(D("WORK/COPY.TXT")), "shown\r\n");
}

TEST_F(PlatExec, DeviceNamesAreDevicesNeverFiles) {
    Write(D("WORK/X.TXT"), "text of x");
    struct Case {
        const char* line;
        int status;
        const char* shown;  // on the console (standard output here)
    } cases[] = {
        {"COPY X.TXT CON > NUL", 0, "text of x"},
        {"copy X.TXT con: > NUL", 0, "text of x"},
        {"COPY X.TXT NUL > NUL", 0, ""},
        {"COPY X.TXT D:\\WORK\\nul.txt > NUL", 0, ""},
        {"ECHO to the screen > CON", 0, "to the screen\n"},
        {"ECHO gone > NUL", 0, ""},
        {"ECHO gone > D:\\WORK\\Nul.Dat", 0, ""},
        {"ECHO gone > PRN", 1, "Write fault error writing device PRN\n"},
        {"COPY X.TXT LPT1", 1, "Write fault error writing device LPT1\n        0 file(s) copied\n"},
        {"COPY X.TXT COM3: > NUL", 1, ""},
        {"COPY AUX Y.TXT > NUL", 1, ""},
        {"DEL CON", 1, "Access denied - CON\n"},
        {"MD LPT2 > NUL", 1, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(PlatRunCommand(c.line), c.status) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.line;
        // Only the file that was there: no CON, NUL, PRN, LPT1, ... appeared.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(D("WORK"))) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"X.TXT"}) << c.line;
        EXPECT_EQ(Slurp(D("WORK/X.TXT")), "text of x") << c.line;
    }
    // A host file that happens to bear a device name is not the device's.
    Write(D("WORK/nul"), "mine");
    EXPECT_EQ(PlatRunCommand("DEL NUL > NUL"), 1);
    EXPECT_EQ(Slurp(D("WORK/nul")), "mine");
    // From the devices: NUL is empty, CON is what is typed up to a Ctrl-Z.
    EXPECT_EQ(PlatRunCommand("COPY NUL D:\\EMPTY.TXT > NUL"), 0);
    EXPECT_EQ(Slurp(D("EMPTY.TXT")), "");
    {
        StdinFrom in(D("typed.in"), "typed\r\nlines\x1A" "after");
        EXPECT_EQ(PlatRunCommand("COPY CON D:\\TYPED.TXT > NUL"), 0);
    }
    EXPECT_EQ(Slurp(D("TYPED.TXT")), "typed\r\nlines");
}

TEST_F(PlatExec, COPYNeverOpensAFifo) {
    ASSERT_EQ(mkfifo(D("WORK/PIPE").c_str(), 0644), 0);
    Write(D("WORK/X.TXT"), "x");
    // Either way round it would wait for a peer for ever.
    EXPECT_EQ(PlatRunCommand("COPY PIPE D:\\OUT.TXT > NUL"), 1);
    EXPECT_EQ(PlatRunCommand("COPY X.TXT PIPE > NUL"), 1);
    EXPECT_FALSE(fs::exists(D("OUT.TXT")));
    EXPECT_TRUE(fs::is_fifo(D("WORK/PIPE")));
}

// COPY onto a name that holds something: a link is replaced where it
// points and stays a link, a read-only file is refused (for root too), and
// a copy that fails on the way (the file size limit of a full disk) leaves
// the old file whole and no other name behind.
TEST_F(PlatExec, COPYReplacesADestinationOnlyWhenTheCopyIsWhole) {
    Write(D("A/NEW.DAT"), std::string(100000, 'n'));
    Write(D("OUT/REAL.DAT"), "old");
    fs::create_symlink("REAL.DAT", D("OUT/LINK.DAT"));
    EXPECT_EQ(PlatRunCommand("COPY D:\\A\\NEW.DAT D:\\OUT\\LINK.DAT > NUL"), 0);
    EXPECT_TRUE(fs::is_symlink(D("OUT/LINK.DAT")));
    EXPECT_EQ(Slurp(D("OUT/REAL.DAT")), std::string(100000, 'n'));

    Write(D("OUT/RO.DAT"), "old");
    chmod(D("OUT/RO.DAT").c_str(), 0444);
    EXPECT_EQ(PlatRunCommand("COPY D:\\A\\NEW.DAT D:\\OUT\\RO.DAT > D:\\o.txt"), 1);
    EXPECT_EQ(Slurp(D("o.txt")).substr(0, Slurp(D("o.txt")).find("\r\n")), "Access denied - D:\\OUT\\RO.DAT");
    EXPECT_EQ(Slurp(D("OUT/RO.DAT")), "old");

    Write(D("OUT/FULL.DAT"), "old");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit = {4096, 4096};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(PlatRunCommand("COPY D:\\A\\NEW.DAT D:\\OUT\\FULL.DAT > NUL"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(Slurp(D("OUT/FULL.DAT")), "old");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(D("OUT"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"FULL.DAT", "LINK.DAT", "REAL.DAT", "RO.DAT"}));
}

TEST_F(PlatExec, ALoneCarriageReturnEndsABatchLine) {
    Write(D("WORK/LINES.BAT"), "@ECHO OFF\rECHO a\rECHO b\r\nECHO c\nECHO d\n\rECHO e\r");
    testing::internal::CaptureStdout();
    EXPECT_EQ(PlatRunBatch("D:\\WORK\\LINES.BAT", {"lines"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nb\nc\nd\ne\n");
    // The command lines programs hand over end at their first line break.
    Write(D("victim.txt"), "keep");
    EXPECT_EQ(PlatRunCommand("ECHO a > NUL\rDEL D:\\victim.txt"), 0);
    EXPECT_EQ(PlatRunCommand("ECHO a > NUL\nDEL D:\\victim.txt"), 0);
    EXPECT_EQ(Slurp(D("victim.txt")), "keep");
}

TEST_F(PlatExec, WholeDirectoryDeleteAsksFirst) {
    auto fill = [&] {
        for (const char* f : {"A.TXT", "B.DAT", "C"}) Write(D("DIR") / f, "x");
    };
    auto count = [&] { return std::distance(fs::directory_iterator(D("DIR")), fs::directory_iterator()); };
    const std::string question = "All files in directory will be deleted!\nAre you sure (Y/N)?";
    const std::string questionInFile = "All files in directory will be deleted!\r\nAre you sure (Y/N)?";
    struct Case {
        const char* line;
        const char* typed;  // standard input; null: none at all
        int left;
    } cases[] = {
        {"DEL D:\\DIR\\*.*", nullptr, 3},
        {"DEL D:\\DIR\\*.*", "n\n", 3},
        {"DEL D:\\DIR\\*", "", 3},
        {"DEL D:\\DIR\\????????.???", "maybe\n", 3},
        {"DEL D:\\DIR", "", 3},  // a directory stands for all its files
        {"ERASE D:\\DIR\\*.*", "y\n", 0},
        {"DEL D:\\DIR", " Y\n", 0},
    };
    for (const Case& c : cases) {
        fill();
        {
            StdinFrom in(D("answer.in"), c.typed ? c.typed : "");
            if (!c.typed) {
                int fd = open("/dev/null", O_RDONLY);
                dup2(fd, 0);
                close(fd);
            }
            std::string l = std::string(c.line) + " > D:\\o.txt";
            EXPECT_EQ(PlatRunCommand(l.c_str()), c.left ? 1 : 0) << c.line;
        }
        EXPECT_EQ(count(), c.left) << c.line << " / " << (c.typed ? c.typed : "none");
        EXPECT_EQ(Slurp(D("o.txt")).substr(0, questionInFile.size()), questionInFile) << c.line;
    }
    // In a batch file run with nobody to answer, nothing goes.
    fill();
    Write(D("WORK/CLEAN.BAT"), "@del D:\\DIR\\*.*\r\n");
    {
        StdinFrom in(D("answer.in"), "");
        testing::internal::CaptureStdout();
        EXPECT_EQ(PlatRunBatch("D:\\WORK\\CLEAN.BAT", {"clean"}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), question + "N\n");
    }
    EXPECT_EQ(count(), 3);
    // The answer from the keyboard when keys are there for the program.
    PlatPushKey('y');
    EXPECT_EQ(PlatRunCommand("DEL D:\\DIR\\*.* > NUL"), 0);
    EXPECT_EQ(count(), 0);
    // A mask with a letter in it deletes without a question.
    fill();
    EXPECT_EQ(PlatRunCommand("DEL D:\\DIR\\*.TXT > D:\\o.txt"), 0);
    EXPECT_EQ(Slurp(D("o.txt")), "");
    EXPECT_EQ(count(), 2);
}

}  // namespace
