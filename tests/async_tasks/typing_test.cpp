#include "async_tasks/typing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/interrupt.h"

namespace {

using namespace async_tasks;

struct ExceptionCase {
  const char* name;
  std::function<void()> throw_made_with_arguments;
};

// Which handler took the exception: "ordinary", "base" (AsyncTaskException),
// or "any"; plus the text of the object that reached it.
struct Caught {
  std::string handler;
  std::string text;
};

Caught catch_it(const std::function<void()>& thrower) {
  try {
    try {
      thrower();
    } catch (const std::exception& e) {
      return {"ordinary", e.what()};
    }
  } catch (const AsyncTaskException& e) {
    return {"base", e.what()};
  } catch (const ThreadStoppedException& e) {
    return {"any", e.what()};
  } catch (...) {
    return {"any", ""};
  }
  return {"none", ""};
}

TEST(TaskExceptions, TextIsTheClassNameAndOrdinaryHandlersLetThemPass) {
  const ExceptionCase cases[] = {
      {"ThreadStoppedException", [] { throw ThreadStoppedException("why", 3); }},
      {"AsyncTaskException", [] { throw AsyncTaskException(std::string("why")); }},
      {"AsyncTaskTimeoutException", [] { throw AsyncTaskTimeoutException("late", 2.5); }},
      {"AsyncTaskCanceledException", [] { throw AsyncTaskCanceledException("by user"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caught caught = catch_it(c.throw_made_with_arguments);
    EXPECT_NE(caught.handler, "ordinary");
    EXPECT_EQ(caught.text, c.name);
  }
}

TEST(TaskExceptions, TaskKindsAreAsyncTaskExceptionsAndStoppedIsNot) {
  EXPECT_EQ(catch_it([] { throw AsyncTaskTimeoutException(); }).handler, "base");
  EXPECT_EQ(catch_it([] { throw AsyncTaskCanceledException(); }).handler, "base");
  EXPECT_EQ(catch_it([] { throw ThreadStoppedException(); }).handler, "any");
}

// The text is all a log line gets of an error, so every kind keeps its name.
TEST(ErrorText, NamesEveryKindOfError) {
  struct Row {
    const char* name;
    std::function<void()> thrower;
    std::string text;
  };
  const Row rows[] = {
      {"ordinary error", [] { throw std::runtime_error("opening /a.png: gone"); },
       "opening /a.png: gone"},
      {"stopped", [] { throw ThreadStoppedException(); }, "ThreadStoppedException"},
      {"timeout", [] { throw AsyncTaskTimeoutException(); }, "AsyncTaskTimeoutException"},
      {"canceled", [] { throw AsyncTaskCanceledException(); }, "AsyncTaskCanceledException"},
      {"interrupt", [] { throw support::KeyboardInterrupt(); }, "KeyboardInterrupt"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Row& row : rows) {
    TaskError error;
    try {
      row.thrower();
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(error_text(error), row.text) << row.name;
  }
  EXPECT_EQ(error_text(nullptr), "");
}

}  // namespace
