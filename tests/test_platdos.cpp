// Headless tests of the DOS file personality: drives, resolution without
// regard to case, "..", find-first order, masks and attributes, the
// directory calls and the critical-error hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ifi.hpp"
#include "iff.hpp"
#include "plat.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a small DOS-style drive tree in a temporary directory and checks how the platform layer
// maps DOS paths, searches and errors onto it. The fixture points C:, A: and D: at host
// directories through MORPH_DRIVES, then calls PlatReset so the layer reads that setting and the
// working directory afresh. Path tests compare PlatHostPath with the real spelling on disk, and
// search tests go through Find, which runs the first/next pair to its end. The critical-error
// tests share the global gLog, which each clears before use, and feed it through Hook.
class PlatDos : public ::testing::Test {
protected:
    // The environment and the working directory must both be set before PlatReset, because the
    // start drive follows the working directory. A: is mapped to "floppy", which is deliberately
    // not created here, so it acts as a drive with no diskette.
    void SetUp() override {
        old_ = fs::current_path();
        c_ = dir_.path() / "C";
        fs::create_directories(c_ / "Pics" / "SubDir");
        fs::create_directories(c_ / "Pics" / ".git");
        for (const char* f : {"A.GIF", "b.gif", "c.PCX", ".hidden", "README"}) testutil::WriteFile((c_ / "Pics" / f).string(), {1, 2, 3});
        testutil::WriteFile((c_ / "AUTOEXEC.BAT").string(), {'R', 'E', 'M', '\r', '\n'});
        std::string drives = "C=" + c_.string() + ";A=" + (dir_.path() / "floppy").string() + ";D=" +
                             (dir_.path() / "D").string();
        fs::create_directories(dir_.path() / "D");
        setenv("MORPH_DRIVES", drives.c_str(), 1);
        fs::current_path(c_);
        PlatReset();
    }
    // Leaves the temporary tree before dir_ is destroyed, since gtest runs TearDown ahead of the
    // fixture's destructor. The reset comes last so that the layer does not keep this test's drive
    // map.
    void TearDown() override {
        fs::current_path(old_);
        unsetenv("MORPH_DRIVES");
        PlatReset();
    }
    std::string C(const std::string& rel) const { return (c_ / rel).string(); }

    testutil::TempDir dir_;
    fs::path old_, c_;
};

// Collects the names of a whole search in the order they arrive. The result of the first call goes
// to err when given; on failure the list is empty, so a caller without err can't tell a bad path
// from no match. A search that started well must end with PLAT_ENOMOREFILES.
std::vector<std::string> Find(const char* path, unsigned attrib, unsigned* err = nullptr) {
    std::vector<std::string> names;
    PlatFind f;
    unsigned e = PlatFindFirst(path, attrib, &f);
    if (err) *err = e;
    if (e) return names;
    while (e == 0) {
        names.push_back(f.name);
        e = PlatFindNext(&f);
    }
    EXPECT_EQ(e, PLAT_ENOMOREFILES);
    return names;
}

TEST_F(PlatDos, ResolvesWithoutRegardToCase) {
    EXPECT_EQ(PlatHostPath("C:\\PICS\\A.GIF", false), C("Pics/A.GIF"));
    EXPECT_EQ(PlatHostPath("c:\\pics\\a.gif", false), C("Pics/A.GIF"));
    EXPECT_EQ(PlatHostPath("C:\\Pics\\B.GIF", false), C("Pics/b.gif"));
    EXPECT_EQ(PlatHostPath("C:/pics/readme", false), C("Pics/README"));
    EXPECT_EQ(PlatHostPath("C:\\AUTOEXEC.BAT", false), C("AUTOEXEC.BAT"));
}

TEST_F(PlatDos, ExactMatchComesFirst) {
    // Puts a.gif beside the fixture's A.GIF, which needs a host file system that distinguishes
    // case. Each exact spelling must then find its own file.
    testutil::WriteFile(C("Pics/a.gif"), {9});
    EXPECT_EQ(PlatHostPath("C:\\PICS\\a.gif", false), C("Pics/a.gif"));
    EXPECT_EQ(PlatHostPath("C:\\PICS\\A.GIF", false), C("Pics/A.GIF"));
    EXPECT_EQ(PlatHostPath("C:\\PICS\\a.GIF", false), C("Pics/A.GIF"));  // first in name order
}

TEST_F(PlatDos, DotDotAndDotAndNewNames) {
    // SUBDIR and ".." cancel out and "." adds nothing, leaving PICS\A.GIF.
    EXPECT_EQ(PlatHostPath("C:\\PICS\\SUBDIR\\..\\.\\A.GIF", false), C("Pics/A.GIF"));
    EXPECT_EQ(PlatHostPath("C:\\..\\..\\PICS", false), C("Pics"));  // stops at the root
    // With true as second argument, parts that don't exist yet are accepted. Existing parts take
    // the host's spelling (PICS becomes Pics), and new ones keep the case as typed.
    EXPECT_EQ(PlatHostPath("C:\\PICS\\NewFile.Txt", true), C("Pics/NewFile.Txt"));
    EXPECT_EQ(PlatHostPath("C:\\NEWDIR\\Sub\\x.gif", true), C("NEWDIR/Sub/x.gif"));
    EXPECT_EQ(PlatHostPath("C:\\", false), c_.string());
}

TEST_F(PlatDos, HostPathsPassThrough) {
    EXPECT_EQ(PlatHostPath("/etc/passwd", false), "/etc/passwd");
    // A relative host path comes back unchanged, whereas the bare name a.gif in
    // DrivesAndCurrentDirectory resolves to a full path.
    EXPECT_EQ(PlatHostPath("some/Rel/Path.gif", false), "some/Rel/Path.gif");
    EXPECT_EQ(PlatHostPath("Q:\\NOWHERE", false), "");  // unmapped drive
}

TEST_F(PlatDos, DrivesAndCurrentDirectory) {
    unsigned d = 0;
    PlatGetDrive(&d);
    // Drives count from 1 here, so A: is 1, C: is 3 and Z: is 26. The critical-error word counts
    // from 0 instead.
    EXPECT_EQ(d, 3u);  // the working directory is C:'s root
    char buf[128];
    ASSERT_NE(PlatGetCwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "C:\\");
    EXPECT_EQ(PlatChDir("pics"), 0u);
    EXPECT_STREQ(PlatGetCwd(buf, sizeof buf), "C:\\Pics");
    EXPECT_EQ(fs::current_path(), c_ / "Pics");  // in step with the host
    EXPECT_EQ(PlatHostPath("a.gif", false), C("Pics/A.GIF"));
    EXPECT_EQ(PlatHostPath("INTELACE.TMP", true), C("Pics/INTELACE.TMP"));
    EXPECT_EQ(PlatChDir("SUBDIR"), 0u);
    EXPECT_EQ(PlatChDir(".."), 0u);
    EXPECT_STREQ(PlatGetCwd(buf, sizeof buf), "C:\\Pics");
    // A failed change must leave the directory alone: C: is still at \Pics when the test comes
    // back to it below.
    EXPECT_EQ(PlatChDir("NOPE"), PLAT_EPATHNOTFOUND);
    // Other drives keep their own current directory; Z: is the host root.
    EXPECT_EQ(PlatSetDrive(26, nullptr), 0u);
    PlatGetDrive(&d);
    EXPECT_EQ(d, 26u);
    EXPECT_STREQ(PlatGetCwd(buf, sizeof buf), "Z:\\");
    // With no backslash after the colon, the name is relative to C:'s current directory, even
    // though Z: is the current drive.
    EXPECT_EQ(PlatHostPath("C:A.GIF", false), C("Pics/A.GIF"));  // C:'s own directory
    EXPECT_EQ(PlatSetDrive(3, nullptr), 0u);
    EXPECT_STREQ(PlatGetCwd(buf, sizeof buf), "C:\\Pics");
    EXPECT_EQ(PlatSetDrive(17, nullptr), PLAT_EINVALIDDRIVE);  // Q: unmapped
    // "C:\Pics" needs 8 bytes with its terminator, so 5 must give null.
    EXPECT_EQ(PlatGetCwd(buf, 5), nullptr);                    // does not fit
    std::string dc;
    EXPECT_EQ(PlatGetDriveCwd(3, &dc), 0u);
    EXPECT_EQ(dc, "\\Pics");
    EXPECT_EQ(PlatDriveRoot('c'), c_.string());
    EXPECT_EQ(PlatDriveRoot('Z'), "/");
}

// The start drive is worked out at reset, so each change of the host directory is followed by
// PlatDosReset. The root lies below no mapped directory and falls to Z:; a directory deep inside
// C: gives C: with the rest as its path.
TEST_F(PlatDos, StartDriveFollowsTheWorkingDirectory) {
    fs::current_path("/");
    PlatDosReset();
    unsigned d = 0;
    PlatGetDrive(&d);
    EXPECT_EQ(d, 26u);
    fs::current_path(c_ / "Pics" / "SubDir");
    PlatDosReset();
    PlatGetDrive(&d);
    EXPECT_EQ(d, 3u);
    char buf[128];
    EXPECT_STREQ(PlatGetCwd(buf, sizeof buf), "C:\\Pics\\SubDir");
}

TEST_F(PlatDos, FindFirstSortsMatchesAndFilters) {
    EXPECT_EQ(Find("C:\\PICS\\*.GIF", PLAT_A_NORMAL), (std::vector<std::string>{"A.GIF", "b.gif"}));
    EXPECT_EQ(Find("c:\\pics\\*.pcx", PLAT_A_NORMAL), (std::vector<std::string>{"c.PCX"}));
    EXPECT_EQ(Find("C:\\PICS\\?.gif", PLAT_A_NORMAL), (std::vector<std::string>{"A.GIF", "b.gif"}));
    // "*.*" also takes README, which has no dot. The order ignores case: by byte value README
    // would come before b.gif.
    EXPECT_EQ(Find("C:\\PICS\\*.*", PLAT_A_NORMAL), (std::vector<std::string>{"A.GIF", "b.gif", "c.PCX", "README"}));
    // The attribute adds directories to the plain files, it doesn't select them alone. .git stays
    // out because it is hidden as well, and appears only once both bits are given.
    EXPECT_EQ(Find("C:\\PICS\\*.*", PLAT_A_SUBDIR),
              (std::vector<std::string>{".", "..", "A.GIF", "b.gif", "c.PCX", "README", "SubDir"}));
    EXPECT_EQ(Find("C:\\PICS\\*.*", PLAT_A_SUBDIR | PLAT_A_HIDDEN),
              (std::vector<std::string>{".", "..", ".git", ".hidden", "A.GIF", "b.gif", "c.PCX", "README", "SubDir"}));
    EXPECT_EQ(Find("C:\\PICS\\*.", PLAT_A_NORMAL), (std::vector<std::string>{"README"}));
    // A root has no "." and "..".
    EXPECT_EQ(Find("C:\\*.*", PLAT_A_SUBDIR), (std::vector<std::string>{"AUTOEXEC.BAT", "Pics"}));
    // A directory looked up by name (INSTALL's check) and relative masks.
    EXPECT_EQ(Find("C:\\PICS", PLAT_A_SUBDIR), (std::vector<std::string>{"Pics"}));
    PlatChDir("C:\\PICS");
    EXPECT_EQ(Find("*.GIF", PLAT_A_NORMAL), (std::vector<std::string>{"A.GIF", "b.gif"}));
    // Three different failures: a good directory with no match, a missing directory, and an
    // unmapped drive.
    unsigned err = 0;
    Find("C:\\PICS\\*.TIF", PLAT_A_NORMAL, &err);
    EXPECT_EQ(err, PLAT_ENOMOREFILES);
    Find("C:\\NOPE\\*.*", PLAT_A_NORMAL, &err);
    EXPECT_EQ(err, PLAT_EPATHNOTFOUND);
    Find("Q:\\*.*", PLAT_A_NORMAL, &err);
    EXPECT_EQ(err, PLAT_EINVALIDDRIVE);
}

TEST_F(PlatDos, FindRecordCarriesAttributesAndSize) {
    PlatFind f;
    ASSERT_EQ(PlatFindFirst("C:\\PICS\\SUBDIR", PLAT_A_SUBDIR, &f), 0u);
    // Masking first lets other attribute bits be set without failing the check.
    EXPECT_EQ(f.attrib & PLAT_A_SUBDIR, PLAT_A_SUBDIR);
    ASSERT_EQ(PlatFindFirst("C:\\PICS\\A.GIF", PLAT_A_NORMAL, &f), 0u);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.attrib & PLAT_A_SUBDIR, 0u);
    EXPECT_GT(f.wrDate, 0u);
    unsigned a = 0;
    EXPECT_EQ(PlatGetFileAttr("C:\\PICS\\SUBDIR", &a), 0u);
    EXPECT_EQ(a & PLAT_A_SUBDIR, PLAT_A_SUBDIR);
    // The leading dot of the host name is what shows up as the hidden attribute.
    EXPECT_EQ(PlatGetFileAttr("C:\\PICS\\.HIDDEN", &a), 0u);
    EXPECT_EQ(a & PLAT_A_HIDDEN, PLAT_A_HIDDEN);
    EXPECT_EQ(PlatGetFileAttr("C:\\PICS\\NONE", &a), PLAT_EFILENOTFOUND);
}

TEST_F(PlatDos, LongNamesAreKeptWhole) {
    // At 30 characters with blanks, this is far over the 8.3 form, so any shortening would show in
    // the comparisons.
    const std::string longName = "A Rather Long Picture Name.gif";
    testutil::WriteFile(C("Pics/" + longName), {1});
    PlatFind f;
    ASSERT_EQ(PlatFindFirst("C:\\PICS\\A RATHER*", PLAT_A_NORMAL, &f), 0u);
    EXPECT_EQ(std::string(f.name), longName);
    EXPECT_EQ(PlatHostPath(("C:\\PICS\\" + longName).c_str(), false), C("Pics/" + longName));
}

TEST_F(PlatDos, MakeRenameDeleteAndFreeSpace) {
    EXPECT_EQ(PlatMkDir("C:\\QMVANT"), 0u);
    EXPECT_TRUE(fs::is_directory(C("QMVANT")));
    EXPECT_EQ(PlatMkDir("C:\\qmvant"), PLAT_EACCESS);  // exists
    EXPECT_EQ(PlatMkDir("C:\\NO\\SUCH"), PLAT_EPATHNOTFOUND);
    FILE* f = PlatFopen("C:\\QMVANT\\XKT", "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(C("QMVANT/XKT")));
    EXPECT_EQ(PlatRename("C:\\QMVANT\\XKT", "C:\\QMVANT\\Xkt2.Tmp"), 0u);
    EXPECT_TRUE(fs::exists(C("QMVANT/Xkt2.Tmp")));
    EXPECT_EQ(PlatRemove("c:\\qmvant\\XKT2.TMP"), 0u);
    EXPECT_FALSE(fs::exists(C("QMVANT/Xkt2.Tmp")));
    EXPECT_EQ(PlatRemove("C:\\QMVANT\\XKT2.TMP"), PLAT_EFILENOTFOUND);
    // Succeeds only because the one file inside was removed above; a directory must be empty to be
    // removed.
    EXPECT_EQ(PlatRmDir("C:\\QMVANT"), 0u);
    PlatDiskFree df{};
    ASSERT_EQ(PlatGetDiskFree(3, &df), 0u);
    EXPECT_EQ(df.bytesPerSector, 512u);
    EXPECT_GT(df.availClusters, 0u);
    // Widened to 64 bits before multiplying, so that an oversized result can't wrap round and pass
    // the limit below. That limit is 2 GiB, the point where a signed 32-bit byte count would turn
    // negative.
    uint64_t bytes = static_cast<uint64_t>(df.availClusters) * df.sectorsPerCluster * df.bytesPerSector;
    EXPECT_LT(bytes, 0x80000000ull);
    EXPECT_EQ(PlatGetDiskFree(17, &df), PLAT_EINVALIDDRIVE);
}

TEST_F(PlatDos, DrivePresence) {
    // Starts as true so that the check for false proves the call wrote its answer.
    bool remote = true;
    EXPECT_EQ(PlatIoctlRemote(3, &remote), 0u);  // C: mapped and present
    EXPECT_FALSE(remote);
    EXPECT_EQ(PlatIoctlRemote(4, &remote), 0u);               // D:
    EXPECT_EQ(PlatIoctlRemote(26, &remote), 0u);              // Z:
    EXPECT_EQ(PlatIoctlRemote(1, &remote), PLAT_EINVALIDDRIVE);  // A: mapped, no directory
    EXPECT_EQ(PlatIoctlRemote(2, &remote), PLAT_EINVALIDDRIVE);  // B: unmapped
}

TEST_F(PlatDos, DefaultCIsCreatedOnFirstUse) {
    testutil::TempDir data;
    // The variables must change before PlatDosReset. With no MORPH_DRIVES, C: falls back to a
    // directory below XDG_DATA_HOME, which has to exist once the drive has been used.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    unsetenv("MORPH_DRIVES");
    PlatDosReset();
    std::string root = PlatDriveRoot('C');
    // Made canonical because the temporary path may run through a symbolic link.
    EXPECT_EQ(root, (fs::weakly_canonical(data.path()) / "morphast" / "C").string());
    EXPECT_EQ(PlatIoctlRemote(3, nullptr), 0u);
    EXPECT_TRUE(fs::is_directory(root));
    // TearDown doesn't clear this variable, so the test does it.
    unsetenv("XDG_DATA_HOME");
}

TEST_F(PlatDos, ImageLibraryOpensThroughTheResolution) {
    testutil::WriteFile(C("Pics/Photo.Gif"), {'G', 'I', 'F', '8', '7', 'a', 1, 2, 3, 4});
    IffOpenRec rec{};
    rec.fileName = "C:\\PICS\\PHOTO.GIF";
    rec.mode = IFF_MODE_READ;
    IfiFile* file = nullptr;
    ASSERT_EQ(IfiOpen(&rec, IFF_MODE_READ, &file), 0u);
    uint8_t b[8] = {};
    EXPECT_EQ(IfiReadBytes(b, 8, file), 0u);
    EXPECT_EQ(b[0], 'G');
    EXPECT_EQ(b[7], 2);
    IfiClose(&file);
}

// ---- Critical errors ----------------------------------------------------------

struct HookLog {
    int calls = 0;
    uint16_t word = 0, code = 0;
    int16_t answer = PLAT_CRIT_RETRY;
    std::string createOnRetry;
};
HookLog gLog;

// Creates the directory before returning, so that the retried access already finds it.
int16_t Hook(uint16_t word, uint16_t code, const PlatDevHeader*) {
    ++gLog.calls;
    gLog.word = word;
    gLog.code = code;
    if (!gLog.createOnRetry.empty()) fs::create_directories(gLog.createOnRetry);
    return gLog.answer;
}

TEST_F(PlatDos, CriticalErrorRetrySucceeds) {
    gLog = HookLog{};
    PlatSetCritHook(Hook);
    // Two failures are queued and each is answered with retry, so the hook runs twice and the
    // third attempt succeeds.
    PlatSimulateDeviceError('C', ENOMEDIUM, 2);
    PlatFind f;
    EXPECT_EQ(PlatFindFirst("C:\\PICS\\*.GIF", PLAT_A_NORMAL, &f), 0u);
    EXPECT_STREQ(f.name, "A.GIF");
    EXPECT_EQ(gLog.calls, 2);
    EXPECT_EQ(gLog.word, 0x0002);  // drive C, reading
    EXPECT_EQ(gLog.code, 2);       // not ready
}

TEST_F(PlatDos, CriticalErrorFailReturnsTheError) {
    gLog = HookLog{};
    gLog.answer = PLAT_CRIT_FAIL;
    PlatSetCritHook(Hook);
    // Five failures are queued, but the first "fail" answer ends the call, hence a single hook
    // call.
    PlatSimulateDeviceError('C', ENOMEDIUM, 5);
    PlatFind f;
    EXPECT_EQ(PlatFindFirst("C:\\*.*", PLAT_A_NORMAL, &f), PLAT_ENOTREADY);
    EXPECT_EQ(gLog.calls, 1);
    // Writing to a write-protected drive: code 0, the write bit set.
    PlatSimulateDeviceError('C', EROFS, 1);
    // Cleared so that EROFS afterwards can only come from PlatFopen.
    errno = 0;
    EXPECT_EQ(PlatFopen("C:\\NEW.GIF", "wb"), nullptr);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(gLog.calls, 2);
    // The write bit 0x0100 plus drive 2, which is C: counted from 0. The call count of 2 includes
    // the search above, as gLog isn't cleared in between.
    EXPECT_EQ(gLog.word, 0x0102);
    EXPECT_EQ(gLog.code, 0);
    PlatSimulateDeviceError('C', EIO, 1);
    EXPECT_EQ(PlatMkDir("C:\\X"), PLAT_EGENERAL);
    EXPECT_EQ(gLog.code, 10);  // write fault
}

TEST_F(PlatDos, WithoutAHookTheErrorReturnsAtOnce) {
    gLog = HookLog{};
    // No hook is set here, and none may be left from an earlier test. The single queued failure is
    // used up by the first call, so the second one succeeds.
    PlatSimulateDeviceError('C', ENOMEDIUM, 1);
    unsigned a = 0;
    EXPECT_EQ(PlatGetFileAttr("C:\\AUTOEXEC.BAT", &a), PLAT_ENOTREADY);
    EXPECT_EQ(gLog.calls, 0);
    EXPECT_EQ(PlatGetFileAttr("C:\\AUTOEXEC.BAT", &a), 0u);  // the next try works
}

TEST_F(PlatDos, AnEmptyFloppyDriveAsksAndRetries) {
    // A: is mapped to a directory that does not exist: "Not ready reading
    // drive A"; the hook "inserts the diskette" and answers retry.
    gLog = HookLog{};
    // Set after gLog is cleared, or the path would be lost. The retry then finds an empty root,
    // which has no "." or "..", so the search ends with no files instead of a drive error.
    gLog.createOnRetry = (dir_.path() / "floppy").string();
    PlatSetCritHook(Hook);
    unsigned err = 0;
    Find("A:\\*.*", PLAT_A_NORMAL, &err);
    EXPECT_EQ(err, PLAT_ENOMOREFILES);  // an empty diskette
    EXPECT_EQ(gLog.calls, 1);
    EXPECT_EQ(gLog.word, 0x0000);
    EXPECT_EQ(gLog.code, 2);
}

}  // namespace
