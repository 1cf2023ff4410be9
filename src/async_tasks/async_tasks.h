#ifndef VELMORAN_ASYNC_TASKS_ASYNC_TASKS_H_
#define VELMORAN_ASYNC_TASKS_ASYNC_TASKS_H_

#include <memory>
#include <optional>
#include <string>

#include "async_tasks/task_id.h"
#include "async_tasks/thread.h"
#include "async_tasks/typing.h"

namespace async_tasks {

// The process-wide registry of tasks, by identifier. Each single registry
// operation is atomic; none spans two. Workers never touch the registry;
// timeout watchers only look their identifier up.
//
// A task runs on a TaskThread named "<task_name>_<task_id.text()>" ("None"
// for a null name). With a timeout that is set and not zero, a watcher
// thread named "<worker name>_timeout" polls every 0.01 s: it ends quietly
// once no entry is registered under the identifier, and at the deadline it
// posts StopKind::kTimeout to the worker. The worker stops its watcher when
// its task has ended.
class AsyncTask {
 public:
  AsyncTask() = delete;

  // Starts the task and waits for it; answers the worker's result, the
  // task's own exceptions (stop requests included) in its error half. The
  // entry under task_id is removed afterwards, whichever worker it holds.
  // An exception thrown by the caller's check point while waiting (an
  // interrupt) leaves run as it is; the task then stays registered and runs
  // on.
  static TaskReturn run(Task task, const TaskId& task_id = TaskId::random(),
                        std::optional<std::string> task_name = std::nullopt,
                        std::optional<double> timeout = std::nullopt);

  // Removes the entry under the text identifier, if any, and posts
  // StopKind::kCanceled to its worker, which takes it at its next check
  // point if it still runs.
  static void cancel(const std::string& task_id);

  // Registers the task under task_id (replacing any entry there), starts its
  // watcher and then its worker, and answers the worker. The entry stays
  // after the task ends until cancel or a later registration replaces it.
  // Throws std::invalid_argument, registering and starting nothing, when
  // task_id cannot be a key.
  static std::shared_ptr<TaskThread> run_async(
      Task task, const TaskId& task_id = TaskId::random(),
      std::optional<std::string> task_name = std::string("AsyncTask"),
      std::optional<double> timeout = std::nullopt,
      TaskResultHandler on_completion = nullptr);
};

}  // namespace async_tasks

#endif  // VELMORAN_ASYNC_TASKS_ASYNC_TASKS_H_
