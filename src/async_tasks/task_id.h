#ifndef VELMORAN_ASYNC_TASKS_TASK_ID_H_
#define VELMORAN_ASYNC_TASKS_TASK_ID_H_

#include <array>
#include <string>
#include <variant>

#include "support/json.h"

namespace async_tasks {

// The key of a task in the registry: either a plain JSON value (text,
// number, truth value, null) as a request gives it, or a random version-4
// UUID, a kind of its own that equals no text, not even its own text form.
//
// Identifiers are equal only when they are of the same kind and value. All
// integers form one kind (5 parsed from JSON equals Json(5)); floating-point
// numbers and truth values are kinds of their own, so 1, 1.0 and true are
// three identifiers, just as their text forms differ.
//
// An array or an object can be held but cannot be a key; the registry
// refuses it through require_key().
class TaskId {
 public:
  TaskId(support::Json value);  // NOLINT: identifiers arrive as JSON values
  TaskId(std::string text);     // NOLINT
  TaskId(const char* text);     // NOLINT

  // A fresh UUID from the system's random source (getrandom).
  static TaskId random();

  // The form used in thread names: text unchanged, "None" for null, "True"
  // and "False", integers in decimal, floating-point numbers by
  // support::float_text ("1.0", "1e+16", "nan", "inf"), and a UUID in
  // its canonical 36-character lower-case form.
  std::string text() const;

  // Throws std::invalid_argument unless the value can serve as a key.
  void require_key() const;

  friend bool operator<(const TaskId& a, const TaskId& b);
  friend bool operator==(const TaskId& a, const TaskId& b);
  friend bool operator!=(const TaskId& a, const TaskId& b) { return !(a == b); }

 private:
  using Uuid = std::array<unsigned char, 16>;
  explicit TaskId(const Uuid& uuid) : value_(uuid) {}

  std::variant<support::Json, Uuid> value_;
};

}  // namespace async_tasks

#endif  // VELMORAN_ASYNC_TASKS_TASK_ID_H_
