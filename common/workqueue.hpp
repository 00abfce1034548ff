// An ordered work queue: the caller hands jobs over one after the other,
// worker threads do the work, and the caller takes the finished jobs back in
// the order they went in. A fixed ring of jobs is in flight at most, so the
// memory a long file needs stays that of the ring.
//
// Rules of use:
// - One caller thread fills, submits, takes and releases; only the work
//   function runs on the workers.
// - Workers never raise through the error scheme (cmnerror): its report
//   hook, suppression counters and last raise location are process-wide and
//   belong to the caller's thread. The work function returns a plain error
//   value (0 for success); the queue carries the first one back to the
//   caller, who raises it. Jobs after a failed one are not worked on.
// - Every wait of the caller wakes on a cancel request (a signal, or the
//   calling thread's own check such as Esc) within a tick, and returns the
//   queue's cancel value; the failure or cancel stays for every later call.
// - Stopping (also by the destructor) with jobs in flight lets each worker
//   finish the job in its hands, drops the rest and joins every thread.
//
// This header depends on the standard library alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// The processors this process may run on (taskset narrows them), not the
// machine's: threads beyond them only take turns with each other.
unsigned WorkUsableProcessors();

// ---- the process-wide cancel request ----

// Safe in a signal handler.
void WorkRequestCancel() noexcept;
void WorkClearCancel() noexcept;
bool WorkCancelRequested() noexcept;

// A check that a waiting caller also runs at every tick: the converter asks
// its observer (Esc, a stop) with it. True means cancel. Each thread has its
// own, run only on that thread, so conversions on several threads each
// answer for themselves. A null check is none.
using WorkCancelCheck = bool (*)(void* context);
struct WorkCancelHook {
    WorkCancelCheck check = nullptr;
    void* context = nullptr;
};
// Installs the calling thread's check; returns the one it replaces.
WorkCancelHook WorkSetCancelCheck(WorkCancelHook hook) noexcept;

// The request or the calling thread's check: for the caller's waits.
bool WorkCancelSeen();

// How often a blocked wait looks at the cancel request.
constexpr std::chrono::milliseconds WORK_CANCEL_TICK{20};

enum class WorkHelp : uint8_t {
    None,    // the work has effects that must happen in order (writes): only the workers do it
    Caller,  // the work is pure: a caller that would wait does the oldest job no worker took yet
};

template <class Job>
class WorkQueue {
public:
    // The lane says who runs the work: 0 the caller, 1.. the workers.
    using Work = std::function<uint32_t(Job& job, size_t lane)>;

    WorkQueue(size_t depth, WorkHelp help, uint32_t cancelValue, Work work)
        : slots_(depth ? depth : 1), help_(help), cancelValue_(cancelValue), work_(std::move(work)) {}
    ~WorkQueue() { Stop(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    size_t Depth() const { return slots_.size(); }
    // Every job, to set its buffers up before the start.
    Job& JobAt(size_t i) { return slots_[i].job; }

    // Starts up to `workers` threads; the number that started (0: none, and
    // the caller does the work in line instead). Never throws: the room for
    // the threads is taken first, so only a thread the system refuses ends
    // the start early.
    size_t Start(size_t workers) {
        try {
            threads_.reserve(threads_.size() + workers);
        } catch (const std::bad_alloc&) {
            return threads_.size();
        } catch (const std::length_error&) {
            return threads_.size();
        }
        for (size_t lane = 1; lane <= workers; ++lane) {
            try {
                threads_.emplace_back(&WorkQueue::Run, this, lane);
            } catch (const std::system_error&) {
                break;
            }
        }
        return threads_.size();
    }

    // Every slot holds a job submitted and not yet released.
    bool Full() const { return submitted_ - released_ == slots_.size(); }
    // Nothing submitted is still to be taken back.
    bool Empty() const { return submitted_ == released_; }
    // The job the caller fills next; only while the queue is not full.
    Job& Slot() { return slots_[submitted_ % slots_.size()].job; }

    // Hands the slot's job over to the workers.
    void Submit() {
        {
            std::lock_guard<std::mutex> g(lock_);
            slots_[submitted_ % slots_.size()].state = State::Queued;
            ++submitted_;
        }
        work_ready_.notify_one();
    }

    // The oldest job once it is done, in *job; null when nothing is in
    // flight or, without waiting, when it is not done yet. Returns 0, or the
    // failure or cancel value (then *job stays null).
    uint32_t Take(Job** job, bool wait) {
        *job = nullptr;
        if (Empty()) return 0;
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            if (failure_) return failure_;
            Slot_& oldest = slots_[released_ % slots_.size()];
            if (oldest.state == State::Done) {
                *job = &oldest.job;
                return 0;
            }
            if (!wait) return 0;
            if (help_ == WorkHelp::Caller && taken_ < submitted_) {
                RunOldestQueued(l, 0);
                continue;
            }
            if (stopped_) return failure_ = cancelValue_;
            l.unlock();
            bool cancel = WorkCancelSeen();
            l.lock();
            if (cancel) {
                if (!failure_) failure_ = cancelValue_;
                continue;
            }
            if (oldest.state != State::Done && !failure_) job_done_.wait_for(l, WORK_CANCEL_TICK);
        }
    }

    // Frees the slot of the job Take gave.
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        slots_[released_ % slots_.size()].state = State::Free;
        ++released_;
    }

    // The failure or cancel value seen so far, without waiting.
    uint32_t Failure() {
        std::lock_guard<std::mutex> g(lock_);
        return failure_;
    }

    // Lets each worker finish the job it holds, drops the rest, joins.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopped_ = true;
        }
        work_ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    enum class State : uint8_t { Free, Queued, Busy, Done };
    struct Slot_ {
        Job job{};
        State state = State::Free;
    };

    // Takes the oldest job nobody works on and does it; the lock is held on
    // entry and on return.
    void RunOldestQueued(std::unique_lock<std::mutex>& l, size_t lane) {
        Slot_& s = slots_[taken_ % slots_.size()];
        ++taken_;
        s.state = State::Busy;
        if (!failure_ && WorkCancelRequested()) failure_ = cancelValue_;
        const bool skip = failure_ != 0;
        l.unlock();
        const uint32_t e = skip ? 0 : work_(s.job, lane);
        l.lock();
        if (e && !failure_) failure_ = e;
        s.state = State::Done;
        job_done_.notify_all();
    }

    void Run(size_t lane) {
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            // A worker's wait ends on work or on the stop, which is how a
            // cancel reaches it.
            work_ready_.wait(l, [this] { return stopped_ || taken_ < submitted_; });
            if (stopped_) return;
            RunOldestQueued(l, lane);
        }
    }

    std::vector<Slot_> slots_;
    const WorkHelp help_;
    const uint32_t cancelValue_;
    const Work work_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable work_ready_;  // workers: a job is queued, or stop
    std::condition_variable job_done_;    // the caller: a job is done
    // Counts since the start; slot = count modulo the depth. The caller
    // changes submitted_ and released_, workers and a helping caller taken_;
    // all under the lock, and the caller reads its own without it.
    uint64_t submitted_ = 0;
    uint64_t taken_ = 0;
    uint64_t released_ = 0;
    uint32_t failure_ = 0;
    bool stopped_ = false;
};
