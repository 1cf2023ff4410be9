#include "async_tasks/typing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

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

}  // namespace
