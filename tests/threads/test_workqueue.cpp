// The ordered work queue at its boundaries: results in submission order
// however the workers finish, never more jobs in flight than the ring holds,
// a worker's failure carried back and kept, a stop with jobs in flight that
// always joins, and waits that a cancel request ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.hpp"
#include "workqueue.hpp"

namespace {

using namespace std::chrono_literals;

// Both codes are nonzero and differ, since a work function returns 0 for success and the tests
// must tell a cancel from a worker's failure.
constexpr uint32_t kCancelled = 0xCA;
constexpr uint32_t kFailed = 0xF1;

struct Job {
    uint32_t number = 0;
    uint32_t result = 0;
    size_t lane = 0;
};

// Spreads the finishing times so that workers overtake each other.
void Jitter(uint32_t n) { std::this_thread::sleep_for(std::chrono::microseconds((n * 7919u) % 5 * 40)); }

// The cancel request and the cancel check live outside any one queue, so they are reset around
// each test; otherwise one test's cancel would end the next test's waits.
class WorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override { WorkClearCancel(); }
    void TearDown() override {
        WorkClearCancel();
        WorkSetCancelCheck({});
    }
};

// Runs each ring depth with job counts around its boundaries. The one submitting thread also takes
// the results, and every job carries its number, so the order of return can be compared with the
// order of submission.
TEST_F(WorkQueueTest, ResultsComeBackInOrderAndTheRingBoundsWhatIsInFlight) {
    testutil::Watchdog dog("the order and bound run", std::chrono::seconds(60));
    struct Case {
        size_t depth, workers;
        WorkHelp help;
    };
    const Case cases[] = {
        {1, 1, WorkHelp::None}, {2, 1, WorkHelp::None},   {3, 1, WorkHelp::None},   {8, 4, WorkHelp::Caller},
        {3, 3, WorkHelp::Caller}, {1, 4, WorkHelp::Caller}, {5, 0, WorkHelp::Caller},  // no thread: the caller does all
    };
    for (const Case& c : cases) {
        // For depth 3 this gives 0, 1, 2, 3, 4 and 18 jobs: an empty run, a ring just short of
        // full, full, one over, and several times round.
        const std::vector<size_t> counts = {0, 1, c.depth - 1, c.depth, c.depth + 1, 5 * c.depth + 3};
        for (size_t count : counts) {
            const std::string what = "depth " + std::to_string(c.depth) + ", " + std::to_string(c.workers) +
                                     " workers, " + std::to_string(count) + " jobs";
            SCOPED_TRACE(what);
            dog.Doing(what);
            std::atomic<int> inFlight{0}, most{0};
            std::vector<uint32_t> workOrder;  // one worker, no help: the order the work ran in
            std::mutex orderLock;
            WorkQueue<Job> q(c.depth, c.help, kCancelled, [&](Job& j, size_t lane) {
                int now = ++inFlight;
                // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends
                // as soon as this thread's value is stored or another thread has stored one at
                // least as large.
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                // Jobs 0 to 4 sleep 0, 160, 120, 80 and 40 microseconds, so with several workers
                // job 4 can finish before job 1.
                Jitter(j.number);
                j.result = j.number * 3 + 1;
                j.lane = lane;
                std::lock_guard<std::mutex> g(orderLock);
                workOrder.push_back(j.number);
                return uint32_t(0);
            });
            ASSERT_EQ(q.Start(c.workers), c.workers);
            std::vector<uint32_t> got;
            auto takeOne = [&](bool wait) {
                Job* j = nullptr;
                EXPECT_EQ(q.Take(&j, wait), 0u);
                // A null job with a zero code means that nothing is ready yet, not that the queue
                // failed.
                if (!j) return false;
                EXPECT_EQ(j->result, j->number * 3 + 1);
                got.push_back(j->number);
                // Counted down before the slot goes back, so the count covers only jobs whose
                // slots are still occupied and can be held against the depth.
                --inFlight;
                q.Release();
                return true;
            };
            for (uint32_t n = 0; n < count; ++n) {
                // A new job needs a free slot, so with a full ring the oldest result is waited for
                // and released first.
                if (q.Full()) {
                    ASSERT_TRUE(takeOne(true));
                }
                ASSERT_FALSE(q.Full());
                q.Slot().number = n;
                q.Submit();
                // Collects the results that are ready at the front without waiting for the rest.
                while (takeOne(false)) {
                }
            }
            while (!q.Empty()) ASSERT_TRUE(takeOne(true));
            Job* none = nullptr;
            EXPECT_EQ(q.Take(&none, true), 0u) << "nothing in flight: no wait";
            EXPECT_EQ(none, nullptr);
            std::vector<uint32_t> expected(count);
            for (uint32_t n = 0; n < count; ++n) expected[n] = n;
            EXPECT_EQ(got, expected);
            EXPECT_LE(most.load(), static_cast<int>(c.depth));
            // Only here does a single thread run all the jobs; with more workers or a helping
            // caller they may start and finish out of order.
            if (c.workers == 1 && c.help == WorkHelp::None) {
                EXPECT_EQ(workOrder, expected) << "effects in order";
            }
        }
    }
}

TEST_F(WorkQueueTest, AFailureComesBackAtTheNextCallAndTheJobsAfterItAreNotDone) {
    testutil::Watchdog dog("the failure run", std::chrono::seconds(60));
    // With a ring of 3, jobs 0 to 2 fail during the first filling, job 3 is the first to reuse a
    // slot, and job 9 fails after several turns.
    for (uint32_t failing : {0u, 1u, 2u, 3u, 9u}) {
        SCOPED_TRACE(failing);
        std::atomic<uint32_t> highestWorked{0};
        std::atomic<bool> workedPast{false};
        WorkQueue<Job> q(3, WorkHelp::None, kCancelled, [&](Job& j, size_t) {
            if (j.number > failing) workedPast = true;
            highestWorked = j.number;
            return j.number == failing ? kFailed : 0u;
        });
        ASSERT_EQ(q.Start(1), 1u);
        uint32_t first = 0;
        uint32_t n = 0;
        for (; n < 20 && !first; ++n) {
            // Results are taken only when the ring is full, so job k is waited for once k + 3 jobs
            // are in: the failure of job 9 shows at n = 12 at the latest, before the 20
            // submissions run out.
            if (q.Full()) {
                Job* j = nullptr;
                first = q.Take(&j, true);
                if (j) q.Release();
                if (first) break;
            }
            q.Slot().number = n;
            q.Submit();
        }
        while (!first && !q.Empty()) {
            Job* j = nullptr;
            first = q.Take(&j, true);
            if (j) {
                EXPECT_LT(j->number, failing) << "only jobs before the failed one come back";
                q.Release();
            }
        }
        EXPECT_EQ(first, kFailed);
        EXPECT_EQ(q.Failure(), kFailed) << "kept for every later call";
        Job* j = nullptr;
        EXPECT_EQ(q.Take(&j, false), kFailed);
        EXPECT_EQ(j, nullptr);
        // Stopping joins the worker, so workedPast can no longer change when it is read.
        q.Stop();
        EXPECT_FALSE(workedPast.load());
    }
}

TEST_F(WorkQueueTest, StoppingWithJobsInFlightJoinsEveryTime) {
    testutil::Watchdog dog("the stop run", std::chrono::seconds(60));
    for (size_t workers : {1u, 2u, 5u})
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE(std::to_string(workers) + " workers, round " + std::to_string(round));
            // Declared outside the queue's scope, so that it outlives the workers that count in it
            // and can be read after they are joined.
            std::atomic<int> started{0};
            {
                WorkQueue<Job> q(6, round % 2 ? WorkHelp::Caller : WorkHelp::None, kCancelled,
                                 [&](Job& j, size_t) {
                                     ++started;
                                     // Adding the round shifts the sleeps, so the stop meets the
                                     // workers at different points.
                                     Jitter(j.number + round);
                                     return uint32_t(0);
                                 });
                ASSERT_EQ(q.Start(workers), workers);
                // Goes from 0 to 6 jobs, so both an idle queue and a full ring get stopped.
                // Nothing is taken, so no slot is reused and at most 6 jobs can start.
                const uint32_t submit = static_cast<uint32_t>(round % 7);
                for (uint32_t n = 0; n < submit && !q.Full(); ++n) {
                    q.Slot().number = n;
                    q.Submit();
                }
                if (round % 3 == 0) q.Stop();
                // Leaving the scope stops (again) and joins.
            }
            EXPECT_LE(started.load(), 6);
        }
}

TEST_F(WorkQueueTest, ACancelEndsEveryWaitAndTheJobsNotStartedAreDropped) {
    testutil::Watchdog dog("the cancel run", std::chrono::seconds(60));
    struct Case {
        const char* name;
        bool bySignalFlag;  // else by the program's own check
    } cases[] = {{"cancel request", true}, {"program's check", false}};
    // Static because the check is a lambda without captures, which can't reach a local variable of
    // the test.
    static std::atomic<bool> checkSays{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so the second case must clear the first one's
        // request itself.
        WorkClearCancel();
        checkSays = false;
        if (!c.bySignalFlag) WorkSetCancelCheck({[](void*) { return checkSays.load(); }, nullptr});
        std::atomic<bool> holding{false}, release{false};
        std::atomic<int> worked{0};
        WorkQueue<Job> q(4, WorkHelp::Caller, kCancelled, [&](Job& j, size_t) {
            // The first job holds its worker until the test lets it go.
            if (j.number == 0) {
                holding = true;
                while (!release) std::this_thread::sleep_for(1ms);
            }
            ++worked;
            return uint32_t(0);
        });
        ASSERT_EQ(q.Start(1), 1u);
        q.Slot().number = 0;
        q.Submit();
        // Once the worker holds the only job, the caller has nothing to help with: it waits.
        while (!holding) std::this_thread::sleep_for(1ms);
        // Written by the canceller and read only after its join, so it needs no lock.
        std::chrono::steady_clock::time_point asked;
        std::thread canceller([&] {
            // The delay gives the main thread time to be inside Take when the cancel comes.
            std::this_thread::sleep_for(100ms);
            asked = std::chrono::steady_clock::now();
            if (c.bySignalFlag) WorkRequestCancel();
            else checkSays = true;
        });
        Job* j = nullptr;
        // Job 0 is still held at this point, so only the cancel can end this wait.
        EXPECT_EQ(q.Take(&j, true), kCancelled);
        const auto woke = std::chrono::steady_clock::now();
        canceller.join();
        EXPECT_EQ(j, nullptr);
        EXPECT_LT(woke - asked, 1s) << "the wait ends within a fraction of a second";
        EXPECT_EQ(q.Take(&j, true), kCancelled) << "and stays cancelled";
        EXPECT_EQ(q.Failure(), kCancelled);
        // A job queued after the cancel is dropped, not worked on.
        q.Slot().number = 1;
        q.Submit();
        // Must come before Stop, which joins the worker: while job 0 is held, the join would never
        // return.
        release = true;
        q.Stop();
        // Job 0 was already running, so it finishes and counts; job 1 never reaches the work
        // function.
        EXPECT_EQ(worked.load(), 1);
        WorkSetCancelCheck({});
    }
}

}  // namespace
