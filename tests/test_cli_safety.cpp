// The command-line converter on a real host: outputs that are not regular
// files, modes and owners, signals, batch names and messages. Everything
// runs on the test's own files (FIFOs, device nodes made in its own
// directory) or, for /dev/null, in a private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

std::string Q(const std::string& s) { return testutil::Quote(s); }

struct Result {
    int status;
    std::string err;
};

using testutil::ReadText;

// Runs morphast with the arguments (shell words) in dir; prefix goes
// before the command (environment, ulimit, a reader of a FIFO).
Result Cli(const std::string& args, const std::string& dir, const std::string& prefix = "") {
    const std::string errFile = dir + "/../" + fs::path(dir).filename().string() + ".stderr";
    Result r;
    r.status =
        testutil::Run("cd " + Q(dir) + " && (" + prefix + Q(kMorphast) + " " + args + " 2>" + Q(errFile) + ")");
    r.err = ReadText(errFile);
    fs::remove(errFile);
    return r;
}

// Every name below dir, hidden ones too, as find lists them.
std::set<std::string> Find(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(dir).string());
    return names;
}

bool IsRoot() { return geteuid() == 0; }

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cli("--convert " + Q(kSample) + " ref.gif", d()).status, 0);
        reference_ = ReadText(f("ref.gif"));
    }
    std::string d() const { return dir_.path().string(); }
    std::string f(const std::string& name) const { return dir_.file(name); }
    testutil::TempDir dir_;
    std::string reference_;
};

}  // namespace

// ---- outputs that are not regular files ----

TEST_F(Outputs, AFifoIsWrittenStraightThroughAndStaysAFifo) {
    ASSERT_EQ(mkfifo(f("pipe").c_str(), 0644), 0);
    Result r = Cli("--convert " + Q(kSample) + " pipe --type gif", d(), "cat pipe >got & ");
    EXPECT_EQ(r.status, 0) << r.err;
    // The reader may still be draining: wait for its file to be complete.
    for (int i = 0; i < 500 && ReadText(f("got")).size() < reference_.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadText(f("got")), reference_);
    EXPECT_TRUE(S_ISFIFO(ModeOf(f("pipe"))));
    EXPECT_EQ(Find(d()), (std::set<std::string>{"got", "pipe", "ref.gif"}));
}

// Which writers need a file they can seek in is a property of the output
// type; every type is tried through a FIFO. A type that seeks is refused
// before anything is opened (no reader is ever needed); any other writes
// the same bytes as into a file.
TEST_F(Outputs, EveryTypeThroughAFifoWritesTheFileBytesOrIsRefusedFirst) {
    ASSERT_EQ(mkfifo(f("pipe").c_str(), 0644), 0);
    struct Case {
        const char* type;
        bool seeks;
    } cases[] = {
        {"qvm", false},     {"catia", false}, {"gif", false},   {"pcx", false},      {"sgi", true},  {"starbase", true},
        {"sun", false},     {"targa", true},  {"tiff", true},   {"tiff-lzw", true},  {"xwd", true},
        {"png", false},     {"pnm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string type = std::string(" --type ") + c.type;
        ASSERT_EQ(Cli("--convert " + Q(kSample) + " file.out" + type, d()).status, 0);
        if (c.seeks) {
            Result r = Cli("--convert " + Q(kSample) + " pipe" + type, d());
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("morphast: pipe: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(": Cannot write file: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("cannot go to a device or FIFO"), std::string::npos) << r.err;
        } else {
            fs::remove(f("got"));
            Result r = Cli("--convert " + Q(kSample) + " pipe" + type, d(), "cat pipe >got & ");
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string want = ReadText(f("file.out"));
            for (int i = 0; i < 500 && ReadText(f("got")).size() < want.size(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(ReadText(f("got")), want);
        }
        EXPECT_TRUE(S_ISFIFO(ModeOf(f("pipe"))));
    }
}

TEST_F(Outputs, LinksAreFollowedAndStayLinks) {
    testutil::WriteFile(f("old.gif"), {'O', 'L', 'D'});
    fs::create_directory(f("sub"));
    fs::create_symlink("old.gif", f("link.gif"));
    fs::create_symlink("link.gif", f("chain.gif"));
    fs::create_symlink("sub/new.gif", f("dangling.gif"));
    struct Case {
        const char* output;
        const char* target;
    } cases[] = {{"link.gif", "old.gif"}, {"chain.gif", "old.gif"}, {"dangling.gif", "sub/new.gif"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        testutil::WriteFile(f("old.gif"), {'O', 'L', 'D'});
        Result r = Cli("--convert " + Q(kSample) + " " + c.output, d());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(S_ISLNK(ModeOf(f(c.output))));
        EXPECT_EQ(ReadText(f(c.target)), reference_);
    }
    EXPECT_EQ(Find(d()), (std::set<std::string>{"chain.gif", "dangling.gif", "link.gif", "old.gif", "ref.gif", "sub",
                                                "sub/new.gif"}));
}

TEST_F(Outputs, DirectoriesSocketsAndBlockDevicesAreRefusedBeforeTheWork) {
    fs::create_directory(f("dir.gif"));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = f("sock.gif");
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    struct Case {
        const char* output;
        const char* reason;
    };
    std::vector<Case> cases = {{"dir.gif", "Is a directory"}, {"sock.gif", "Is a socket"}};
    // A block device of a major number no driver has (240 is for local
    // use): even a faulty build could reach no disk through it.
    if (IsRoot() && mknod(f("blk.gif").c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0)
        cases.push_back({"blk.gif", "Is a block device"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Result r = Cli("--convert " + Q(kSample) + " " + c.output, d());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("morphast: ") + c.output + ": GIF: Cannot write file: " + c.reason),
                  std::string::npos)
            << r.err;
    }
    close(sock);
    EXPECT_TRUE(fs::is_empty(f("dir.gif")));
    EXPECT_TRUE(S_ISSOCK(ModeOf(f("sock.gif"))));
}

// The device nodes are the test's own: a null device made in its
// directory, and /dev/null only inside a private mount namespace whose
// /dev is a fresh tmpfs.
TEST_F(Outputs, ACharacterDeviceIsWrittenThroughAndStaysADevice) {
    if (!IsRoot()) GTEST_SKIP() << "making device nodes needs root";
    ASSERT_EQ(mknod(f("null.gif").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    Result r = Cli("--convert " + Q(kSample) + " null.gif", d());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(ModeOf(f("null.gif"))));
    EXPECT_EQ(Find(d()), (std::set<std::string>{"null.gif", "ref.gif"}));
    if (testutil::Run("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "no private mount namespace here";
    // Every step must succeed before morphast runs, so it never meets the
    // real /dev.
    // /dev/stdout as the system makes it, a link to /proc/self/fd/1, here
    // a pipe: the picture comes out of the pipe, the link stays.
    const std::string script = "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && " + Q(kMorphast) +
                               " --convert " + Q(kSample) + " /dev/null --type gif && test -c /dev/null && " +
                               "ln -s /proc/self/fd/1 /dev/stdout && " + Q(kMorphast) + " --convert " + Q(kSample) +
                               " /dev/stdout --type gif | cmp - " + Q(f("ref.gif")) + " && test -L /dev/stdout && " +
                               "echo kept";
    const std::string out = f("ns.out");
    EXPECT_EQ(testutil::Run("unshare --mount --propagation private sh -c " + Q(script) + " >" + Q(out) + " 2>&1"), 0)
        << ReadText(out);
    EXPECT_EQ(ReadText(out), "kept\n");
}

// ---- modes and owners ----

TEST_F(Outputs, AReplacedFileKeepsItsModeAndOwner) {
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0600, 0, 0}, {0640, 0, 0}, {0664, 0, 0}, {0600, 1234, 5678}, {0640, 4321, 8765}};
    for (const Case& c : cases) {
        if (c.uid != 0 && !IsRoot()) continue;
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.uid));
        testutil::WriteFile(f("old.gif"), {'O', 'L', 'D'});
        ASSERT_EQ(chmod(f("old.gif").c_str(), c.mode), 0);
        if (IsRoot()) ASSERT_EQ(chown(f("old.gif").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(link(f("old.gif").c_str(), f("hard.gif").c_str()), 0);
        Result r = Cli("--convert " + Q(kSample) + " old.gif", d());
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(f("old.gif").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (IsRoot()) {
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
        }
        EXPECT_EQ(ReadText(f("old.gif")), reference_);
        // A new inode: the other name keeps the old picture.
        EXPECT_EQ(ReadText(f("hard.gif")), "OLD");
        fs::remove(f("hard.gif"));
        fs::remove(f("old.gif"));
    }
}

// A file without a write bit for the user is refused, for root too; a
// directory the user may not write is refused with its reason. The second
// run is as an ordinary user where the test can become one.
TEST_F(Outputs, WriteProtectedFilesAndDirectoriesAreRefused) {
    testutil::WriteFile(f("ro.gif"), {'O', 'L', 'D'});
    ASSERT_EQ(chmod(f("ro.gif").c_str(), 0444), 0);
    Result r = Cli("--convert " + Q(kSample) + " ro.gif", d());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morphast: ro.gif: GIF: Cannot write file: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(f("ro.gif")), "OLD");
    if (!IsRoot() || testutil::Run("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0) return;
    // As nobody: a directory it cannot write, and a file of root's that
    // nobody may write.
    fs::create_directory(f("locked"));
    ASSERT_EQ(chmod(d().c_str(), 0755), 0);
    ASSERT_EQ(chmod(f("locked").c_str(), 0755), 0);
    testutil::WriteFile(f("theirs.gif"), {'O', 'L', 'D'});
    ASSERT_EQ(chmod(f("theirs.gif").c_str(), 0644), 0);
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    struct Case {
        const char* output;
        const char* message;
    } cases[] = {
        {"locked/x.gif", "morphast: locked/x.gif: GIF: Cannot open file: Permission denied"},
        {"theirs.gif", "morphast: theirs.gif: GIF: Cannot write file: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Result n = Cli("--convert " + Q(kSample) + " " + c.output, d(), nobody);
        EXPECT_EQ(n.status, 1);
        EXPECT_NE(n.err.find(c.message), std::string::npos) << n.err;
    }
    EXPECT_TRUE(fs::is_empty(f("locked")));
    EXPECT_EQ(ReadText(f("theirs.gif")), "OLD");
}

// ---- signals ----

namespace {

// A conversion of its own: the output directory and $TMPDIR are the case's.
struct Killed {
    std::string outDir;
    std::string tmpDir;
    pid_t pid = -1;
    int signal = 0;
    bool sent = false;
    int status = 0;
};

pid_t Start(const std::vector<std::string>& args, const std::string& tmpDir, const std::string& errFile,
            bool namedStaging, int stdinFd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (stdinFd >= 0) dup2(stdinFd, 0);
    setenv("TMPDIR", tmpDir.c_str(), 1);
    if (namedStaging) setenv("MORPH_STAGING", "named", 1);
    // Signals the test runner may have set aside come back to their default.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Bytes the process has written into files under dir: the staged output,
// named or not, found through its open descriptors.
long long StagedBytes(pid_t pid, const std::string& dir) {
    long long most = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string to = fs::read_symlink(e.path(), lec).string();
        if (lec || to.compare(0, dir.size() + 1, dir + "/") != 0) continue;
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0) most = std::max<long long>(most, st.st_size);
    }
    return most;
}

// The pictures the stop tests convert: large enough that a run is still
// working when the signal arrives (the staged file grows by the output
// writer's 512 KiB buffers, so the GIF must hold several), small enough that
// a sanitizer build (many times slower, with a score of runs at once) reaches
// every point in time.
#if defined(MORPH_SANITIZED)
constexpr const char* kStopSize = "5000x3750";
constexpr const char* kBatchStopSize = "4000x3000";
constexpr long long kStopHalf = 5 << 17;
#else
constexpr const char* kStopSize = "10000x7500";
constexpr const char* kBatchStopSize = "16000x12000";
constexpr long long kStopHalf = 5 << 19;
#endif

// Whether the process has set up its signal handlers (its SIGTERM is
// caught): from then on it is morphast, not the test's fork before exec.
bool CatchesSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        return (caught >> (SIGTERM - 1)) & 1;
    }
    return false;
}

}  // namespace

// Each signal that ends a run, sent at three points of a conversion onto an
// existing output: before the output has a byte, once writing has begun,
// and when half of it is written. The old file stays, and no new name is
// left in the output directory or in $TMPDIR. The handled signals are also
// sent to a run staging under a name (a file system without unnamed files).
TEST(Signals, EverySignalAtEveryPointLeavesTheOldFileAndNoNewName) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_EQ(Cli("--convert " + Q(kSample) + " rgb.tga --colours rgb", d).status, 0);
    const std::vector<int> handled = {SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                                      SIGXCPU, SIGXFSZ, SIGINT, SIGTERM};
    // Half of the written GIF: the point where most of the work is done.
    constexpr long long kHalf = kStopHalf;
    struct Point {
        const char* name;
        long long bytes;  // send once the staged output holds more than this (-2: once it runs)
    } points[] = {{"at the start", -2}, {"writing", 0}, {"half written", kHalf}};
    int id = 0;
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        std::vector<Killed> runs;
        for (int named = 0; named < 2; ++named) {
            std::vector<int> signals = handled;
            if (!named) signals.push_back(SIGKILL);
            for (int sig : signals) {
                Killed r;
                r.signal = sig;
                r.outDir = d + "/out" + std::to_string(id);
                r.tmpDir = d + "/tmp" + std::to_string(id);
                ++id;
                fs::create_directory(r.outDir);
                fs::create_directory(r.tmpDir);
                testutil::WriteFile(r.outDir + "/out.gif", {'O', 'L', 'D'});
                r.pid = Start({kMorphast, "--convert", d + "/rgb.tga", r.outDir + "/out.gif", "--colours", "256",
                               "--diffusion", "--size", kStopSize, "--quiet"},
                              r.tmpDir, r.outDir + "/../err" + std::to_string(id), named != 0);
                runs.push_back(r);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (size_t pending = runs.size(); pending > 0 && std::chrono::steady_clock::now() < deadline;) {
            for (Killed& r : runs) {
                if (r.sent) continue;
                const bool ready = point.bytes == -2 ? CatchesSignals(r.pid)
                                                     : StagedBytes(r.pid, r.outDir) > point.bytes;
                if (!ready) {
                    int status;
                    if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
                        ADD_FAILURE() << "run for signal " << r.signal << " ended before it was sent";
                        r.pid = -1;
                        r.sent = true;
                        --pending;
                    }
                    continue;
                }
                kill(r.pid, r.signal);
                r.sent = true;
                --pending;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (Killed& r : runs) {
            SCOPED_TRACE(strsignal(r.signal));
            if (r.pid < 0) continue;
            if (!r.sent) kill(r.pid, SIGKILL);
            ASSERT_EQ(waitpid(r.pid, &r.status, 0), r.pid);
            EXPECT_TRUE(r.sent);
            // The run ends by the signal it was sent, after cleaning up.
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == r.signal) << r.status;
            EXPECT_EQ(ReadText(r.outDir + "/out.gif"), "OLD");
            EXPECT_EQ(Find(r.outDir), (std::set<std::string>{"out.gif"}));
            EXPECT_EQ(Find(r.tmpDir), (std::set<std::string>{}));
        }
    }
}

// A run that waits on a pipe still stops at once: for standard input that
// never ends, and for a FIFO whose reader has stopped reading (the write is
// held with the pipe full).
TEST(Signals, ARunWaitingOnAPipeEndsByTheSignal) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // The reader of the FIFO: opened, never read.
    const int reader = open((d + "/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto pipeFull = [&] {
        int queued = 0;
        return ioctl(reader, FIONREAD, &queued) == 0 && queued >= fcntl(reader, F_GETPIPE_SZ) - 4096;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int stdinFd;
        bool fifo;
    } cases[] = {
        {"standard input", {kMorphast, "--convert", "-", d + "/out.gif"}, input[0], false},
        {"a stalled FIFO", {kMorphast, "--convert", kSample, d + "/pipe", "--type", "pnm", "--size", "4000x3000"}, -1, true},
    };
    for (const Case& c : cases) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(c.what) + " " + strsignal(sig));
            const pid_t pid = Start(c.args, d, d + "/err", false, c.stdinFd);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(CatchesSignals(pid) && (!c.fifo || pipeFull())) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A moment in the wait itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(pid, sig);
            int status = 0;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            pid_t ended = 0;
            while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ended != pid) {
                ADD_FAILURE() << "the run did not stop";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                continue;
            }
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            // Drain what the stalled run left in the FIFO for the next case.
            char sink[65536];
            while (read(reader, sink, sizeof(sink)) > 0) {
            }
            EXPECT_EQ(Find(d), (std::set<std::string>{"err", "pipe"}));
        }
    }
    close(reader);
    close(input[0]);
    close(input[1]);
}

// A stop reaches every conversion of a batch (they run on threads of the
// one process): none of them writes its output afterwards.
TEST(Signals, TheBatchStopsItsConversions) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    ASSERT_EQ(Cli("--convert " + Q(kSample) + " a.tga --colours rgb", d).status, 0);
    fs::copy_file(d + "/a.tga", d + "/b.tga");
    fs::create_directory(d + "/out");
    fs::create_directory(d + "/tmp");
    for (const char* sig : {"TERM", "INT"}) {
        SCOPED_TRACE(sig);
        for (const char* name : {"a.gif", "b.gif"}) testutil::WriteFile(d + "/out/" + name, {'O', 'L', 'D'});
        pid_t parent = Start({kMorphast, "--convert", d + "/a.tga", d + "/b.tga", "--output-dir", d + "/out", "--type",
                              "gif", "-j", "2", "--colours", "256", "--diffusion", "--size", kBatchStopSize, "--quiet"},
                             d + "/tmp", d + "/err", false);
        // Both conversions have their staged outputs open when the signal
        // is sent (a staged file may be open more than once). Waiting for
        // both to hold bytes would race: one may finish before the other
        // leaves its palette pass.
        auto writers = [&] {
            std::set<std::string> files;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(parent) + "/fd", ec)) {
                std::error_code lec;
                const std::string to = fs::read_symlink(e.path(), lec).string();
                struct stat st {};
                if (!lec && to.compare(0, d.size() + 5, d + "/out/") == 0 && stat(e.path().c_str(), &st) == 0)
                    files.insert(to);
            }
            return static_cast<int>(files.size());
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (writers() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(writers(), 2);
        kill(parent, std::string(sig) == "TERM" ? SIGTERM : SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(parent, &status, 0), parent);
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(ReadText(d + "/out/a.gif"), "OLD");
        EXPECT_EQ(ReadText(d + "/out/b.gif"), "OLD");
        EXPECT_EQ(Find(d + "/out"), (std::set<std::string>{"a.gif", "b.gif"}));
        EXPECT_EQ(Find(d + "/tmp"), (std::set<std::string>{}));
    }
}

// ---- batch names ----

// Whole base names: inputs whose first eight characters agree, or that
// differ only past them, get outputs of their own. Two inputs that would
// meet in one output are both refused before anything is written, each
// message naming the other; the rest of the batch still runs.
TEST(Batch, OutputNamesKeepTheWholeNameAndNeverCollide) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    for (const char* sub : {"in", "d1", "d2", "out"}) fs::create_directory(d + "/" + sub);
    const std::vector<std::string> distinct = {"in/holidays_edit.pcx", "in/holidays.pcx",  "in/flower-01.pcx",
                                               "in/flower-02.pcx",     "in/flower-03.pcx", "in/Flower-04.pcx",
                                               "in/a.b.pcx",           "in/.hidden"};
    for (const auto& name : distinct) fs::copy_file(kSample, d + "/" + name);
    fs::copy_file(kSample, d + "/d1/x.pcx");
    fs::copy_file(kSample, d + "/d2/x.pcx");
    std::string args = "--convert";
    for (const auto& name : distinct) args += " " + name;
    args += " d1/x.pcx d2/x.pcx --output-dir out --type gif";
    for (const char* jobs : {"", " -j 4"}) {
        SCOPED_TRACE(jobs);
        fs::remove_all(d + "/out");
        fs::create_directory(d + "/out");
        Result r = Cli(args + jobs, d);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("morphast: d1/x.pcx: would write out/x.gif, as d2/x.pcx would"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("morphast: d2/x.pcx: would write out/x.gif, as d1/x.pcx would"), std::string::npos) << r.err;
        EXPECT_EQ(Find(d + "/out"), (std::set<std::string>{"holidays_edit.gif", "holidays.gif", "flower-01.gif",
                                                           "flower-02.gif", "flower-03.gif", "Flower-04.gif",
                                                           "a.b.gif", ".hidden.gif"}));
    }
    // An output that is one of the batch's inputs under another name is
    // never written over.
    fs::copy_file(kSample, d + "/in/card.gif");
    fs::create_symlink("card.gif", d + "/in/link.gif");
    const std::string before = ReadText(d + "/in/card.gif");
    fs::copy_file(kSample, d + "/in/card.pcx");
    Result r = Cli("--convert in/link.gif in/card.pcx --output-dir in --type gif", d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morphast: in/card.pcx: would write in/card.gif, as in/link.gif would"), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadText(d + "/in/card.gif"), before);
    // An output that is an input: by its name, or as a hard link to it.
    fs::create_hard_link(d + "/in/card.gif", d + "/in/p.gif");
    fs::copy_file(kSample, d + "/in/p.pcx");
    r = Cli("--convert in/card.gif in/p.pcx --output-dir in --type gif", d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morphast: in/card.gif: would write in/card.gif, which is the input in/card.gif"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("morphast: in/p.pcx: would write in/p.gif, which is the input in/card.gif"), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadText(d + "/in/card.gif"), before);
}

// ---- messages ----

// The reason comes with the file it concerns, and a long path is printed
// whole.
TEST(Messages, NameTheFileAndTheReason) {
    testutil::TempDir dir;
    const std::string d = dir.path().string();
    std::string deep = "a-directory-with-a-rather-long-name/and-another-one-below-it/and/its/name/is/really/long";
    fs::create_directories(d + "/" + deep);
    fs::copy_file(kSample, d + "/" + deep + "/card.pcx");
    struct Case {
        std::string args;
        std::string prefix;
        std::string message;
    } cases[] = {
        {"--convert " + deep + "/missing.pcx x.gif", "", "morphast: " + deep + "/missing.pcx: Unable To Open File: No such file or directory\n"},
        {"--convert " + deep + "/card.pcx nodir/x.gif", "", "morphast: nodir/x.gif: GIF: Cannot open file: No such file or directory\n"},
        {"--convert " + deep + "/card.pcx big.tif --colours rgb", "ulimit -f 16; trap '' XFSZ; ",
         "morphast: big.tif: TIFF: Cannot write file: File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = Cli(c.args, d, c.prefix);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A real full file system: a small tmpfs mounted in a private mount
    // namespace, where one can be made.
    fs::create_directory(d + "/small");
    if (!IsRoot() || testutil::Run("unshare --mount --propagation private true 2>/dev/null") != 0) return;
    Result full = Cli("--convert " + Q(kSample) + " small/big.tif --colours rgb", d,
                      "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64k tmpfs small && exec \"$0\" \"$@\"' ");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("morphast: small/big.tif: TIFF: Cannot write file: No space left on device"), std::string::npos)
        << full.err;
    EXPECT_TRUE(fs::is_empty(d + "/small"));
}
