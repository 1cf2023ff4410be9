/*
 * Runs tasks on worker threads, finds them again by identifier and stops them on request or at a
 * deadline. run_async ties worker, completion handler and optional watcher together, registers the
 * worker and starts the threads; run adds the wait and the clean-up. The registry is the state
 * shared between callers and watchers: cancel takes an entry out, which also tells the watcher to
 * end. Stops are only posted, so a task ends at its own next check point.
 */
#include "async_tasks/async_tasks.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "support/check_point.h"
#include "support/never_destroyed.h"

namespace async_tasks {
namespace {

// Also the rough limit on how late a deadline is noticed and how long a watcher outlives its
// entry.
constexpr std::chrono::milliseconds kWatchInterval{10};

class Registry {
 public:
  void put(const TaskId& id, std::shared_ptr<TaskThread> worker) {
    // Checked before the map is touched, so a refused identifier leaves any entry and worker as
    // they were.
    id.require_key();
    std::lock_guard<std::mutex> lock(mu_);
    tasks_[id] = std::move(worker);
  }

  bool contains(const TaskId& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.count(id) != 0;
  }

  // Removes the entry and answers its worker, or null when there was none.
  std::shared_ptr<TaskThread> take(const TaskId& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    // Moved out before the erase destroys the map's pointer; the caller then stops the worker with
    // the registry unlocked.
    auto worker = std::move(it->second);
    tasks_.erase(it);
    return worker;
  }

 private:
  mutable std::mutex mu_;
  std::map<TaskId, std::shared_ptr<TaskThread>> tasks_;
};

// Watchers of daemon workers may still poll it while the process exits.
Registry& running_tasks() {
  static support::NeverDestroyed<Registry> registry;
  return registry.get();
}

// Filled before either thread starts, read by the worker when it ends.
struct WatcherRef {
  // Null without a timeout. The watcher needs the worker, and the worker needs its handler first,
  // so the handler reaches the watcher through this shared cell.
  std::shared_ptr<TaskThread> timeout_thread;
};

std::string worker_name(const std::optional<std::string>& task_name, const TaskId& id) {
  return (task_name ? *task_name : std::string("None")) + "_" + id.text();
}

double wall_seconds() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TaskResultHandler completion_closure(std::shared_ptr<WatcherRef> ref,
                                     TaskResultHandler on_completion) {
  return [ref = std::move(ref), on_completion = std::move(on_completion)](
             const TaskResult& res, const TaskError& err) {
    // The watcher is stopped first, so a slow or throwing on_completion cannot leave it running
    // towards its deadline.
    if (ref->timeout_thread) ref->timeout_thread->stop();
    if (on_completion) on_completion(res, err);
  };
}

Task timeout_closure(TaskId id, std::shared_ptr<TaskThread> worker, double timeout) {
  return [id = std::move(id), worker = std::move(worker), timeout]() -> TaskResult {
    const double start = wall_seconds();
    // With a timeout of 0.05 this polls about five times; a negative one skips the loop and posts
    // at once.
    while (wall_seconds() - start < timeout) {
      if (!running_tasks().contains(id)) return nullptr;
      std::this_thread::sleep_for(kWatchInterval);
      // Here the stop posted by a finished worker ends the watcher with an exception.
      support::check_point();
    }
    worker->stop(StopKind::kTimeout);
    return nullptr;
  };
}

}  // namespace

TaskReturn AsyncTask::run(Task task, const TaskId& task_id,
                          std::optional<std::string> task_name,
                          std::optional<double> timeout) {
  auto worker = run_async(std::move(task), task_id, std::move(task_name), timeout);
  worker->join();
  running_tasks().take(task_id);
  return worker->result();
}

void AsyncTask::cancel(const std::string& task_id) {
  // The argument becomes a text key, so "5" does not reach a task registered under the integer 5.
  if (auto worker = running_tasks().take(TaskId(task_id))) {
    worker->stop(StopKind::kCanceled);
  }
}

std::shared_ptr<TaskThread> AsyncTask::run_async(Task task, const TaskId& task_id,
                                                  std::optional<std::string> task_name,
                                                  std::optional<double> timeout,
                                                  TaskResultHandler on_completion) {
  auto ref = std::make_shared<WatcherRef>();
  const std::string name = worker_name(task_name, task_id);
  auto worker = std::make_shared<TaskThread>(
      std::move(task), name, completion_closure(ref, std::move(on_completion)));
  // Must come before the watcher starts: finding no entry at its first poll, it would quit and the
  // timeout would be lost.
  running_tasks().put(task_id, worker);
  if (timeout && *timeout != 0.0) {
    ref->timeout_thread = std::make_shared<TaskThread>(
        timeout_closure(task_id, worker, *timeout), name + "_timeout");
    ref->timeout_thread->start();
  }
  worker->start();
  return worker;
}

}  // namespace async_tasks
