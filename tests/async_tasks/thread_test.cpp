/*
 * Runs real worker threads to check how a TaskThread stores its outcome, calls its result handler,
 * takes stop requests and is joined. A stop request is raised in the worker only when it reaches
 * support::check_point(), so the tests fix the order with gates: the worker opens one to say it is
 * running, then waits on another until the request is posted. Final outcomes are read after
 * ends_within() has joined the worker, and that wait is bounded, so a stuck worker fails the test.
 */
#include "async_tasks/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/check_point.h"
#include "support/interrupt.h"
#include "waits.h"

namespace {

using namespace async_tasks;
using waits::ends_within;
using waits::Gate;

// What the result handler received; `calls` tells a handler that never ran from one that was given
// an empty outcome.
struct Handled {
  int calls = 0;
  TaskResult result;
  TaskError error;
};

// The returned handler refers to `handled`, which therefore has to outlive the thread. No lock is
// needed as long as the test reads the fields only after joining the worker.
TaskResultHandler recorder(Handled& handled) {
  return [&handled](const TaskResult& result, const TaskError& error) {
    ++handled.calls;
    handled.result = result;
    handled.error = error;
  };
}

TEST(TaskThread, StoresTheOutcomeThenHandsItToTheHandler) {
  struct Case {
    const char* name;
    Task task;
    TaskResult value;
    std::string error;
  };
  // A null value can mean that the task returned nothing or that it threw, so each row also gives
  // the error text, which is empty when there is no error.
  const Case cases[] = {
      {"value", [] { return TaskResult("done"); }, "done", ""},
      {"none", [] { return TaskResult(); }, nullptr, ""},
      {"ordinary error", []() -> TaskResult { throw std::runtime_error("boom"); }, nullptr,
       "boom"},
      {"stop exception", []() -> TaskResult { throw AsyncTaskCanceledException(); }, nullptr,
       "AsyncTaskCanceledException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handled handled;
    TaskThread thread(c.task, "worker", recorder(handled));
    // Before the start both halves are null, just as after a task that returns nothing, so the
    // pair alone does not show whether the task has run.
    EXPECT_EQ(thread.result(), TaskReturn(nullptr, nullptr));
    thread.start();
    ASSERT_TRUE(ends_within(thread));
    EXPECT_EQ(thread.result().first, c.value);
    EXPECT_EQ(error_text(thread.result().second), c.error);
    EXPECT_EQ(handled.calls, 1);
    EXPECT_EQ(handled.result, c.value);
    EXPECT_EQ(handled.error, thread.result().second) << "the handler sees the stored error";
  }
}

TEST(TaskThread, HandlerExceptionIsReportedWithTheThreadNameAndOutcomeStays) {
  struct Case {
    const char* name;
    std::function<void()> throw_it;
    std::string text;
  };
  // The second row throws something that a handler for std::exception lets pass. The thread has to
  // catch it as well, because an exception that leaves a thread's function calls std::terminate.
  const Case cases[] = {
      {"ordinary error", [] { throw std::runtime_error("handler failed"); }, "handler failed"},
      {"stop exception", [] { throw ThreadStoppedException(); }, "ThreadStoppedException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskThread thread([] { return TaskResult(7); }, "reporter",
                      [&c](const TaskResult&, const TaskError&) { c.throw_it(); });
    // The capture starts before the worker does, so its message cannot be missed. The text is
    // fetched before ASSERT_TRUE can leave the test, because an open capture would make the next
    // CaptureStderr() abort.
    testing::internal::CaptureStderr();
    thread.start();
    bool ended = ends_within(thread);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_THAT(err, testing::HasSubstr("Exception in thread reporter: " + c.text));
    EXPECT_EQ(thread.result(), TaskReturn(7, nullptr));
  }
}

TEST(TaskThread, Names) {
  Task task = [] { return TaskResult(); };
  // Leaving the name out gives a fixed one, while an explicit nullopt asks for a generated name
  // that differs from thread to thread.
  EXPECT_EQ(TaskThread(task).name(), "TaskThread");
  EXPECT_EQ(TaskThread(task, "mine").name(), "mine");
  EXPECT_THAT(TaskThread(task, std::nullopt).name(), testing::StartsWith("Thread-"));
  EXPECT_NE(TaskThread(task, std::nullopt).name(), TaskThread(task, std::nullopt).name());
}

TEST(TaskThread, StartsOnceAndJoinRequiresAStartedThread) {
  TaskThread thread([] { return TaskResult(); });
  EXPECT_FALSE(thread.is_alive());
  EXPECT_THROW(thread.join(), std::logic_error);
  thread.start();
  // The worker may be running or already finished at this point; a second start is refused in both
  // cases.
  EXPECT_THROW(thread.start(), std::logic_error);
  ASSERT_TRUE(ends_within(thread));
  EXPECT_FALSE(thread.is_alive());
}

TEST(TaskThread, StopBeforeStartPostsNothing) {
  // A pending request would be raised at this check point, so the result "ran" shows that the
  // early stop left nothing behind.
  TaskThread thread([] {
    support::check_point();
    return TaskResult("ran");
  });
  // True means that there was no running worker to stop. The tests below expect false for a worker
  // that is still alive.
  EXPECT_TRUE(thread.stop(StopKind::kCanceled));
  thread.start();
  ASSERT_TRUE(ends_within(thread));
  EXPECT_EQ(thread.result(), TaskReturn("ran", nullptr));
}

// A worker that has started and waits, without check points, until the test
// has posted its requests; then it runs `body`.
struct HeldWorker {
  // The gates are declared before the thread, so they are built before the worker can touch them
  // and destroyed after the TaskThread. The worker's lambda keeps `this`, so the object must stay
  // in place; the mutex in Gate already rules out copying and moving.
  Gate started;
  Gate posted;
  TaskThread thread;

  explicit HeldWorker(std::function<TaskResult()> body)
      : thread([this, body] {
          started.open();
          // A request posted during this wait stays pending until the body reaches its first check
          // point. If the gate does not open within five seconds the wait gives up and the body
          // runs anyway.
          posted.wait();
          return body();
        }) {
    thread.start();
  }
};

TEST(TaskThread, StopOnARunningWorkerIsRaisedAtItsCheckPoint) {
  struct Case {
    const char* name;
    std::function<bool(TaskThread&)> post;
    std::string raised;
  };
  const Case cases[] = {
      {"default kind", [](TaskThread& t) { return t.stop(); }, "ThreadStoppedException"},
      {"timeout", [](TaskThread& t) { return t.stop(StopKind::kTimeout); },
       "AsyncTaskTimeoutException"},
      {"canceled", [](TaskThread& t) { return t.stop(StopKind::kCanceled); },
       "AsyncTaskCanceledException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "not stopped" can come back only if no request is raised within the five-second
    // bound.
    HeldWorker worker([] {
      waits::check_points_until_stopped();
      return TaskResult("not stopped");
    });
    ASSERT_TRUE(worker.started.wait());
    EXPECT_FALSE(c.post(worker.thread));
    worker.posted.open();
    ASSERT_TRUE(ends_within(worker.thread));
    EXPECT_EQ(worker.thread.result().first, nullptr);
    EXPECT_EQ(error_text(worker.thread.result().second), c.raised);
  }
}

TEST(TaskThread, NewerPendingRequestReplacesTheOlderAndIsRaisedOnce) {
  // Both requests go to one slot while the worker is held, so kCanceled overwrites kTimeout. Had
  // the older one been kept, the timeout branch would answer; had both been queued, the second
  // check point would throw out of the catch block and the task would end with an error.
  HeldWorker worker([]() -> TaskResult {
    try {
      support::check_point();
      return "nothing raised";
    } catch (const AsyncTaskCanceledException&) {
      support::check_point();  // the slot is empty again
      return "canceled once";
    } catch (const AsyncTaskTimeoutException&) {
      return "older request raised";
    }
  });
  ASSERT_TRUE(worker.started.wait());
  worker.thread.stop(StopKind::kTimeout);
  worker.thread.stop(StopKind::kCanceled);
  worker.posted.open();
  ASSERT_TRUE(ends_within(worker.thread));
  EXPECT_EQ(worker.thread.result(), TaskReturn("canceled once", nullptr));
}

TEST(TaskThread, OnlyAHandlerForEveryExceptionTakesARaisedStop) {
  struct Case {
    const char* name;
    std::function<TaskResult()> body;
    // Only the first half is compared; the error half is checked as text through `error`.
    TaskReturn expected_without_error;
    std::string error;
  };
  // In the first row the stop passes the handler and becomes the task's error. In the second,
  // catch (...) takes it and the task ends normally with its own value.
  const Case cases[] = {
      {"ordinary handler",
       []() -> TaskResult {
         try {
           support::check_point();
         } catch (const std::exception&) {
           return "taken by ordinary handler";
         }
         return "nothing raised";
       },
       {nullptr, nullptr}, "ThreadStoppedException"},
      {"handler for everything",
       []() -> TaskResult {
         try {
           support::check_point();
         } catch (...) {
           return "taken";
         }
         return "nothing raised";
       },
       {"taken", nullptr}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldWorker worker(c.body);
    ASSERT_TRUE(worker.started.wait());
    worker.thread.stop();
    worker.posted.open();
    ASSERT_TRUE(ends_within(worker.thread));
    EXPECT_EQ(worker.thread.result().first, c.expected_without_error.first);
    EXPECT_EQ(error_text(worker.thread.result().second), c.error);
  }
}

TEST(TaskThread, RequestPostedDuringCompletionIsDropped) {
  // The two gates hold the worker inside its handler while the stop is posted. The worker is still
  // alive, so stop() returns false, yet the request must not be raised there.
  Gate in_handler;
  Gate posted;
  std::atomic<bool> raised_in_handler{false};
  TaskThread thread([] { return TaskResult("outcome"); }, "worker",
                    [&](const TaskResult&, const TaskError&) {
                      in_handler.open();
                      posted.wait();
                      // The flag is needed because an exception leaving the handler would only be
                      // reported on stderr, and the outcome would look unchanged.
                      try {
                        support::check_point();
                      } catch (...) {
                        raised_in_handler = true;
                      }
                    });
  thread.start();
  ASSERT_TRUE(in_handler.wait());
  EXPECT_FALSE(thread.stop(StopKind::kCanceled));
  posted.open();
  ASSERT_TRUE(ends_within(thread));
  EXPECT_FALSE(raised_in_handler);
  EXPECT_EQ(thread.result(), TaskReturn("outcome", nullptr));
}

TEST(TaskThread, JoinLetsTheCallersCheckPointExceptionPass) {
  Gate release;
  TaskThread thread([&] {
    release.wait();
    return TaskResult();
  });
  thread.start();
  // join() reaches check points in the calling thread while it waits, so the hook's exception
  // comes out of it. The previous hook has to be back before ends_within(), which joins again and
  // could meet the same exception.
  auto previous = support::set_check_point_hook([] { throw support::KeyboardInterrupt{}; });
  EXPECT_THROW(thread.join(), support::KeyboardInterrupt);
  support::set_check_point_hook(previous);
  EXPECT_TRUE(thread.is_alive()) << "the worker runs on";
  release.open();
  // A join cut short by an exception does not use the thread up; it can still be joined.
  EXPECT_TRUE(ends_within(thread));
}

TEST(TaskThread, JoinFromTheWorkersOwnThreadIsRefused) {
  std::unique_ptr<TaskThread> thread;
  std::string refused;
  // The handler needs the very thread that runs it, so it refers to the unique_ptr, which is
  // filled before start() lets the handler run.
  thread = std::make_unique<TaskThread>([] { return TaskResult(); }, "self",
                                        [&](const TaskResult&, const TaskError&) {
                                          try {
                                            thread->join();
                                          } catch (const std::logic_error& e) {
                                            refused = e.what();
                                          }
                                        });
  thread->start();
  ASSERT_TRUE(ends_within(*thread));
  EXPECT_FALSE(refused.empty());
}

TEST(TaskThreadDeathTest, ProcessExitsWhileADroppedWorkerRuns) {
  // In this style the child process runs the test afresh from its beginning, instead of going on
  // from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The worker may stay at its check points for up to five seconds, so the TaskThread is dropped
  // and std::exit() runs while it is alive. Destroying a joinable std::thread would call
  // std::terminate, and the exit code would not be 0.
  EXPECT_EXIT(
      {
        auto thread = std::make_unique<TaskThread>([] {
          waits::check_points_until_stopped();
          return TaskResult();
        });
        thread->start();
        thread.reset();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
