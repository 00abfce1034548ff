// The command line's batch on threads (morphast --output-dir DIR -j N): its
// files converted at once give the bytes they give one at a time, and a stop
// signal at any moment ends every conversion, leaves no staged name and no
// half-written output. Under ThreadSanitizer the program itself is built with
// it, so a race inside the batch fails the run (status 66).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;
using testutil::Quote;

namespace {

const std::string kMorphast = std::string(MORPH_BIN_DIR) + "/morphast";
const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

// Inputs of several formats (so that the probes, the readers and the
// reorder of bottom-up and interlaced files run side by side).
std::vector<std::string> MakeInputs(const testutil::TempDir& dir) {
    const std::vector<std::pair<std::string, std::string>> made = {
        {"a.sun", "--colours 256"}, {"b.tga", "--colours rgb"}, {"c.gif", "--colours 256"},
        {"d.tif", "--colours rgb"}, {"e.bmp.pcx", ""},          {"f.xwd", "--colours 16"},
    };
    std::vector<std::string> inputs;
    for (const auto& [name, colours] : made) {
        const std::string path = dir.file(name);
        if (name.ends_with(".pcx")) fs::copy_file(kSample, path);
        else
            EXPECT_EQ(testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(path) + " " + colours +
                                    " --quiet"),
                      0)
                << name;
        inputs.push_back(path);
    }
    return inputs;
}

std::string Batch(const std::vector<std::string>& inputs, const std::string& out, int jobs, const std::string& rest) {
    std::string cmd = Quote(kMorphast) + " --convert";
    for (const auto& i : inputs) cmd += " " + Quote(i);
    return cmd + " --output-dir " + Quote(out) + " -j " + std::to_string(jobs) + " " + rest;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BatchThreads, FilesAtOnceGiveTheBytesTheyGiveOneAtATime) {
    testutil::TempDir dir;
    const std::vector<std::string> inputs = MakeInputs(dir);
    // The optimal palette with diffusion, a true-colour writer that seeks,
    // and a reduction to two greys.
    const char* const cases[] = {"--type gif --colours 256 --diffusion", "--type tiff-lzw --colours rgb",
                                 "--type pcx --colours 2-grey --size 300x200"};
    for (const std::string options : cases) {
        SCOPED_TRACE(options);
        fs::remove_all(dir.file("one"));
        fs::remove_all(dir.file("four"));
        fs::create_directories(dir.file("one"));
        fs::create_directories(dir.file("four"));
        ASSERT_EQ(testutil::Run(Batch(inputs, dir.file("one"), 1, options + " --quiet")), 0);
        ASSERT_EQ(testutil::Run(Batch(inputs, dir.file("four"), 4, options + " --quiet")), 0);
        const auto names = Names(dir.file("one"));
        ASSERT_EQ(names.size(), inputs.size());
        EXPECT_EQ(Names(dir.file("four")), names);
        for (const auto& n : names)
            EXPECT_EQ(testutil::ReadFile(dir.file("four/" + n)), testutil::ReadFile(dir.file("one/" + n))) << n;
    }
}

// Every output type at three sizes: one TIFF strip (and one LZW table's
// worth), several strips, and a wide picture of one row a strip. The 48
// inputs come from three pictures of different formats, so that files on
// neighbouring threads hold different data; any state two conversions
// share (a string table, a buffer, a reason) shows as a file that differs
// from the one the same input gives on one thread.
class BatchEveryType : public testing::TestWithParam<const char*> {};

TEST_P(BatchEveryType, EightThreadsWriteTheBytesOfOne) {
    const char* const size = GetParam();
    testutil::Watchdog dog(std::string("the batch byte-equality table at ") + size);
    testutil::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"src.tga", "--colours rgb"}, {"src.gif", "--colours 256"}, {"src.pcx", "--colours 16"}};
    for (const auto& [name, colours] : sources)
        ASSERT_EQ(testutil::Run(Quote(kMorphast) + " --convert " + Quote(kSample) + " " + Quote(dir.file(name)) + " " +
                                colours + " --size 160x120 --quiet"),
                  0)
            << name;
    fs::create_directories(dir.file("in"));
    std::vector<std::string> inputs;
    for (int i = 0; i < 48; ++i) {
        const std::string& source = sources[i % sources.size()].first;
        const std::string input = dir.file("in/p" + std::to_string(10 + i) + source.substr(source.find('.')));
        fs::copy_file(dir.file(source), input);
        inputs.push_back(input);
    }
    struct Case {
        const char* type;
        const char* colours;
    };
    const Case cases[] = {
        {"tiff-lzw", "rgb"}, {"tiff-lzw", "256"}, {"tiff", "rgb"},     {"png", "rgb"},      {"png", "256"},
        {"pnm", "rgb"},      {"pnm", "2-grey"},   {"gif", "256"},      {"pcx", "256"},      {"targa", "rgb"},
        {"sun", "256"},      {"sgi", "rgb"},      {"xwd", "256"},      {"qvm", "default"},  {"catia", "default"},
        {"starbase", "default"},
    };
    for (const Case& c : cases) {
        const std::string options = std::string("--type ") + c.type + " --colours " + c.colours + " --size " + size;
        SCOPED_TRACE(options);
        const std::string one = dir.file("one"), eight = dir.file("eight");
        fs::remove_all(one);
        fs::remove_all(eight);
        fs::create_directories(one);
        fs::create_directories(eight);
        ASSERT_EQ(testutil::Run(Batch(inputs, one, 1, options + " --quiet")), 0);
        ASSERT_EQ(testutil::Run(Batch(inputs, eight, 8, options + " --quiet")), 0);
        const auto names = Names(one);
        ASSERT_EQ(names.size(), inputs.size());
        ASSERT_EQ(Names(eight), names);
        int differing = 0;
        for (const auto& n : names)
            differing += testutil::ReadFile(eight + "/" + n) != testutil::ReadFile(one + "/" + n) ? 1 : 0;
        EXPECT_EQ(differing, 0) << "of " << names.size() << " files";
    }
}

INSTANTIATE_TEST_SUITE_P(OneStripSeveralStripsWide, BatchEveryType, testing::Values("40x40", "120x100", "3000x3"));

// Waits for the process at most the given time; kills it when it is still
// running then (a stop that does not stop), so the test never hangs.
bool WaitUnder(pid_t pid, std::chrono::seconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

pid_t StartBatch(const std::string& command, const std::string& tmp, bool namedStaging) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("TMPDIR", tmp.c_str(), 1);
    if (namedStaging) setenv("MORPH_STAGING", "named", 1);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

TEST(BatchThreads, AStopAtAnyMomentEndsAllAndLeavesNothingHalfDone) {
    testutil::TempDir dir;
    const std::vector<std::string> inputs = MakeInputs(dir);
#ifdef MORPH_SANITIZED
    const std::string options = "--type targa --colours rgb --size 800x600 --quiet";  // a sanitiser's pace
#else
    const std::string options = "--type targa --colours rgb --size 2400x1800 --quiet";
#endif
    fs::create_directories(dir.file("full"));
    ASSERT_EQ(testutil::Run(Batch(inputs, dir.file("full"), 1, options)), 0);
    const auto names = Names(dir.file("full"));
    // The signal comes anywhere from before the first line to after the
    // last: the whole batch's time is measured first.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(testutil::Run(Batch(inputs, dir.file("full"), 4, options)), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    fs::create_directories(dir.file("tmp"));
    std::mt19937 random(17);
    int stopped = 0;
    for (int round = 0; round < 12; ++round) {
        const bool named = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (named ? " (named staging)" : ""));
        const std::string out = dir.file("out");
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& n : names) testutil::WriteFile(out + "/" + n, {'O', 'L', 'D'});
        const pid_t pid = StartBatch(Batch(inputs, out, 4, options), dir.file("tmp"), named);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 6 / 5 + 1)));
        kill(pid, round % 3 == 0 ? SIGINT : SIGTERM);
        int status = 0;
        ASSERT_TRUE(WaitUnder(pid, std::chrono::seconds(120), status)) << "the batch did not stop";
        // Stopped by the signal, or done before it came.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        stopped += WIFSIGNALED(status) ? 1 : 0;
        // Every output is the old file or the whole new one; no staged name.
        EXPECT_EQ(Names(out), names);
        for (const auto& n : names) {
            const auto bytes = testutil::ReadFile(out + "/" + n);
            if (bytes != std::vector<uint8_t>{'O', 'L', 'D'}) {
                EXPECT_EQ(bytes, testutil::ReadFile(dir.file("full/" + n))) << n;
            }
        }
        EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
    }
    EXPECT_GT(stopped, 0) << "no signal came while the batch ran";
}

}  // namespace
