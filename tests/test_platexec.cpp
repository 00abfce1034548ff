// Program chaining and the command interpreter: which host file a DOS
// program name stands for, process replacement (in a forked child), batch
// files with their arguments, and the built-in commands INSTALL's copy and
// delete lines use. The programs run here are small sh scripts that record
// how they were called.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(PlatExec, SearchesTheCurrentDirectoryThenEachPathEntry) {
    Write(D("A/QUILLMAR.EXE"), kRecorder, true);
    Write(D("B/quillmar"), kRecorder, true);
    Write(D("B/glimmora"), kRecorder, true);
    setenv("PATH", "D:\\A;D:\\NONE;D:\\B", 1);
    EXPECT_EQ(Found("quillmar"), "A/QUILLMAR.EXE");
    EXPECT_EQ(Found("GLIMMORA.EXE"), "B/glimmora");
    Write(D("WORK/quillmar.exe"), kRecorder, true);
    EXPECT_EQ(Found("quillmar"), "WORK/quillmar.exe");
    // A host PATH (':' separated) works as well.
    setenv("PATH", ("/nonexistent:" + D("B").string()).c_str(), 1);
    EXPECT_EQ(Found("Glimmora.Exe"), "B/glimmora");
    unsetenv("PATH");
    EXPECT_EQ(Found("glimmora"), "");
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
    EXPECT_EQ(Slurp(D("log.txt")), "resident a > b\n");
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
        {"nosuchprogram a b", 1, "Bad command or file name\n"},
        {"D:\\BIN\\huepak.exe | more", 1, ""},
        {"D:\\BIN\\huepak.exe < in.txt", 1, ""},
        {"D:\\BIN\\huepak.exe \"open", 1, ""},
        {"D:\\BIN\\huepak.exe >", 1, ""},
        {"ECHO  two  spaces ", 0, " two  spaces\n"},
        {"@echo \"quoted\" 100%", 0, "\"quoted\" 100%\n"},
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
    EXPECT_EQ(Slurp(D("log.txt")), "        2 file(s) copied\n");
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
        EXPECT_EQ(out.substr(0, out.find('\n')), c.firstLine) << c.line;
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
    EXPECT_EQ(Slurp(D("cwd.txt")), "D:\\NEW\n");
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
    EXPECT_EQ(PlatRunCommand("OUTER x > D:\\echo.txt"), 0);
    EXPECT_EQ(Slurp(D("o.txt")), "inner one %\ninner two %\n");
    // Redirecting the batch call sends its echoed lines along.
    EXPECT_EQ(Slurp(D("echo.txt")), "D:\\WORK>echo first\nfirst\n");

    // A batch file that calls itself without end stops with a message.
    Write(D("WORK/LOOP.BAT"), "@call loop\n");
    EXPECT_EQ(PlatRunBatch("LOOP", {"loop"}), 1);
}

}  // namespace
