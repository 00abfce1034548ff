#include "workqueue.hpp"

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<WorkCancelCheck> cancelCheck{nullptr};

}  // namespace

void WorkRequestCancel() noexcept { cancelRequested.store(true, std::memory_order_relaxed); }
void WorkClearCancel() noexcept { cancelRequested.store(false, std::memory_order_relaxed); }
bool WorkCancelRequested() noexcept { return cancelRequested.load(std::memory_order_relaxed); }

WorkCancelCheck WorkSetCancelCheck(WorkCancelCheck check) noexcept { return cancelCheck.exchange(check); }

bool WorkCancelSeen() {
    if (WorkCancelRequested()) return true;
    WorkCancelCheck check = cancelCheck.load();
    return check && check();
}
