// Conversions running at once in one process: each gives the bytes it gives
// alone, keeps its own errors and its own stop, and uses its own temporary
// directory. Built into morph_thread_tests (label threads), which CI runs
// under ThreadSanitizer.
#include <gtest/gtest.h>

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
    void Progress(int16_t, uint16_t, uint16_t) override { ++calls_; }
    bool StopRequested() override { return after_ >= 0 && calls_ >= after_; }
    int calls() const { return calls_; }

private:
    int after_;
    int calls_ = 0;
};

OutOutcome Convert(const Prepared& p, const std::string& temp, Observer& observer) {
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

}  // namespace
