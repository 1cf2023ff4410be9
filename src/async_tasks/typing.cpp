/*
 * Turns a captured task error into text by rethrowing it and letting the catch clauses sort it by
 * type.
 */
#include "async_tasks/typing.h"

#include "support/interrupt.h"

namespace async_tasks {

std::string error_text(const TaskError& error) noexcept {
  if (!error) return std::string();
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (const ThreadStoppedException& e) {
      return e.what();
    } catch (const AsyncTaskException& e) {
      // Caught by reference, so a timeout or cancel gives its own class name.
      return e.what();
    } catch (const support::KeyboardInterrupt& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return std::string();  // no memory for the text
  }
}

}  // namespace async_tasks
