#ifndef VELMORAN_TESTS_ASYNC_TASKS_WAITS_H_
#define VELMORAN_TESTS_ASYNC_TASKS_WAITS_H_

// Bounded waits for the task runner's tests: every wait gives up after a
// few seconds, so a faulty runner fails a test instead of hanging it.

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "async_tasks/thread.h"
#include "async_tasks/typing.h"
#include "support/check_point.h"

namespace waits {

constexpr std::chrono::milliseconds kBound{5000};
constexpr std::chrono::milliseconds kTick{1};

// A one-shot signal between a test and the threads it starts.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool is_open() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }
  // True when the gate opened within `limit`.
  bool wait(std::chrono::milliseconds limit = kBound) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// Reaches a check point every tick until `gate` opens; true when it did.
// A stop request raised at a check point leaves through here.
inline bool check_points_until(const Gate& gate, std::chrono::milliseconds limit = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    support::check_point();
    if (gate.wait(kTick)) return true;
  }
  return false;
}

// Reaches check points until a stop request ends it (by throwing), or gives
// up after the bound.
inline void check_points_until_stopped() {
  Gate never;
  check_points_until(never);
}

// Joins the worker once it has ended; false if it did not end in time.
inline bool ends_within(async_tasks::TaskThread& thread,
                        std::chrono::milliseconds limit = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (thread.is_alive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kTick);
  }
  thread.join();
  return true;
}

// The threads of this process, as the kernel lists them.
inline std::size_t thread_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The thread count once it has held still for 50 ms: a thread that has
// just said it ended leaves a moment later, and a sanitizer may run threads
// of its own. ThreadSanitizer starts its own at the process's first thread
// start and keeps it, so one thread is started and joined first.
inline std::size_t settled_thread_count() {
  std::thread([] {}).join();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::size_t count = thread_count();
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(50) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kTick);
    const std::size_t now = thread_count();
    if (now != count) {
      count = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  return count;
}

// True once the process runs exactly `count` threads: an ended worker or
// watcher leaves its thread a moment after it has said so.
inline bool thread_count_within(std::size_t count, std::chrono::milliseconds limit = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (thread_count() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kTick);
  }
  return true;
}

}  // namespace waits

#endif  // VELMORAN_TESTS_ASYNC_TASKS_WAITS_H_
