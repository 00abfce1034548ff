// A hang guard for the thread tests: a test that does not end within a
// generous limit is stopped with a message naming what it was doing, so a
// hang fails the run instead of holding it for good. Not a speed check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace testutil {

class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(240))
        : what_(std::move(what)), thread_([this, limit] { Guard(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // What the test is doing now, for the message.
    void Doing(std::string step) {
        std::lock_guard<std::mutex> g(lock_);
        doing_ = std::move(step);
    }

private:
    void Guard(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(lock_);
        if (wake_.wait_for(l, limit, [this] { return ended_; })) return;
        std::fprintf(stderr, "\nwatchdog: %s did not end within %lld s (hung at: %s)\n", what_.c_str(),
                     static_cast<long long>(limit.count()), doing_.c_str());
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::string doing_ = "the start";
    bool ended_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace testutil
