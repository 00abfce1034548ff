// Conversions running at once in one process: each gives the bytes it gives
// alone, keeps its own errors and its own stop, and uses its own temporary
// directory. Built into morph_thread_tests (label threads), which CI runs
// under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kSample = std::string(MORPH_SOURCE_DIR) + "/morphast/tintcard.pcx";

struct Job {
    std::string input, output;
    const char* type;
    int16_t choice;
    bool diffusion;
};

// The request, as the command line makes it (described on this thread: the
// description reports through the process-wide sink).
struct Prepared {
    Settings settings;
    std::string message;
};

Prepared Prepare(const Job& j) {
    Prepared p;
    Settings& s = p.settings;
    s.inputName = j.input;
    s.outputName = j.output;
    s.outputType = CliTypeFromName(j.type);
    s.colourChoice = j.choice;
    s.diffusion = j.diffusion ? 1 : 0;
    char text[OUT_MESSAGE_SIZE];
    VfyInput(j.input.c_str(), text, &s.input);
    CmnErrSetSink(nullptr);
    p.message = text;
    s.inputSelected = 1;
    UpdateOutputSettings(s);
    return p;
}

// Stops its conversion once it has seen `after` progress calls.
class Observer : public OutObserver {
public:
    explicit Observer(int after = -1) : after_(after) {}
    void Progress(int16_t, uint64_t, uint64_t) override { ++calls_; }
    bool StopRequested() override { return after_ >= 0 && calls_ >= after_; }
    int calls() const { return calls_; }

private:
    int after_;
    int calls_ = 0;
};

OutOutcome Convert(const Prepared& p, const std::string& temp, OutObserver& observer) {
    const OutputRequest r = BuildOutputRequest(p.settings);
    return OutConvert(r, temp, observer);
}

TEST(EngineThreads, ConversionsAtOnceMatchConversionsAlone) {
    testutil::TempDir dir;
    const std::string in = dir.file("in.pcx");
    fs::copy_file(kSample, in);
    // Colour reductions with and without the optimal palette, a true-colour
    // LZW TIFF, and a missing input that fails on its own.
    const std::vector<Job> jobs = {
        {in, dir.file("a.gif"), "gif", 2, true},    {in, dir.file("b.tif"), "tiff-lzw", 6, false},
        {in, dir.file("c.sun"), "sun", 4, true},    {in, dir.file("d.xwd"), "xwd", 5, false},
        {dir.file("none.pcx"), dir.file("e.gif"), "gif", 0, false},
    };
    std::vector<Prepared> prepared;
    for (const Job& j : jobs) prepared.push_back(Prepare(j));
    ASSERT_EQ(prepared[4].message.empty(), false);

    std::vector<std::vector<uint8_t>> alone;
    std::vector<OutOutcome> aloneOutcome;
    for (size_t i = 0; i + 1 < jobs.size(); ++i) {
        ASSERT_EQ(prepared[i].message, "") << jobs[i].output;
        fs::create_directories(dir.file("t" + std::to_string(i)));
        Observer o;
        aloneOutcome.push_back(Convert(prepared[i], dir.file("t" + std::to_string(i)), o));
        ASSERT_EQ(aloneOutcome.back().message, "") << jobs[i].output;
        ASSERT_TRUE(aloneOutcome.back().completed);
        alone.push_back(testutil::ReadFile(jobs[i].output));
        fs::remove(jobs[i].output);
    }

    for (int round = 0; round < 3; ++round) {
        std::vector<OutOutcome> outcomes(jobs.size());
        std::vector<Observer> observers(jobs.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs.size(); ++i)
            threads.emplace_back([&, i] {
                outcomes[i] = Convert(prepared[i], dir.file("t" + std::to_string(i % 4)), observers[i]);
            });
        for (auto& t : threads) t.join();
        for (size_t i = 0; i + 1 < jobs.size(); ++i) {
            SCOPED_TRACE(jobs[i].output + " round " + std::to_string(round));
            EXPECT_EQ(outcomes[i].message, "");
            EXPECT_EQ(outcomes[i].lastError, "");
            EXPECT_TRUE(outcomes[i].completed);
            EXPECT_EQ(testutil::ReadFile(jobs[i].output), alone[i]);
            fs::remove(jobs[i].output);
        }
        // The missing input's conversion failed alone, with its own report.
        EXPECT_NE(outcomes[4].message, "");
        EXPECT_FALSE(outcomes[4].completed);
        EXPECT_FALSE(fs::exists(jobs[4].output));
    }
}

TEST(EngineThreads, OneStopsTheOtherFinishes) {
    testutil::TempDir dir;
    const std::string in = dir.file("in.pcx");
    fs::copy_file(kSample, in);
    const Prepared stopped = Prepare({in, dir.file("stop.tga"), "targa", 6, false});
    const Prepared finished = Prepare({in, dir.file("go.tga"), "targa", 6, false});
    Observer stopAfter(5), keepGoing;
    OutOutcome a, b;
    std::thread t1([&] { a = Convert(stopped, dir.path().string(), stopAfter); });
    std::thread t2([&] { b = Convert(finished, dir.path().string(), keepGoing); });
    t1.join();
    t2.join();
    EXPECT_EQ(a.cancelled, 1);
    EXPECT_FALSE(a.completed);
    EXPECT_FALSE(fs::exists(dir.file("stop.tga")));  // a stopped conversion leaves no file
    EXPECT_EQ(b.cancelled, 0);
    EXPECT_TRUE(b.completed);
    EXPECT_GT(keepGoing.calls(), stopAfter.calls());
    EXPECT_TRUE(fs::exists(dir.file("go.tga")));
}

// Runs a whole second conversion on a thread of its own each time the first
// one asks whether to stop (once a line, and once more after its output
// failed and before its report is made), and waits for it: whatever one
// conversion keeps of the host's reason is met by the other's start and end.
class ConvertsAnotherMeanwhile : public OutObserver {
public:
    ConvertsAnotherMeanwhile(const Prepared& other, const std::string& temp) : other_(other), temp_(temp) {}
    bool StopRequested() override {
        std::thread([this] {
            Observer quiet;
            outcomes_.push_back(Convert(other_, temp_, quiet));
        }).join();
        return false;
    }
    const std::vector<OutOutcome>& outcomes() const { return outcomes_; }

private:
    const Prepared& other_;
    std::string temp_;
    std::vector<OutOutcome> outcomes_;
};

// A full file system (a small tmpfs, mounted in a mount namespace of this
// thread's own) under one conversion, a good one under the other.
TEST(EngineThreads, AFullDiskIsTheReasonOfItsOwnConversionOnly) {
    testutil::TempDir dir;
    const std::string full = dir.file("full");
    fs::create_directories(full);
    const bool mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) {
        if (testutil::InCi()) FAIL() << "no private tmpfs could be mounted";
        GTEST_SKIP() << "no private tmpfs could be mounted (needs root and mount namespaces)";
    }
    const std::string in = dir.file("in.pcx");
    fs::copy_file(kSample, in);
    // 640x480 true colour: far more than the 64 KB the full disk holds.
    const Prepared big = Prepare({in, full + "/big.tga", "targa", 6, false});
    const Prepared good = Prepare({in, dir.file("good.pcx"), "pcx", 1, false});
    ASSERT_EQ(big.message, "");
    ASSERT_EQ(good.message, "");
    ConvertsAnotherMeanwhile meanwhile(good, dir.path().string());
    const OutOutcome failed = Convert(big, dir.path().string(), meanwhile);
    umount(full.c_str());

    EXPECT_FALSE(failed.completed);
    EXPECT_NE(failed.message, "");
    EXPECT_NE(failed.report.reason.find("No space left on device"), std::string::npos) << failed.report.reason;
    ASSERT_FALSE(meanwhile.outcomes().empty());
    for (const OutOutcome& o : meanwhile.outcomes()) {
        EXPECT_TRUE(o.completed);
        EXPECT_EQ(o.message, "");
        EXPECT_EQ(o.report.reason, "");
    }
}

}  // namespace
