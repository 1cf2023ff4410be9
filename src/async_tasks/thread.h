#ifndef VELMORAN_ASYNC_TASKS_THREAD_H_
#define VELMORAN_ASYNC_TASKS_THREAD_H_

#include <memory>
#include <optional>
#include <string>

#include "async_tasks/typing.h"

namespace async_tasks {

// A named worker that runs one task once, keeps its outcome as a TaskReturn
// and then calls an optional completion handler, on the worker's own thread.
//
// Stopping is cooperative. stop() posts a StopKind into a one-slot mailbox
// (a newer request replaces a pending one). While the task runs, the worker
// thread's support::check_point() hook takes the pending request and throws
// a new exception of that kind; task code calls support::check_point() where
// it may be stopped. A request still pending when the task has returned or
// thrown is never raised, not even by a check point in the handler.
//
// Every exception that escapes the task becomes the error half of result().
// One that escapes the completion handler is reported on standard error as
// "Exception in thread <name>: <text>"; the process goes on.
//
// Workers are daemons: the process may exit while one runs, and destroying
// the TaskThread object does not wait for or disturb its thread. The task and
// the handler are released when the worker ends.
//
// Threads: stop(), is_alive() and join() may be called from any thread;
// start() once, from any thread.
class TaskThread {
 public:
  // A null name lets the thread pick one ("Thread-<n>"). Nothing starts yet.
  explicit TaskThread(Task task,
                      std::optional<std::string> name = std::string("TaskThread"),
                      TaskResultHandler on_completion = nullptr);
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread();

  const std::string& name() const;
  bool daemon() const { return true; }

  // Starts the worker thread. Throws std::logic_error when called a second
  // time, and the platform's std::system_error when no thread can be made.
  void start();

  // Posts a stop request of the given kind to a running worker and answers
  // whether the worker is not running afterwards. A worker that is not
  // running (not started, or ended) gets nothing and the answer is true.
  // Never blocks and never throws.
  bool stop(StopKind exception = StopKind::kThreadStopped);

  // Waits without a time limit for the worker to end. The wait is cut into
  // short slices with a support::check_point() of the calling thread between
  // them, so whatever that thread's hook throws (an interrupt) leaves join.
  // REQUIRES: started, and not called from the worker's own thread
  // (std::logic_error otherwise).
  void join();

  // True from start() until the body, completion handler included, has ended.
  bool is_alive() const;

  // (null, null) until the task has ended; read it after join().
  TaskReturn result() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace async_tasks

#endif  // VELMORAN_ASYNC_TASKS_THREAD_H_
