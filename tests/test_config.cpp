// The configuration record file and the places of the setup files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "plat.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Pins down where the configuration record and its sibling setup files are placed, how a record is
// checked on reading, and how a save replaces it. Each test runs with drive C: mapped by
// MORPH_DRIVES onto a temporary directory, so the calls take DOS paths while the checks look at
// the host files behind them. The fixture alters the environment and the current directory, which
// belong to the whole process, and puts them back in TearDown. Cases that need another user or
// could hang run in a forked child, which reports through its exit status.
class Config : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved first, because TearDown must leave the temporary tree before dir_ is destroyed
        // with the fixture.
        old_ = fs::current_path();
        fs::create_directories(dir_.path() / "C" / "QMVANT");
        setenv("MORPH_DRIVES", ("C=" + (dir_.path() / "C").string()).c_str(), 1);
        fs::current_path(dir_.path() / "C");
        // A QMSETUP inherited from the shell would move the record away from the program's
        // directory, so each test starts without it.
        unsetenv("QMSETUP");
        PlatReset();
    }
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        unsetenv("QMSETUP");
        PlatReset();
    }
    // Takes a path relative to the root of C:, with forward slashes: "QMVANT/QUILLMAR.CFG" gives
    // the host file that the calls name C:\QMVANT\QUILLMAR.CFG.
    std::string Host(const std::string& rel) const { return (dir_.path() / "C" / rel).string(); }

    testutil::TempDir dir_;
    fs::path old_;
};

// Runs f in a forked child; its exit status (-1 when it did not exit).
template <class F>
int InChild(F f) {
    // Flushed before the fork, or output still buffered would be copied into the child and could
    // be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit skips destructors and exit handlers, so the child does not tear down the fixture the
    // parent still uses. A failed EXPECT inside f would be recorded in the child alone, which is
    // why f returns a number; only its low eight bits arrive.
    if (pid == 0) _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A record as the suite writes it, with every byte telling its offset.
std::vector<uint8_t> GoodBytes() {
    std::vector<uint8_t> b(506);
    // 7 is odd, so 256 consecutive offsets get 256 different values and a shifted byte shows up in
    // a compare. Offset 15 holds 15 * 7 + 3 = 108 until a save sets it to 250.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    // Fourteen bytes are the thirteen characters and their terminating zero, which the reader
    // insists on; the version follows at offset 14.
    std::memcpy(b.data(), "VANTOR_CONFIG", 14);
    b[14] = 10;
    return b;
}

TEST_F(Config, LocatesTheSetupFiles) {
    struct Case {
        const char* qmsetup;  // null: unset
        const char* program;
        const char* cfg;
        const char* ctx;
        const char* dev;
    } cases[] = {
        {"C:\\SETUP", "C:\\QMVANT\\MORPHAST.EXE", "C:\\SETUP\\QUILLMAR.CFG", "C:\\SETUP\\QUILLMAR.CTX",
         "C:\\QMVANT\\DDT\\QMDDT.CNF"},
        {"C:\\SETUP\\", "C:\\QMVANT\\MORPHAST.EXE", "C:\\SETUP\\QUILLMAR.CFG", "C:\\SETUP\\QUILLMAR.CTX",
         "C:\\QMVANT\\DDT\\QMDDT.CNF"},
        {nullptr, "C:\\QMVANT\\MORPHAST.EXE", "C:\\QMVANT\\QUILLMAR.CFG", "C:\\QMVANT\\QUILLMAR.CTX",
         "C:\\QMVANT\\DDT\\QMDDT.CNF"},
        {nullptr, "MORPHAST.EXE", "QUILLMAR.CFG", "QUILLMAR.CTX", "DDT\\QMDDT.CNF"},
        // Set but empty: the root of the current drive.
        {"", "C:\\QMVANT\\MORPHAST.EXE", "\\QUILLMAR.CFG", "\\QUILLMAR.CTX", "C:\\QMVANT\\DDT\\QMDDT.CNF"},
        // Host paths keep host separators, or the platform would take the
        // backslash for part of a file name.
        {"/etc/qm", "/opt/qm/morphast", "/etc/qm/QUILLMAR.CFG", "/etc/qm/QUILLMAR.CTX", "/opt/qm/DDT/QMDDT.CNF"},
        {"/etc/qm/", "C:\\QM\\M.EXE", "/etc/qm/QUILLMAR.CFG", "/etc/qm/QUILLMAR.CTX", "C:\\QM\\DDT\\QMDDT.CNF"},
    };
    for (const auto& c : cases) {
        if (c.qmsetup) setenv("QMSETUP", c.qmsetup, 1);
        else unsetenv("QMSETUP");
        char cfg[MNU_CFG_PATH], ctx[MNU_CFG_PATH], dev[MNU_CFG_PATH];
        MnuCfgLocate(cfg, ctx, dev, c.program);
        EXPECT_STREQ(cfg, c.cfg) << c.program << " " << (c.qmsetup ? c.qmsetup : "(unset)");
        EXPECT_STREQ(ctx, c.ctx) << c.program;
        EXPECT_STREQ(dev, c.dev) << c.program;
    }
}

TEST_F(Config, APathThatDoesNotFitIsLeftEmpty) {
    // A directory that leaves exactly room for "QUILLMAR.CFG" and the
    // terminator; the device path needs one more. A cut path would name
    // another file.
    const int room = MNU_CFG_PATH - 1 - 12 - 4;  // "C:\" + dir + "\"
    const std::string fits = "C:\\" + std::string(room, 'D') + "\\M.EXE";
    char cfg[MNU_CFG_PATH], ctx[MNU_CFG_PATH], dev[MNU_CFG_PATH];
    MnuCfgLocate(cfg, ctx, dev, fits.c_str());
    EXPECT_EQ(std::strlen(cfg), static_cast<size_t>(MNU_CFG_PATH - 1));
    EXPECT_EQ(std::string(cfg), "C:\\" + std::string(room, 'D') + "\\QUILLMAR.CFG");
    EXPECT_STREQ(dev, "");  // DDT\QMDDT.CNF is one character longer
    const std::string tooLong = "C:\\" + std::string(room + 1, 'D') + "\\M.EXE";
    // Filled with x so that the empty string must come from this call. ctx needs no such filling,
    // as it still holds the path that fitted the first time.
    std::memset(cfg, 'x', sizeof cfg);
    MnuCfgLocate(cfg, ctx, dev, tooLong.c_str());
    EXPECT_STREQ(cfg, "");
    EXPECT_STREQ(ctx, "");
    EXPECT_STREQ(dev, "");
}

TEST_F(Config, ReadChecksTheFile) {
    auto shortFile = GoodBytes();
    // One byte below the 506 of a record, with a good magic and version, so only the length can be
    // the reason for refusing it.
    shortFile.resize(505);
    auto noZero = GoodBytes();
    noZero[13] = 'S';  // "VANTOR_CONFIGS": the magic runs into the next byte
    auto otherMagic = GoodBytes();
    otherMagic[0] = 'W';
    auto version9 = GoodBytes();
    version9[14] = 9;
    auto longer = GoodBytes();
    // A surplus byte is ignored: the read succeeds and the compare below covers the first 506
    // bytes.
    longer.push_back(0xEE);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int16_t result;
        const char* message;
    } cases[] = {
        {"good", GoodBytes(), 0, ""},
        {"longer than a record", longer, 0, ""},
        {"505 bytes", shortFile, 1, "Unable To Read The Config File : C:\\QMVANT\\QUILLMAR.CFG"},
        {"no zero byte", noZero, 1, "Corrupted Config File : C:\\QMVANT\\QUILLMAR.CFG"},
        {"other magic", otherMagic, 1, "Corrupted Config File : C:\\QMVANT\\QUILLMAR.CFG"},
        {"version 9", version9, 1, "Invalid Version Of Config File : C:\\QMVANT\\QUILLMAR.CFG"},
    };
    for (const auto& c : cases) {
        testutil::WriteFile(Host("QMVANT/QUILLMAR.CFG"), c.bytes);
        CfgRecord record;
        // Starts as "stale" so that a successful read has to clear the message, not merely leave
        // it alone.
        char message[MNU_CFG_PATH] = "stale";
        EXPECT_EQ(MnuCfgRead(&record, "C:\\QMVANT\\QUILLMAR.CFG", message), c.result) << c.what;
        EXPECT_STREQ(message, c.message) << c.what;
        if (c.result == 0) {
            // The struct is compared as raw bytes, so its fields must lie in memory exactly as in
            // the file. Inserting a field would shift every later offset.
            EXPECT_EQ(std::memcmp(&record, c.bytes.data(), sizeof record), 0) << c.what;
        } else {
            // The defaults, never the damaged bytes (which a save would
            // otherwise put under a good header).
            const CfgRecord zero{};
            EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0) << c.what;
        }
    }
    // A missing file is the normal first start: a failure with no message.
    CfgRecord record;
    char message[MNU_CFG_PATH] = "stale";
    EXPECT_EQ(MnuCfgRead(&record, "C:\\QMVANT\\NONE.CFG", message), 1);
    EXPECT_STREQ(message, "");
}

TEST_F(Config, WriteSetsTheHeaderAndKeepsEveryOtherByte) {
    CfgRecord record;
    auto bytes = GoodBytes();
    // Starting from patterned bytes instead of zeros exposes a save that clears or drops bytes it
    // has no business with.
    std::memcpy(&record, bytes.data(), sizeof record);
    std::memcpy(record.magic, "GARBAGEGARBAGE", 14);  // no zero byte at all
    record.version = 3;
    record.marker = 0;
    std::strcpy(record.programName, "MORPHAST");
    record.outputType = 9;
    char message[MNU_CFG_PATH] = "stale";
    // The lower-case path must find the existing QMVANT directory, while the new file keeps the
    // case it was given. The read further down then finds that file by its upper-case name.
    MnuCfgWrite(&record, "c:\\qmvant\\quillmar.cfg", message);
    EXPECT_STREQ(message, "");
    // The header is corrected in the caller's record too, not just in the file.
    EXPECT_EQ(record.marker, 250);

    auto written = testutil::ReadFile(Host("QMVANT/quillmar.cfg"));
    ASSERT_EQ(written.size(), 506u);
    std::vector<uint8_t> expected = bytes;
    std::memcpy(expected.data(), "VANTOR_CONFIG", 14);
    expected[14] = 10;
    expected[15] = 250;
    // Nine bytes cover the eight letters and the zero; whatever the pattern left behind them must
    // survive. The offsets 296 and 119 are those of programName and outputType in the file.
    std::memcpy(expected.data() + 296, "MORPHAST", 9);
    expected[119] = 9;
    EXPECT_EQ(written, expected);

    CfgRecord back;
    EXPECT_EQ(MnuCfgRead(&back, "C:\\QMVANT\\QUILLMAR.CFG", message), 0);
    EXPECT_STREQ(message, "");
    EXPECT_STREQ(back.programName, "MORPHAST");
    EXPECT_EQ(back.outputType, 9);
}

TEST_F(Config, WriteFailuresAreReported) {
    CfgRecord record{};
    char message[MNU_CFG_PATH] = "";
    // A missing directory on the drive is not created, unlike the user's config directory in a
    // later test.
    MnuCfgWrite(&record, "C:\\NODIR\\QUILLMAR.CFG", message);
    EXPECT_STREQ(message, "Unable To Save The Config File : C:\\NODIR\\QUILLMAR.CFG");
    // A FIFO is not opened (it would wait for a reader); a directory is no
    // record. Neither is replaced.
    ASSERT_EQ(mkfifo(Host("FIFO.CFG").c_str(), 0644), 0);
    fs::create_directories(Host("DIR.CFG"));
    // Should the open block on the FIFO, the alarm ends the child by a signal and InChild gives -1
    // instead of hanging the run. The codes 1 and 2 tell which target went wrong.
    const int status = InChild([&] {
        alarm(10);
        char m[MNU_CFG_PATH] = "";
        MnuCfgWrite(&record, "C:\\FIFO.CFG", m);
        if (std::strcmp(m, "Unable To Save The Config File : C:\\FIFO.CFG") != 0) return 1;
        MnuCfgWrite(&record, "C:\\DIR.CFG", m);
        return std::strcmp(m, "Unable To Save The Config File : C:\\DIR.CFG") != 0 ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_fifo(Host("FIFO.CFG")));
    EXPECT_TRUE(fs::is_directory(Host("DIR.CFG")));
}

// Putting a new file in place of the link would cut it off from the record it points to. So the
// link must still be a link afterwards, and the new bytes must be in its target.
TEST_F(Config, ALinkedRecordIsReplacedWhereTheLinkPoints) {
    fs::create_directories(dir_.path() / "dotfiles");
    const fs::path real = dir_.path() / "dotfiles" / "quillmar.cfg";
    testutil::WriteFile(real.string(), GoodBytes());
    chmod(real.c_str(), 0600);
    fs::create_symlink(real, Host("QMVANT/QUILLMAR.CFG"));
    CfgRecord record{};
    record.outputType = 4;
    char message[MNU_CFG_PATH] = "";
    MnuCfgWrite(&record, "C:\\QMVANT\\QUILLMAR.CFG", message);
    EXPECT_STREQ(message, "");
    EXPECT_TRUE(fs::is_symlink(Host("QMVANT/QUILLMAR.CFG")));
    auto written = testutil::ReadFile(real.string());
    ASSERT_EQ(written.size(), 506u);
    EXPECT_EQ(written[119], 4);
    struct stat st {};
    stat(real.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // a private record stays private
}

// Runs f in a forked child as a user who may not write into the
// directories the test made read-only (root may write anywhere): the
// nobody user when the test runs as root. paths are handed to that user.
template <class F>
int AsPlainUser(const std::vector<fs::path>& paths, F f) {
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    // Giving files away takes root's rights, so it happens before the child drops them. The codes
    // 100 and 101 keep a failed preparation apart from the small codes f returns.
    if (root)
        for (const fs::path& p : paths)
            if (lchown(p.c_str(), kNobody, kNobody) != 0) return 100;
    return InChild([&] {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return 101;
        return f();
    });
}

// A program on the host's paths (installed into /usr/local/bin, even by
// root, who may write there) keeps its record in the user's configuration
// directory, unless one is beside it already (a portable copy) or QMSETUP
// says where.
TEST_F(Config, AnInstalledProgramsRecordGoesToTheUsersConfigDirectory) {
    const fs::path bin = dir_.path() / "usr" / "local" / "bin";
    const fs::path xdg = dir_.path() / "xdg";
    fs::create_directories(bin);
    const std::string program = (bin / "morphast").string();
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    unsetenv("QMSETUP");
    char cfg[MNU_CFG_PATH], ctx[MNU_CFG_PATH], dev[MNU_CFG_PATH];
    MnuCfgLocate(cfg, ctx, dev, program.c_str());
    EXPECT_EQ(std::string(cfg), (xdg / "morphast" / "QUILLMAR.CFG").string());
    EXPECT_EQ(std::string(ctx), (xdg / "morphast" / "QUILLMAR.CTX").string());
    EXPECT_EQ(std::string(dev), (bin / "DDT" / "QMDDT.CNF").string());
    testutil::WriteFile((bin / "QUILLMAR.CFG").string(), {0});  // a portable copy
    MnuCfgLocate(cfg, ctx, dev, program.c_str());
    EXPECT_EQ(std::string(cfg), (bin / "QUILLMAR.CFG").string());
    EXPECT_EQ(std::string(ctx), (bin / "QUILLMAR.CTX").string());
    fs::remove(bin / "QUILLMAR.CFG");
    setenv("QMSETUP", "/etc/qm", 1);
    MnuCfgLocate(cfg, ctx, dev, program.c_str());
    EXPECT_STREQ(cfg, "/etc/qm/QUILLMAR.CFG");
    unsetenv("QMSETUP");
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Config, ARecordBesideAProgramInAReadOnlyDirectoryGoesToTheUsersConfigDirectory) {
    const fs::path prog = dir_.path() / "C" / "QMVANT";
    const fs::path home = dir_.path() / "home";
    const fs::path xdg = dir_.path() / "xdg";
    fs::create_directories(home);
    fs::create_directories(xdg);
    // 0555 has no write bit for the owner either, so handing the directory to the plain user does
    // not make it writable.
    chmod(prog.c_str(), 0555);
    const std::string program = "C:\\QMVANT\\MORPHAST.EXE";
    struct Case {
        const char* xdg;   // null: unset
        const char* home;
        const char* qmsetup;
        std::string cfg;
    } cases[] = {
        {"XDG", "HOME", nullptr, (xdg / "morphast" / "QUILLMAR.CFG").string()},
        {nullptr, "HOME", nullptr, (home / ".config" / "morphast" / "QUILLMAR.CFG").string()},
        {"relative/dir", "HOME", nullptr, (home / ".config" / "morphast" / "QUILLMAR.CFG").string()},
        {"XDG", "HOME", "C:\\SETUP", "C:\\SETUP\\QUILLMAR.CFG"},  // QMSETUP still decides
        {nullptr, nullptr, nullptr, "C:\\QMVANT\\QUILLMAR.CFG"},    // nowhere else to go
    };
    for (const Case& c : cases) {
        // "XDG" stands for the real temporary directory; other text is passed on as it is, so
        // "relative/dir" stays relative and must be passed over in favour of HOME.
        const std::string x = c.xdg && std::strcmp(c.xdg, "XDG") == 0 ? xdg.string() : c.xdg ? c.xdg : "";
        const int status = AsPlainUser({prog, home, xdg}, [&] {
            if (c.xdg) setenv("XDG_CONFIG_HOME", x.c_str(), 1);
            else unsetenv("XDG_CONFIG_HOME");
            if (c.home) setenv("HOME", home.c_str(), 1);
            else unsetenv("HOME");
            // Needs no unsetting: SetUp removed the variable, and each case sets it in its own
            // child, where it ends with that child.
            if (c.qmsetup) setenv("QMSETUP", c.qmsetup, 1);
            char cfg[MNU_CFG_PATH], ctx[MNU_CFG_PATH], dev[MNU_CFG_PATH];
            MnuCfgLocate(cfg, ctx, dev, program.c_str());
            if (c.cfg != cfg) return 1;
            // The device file stays beside the program even when the record moves to the user's
            // directory.
            if (std::strcmp(dev, "C:\\QMVANT\\DDT\\QMDDT.CNF") != 0) return 2;
            // The name must come last in the path, and ctx must be the same path with its final
            // three letters changed, so both files always move together.
            if (c.cfg.find("QUILLMAR.CFG") + 12 != c.cfg.size() ||
                std::string(ctx) != c.cfg.substr(0, c.cfg.size() - 3) + "CTX")
                return 3;
            return 0;
        });
        EXPECT_EQ(status, 0) << (c.xdg ? c.xdg : "-") << " " << (c.home ? "home" : "-") << " -> " << c.cfg;
    }
    // The first save makes the directory, private to the user.
    const int saved = AsPlainUser({prog, home, xdg}, [&] {
        setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        char cfg[MNU_CFG_PATH], ctx[MNU_CFG_PATH], dev[MNU_CFG_PATH], m[MNU_CFG_PATH] = "";
        MnuCfgLocate(cfg, ctx, dev, program.c_str());
        CfgRecord record{};
        MnuCfgWrite(&record, cfg, m);
        // A message counts as failure; otherwise the result of the read is the status, so 0 needs
        // both a quiet save and a record that reads back.
        return m[0] ? 1 : MnuCfgRead(&record, cfg, m);
    });
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(fs::file_size(xdg / "morphast" / "QUILLMAR.CFG"), 506u);
    struct stat st {};
    stat((xdg / "morphast").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(prog));
}

TEST_F(Config, ASaveIsNeverMadeInPlace) {
    // The record may be written, but no scratch file can be made beside it.
    const fs::path dir = dir_.path() / "C" / "QMVANT";
    const fs::path file = dir / "QUILLMAR.CFG";
    const std::vector<uint8_t> old = GoodBytes();
    testutil::WriteFile(file.string(), old);
    chmod(file.c_str(), 0644);
    chmod(dir.c_str(), 0555);
    // The plain user owns the file and its mode 0644 lets him overwrite it, so the refusal can
    // only come from the directory. The old bytes must remain.
    const int status = AsPlainUser({dir, file}, [&] {
        CfgRecord record{};
        char m[MNU_CFG_PATH] = "";
        MnuCfgWrite(&record, "C:\\QMVANT\\QUILLMAR.CFG", m);
        return std::strcmp(m, "Unable To Save The Config File : C:\\QMVANT\\QUILLMAR.CFG") == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testutil::ReadFile(file.string()), old);
    // Write permission comes back so that the file inside can be deleted along with the temporary
    // tree.
    chmod(dir.c_str(), 0755);
}

TEST_F(Config, AFailedSaveKeepsTheOldFile) {
    fs::create_directories(dir_.path() / "C");
    const std::vector<uint8_t> old(506, 0x5A);
    testutil::WriteFile((dir_.path() / "C" / "QUILLMAR.CFG").string(), old);
    CfgRecord record{};
    char message[MNU_CFG_PATH] = "";
    // A file size limit below one record makes the write fail part-way.
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ would kill the test process; when it is ignored, a write past the limit
    // returns an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Only the soft limit is lowered, because a plain user could not raise the hard one again. 100
    // is below 506, so the file can be opened but not filled, which gives "Save To The" instead of
    // the "Save The" of a target that is refused outright.
    tiny.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &tiny);
    MnuCfgWrite(&record, "C:\\QUILLMAR.CFG", message);
    // Restored before the checks, since the limit holds for the whole process and would also cut
    // off a test log written to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_STREQ(message, "Unable To Save To The Config File : C:\\QUILLMAR.CFG");
    EXPECT_EQ(testutil::ReadFile((dir_.path() / "C" / "QUILLMAR.CFG").string()), old);
    // A scratch file left behind would show as the record's name followed by a dot.
    for (const auto& e : fs::directory_iterator(dir_.path() / "C"))
        EXPECT_EQ(e.path().filename().string().find("QUILLMAR.CFG."), std::string::npos) << e.path();
}

}  // namespace
