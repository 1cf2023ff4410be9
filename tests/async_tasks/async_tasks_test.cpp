/*
 * Runs tasks on real worker threads and checks their names, outcomes, cancellation, timeouts and
 * what happens when two tasks share an identifier. The usual pattern is a pair of gates: the task
 * opens the first once it runs, the test acts while it is held, then the second lets it finish and
 * its result is read after the worker has ended. A stop reaches a task as an exception at a check
 * point, so the held tasks keep passing check points. Entries are found by identifier through
 * static calls, so tests that start workers with run_async mostly end with a cancel that clears
 * the entry for whatever runs next.
 */
#include "async_tasks/async_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/check_point.h"
#include "support/interrupt.h"
#include "waits.h"

namespace {

using namespace async_tasks;
using support::Json;
using waits::ends_within;
using waits::Gate;
using waits::settled_thread_count;
using waits::thread_count_within;

// The value is captured by copy because the worker may call the task after this function has
// returned.
Task returns(TaskResult value) {
  return [value] { return value; };
}

// Opens `started`, then waits at check points until `release` opens.
Task held(Gate& started, Gate& release, TaskResult value = "released") {
  // The gates are captured by reference, so a caller must keep them alive until the worker has
  // ended; the answer is copied.
  return [&started, &release, value]() -> TaskResult {
    started.open();
    // The fallback text keeps a gate that was not opened from passing for the expected answer. A
    // stop raised at a check point leaves through here and becomes the task's error.
    return waits::check_points_until(release) ? value : TaskResult("not released");
  };
}

// A worker's name is the task name, an underscore and the identifier's text. An explicit nullopt
// reads "None", while leaving the argument out gives "AsyncTask".
TEST(AsyncTask, WorkerNames) {
  struct Case {
    const char* name;
    std::optional<std::string> task_name;
    TaskId id;
    std::string expected;
  };
  const Case cases[] = {
      {"default name", std::string("AsyncTask"), TaskId("n-1"), "AsyncTask_n-1"},
      {"none name", std::nullopt, TaskId("n-2"), "None_n-2"},
      {"number id", std::string("swap"), TaskId(Json(7)), "swap_7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = AsyncTask::run_async(returns(nullptr), c.id, c.task_name);
    EXPECT_EQ(worker->name(), c.expected);
    ASSERT_TRUE(ends_within(*worker));
    // The worker has already ended, so this stops nothing and only clears the entry.
    AsyncTask::cancel(c.id.text());
  }
  auto unnamed = AsyncTask::run_async(returns(nullptr), "n-3");
  EXPECT_EQ(unnamed->name(), "AsyncTask_n-3");
  ASSERT_TRUE(ends_within(*unnamed));
  AsyncTask::cancel("n-3");
}

TEST(AsyncTask, TasksWithoutIdentifiersGetARandomOneThatNoTextFinds) {
  Gate first_started, second_started, release;
  auto first = AsyncTask::run_async(held(first_started, release));
  auto second = AsyncTask::run_async(held(second_started, release));
  ASSERT_TRUE(first_started.wait());
  ASSERT_TRUE(second_started.wait());
  EXPECT_NE(first->name(), second->name());
  // 36 characters of hex digits and hyphens is the length of a UUID in text form.
  EXPECT_THAT(first->name(), testing::MatchesRegex("AsyncTask_[0-9a-f-]{36}"));
  for (const auto& worker : {first, second}) {
    // Cutting the ten characters of "AsyncTask_" leaves the identifier's text. If that text found
    // the entry, the result below would hold a cancel error instead of "released".
    AsyncTask::cancel(worker->name().substr(std::string("AsyncTask_").size()));
  }
  // Long enough for a posted cancel to reach a check point.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.open();
  for (const auto& worker : {first, second}) {
    SCOPED_TRACE(worker->name());
    ASSERT_TRUE(ends_within(*worker));
    EXPECT_EQ(worker->result(), TaskReturn("released", nullptr));
  }
}

TEST(AsyncTask, RunAnswersTheOutcomePair) {
  EXPECT_EQ(AsyncTask::run(returns("done"), "r-1"), TaskReturn("done", nullptr));
  EXPECT_EQ(AsyncTask::run(returns(nullptr)), TaskReturn(nullptr, nullptr));
  // A task's exception does not leave run: it comes back as the second half of the pair, with null
  // as the first.
  TaskReturn failed = AsyncTask::run([]() -> TaskResult { throw std::runtime_error("bad"); });
  EXPECT_EQ(failed.first, nullptr);
  EXPECT_EQ(error_text(failed.second), "bad");
  EXPECT_NO_THROW(AsyncTask::cancel("r-1")) << "run removed its entry";
}

TEST(AsyncTask, IdentifierThatCannotBeAKeyStartsNothing) {
  const Json refused[] = {Json::array({"a"}), Json::object({{"k", 1}})};
  for (const auto& id : refused) {
    SCOPED_TRACE(id.dump());
    Gate ran;
    Task task = [&ran] {
      ran.open();
      return TaskResult();
    };
    EXPECT_THROW(AsyncTask::run_async(task, id, "x", 30.0), std::invalid_argument);
    EXPECT_THROW(AsyncTask::run(task, id), std::invalid_argument);
    // Both calls share the gate, so one short wait shows that neither of them ran the task.
    EXPECT_FALSE(ran.wait(std::chrono::milliseconds(50)));
  }
}

TEST(AsyncTask, WatcherOnlyForATimeoutThatIsSetAndNotZero) {
  struct Case {
    const char* name;
    std::optional<double> timeout;
    std::size_t threads_started;  // the worker and any watcher
  };
  const Case cases[] = {
      {"none", std::nullopt, 1},
      {"integer zero", 0, 1},
      {"float zero", 0.0, 1},
      {"set", 30.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so that the expected counts are relative to the threads alive at
    // that moment.
    const std::size_t idle = settled_thread_count();
    Gate started, release;
    auto worker = AsyncTask::run_async(held(started, release), "w-1", "w", c.timeout);
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(thread_count_within(idle + c.threads_started));
    // A zero taken for a deadline would have stopped the task by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
    ASSERT_TRUE(ends_within(*worker));
    EXPECT_EQ(worker->result(), TaskReturn("released", nullptr));
    AsyncTask::cancel("w-1");
    // In the 30 second case this also shows that the watcher does not sit out its deadline once
    // the task is over.
    EXPECT_TRUE(thread_count_within(idle));
  }
}

TEST(AsyncTask, TaskFinishingBeforeItsDeadlineEndsItsWatcher) {
  const std::size_t idle = settled_thread_count();
  Gate started, release;
  auto worker = AsyncTask::run_async(held(started, release), "d-1", "d", 60.0);
  ASSERT_TRUE(started.wait());
  release.open();
  ASSERT_TRUE(ends_within(*worker));
  EXPECT_EQ(worker->result(), TaskReturn("released", nullptr));
  // A new entry under the same identifier keeps the watcher from ending
  // quietly, so only the worker's stop can end it this early.
  auto replacement = AsyncTask::run_async(returns(nullptr), "d-1");
  ASSERT_TRUE(ends_within(*replacement));
  EXPECT_TRUE(thread_count_within(idle));
  AsyncTask::cancel("d-1");
}

TEST(AsyncTask, TimeoutAndCancelAreRaisedAtTheTasksCheckPoint) {
  enum class Trigger { kTimeout, kCancel };
  struct Case {
    const char* name;
    Trigger trigger;
    bool task_catches;
    // A task that catches the stop keeps its own answer and has no error, which error_text gives
    // as an empty string; one that lets it escape answers null with the error's name.
    TaskResult value;
    std::string error;
  };
  const Case cases[] = {
      {"timeout escapes", Trigger::kTimeout, false, nullptr, "AsyncTaskTimeoutException"},
      {"timeout caught", Trigger::kTimeout, true, "own answer", ""},
      {"cancel escapes", Trigger::kCancel, false, nullptr, "AsyncTaskCanceledException"},
      {"cancel caught", Trigger::kCancel, true, "own answer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate started;
    Task task = [&started, catches = c.task_catches]() -> TaskResult {
      started.open();
      try {
        waits::check_points_until_stopped();
      } catch (...) {
        if (catches) return "own answer";
        throw;
      }
      return "not stopped";
    };
    // Stays unset in the cancel cases, so there the cancel is the only thing that can stop the
    // task.
    std::optional<double> timeout;
    if (c.trigger == Trigger::kTimeout) timeout = 0.05;
    auto worker = AsyncTask::run_async(task, "s-1", "s", timeout);
    ASSERT_TRUE(started.wait());
    if (c.trigger == Trigger::kCancel) AsyncTask::cancel("s-1");
    ASSERT_TRUE(ends_within(*worker));
    EXPECT_EQ(worker->result().first, c.value);
    EXPECT_EQ(error_text(worker->result().second), c.error);
    AsyncTask::cancel("s-1");
  }
}

// The caller of run gets the timeout as the error half of the pair, not as an exception thrown at
// it.
TEST(AsyncTask, RunWithATimeoutAnswersTheTimeout) {
  TaskReturn outcome = AsyncTask::run(
      [] {
        waits::check_points_until_stopped();
        return TaskResult("not stopped");
      },
      "t-1", std::nullopt, 0.05);
  EXPECT_EQ(outcome.first, nullptr);
  EXPECT_EQ(error_text(outcome.second), "AsyncTaskTimeoutException");
}

TEST(AsyncTask, CancelOfAnUnknownIdentifierDoesNothing) {
  EXPECT_NO_THROW(AsyncTask::cancel("never-registered"));
}

TEST(AsyncTask, CancelRemovesTheEntrySoASecondOneFindsNothing) {
  Gate started, canceled, release;
  std::atomic<int> cancels{0};
  Task task = [&]() -> TaskResult {
    started.open();
    // Going back to the check points after a cancel keeps the task alive, so that a second one, if
    // delivered, would be counted too.
    for (;;) {
      try {
        return waits::check_points_until(release) ? "released" : "not released";
      } catch (const AsyncTaskCanceledException&) {
        ++cancels;
        canceled.open();
      }
    }
  };
  auto worker = AsyncTask::run_async(task, "e-1");
  ASSERT_TRUE(started.wait());
  AsyncTask::cancel("e-1");
  ASSERT_TRUE(canceled.wait());
  AsyncTask::cancel("e-1");
  // Long enough for a second posted cancel to reach a check point.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.open();
  ASSERT_TRUE(ends_within(*worker));
  EXPECT_EQ(worker->result(), TaskReturn("released", nullptr));
  EXPECT_EQ(cancels, 1);
}

TEST(AsyncTask, NewRegistrationReplacesTheEntryOfARunningTask) {
  Gate first_started, first_release, second_started, second_release;
  auto first = AsyncTask::run_async(held(first_started, first_release, "first"), "dup");
  ASSERT_TRUE(first_started.wait());
  auto second = AsyncTask::run_async(held(second_started, second_release, "second"), "dup");
  ASSERT_TRUE(second_started.wait());
  // The entry now belongs to the second worker, so the cancel must reach that one and leave the
  // first alone.
  AsyncTask::cancel("dup");
  ASSERT_TRUE(ends_within(*second));
  EXPECT_EQ(error_text(second->result().second), "AsyncTaskCanceledException");
  // The first task's entry must not come back once the second's is removed, so this cancel finds
  // nothing.
  AsyncTask::cancel("dup");
  EXPECT_TRUE(first->is_alive()) << "the first worker is no longer registered";
  first_release.open();
  ASSERT_TRUE(ends_within(*first));
  EXPECT_EQ(first->result(), TaskReturn("first", nullptr));
}

// When run finishes it removes whatever entry stands under its identifier, here the one the second
// task has since registered.
TEST(AsyncTask, RunOfAReplacedTaskRemovesTheNewEntryAndEndsItsWatcher) {
  const std::size_t idle = settled_thread_count();
  Gate first_started, first_release, second_started, second_release;
  TaskReturn first_outcome;
  // Since run blocks until its task ends, it gets a thread of its own; first_outcome is read only
  // after the join.
  std::thread caller([&] {
    first_outcome = AsyncTask::run(held(first_started, first_release, "first"), "shared");
  });
  ASSERT_TRUE(first_started.wait());
  auto second =
      AsyncTask::run_async(held(second_started, second_release, "second"), "shared", "b", 60.0);
  ASSERT_TRUE(second_started.wait());
  first_release.open();
  caller.join();
  EXPECT_EQ(first_outcome, TaskReturn("first", nullptr));
  // The watcher went quietly once run had removed the entry: only the
  // second worker is left.
  EXPECT_TRUE(thread_count_within(idle + 1));
  // With the entry gone this finds nothing, so the second task still answers "second".
  AsyncTask::cancel("shared");
  second_release.open();
  ASSERT_TRUE(ends_within(*second));
  EXPECT_EQ(second->result(), TaskReturn("second", nullptr)) << "nothing reached the task";
}

TEST(AsyncTask, InterruptWhileRunWaitsLeavesTheTaskRegisteredAndRunning) {
  Gate started, ended;
  std::atomic<bool> interrupt{false};
  std::atomic<bool> canceled{false};
  Task task = [&]() -> TaskResult {
    started.open();
    try {
      waits::check_points_until_stopped();
    } catch (const AsyncTaskCanceledException&) {
      canceled = true;
    }
    ended.open();
    return nullptr;
  };
  std::string outcome;
  std::thread caller([&] {
    // Installed from inside the calling thread so that the interrupt strikes the wait in run. The
    // worker must not see it, or the task would end before the cancel below could reach it.
    support::set_check_point_hook([&] {
      if (interrupt) throw support::KeyboardInterrupt{};
    });
    try {
      AsyncTask::run(task, "i-1");
      outcome = "answered";
    } catch (const support::KeyboardInterrupt&) {
      outcome = "interrupted";
    }
  });
  ASSERT_TRUE(started.wait());
  interrupt = true;
  caller.join();
  EXPECT_EQ(outcome, "interrupted");
  EXPECT_FALSE(ended.is_open()) << "the worker runs on";
  // The interrupted run has left the entry in place, so the cancel can still find the task.
  AsyncTask::cancel("i-1");
  // The interrupted run handed back no worker to wait on, so the gate stands in for one. The task
  // sets canceled before opening it, which settles the flag before it is read.
  ASSERT_TRUE(ended.wait());
  EXPECT_TRUE(canceled);
}

TEST(AsyncTaskDeathTest, ProcessExitsWhileATimedTaskRuns) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // bare fork, which suits a test that deals in threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must exit with code 0 while the worker is still polling and its 30 second deadline
  // is far off.
  EXPECT_EXIT(
      {
        AsyncTask::run_async(
            [] {
              waits::check_points_until_stopped();
              return TaskResult();
            },
            "exit-1", "x", 30.0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
