// Pins the calling thread to the processor it is on for a scope, so that a
// thread test can check what the code does when the process may run on
// one processor only (it then works in line); the old set comes back after.
#pragma once

#include <sched.h>

class OneCore {
public:
    OneCore() {
        ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        const int cpu = sched_getcpu();
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        if (ok_) sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneCore() {
        if (ok_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t saved_{};
    bool ok_ = false;
};
