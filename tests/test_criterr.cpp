// The critical-error question: its text, the keys it takes and its answer,
// alone and as the platform's hook inside a failing file operation.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convfixture.hpp"
#include "criterr.hpp"
#include "menu.hpp"
#include "plat.hpp"
#include "screen.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Row 19 (inside the message box) each time the question waits for a key.
std::vector<std::string> gSeen;
void Watch() { gSeen.push_back(PlatRowUtf8(19)); }

bool AllShow(const std::string& text) {
    if (gSeen.empty()) return false;
    for (const auto& row : gSeen)
        if (row.find(text) == std::string::npos) return false;
    return true;
}

PlatDevHeader Device(uint16_t attribute, const char* name) {
    PlatDevHeader d{};
    d.attribute = attribute;
    std::memcpy(d.name, name, 8);
    return d;
}

TEST(CritErr, AsksAndAnswers) {
    const PlatDevHeader disk = Device(0, "A       ");
    const PlatDevHeader printer = Device(0x8000, "LPT1    ");
    const PlatDevHeader stdinDev = Device(0x8001, "CON     ");
    const PlatDevHeader nul = Device(0x8004, "NUL     ");
    const PlatDevHeader odd = Device(0x8000, "\x01X\x7F\0\0\0\0\0");
    struct Case {
        uint16_t word, code;
        const PlatDevHeader* device;
        const char* keys;
        const char* message;
        int16_t answer;
    } cases[] = {
        {0x0000, 2, &disk, "y", "Not ready reading drive A. Retry (y/n)?", PLAT_CRIT_RETRY},
        {0x0102, 0, &disk, "N", "Write protect error writing drive C. Retry (y/n)?", PLAT_CRIT_FAIL},
        {0x0011, 4, nullptr, "Esc Enter x Y", "Data error reading drive B. Retry (y/n)?", PLAT_CRIT_RETRY},
        {0x8100, 9, &printer, "Esc n", "Printer out of paper error writing LPT1. Retry (y/n)?", PLAT_CRIT_FAIL},
        {0x8000, 0x1C, &stdinDev, "n", "General failure reading STDIN. Retry (y/n)?", PLAT_CRIT_FAIL},
        {0x8000, 15, &nul, "n", "Invalid disk change reading NULL. Retry (y/n)?", PLAT_CRIT_FAIL},
        {0x8000, 5, &odd, "n", "Invalid device request parameters reading ?X?. Retry (y/n)?", PLAT_CRIT_FAIL},
        {0x8000, 6, nullptr, "n", "Seek error reading device. Retry (y/n)?", PLAT_CRIT_FAIL},
    };
    for (const auto& c : cases) {
        int16_t answer = -1;
        gSeen.clear();
        screen::Run(c.keys, 0, [&] {
            PlatSetKeyObserver(Watch);
            answer = MnuCritErr(c.word, c.code, c.device);
        });
        EXPECT_EQ(answer, c.answer) << c.message;
        // Every key waited for with the question up; none left over.
        EXPECT_TRUE(AllShow(c.message)) << c.message << "\n" << (gSeen.empty() ? "" : gSeen[0]);
        EXPECT_EQ(PlatKeysQueued(), 0u);
        EXPECT_EQ(PlatKeysStarved(), 0u);
        EXPECT_EQ(PlatRowUtf8(19).find_first_not_of(' '), std::string::npos) << "box not removed";
    }
}

TEST(CritErr, TheBoxIsRedOnRow18) {
    gSeen.clear();
    screen::Run("y", 0, [&] {
        PlatSetKeyObserver([] {
            // " Not ready reading drive A. Retry (y/n)?" is 40 long: inner width 44.
            std::string top = std::string(17, ' ') + "┌", bottom = std::string(17, ' ') + "└";
            for (int i = 0; i < 44; ++i) top += "─", bottom += "─";
            std::vector<std::string> text(17);
            text.push_back(top + "┐");
            text.push_back(std::string(17, ' ') + "│  Not ready reading drive A. Retry (y/n)?   │");
            text.push_back(bottom + "┘");
            std::vector<std::string> attrs(17, std::string(80, '.'));
            for (int i = 0; i < 3; ++i) attrs.push_back(std::string(17, '.') + std::string(46, 'r'));
            gSeen.push_back(screen::Diff(text, attrs, {{'r', screen::Attr(14, 4)}}));
        });
        MnuCritErr(0, 2, nullptr);
    });
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0], "");
}

class CritErrHook : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::create_directories(dir_.path() / "C");
        fs::create_directories(dir_.path() / "A");
        testutil::WriteFile((dir_.path() / "A" / "PIC.GIF").string(), {1, 2, 3});
        setenv("MORPH_DRIVES", ("C=" + (dir_.path() / "C").string() + ";A=" + (dir_.path() / "A").string()).c_str(), 1);
        fs::current_path(dir_.path() / "C");
    }
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        PlatReset();
    }
    testutil::TempDir dir_;
    fs::path old_;
};

TEST_F(CritErrHook, RetryAndFailInsideAFileOperation) {
    // No diskette, then one inserted and Y pressed: the open succeeds.
    FILE* f = nullptr;
    gSeen.clear();
    screen::Run("Y", 0, [&] {
        PlatSetCritHook(MnuCritErr);
        PlatSetKeyObserver(Watch);
        PlatSimulateDeviceError('A', ENOMEDIUM, 1);
        f = PlatFopen("A:\\PIC.GIF", "rb");
    });
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(AllShow("Not ready reading drive A. Retry (y/n)?"));

    // A write-protected diskette and N: the write fails with its own error.
    gSeen.clear();
    screen::Run("Enter N", 0, [&] {
        PlatSetCritHook(MnuCritErr);
        PlatSetKeyObserver(Watch);
        PlatSimulateDeviceError('A', EROFS, 5);
        errno = 0;
        f = PlatFopen("A:\\NEW.GIF", "wb");
    });
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(gSeen.size(), 2u);
    EXPECT_TRUE(AllShow("Write protect error writing drive A. Retry (y/n)?"));
    EXPECT_FALSE(fs::exists(dir_.path() / "A" / "NEW.GIF"));
}

// The staged output of a conversion is made on the drive as any other
// write: a write-protected diskette asks the question, Y tries again, N
// fails with the reason and leaves the drive as it was.
TEST_F(CritErrHook, AConversionOntoAWriteProtectedDriveAsks) {
    const std::string input = (dir_.path() / "C" / "card.pcx").string();
    fs::copy_file(std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx", input);
    convfix::Job j;
    j.input = input;
    j.output = "A:\\X.GIF";
    std::string problem;
    const Settings s = convfix::MakeSettings(j, &problem);
    ASSERT_EQ(problem, "");
    const OutputRequest r = BuildOutputRequest(s);
    struct Case {
        const char* keys;
        const char* message;
        bool written;
    } cases[] = {{"Y", "", true}, {"N", "Cannot open file A:\\X.GIF: Read-only file system", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        fs::remove(dir_.path() / "A" / "X.GIF");
        gSeen.clear();
        int16_t cancelled = 0;
        char message[OUT_MESSAGE_SIZE] = "not run";
        screen::Run(c.keys, 0, [&] {
            PlatSetCritHook(MnuCritErr);
            PlatSetKeyObserver(Watch);
            PlatSimulateDeviceError('A', EROFS, 1);
            OutputImage(&r, &cancelled, message);
        });
        CmnErrSetSink(nullptr);
        EXPECT_EQ(std::string(message), c.message);
        EXPECT_TRUE(AllShow("Write protect error writing drive A. Retry (y/n)?"));
        EXPECT_EQ(fs::exists(dir_.path() / "A" / "X.GIF"), c.written);
        EXPECT_EQ(convfix::Listing((dir_.path() / "A").string()).size(), c.written ? 2u : 1u);
    }
    // A drive that really is read-only (a read-only bind mount of A: in a
    // private mount namespace, made by a child where the test may): the
    // staged file cannot be made, the question is asked, Y asks again while
    // the drive stays read-only, and N fails with the reason. A:'s file is
    // kept and nothing is added.
    fs::remove(dir_.path() / "A" / "X.GIF");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string a = (dir_.path() / "A").string();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(a.c_str(), a.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, a.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(77);
        gSeen.clear();
        int16_t cancelled = 0;
        char message[OUT_MESSAGE_SIZE] = "not run";
        screen::Run("Y N", 0, [&] {
            PlatSetCritHook(MnuCritErr);
            PlatSetKeyObserver(Watch);
            OutputImage(&r, &cancelled, message);
        });
        const bool ok = std::string(message) == "Cannot open file A:\\X.GIF: Read-only file system" &&
                        gSeen.size() == 2 && AllShow("Write protect error writing drive A. Retry (y/n)?");
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(convfix::Listing((dir_.path() / "A").string()).size(), 1u);
}

}  // namespace
