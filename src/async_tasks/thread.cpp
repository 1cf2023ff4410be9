/*
 * Runs a task on a detached thread that others can wait for, question and ask to stop. start
 * launches thread_main, which runs the task, stores its outcome, calls the completion handler and
 * finally marks the end that join waits for. stop leaves a kind in a one-place mailbox; the
 * worker's check point empties it and throws the matching exception inside the task. The mutex
 * guards the flags, the worker's id and the result, while the mailbox is atomic.
 */
#include "async_tasks/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/check_point.h"

namespace async_tasks {
namespace {

// Short enough that an interrupt of the joining thread is seen at once.
constexpr std::chrono::milliseconds kJoinSlice{10};

// No StopKind may have this value, or its request would look like an empty mailbox.
constexpr int kNoRequest = -1;

std::string default_thread_name() {
  static std::atomic<unsigned long> counter{0};
  return "Thread-" + std::to_string(++counter);
}

[[noreturn]] void raise_stop(StopKind kind) {
  switch (kind) {
    case StopKind::kTimeout:
      throw AsyncTaskTimeoutException();
    case StopKind::kCanceled:
      throw AsyncTaskCanceledException();
    case StopKind::kThreadStopped:
      break;
  }
  // Reached for kThreadStopped and for any value without a case, which keeps the noreturn promise.
  throw ThreadStoppedException();
}

void report_uncaught(const std::string& thread_name, const std::exception_ptr& error) {
  std::cerr << "Exception in thread " << thread_name << ": " << error_text(error)
            << std::endl;
}

}  // namespace

// Shared by the TaskThread object and its worker thread, so that either may
// outlive the other.
struct TaskThread::State {
  std::string name;
  Task task;
  TaskResultHandler on_completion;
  // Holds one request: a cancel posted before a timeout was taken replaces it, and the task sees
  // only the cancel.
  std::atomic<int> pending{kNoRequest};  // the stop mailbox

  mutable std::mutex mu;
  std::condition_variable ended_cv;
  bool started = false;
  bool ended = false;
  std::thread::id worker_id;
  TaskReturn result{nullptr, nullptr};

  void raise_pending() {
    // Taking and clearing in one step raises a request once and loses none posted in between.
    int kind = pending.exchange(kNoRequest);
    if (kind != kNoRequest) raise_stop(static_cast<StopKind>(kind));
  }

  // Runs the task with this worker's check point in force, and only then.
  TaskReturn run_task() {
    auto previous = support::set_check_point_hook([this] { raise_pending(); });
    TaskReturn outcome{nullptr, nullptr};
    try {
      outcome.first = task();
    } catch (...) {
      outcome.second = std::current_exception();
    }
    support::set_check_point_hook(std::move(previous));
    // Drops a stop that came after the task's last check point; the finished task keeps its
    // outcome.
    pending.store(kNoRequest);
    return outcome;
  }

  void run() {
    TaskReturn outcome = run_task();
    {
      // Released before the handler runs, so the handler can call result() or is_alive(), which
      // lock the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(outcome);
    }
    // result is written once, above, so the handler may read it unlocked.
    if (on_completion) on_completion(result.first, result.second);
  }

  void finish() {
    // Dropping the closures breaks the cycle between a worker and its
    // timeout watcher, each of which holds the other.
    task = nullptr;
    on_completion = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    // Set after the closures are gone, so what they held has been let go by the time join returns.
    ended = true;
    ended_cv.notify_all();
  }

  static void thread_main(std::shared_ptr<State> self) {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->worker_id = std::this_thread::get_id();
    }
    try {
      self->run();
    } catch (...) {
      report_uncaught(self->name, std::current_exception());
    }
    // Outside the try block, so a throwing handler still leads to the end mark; without it join
    // would wait forever.
    self->finish();
  }

  bool wait_ended_for(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mu);
    return ended_cv.wait_for(lock, slice, [this] { return ended; });
  }
};

TaskThread::TaskThread(Task task, std::optional<std::string> name,
                       TaskResultHandler on_completion)
    : state_(std::make_shared<State>()) {
  state_->name = name ? std::move(*name) : default_thread_name();
  state_->task = std::move(task);
  state_->on_completion = std::move(on_completion);
}

TaskThread::~TaskThread() = default;

// Read without the lock, as the name is set in the constructor and not changed afterwards.
const std::string& TaskThread::name() const { return state_->name; }

void TaskThread::start() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->started) throw std::logic_error("threads can only be started once");
    state_->started = true;
  }
  try {
    std::thread(&State::thread_main, state_).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // If no thread could be created, the flag is taken back, so start may be tried again and join
    // does not wait for nothing.
    state_->started = false;
    throw;
  }
}

// True means the thread is not running, which includes one not yet started, where nothing is
// posted. False means the request was left while the task still ran.
bool TaskThread::stop(StopKind exception) {
  if (!is_alive()) return true;
  state_->pending.store(static_cast<int>(exception));
  return !is_alive();
}

void TaskThread::join() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->started) throw std::logic_error("cannot join thread before it is started");
    // A worker waiting for its own end would never reach it.
    if (state_->worker_id == std::this_thread::get_id()) {
      throw std::logic_error("cannot join current thread");
    }
  }
  while (!state_->wait_ended_for(kJoinSlice)) support::check_point();
}

bool TaskThread::is_alive() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->started && !state_->ended;
}

TaskReturn TaskThread::result() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Two null halves mean either no outcome yet or a task that returned null; join first to tell
  // them apart.
  return state_->result;
}

}  // namespace async_tasks
