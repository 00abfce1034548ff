// Outputs on a host others share: what a replaced file keeps (its access
// control list and extended attributes), links in sticky directories, and
// names that would drive the terminal when printed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "plathost.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using testutil::Quote;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

using testutil::ReadText;

// What a shell command prints on its standard output.
std::string Output(const std::string& command, const testutil::TempDir& dir) {
    const std::string out = dir.file("command.out");
    testutil::Run(command + " >" + Quote(out) + " 2>&1");
    return ReadText(out);
}

int Convert(const std::string& output, const std::string& extra = "") {
    return testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(output) + " " + extra);
}

}  // namespace

// A replaced file keeps its ACL (with the group's own right, which the mode
// shows only as the mask) and its user attributes, as cp -p and editors
// keep them.
TEST(HostSafety, AReplacedFileKeepsItsAclAndAttributes) {
    REQUIRE_TOOL("setfacl");
    REQUIRE_TOOL("setfattr");
    testutil::TempDir dir;
    const std::string probe = dir.file("probe");
    std::ofstream(probe) << "x";
    if (testutil::Run("setfattr -n user.probe -v 1 " + Quote(probe) + " 2>/dev/null") != 0 ||
        testutil::Run("setfacl -m u:nobody:r " + Quote(probe) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "this file system keeps no ACLs or user attributes";
    const struct {
        const char* what;
        const char* setup;  // FILE is the output
    } cases[] = {
        {"an ACL with a wider mask than the group's right", "chmod 640 FILE && setfacl -m u:nobody:rw,g::r FILE"},
        {"user attributes", "setfattr -n user.origin -v scanner FILE && setfattr -n user.empty FILE"},
        {"both, and a default-less named group", "setfacl -m g:nogroup:rwx FILE && setfattr -n user.k -v v FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("out.gif");
        fs::remove(file);
        ASSERT_EQ(Convert(file, "--quiet --colours 16"), 0);
        std::string setup = c.setup;
        for (size_t at; (at = setup.find("FILE")) != std::string::npos;) setup.replace(at, 4, Quote(file));
        ASSERT_EQ(testutil::Run(setup), 0);
        const std::string acl = Output("getfacl -c " + Quote(file), dir);
        const std::string attrs = Output("getfattr -d " + Quote(file), dir);
        const std::string mode = Output("stat -c %A " + Quote(file), dir);
        ASSERT_EQ(Convert(file, "--quiet"), 0);
        EXPECT_EQ(Output("getfacl -c " + Quote(file), dir), acl);
        EXPECT_EQ(Output("getfattr -d " + Quote(file), dir), attrs);
        EXPECT_EQ(Output("stat -c %A " + Quote(file), dir), mode);
        EXPECT_EQ(ReadText(file).substr(0, 3), "GIF");
    }
}

// Links in a sticky world-writable directory are followed as the kernel
// follows them with fs.protected_symlinks: by root too, only a link of the
// follower's own or of the directory's owner. A refused link leaves its
// target as it was.
TEST(HostSafety, LinksInStickyDirectoriesFollowTheKernelsRule) {
    if (geteuid() != 0) GTEST_SKIP() << "links of other users need root";
    constexpr uid_t kOther = 65534;
    const struct {
        mode_t dirMode;
        uid_t dirOwner;
        uid_t linkOwner;
        bool followed;
    } cases[] = {
        {01777, 0, kOther, false},      // planted in /tmp by another user
        {01777, 0, 0, true},            // the follower's own link
        {01777, kOther, kOther, true},  // the directory's owner's link
        {00777, 0, kOther, true},       // not sticky
        {01775, 0, kOther, true},       // sticky, but not world-writable
    };
    testutil::TempDir dir;
    // The link is the output's own name, or a directory on its way.
    for (const bool viaDirectory : {false, true}) {
        for (const auto& c : cases) {
            char what[96];
            std::snprintf(what, sizeof(what), "%s: directory %o of %u, link of %u",
                          viaDirectory ? "a directory link" : "the name's link", static_cast<unsigned>(c.dirMode),
                          static_cast<unsigned>(c.dirOwner), static_cast<unsigned>(c.linkOwner));
            SCOPED_TRACE(what);
            const std::string shared = dir.file("shared");
            const std::string victims = dir.file("victims");
            const std::string victim = victims + "/out.gif";
            fs::remove_all(shared);
            fs::create_directories(shared);
            fs::create_directories(victims);
            std::ofstream(victim) << "precious";
            const std::string link = shared + (viaDirectory ? "/d" : "/out.gif");
            const std::string output = viaDirectory ? link + "/out.gif" : link;
            fs::create_symlink(viaDirectory ? victims : victim, link);
            ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
            ASSERT_EQ(chown(shared.c_str(), c.dirOwner, 0), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.dirMode), 0);
            const std::string err = dir.file("err");
            const int status = testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(output) +
                                             " --quiet 2>" + Quote(err));
            EXPECT_EQ(status, c.followed ? 0 : 1) << ReadText(err);
            EXPECT_EQ(ReadText(victim) == "precious", !c.followed);
            EXPECT_TRUE(fs::is_symlink(link));
            if (!c.followed) {
                EXPECT_NE(ReadText(err).find("Permission denied"), std::string::npos) << ReadText(err);
            }
        }
    }
}

// Names are printed as the shell would take them back, with every byte
// that would act on the terminal escaped; plain names are unchanged.
TEST(HostSafety, NamesThatWouldDriveTheTerminalArePrintedQuoted) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain name.gif", "plain name.gif"},
        {"caf\xC3\xA9.gif", "caf\xC3\xA9.gif"},
        {"a\x1B[2Jb.gif", "'a'$'\\033''[2Jb.gif'"},
        {"two\nlines", "'two'$'\\n''lines'"},
        {"it's\t", "'it'\\''s'$'\\t'"},
        {"\x1B]0;title\x07", "$'\\033'']0;title'$'\\a'"},
        {"c1\xC2\x9B" "31m", "'c1'$'\\302\\233''31m'"},  // CSI as one UTF-8 character
        {"stray\xFF", "'stray'$'\\377'"},
    };
    for (const auto& c : cases) EXPECT_EQ(PlatQuotedName(c.name), c.shown) << c.name;
    EXPECT_EQ(PlatPrintableText("Unable To Open File : a\x1B[2Jb"), "Unable To Open File : a\\033[2Jb");

    // End to end: the message names the file quoted and holds no control
    // byte; --identify --json gives the name exactly, as JSON escapes it.
    testutil::TempDir dir;
    const std::string name = "x\x1B[31m.gif";
    const std::string err = dir.file("err");
    EXPECT_EQ(testutil::Run("cd " + Quote(dir.path().string()) + " && " + Quote(kMorphast) + " --convert " + Quote(name) +
                            " out.gif 2>" + Quote(err)),
              1);
    const std::string message = ReadText(err);
    EXPECT_EQ(message.find('\x1B'), std::string::npos) << message;
    EXPECT_EQ(message.rfind("morphast: 'x'$'\\033''[31m.gif': ", 0), 0u) << message;
    const std::string json = Output("cd " + Quote(dir.path().string()) + " && " + Quote(kMorphast) +
                                        " --identify --json " + Quote(name),
                                    dir);
    EXPECT_EQ(json.rfind("{\"file\":\"x\\u001b[31m.gif\",", 0), 0u) << json;
}

// A replaced output reaches the disk before it takes the name: the staged
// file is flushed before it is linked in, and the directory after the
// rename (a batch flushes its directory once, after its last rename). Read
// from the system calls themselves.
TEST(HostSafety, OutputsAreFlushedBeforeTheyTakeTheNameAndTheDirectoryAfter) {
    REQUIRE_TOOL("strace");
    testutil::TempDir dir;
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) ASSERT_EQ(Convert(dir.file(name), "--quiet --colours 16"), 0);
    fs::create_directory(dir.file("out"));
    const struct {
        const char* what;
        std::string args;
        size_t renames;
    } cases[] = {
        {"one file", Quote(kSample) + " " + Quote(dir.file("out/one.gif")), 1},
        {"a batch", Quote(dir.file("a.gif")) + " " + Quote(dir.file("b.gif")) + " " + Quote(dir.file("c.gif")) +
                        " --output-dir " + Quote(dir.file("out")) + " --type gif -j 1",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string trace = dir.file("trace");
        // LeakSanitizer cannot run under a tracer.
        ASSERT_EQ(testutil::Run("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e trace=fsync,linkat,rename,renameat,renameat2,openat -o " +
                                Quote(trace) + " " + Quote(kMorphast) + " --convert " + c.args + " --quiet"),
                  0);
        // The descriptors of staged files and of directories opened for
        // reading, and which of them were flushed (on one thread, so that
        // no call is cut in two in the trace).
        std::map<std::string, std::set<std::string>> staged, dirs, flushed;
        size_t renames = 0, dirFlushes = 0, dirFlushesAfterLastRename = 0;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            const std::string tid = line.substr(0, line.find(' '));
            const std::string result = line.substr(line.rfind('=') + 1);
            const std::string fd = result.substr(result.find_first_not_of(' '));
            if (line.find("openat(") != std::string::npos) {
                // A number given out again is a new descriptor.
                staged[tid].erase(fd);
                dirs[tid].erase(fd);
                flushed[tid].erase(fd);
            }
            if (line.find("O_TMPFILE") != std::string::npos) staged[tid].insert(fd);
            if (line.find("O_DIRECTORY") != std::string::npos && line.find("O_PATH") == std::string::npos)
                dirs[tid].insert(fd);
            if (line.find("fsync(") != std::string::npos) {
                const std::string arg = line.substr(line.find("fsync(") + 6, line.find(')') - line.find("fsync(") - 6);
                flushed[tid].insert(arg);
                if (dirs[tid].count(arg)) {
                    ++dirFlushes;
                    if (renames == c.renames) ++dirFlushesAfterLastRename;
                }
            }
            if (line.find("linkat(AT_FDCWD, \"/proc/self/fd/") != std::string::npos) {
                const size_t at = line.find("/proc/self/fd/") + 14;
                const std::string linked = line.substr(at, line.find('"', at) - at);
                EXPECT_TRUE(staged[tid].count(linked) && flushed[tid].count(linked)) << "linked unflushed: " << line;
            }
            if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) ++renames;
        }
        EXPECT_EQ(renames, c.renames);
        EXPECT_EQ(dirFlushes, 1u);
        EXPECT_EQ(dirFlushesAfterLastRename, 1u);
    }
}

// When an attribute cannot be given to the new file, the conversion says
// which and fails, and the old file stays as it was, with nothing left
// beside it. The failure is the system's own answer, made by a shim in
// front of fsetxattr.
TEST(HostSafety, AnAttributeThatCannotBeKeptFailsTheOutputAndKeepsTheOldFile) {
    REQUIRE_TOOL("setfattr");
    REQUIRE_TOOL("cc");
    testutil::TempDir dir;
    const std::string shim = dir.file("shim.c");
    std::ofstream(shim) << "#include <errno.h>\n#include <stddef.h>\n"
                           "int fsetxattr(int fd, const char* n, const void* v, size_t s, int f) {\n"
                           "    (void)fd; (void)n; (void)v; (void)s; (void)f; errno = ENOSPC; return -1; }\n";
    ASSERT_EQ(testutil::Run("cc -shared -fPIC -o " + Quote(dir.file("shim.so")) + " " + Quote(shim)), 0);
    const std::string file = dir.file("old.gif");
    ASSERT_EQ(Convert(file, "--quiet --colours 16"), 0);
    if (testutil::Run("setfattr -n user.origin -v scanner " + Quote(file) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "this file system keeps no user attributes";
    const std::string before = ReadText(file);
    const std::string err = dir.file("err");
    // A sanitizer's runtime may come after the shim in the list of
    // libraries: that is fine here.
    const int status = testutil::Run("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" LD_PRELOAD=" +
                                     Quote(dir.file("shim.so")) + " " + Quote(kMorphast) + " --convert " +
                                     Quote(kSample) + " " + Quote(file) + " 2>" + Quote(err));
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadText(err).find("cannot keep the attribute user.origin of the file it replaces: No space left on device"),
              std::string::npos)
        << ReadText(err);
    EXPECT_TRUE(ReadText(file) == before);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"err", "old.gif", "shim.c", "shim.so"}));
}
