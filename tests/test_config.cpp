// The configuration record file and the places of the setup files.
#include <gtest/gtest.h>

#include <sys/resource.h>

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

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(dir_.path() / "C" / "QMVANT");
        setenv("MORPH_DRIVES", ("C=" + (dir_.path() / "C").string()).c_str(), 1);
        fs::current_path(dir_.path() / "C");
        unsetenv("QMSETUP");
        PlatReset();
    }
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        unsetenv("QMSETUP");
        PlatReset();
    }
    std::string Host(const std::string& rel) const { return (dir_.path() / "C" / rel).string(); }

    testutil::TempDir dir_;
    fs::path old_;
};

// A record as the suite writes it, with every byte telling its offset.
std::vector<uint8_t> GoodBytes() {
    std::vector<uint8_t> b(506);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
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
        {nullptr, "/opt/qm/bin/morphast", "/opt/qm/bin/QUILLMAR.CFG", "/opt/qm/bin/QUILLMAR.CTX",
         "/opt/qm/bin/DDT/QMDDT.CNF"},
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
    std::memset(cfg, 'x', sizeof cfg);
    MnuCfgLocate(cfg, ctx, dev, tooLong.c_str());
    EXPECT_STREQ(cfg, "");
    EXPECT_STREQ(ctx, "");
    EXPECT_STREQ(dev, "");
}

TEST_F(Config, ReadChecksTheFile) {
    auto shortFile = GoodBytes();
    shortFile.resize(505);
    auto noZero = GoodBytes();
    noZero[13] = 'S';  // "VANTOR_CONFIGS": the magic runs into the next byte
    auto otherMagic = GoodBytes();
    otherMagic[0] = 'W';
    auto version9 = GoodBytes();
    version9[14] = 9;
    auto longer = GoodBytes();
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
        char message[MNU_CFG_PATH] = "stale";
        EXPECT_EQ(MnuCfgRead(&record, "C:\\QMVANT\\QUILLMAR.CFG", message), c.result) << c.what;
        EXPECT_STREQ(message, c.message) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(&record, c.bytes.data(), sizeof record), 0) << c.what;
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
    std::memcpy(&record, bytes.data(), sizeof record);
    std::memcpy(record.magic, "GARBAGEGARBAGE", 14);  // no zero byte at all
    record.version = 3;
    record.marker = 0;
    std::strcpy(record.programName, "MORPHAST");
    record.outputType = 9;
    char message[MNU_CFG_PATH] = "stale";
    MnuCfgWrite(&record, "c:\\qmvant\\quillmar.cfg", message);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(record.marker, 250);

    auto written = testutil::ReadFile(Host("QMVANT/quillmar.cfg"));
    ASSERT_EQ(written.size(), 506u);
    std::vector<uint8_t> expected = bytes;
    std::memcpy(expected.data(), "VANTOR_CONFIG", 14);
    expected[14] = 10;
    expected[15] = 250;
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
    MnuCfgWrite(&record, "C:\\NODIR\\QUILLMAR.CFG", message);
    EXPECT_STREQ(message, "Unable To Save The Config File : C:\\NODIR\\QUILLMAR.CFG");
    // A full disk shows only when the buffered record is flushed at the
    // close; a save that did not happen must not pass for one.
    if (fs::exists("/dev/full")) {
        MnuCfgWrite(&record, "/dev/full", message);
        EXPECT_STREQ(message, "Unable To Save To The Config File : /dev/full");
    }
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
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &tiny);
    MnuCfgWrite(&record, "C:\\QUILLMAR.CFG", message);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_STREQ(message, "Unable To Save To The Config File : C:\\QUILLMAR.CFG");
    EXPECT_EQ(testutil::ReadFile((dir_.path() / "C" / "QUILLMAR.CFG").string()), old);
    for (const auto& e : fs::directory_iterator(dir_.path() / "C"))
        EXPECT_EQ(e.path().filename().string().find("QUILLMAR.CFG."), std::string::npos) << e.path();
}

}  // namespace
