/*
 * Keeps one cancel flag for the process and one check per thread; a queue's waiting caller polls
 * both through WorkCancelSeen, its workers only the flag.
 */
#include "workqueue.hpp"

#include <sched.h>

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

thread_local WorkCancelHook threadCheck;

}  // namespace

unsigned WorkUsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // This may be 0 when the count is unknown, so callers must allow for it.
    return std::thread::hardware_concurrency();
}

// Relaxed order is enough, as the flag publishes no other data.
void WorkRequestCancel() noexcept { cancelRequested.store(true, std::memory_order_relaxed); }
void WorkClearCancel() noexcept { cancelRequested.store(false, std::memory_order_relaxed); }
bool WorkCancelRequested() noexcept { return cancelRequested.load(std::memory_order_relaxed); }

WorkCancelHook WorkSetCancelCheck(WorkCancelHook hook) noexcept {
    const WorkCancelHook previous = threadCheck;
    threadCheck = hook;
    return previous;
}

bool WorkCancelSeen() {
    // A set flag answers without running the thread's check.
    if (WorkCancelRequested()) return true;
    return threadCheck.check && threadCheck.check(threadCheck.context);
}
