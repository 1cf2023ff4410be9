/*
 * Checks that the task exceptions stand apart from std::exception and that error_text() finds a
 * text for whatever was thrown. catch_it() runs a thrower under two nested try blocks and reports
 * which handler took the exception, and a table compares that with what each kind should do.
 */
#include "async_tasks/typing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/interrupt.h"

namespace {

using namespace async_tasks;

// Which handler took the exception: "ordinary", "base" (AsyncTaskException),
// or "any"; plus the text of the object that reached it.
struct Caught {
  std::string handler;
  std::string text;
};

Caught catch_it(const std::function<void()>& thrower) {
  // The ordinary handler sits in the inner try, so the outer handlers see only what it lets pass.
  // Those are tried from top to bottom, so a kind that matched both named types would be reported
  // as "base".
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
  // Reached only when the thrower returns normally. No row expects "none", so such a thrower fails
  // its case.
  return {"none", ""};
}

TEST(TaskExceptions, TextIsTheClassNameAndOnlyTheTaskKindsAreAsyncTaskExceptions) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string handler;
  };
  // The name is also the expected text. ThreadStoppedException ends in "any" after the
  // AsyncTaskException handler was tried, which shows that it is not one of the task kinds.
  const Case cases[] = {
      {"ThreadStoppedException", [] { throw ThreadStoppedException(); }, "any"},
      {"AsyncTaskException", [] { throw AsyncTaskException(); }, "base"},
      {"AsyncTaskTimeoutException", [] { throw AsyncTaskTimeoutException(); }, "base"},
      {"AsyncTaskCanceledException", [] { throw AsyncTaskCanceledException(); }, "base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caught caught = catch_it(c.thrower);
    EXPECT_EQ(caught.handler, c.handler) << "an ordinary handler must let it pass";
    EXPECT_EQ(caught.text, c.name);
  }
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
      // The exception_ptr keeps the exception alive after the catch block ends, so its text can be
      // asked for below.
      error = std::current_exception();
    }
    EXPECT_EQ(error_text(error), row.text) << row.name;
  }
  // No error gives an empty text, not the "unknown exception" used for a thrown 42.
  EXPECT_EQ(error_text(nullptr), "");
}

}  // namespace
