#pragma once
// A guard for tests that could hang: when the test is not done in time the program ends with a
// message naming the test, so the hang fails the run instead of blocking it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cwwatch {
// Ends the test program when a test takes longer than it may: a hang fails instead of blocking.
class Watchdog {
 public:
  explicit Watchdog(int seconds = 20) : thread_([this, seconds] {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fprintf(stderr, "watchdog: %s.%s hangs\n", info ? info->test_suite_name() : "?", info ? info->name() : "?");
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace cwwatch
