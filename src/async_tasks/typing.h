#ifndef VELMORAN_ASYNC_TASKS_TYPING_H_
#define VELMORAN_ASYNC_TASKS_TYPING_H_

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "support/json.h"

namespace async_tasks {

// What a task returns; JSON null stands for "no value".
using TaskResult = support::Json;

// Whatever escaped a task, of any kind; null when nothing did.
using TaskError = std::exception_ptr;

// (value, null) for a task that returned, (null, error) for one that threw,
// (null, null) while it has not ended.
using TaskReturn = std::pair<TaskResult, TaskError>;

// The text of an error of any kind, for a log line: what() of a
// std::exception, the class name of a stop exception below or of
// support::KeyboardInterrupt, "unknown exception" for anything else, and the
// empty text for null. Never throws.
std::string error_text(const TaskError& error) noexcept;

// Called with the two halves of a TaskReturn, result first.
using TaskResultHandler = std::function<void(const TaskResult&, const TaskError&)>;

using Task = std::function<TaskResult()>;

// The stop exceptions below live outside std::exception on purpose: a task's
// `catch (const std::exception&)` must not swallow a stop request, only
// `catch (...)` (or a handler naming the class) takes it.
//
// They carry no state. Any constructor arguments are accepted and dropped, so
// what() is always the name of the object's own class.

class ThreadStoppedException {
 public:
  template <typename... Args>
  explicit ThreadStoppedException(const Args&...) {}
  virtual ~ThreadStoppedException() = default;
  virtual const char* what() const noexcept { return "ThreadStoppedException"; }
};

// Common base of the two kinds a task can be stopped with.
class AsyncTaskException {
 public:
  template <typename... Args>
  explicit AsyncTaskException(const Args&...) {}
  virtual ~AsyncTaskException() = default;
  virtual const char* what() const noexcept { return "AsyncTaskException"; }
};

class AsyncTaskTimeoutException : public AsyncTaskException {
 public:
  template <typename... Args>
  explicit AsyncTaskTimeoutException(const Args&...) {}
  const char* what() const noexcept override { return "AsyncTaskTimeoutException"; }
};

class AsyncTaskCanceledException : public AsyncTaskException {
 public:
  template <typename... Args>
  explicit AsyncTaskCanceledException(const Args&...) {}
  const char* what() const noexcept override { return "AsyncTaskCanceledException"; }
};

// The kind of a stop request; the worker raises a fresh exception of the
// matching class at its next check point.
enum class StopKind {
  kThreadStopped,  // ThreadStoppedException
  kTimeout,        // AsyncTaskTimeoutException
  kCanceled,       // AsyncTaskCanceledException
};

}  // namespace async_tasks

#endif  // VELMORAN_ASYNC_TASKS_TYPING_H_
