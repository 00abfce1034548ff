// The command line on a careless or hostile host, with batches on threads:
// the modes of outputs under the user's umask, descriptors the shell closed
// or passed as output names, and the names a killed run leaves. Under
// ThreadSanitizer the program itself is built with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platout.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using testutil::Quote;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

using testutil::ReadText;

void Spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// count copies of one picture (made from the test card at the size given)
// in dir/in, named p0000.gif ...; their paths.
std::vector<std::string> Inputs(const testutil::TempDir& dir, int count, const std::string& size) {
    fs::create_directories(dir.file("in"));
    const std::string seed = dir.file("seed.gif");
    EXPECT_EQ(testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(seed) + " --size " + size +
                            " --quiet"),
              0);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "in/p%04d.gif", i);
        paths.push_back(dir.file(name));
        fs::copy_file(seed, paths.back());
    }
    return paths;
}

std::string Words(const std::vector<std::string>& paths) {
    std::string words;
    for (const auto& p : paths) words += " " + Quote(p);
    return words;
}

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool PrivateMountsAvailable() {
    return geteuid() == 0 && testutil::Run("unshare --mount --propagation private true 2>/dev/null") == 0;
}

// A process id that no process has now: a child that has ended.
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

// Threads of a batch create their files under the process's umask and
// nothing else: a thread that set the umask to 0 for an instant to read it
// gave other threads' files mode 0666.
TEST(HostThreads, EveryOutputOfABatchTakesTheUmask) {
    testutil::TempDir dir;
    const std::vector<std::string> inputs = Inputs(dir, 1500, "2x2");
    const struct {
        const char* umask;
        mode_t mode;
    } cases[] = {{"022", 0644}, {"077", 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const std::string out = dir.file(std::string("out") + c.umask);
        fs::create_directories(out);
        ASSERT_EQ(testutil::Run("umask " + std::string(c.umask) + " && " + Quote(kMorphast) + " --convert" +
                                Words(inputs) + " --output-dir " + Quote(out) + " -j 16 --type gif --quiet"),
                  0);
        size_t outputs = 0, wrong = 0;
        for (const auto& e : fs::directory_iterator(out)) {
            struct stat st {};
            lstat(e.path().c_str(), &st);
            ++outputs;
            if ((st.st_mode & 07777) != c.mode) ++wrong;
        }
        EXPECT_EQ(outputs, inputs.size());
        EXPECT_EQ(wrong, 0u);
    }
}

// /dev/stdout, /dev/fd/N and /proc/self/fd/N name the descriptor the
// program was given: the picture goes there in order, after what the shell
// wrote before and before what it writes after, appending where the
// descriptor appends, as "-" does. The links of /dev are the test's own, in
// a private mount namespace.
TEST(HostThreads, ADescriptorNamedAsOutputIsWrittenAsStandardOutputIs) {
    if (!PrivateMountsAvailable()) {
        if (testutil::InCi()) FAIL() << "needs root and private mount namespaces";
        GTEST_SKIP() << "needs root and private mount namespaces";
    }
    testutil::TempDir dir;
    const struct {
        const char* type;
        const char* name;
        const char* shell;  // CMD is the conversion, OUT the file looked at
        const char* before;
        const char* after;
    } cases[] = {
        {"pnm", "/dev/stdout", "{ echo HEADER; CMD; echo TRAILER; } >OUT", "HEADER\n", "TRAILER\n"},
        {"png", "/dev/stdout", "echo LOG >OUT && CMD >>OUT", "LOG\n", ""},
        {"gif", "/dev/fd/3", "CMD 3>OUT", "", ""},
        {"pcx", "/proc/self/fd/4", "echo X >OUT && CMD 4>>OUT", "X\n", ""},
    };
    const std::string prepare =
        "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && ln -s /proc/self/fd /dev/fd && "
        "ln -s /proc/self/fd/1 /dev/stdout && ";
    auto run = [&](const std::string& shell, const std::string& type, const std::string& name,
                   const std::string& out) {
        std::string script = shell;
        const std::string cmd = Quote(kMorphast) + " --convert " + Quote(kSample) + " " + name + " --type " + type +
                                " 2>>" + Quote(dir.file("err"));
        script.replace(script.find("CMD"), 3, cmd);
        for (size_t at; (at = script.find("OUT")) != std::string::npos;) script.replace(at, 3, Quote(out));
        return testutil::Run("unshare --mount --propagation private sh -c " + Quote(prepare + script));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.type);
        const std::string ref = dir.file(std::string("ref.") + c.type);
        ASSERT_EQ(testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(ref) + " --quiet"), 0);
        const std::string out = dir.file(std::string("got.") + c.type);
        EXPECT_EQ(run(c.shell, c.type, c.name, out), 0) << ReadText(dir.file("err"));
        const std::string got = ReadText(out), wanted = c.before + ReadText(ref) + c.after;
        EXPECT_TRUE(got == wanted) << got.size() << " bytes where " << wanted.size() << " were wanted";
    }
    // A writer that seeks is refused there before anything is written, as
    // for "-".
    const std::string out = dir.file("got.tif");
    fs::remove(dir.file("err"));
    EXPECT_NE(run("echo KEEP >OUT && CMD >>OUT", "tiff", "/dev/stdout", out), 0);
    EXPECT_EQ(ReadText(out), "KEEP\n");
    EXPECT_NE(ReadText(dir.file("err")).find("cannot go to standard output"), std::string::npos) << ReadText(dir.file("err"));
}

// Descriptors the shell closed are opened onto /dev/null at start-up, so
// that no output file takes number 0, 1 or 2 and receives the messages of
// other files of the batch (or is taken for standard output).
TEST(HostThreads, ClosedStandardDescriptorsNeverBecomeOutputs) {
    testutil::TempDir dir;
    // Good and bad inputs in turn, so that messages come while outputs
    // are open.
    std::vector<std::string> inputs;
    for (const std::string& good : Inputs(dir, 40, "64x48")) {
        inputs.push_back(good);
        inputs.push_back(good.substr(0, good.size() - 4) + "-bad.ppm");
        Spit(inputs.back(), "P6\n40 40\n255\n\x01\x02\x03");
    }
    const std::string batch = Quote(kMorphast) + " --convert" + Words(inputs) + " --type gif --quiet --output-dir ";
    fs::create_directories(dir.file("ref"));
    ASSERT_EQ(testutil::Run(batch + Quote(dir.file("ref")) + " -j 1 2>/dev/null"), 1);
    const char* const closings[] = {"2>&-", ">&- 2>/dev/null", "<&- 2>/dev/null", "<&- >&- 2>&-"};
    for (const char* closing : closings) {
        SCOPED_TRACE(closing);
        const std::string out = dir.file("out");
        fs::remove_all(out);
        fs::create_directories(out);
        EXPECT_EQ(testutil::Run(batch + Quote(out) + " -j 8 " + closing), 1);
        const std::set<std::string> names = Names(dir.file("ref"));
        ASSERT_EQ(names.size(), 40u);
        EXPECT_EQ(Names(out), names);
        for (const auto& n : names) EXPECT_TRUE(ReadText(out + "/" + n) == ReadText(dir.file("ref/" + n))) << n;
    }
    // Standard input or output named as "-" while closed says so.
    const struct {
        const char* args;
        const char* message;
    } named[] = {
        {"--convert - x.gif <&-", "morphast: -: standard input is closed\n"},
        {"--convert in/p0000.gif - --type gif >&-", "morphast: -: standard output is closed\n"},
        {"--identify --json - <&- >named.out", ""},
    };
    for (const auto& c : named) {
        SCOPED_TRACE(c.args);
        const std::string err = dir.file("named.err");
        EXPECT_EQ(testutil::Run("cd " + Quote(dir.path().string()) + " && " + Quote(kMorphast) + " " + c.args + " 2>" +
                                Quote(err)),
                  1);
        EXPECT_EQ(ReadText(err), c.message);
    }
    EXPECT_NE(ReadText(dir.file("named.out")).find("\"error\":\"standard input is closed\""), std::string::npos);
}

// A run that is killed can leave a complete picture under a passing name,
// or (where the file system has no unnamed files) a staging directory. The
// name says whose it is; the next run that writes into the directory
// removes those of processes that have ended, and nothing else.
TEST(HostThreads, NamesLeftByEndedProcessesAreRemovedByTheNextRun) {
    testutil::TempDir dir;
    const std::vector<std::string> inputs = Inputs(dir, 16, "64x48");
    const std::string out = dir.file("out");
    fs::create_directories(out);
    const pid_t dead = DeadPid();
    const std::string deadPrefix = PlatOwnedNamePrefix(dead);
    const std::string livePrefix = PlatOwnedNamePrefix(getpid());
    const struct {
        std::string name;
        char kind;  // f file, d directory with a file inside, l link
        bool kept;
    } planted[] = {
        {deadPrefix + "0123456789abcdef", 'f', false},
        {deadPrefix + "Ab12Cd", 'd', false},
        {livePrefix + "0123456789abcdef", 'f', true},                           // a process still running
        {".morphast-00000000-" + std::to_string(dead) + "-0123", 'f', true},  // another host or namespace
        {".morphast-notes", 'f', true},
        {deadPrefix + "0000", 'l', true},  // never a name this program makes
    };
    for (const auto& p : planted) {
        const std::string path = out + "/" + p.name;
        if (p.kind == 'f') Spit(path, "picture");
        if (p.kind == 'd') {
            fs::create_directory(path);
            Spit(path + "/p0001.gif", "picture");
        }
        if (p.kind == 'l') fs::create_symlink("p0000.gif", path);
    }
    ASSERT_EQ(testutil::Run(Quote(kMorphast) + " --convert" + Words(inputs) + " --output-dir " + Quote(out) +
                            " -j 8 --type gif --quiet"),
              0);
    const std::set<std::string> names = Names(out);
    for (const auto& p : planted) EXPECT_EQ(names.count(p.name), p.kept ? 1u : 0u) << p.name;
    EXPECT_EQ(names.size(), inputs.size() + 4);

    // Killed at random moments with named staging, then run again: no name
    // of the killed run is left but the pictures.
    const std::string fresh = dir.file("fresh");
    fs::create_directories(fresh);
    const std::string batch = Quote(kMorphast) + " --convert" + Words(inputs) +
                              " --output-dir " + Quote(fresh) + " -j 8 --type tiff --colours rgb --size 600x400 --quiet";
    for (int delayMs : {20, 60, 150}) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("MORPH_STAGING", "named", 1);
            execl("/bin/sh", "sh", "-c", ("exec " + batch).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        ASSERT_EQ(testutil::Run("MORPH_STAGING=named " + batch), 0);
        for (const auto& n : Names(fresh)) EXPECT_EQ(n.rfind(".morphast-", 0), std::string::npos) << n;
        EXPECT_EQ(Names(fresh).size(), inputs.size());
    }
}
