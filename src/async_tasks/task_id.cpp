/*
 * Makes task identifiers from JSON values or random bytes, orders them and renders them as text.
 * An identifier is held as a variant, and its Kind steers both the comparison and the rendering.
 * Both operators go through compare, so a map's ordering and equality agree. Values of kind kOther
 * can be held and printed, and require_key is what keeps them out of a registry.
 */
#include "async_tasks/task_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "support/float_text.h"
#include "support/json_key.h"
#include "support/os_error.h"
#include "support/text.h"

namespace async_tasks {
namespace {

using support::Json;
using Uuid = std::array<unsigned char, 16>;
using Value = std::variant<Json, Uuid>;

// Kinds in their sort order; kOther holds what cannot be a key.
enum class Kind { kNull, kBool, kInteger, kFloat, kText, kUuid, kOther };

// Signed and unsigned storage share a kind, so 5 is the same key however the parser kept it.
Kind kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Kind::kInteger;
    case Json::value_t::number_float:
      return Kind::kFloat;
    case Json::value_t::string:
      return Kind::kText;
    default:
      return Kind::kOther;
  }
}

// Needs only operator<, which follows declaration order for Kind and goes byte by byte for Uuid.
// Floats must not come here: a NaN would equal everything.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

Kind kind_of_id(const Value& value) {
  if (auto* json = std::get_if<Json>(&value)) return kind_of(*json);
  return Kind::kUuid;
}

int compare(const Value& a, const Value& b) {
  const Kind kind = kind_of_id(a);
  // Different kinds are settled without looking at the values: the integer 7 sorts before the text
  // "7", as kInteger is declared before kText.
  if (kind != kind_of_id(b)) return three_way(kind, kind_of_id(b));
  if (kind == Kind::kUuid) return three_way(std::get<Uuid>(a), std::get<Uuid>(b));
  // Within one kind the JSON order applies: signed and unsigned integers of
  // one value are one key, and all NaNs are one key after every other float.
  return support::compare_json(std::get<Json>(a), std::get<Json>(b));
}

std::string json_text(const Json& value) {
  switch (kind_of(value)) {
    case Kind::kNull:
      return "None";
    case Kind::kBool:
      return value.get<bool>() ? "True" : "False";
    case Kind::kFloat:
      return support::float_text(value.get<double>());
    case Kind::kText:
      // Taken directly because dump() would put quotes around the text and escape it.
      return value.get<std::string>();
    default:
      return value.dump();
  }
}

std::string uuid_text(const Uuid& bytes) {
  // 16 bytes give 32 digits, cut into 8, 4, 4, 4 and 12; four hyphens bring the text to 36
  // characters.
  const std::string digits = support::hex_text(bytes.data(), bytes.size());
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full; other errors throw.
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw support::os_error(errno, "getrandom");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

TaskId::TaskId(support::Json value) : value_(std::move(value)) {}
TaskId::TaskId(std::string text) : value_(Json(std::move(text))) {}
TaskId::TaskId(const char* text) : value_(Json(text)) {}

TaskId TaskId::random() {
  Uuid bytes;
  fill_random(bytes.data(), bytes.size());
  // The low four bits stay random: 0xab becomes 0x4b, so the third group of the text starts with
  // 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The low six bits stay random: 0xff becomes 0xbf. With the version bits, 122 of the 128 bits
  // are random.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return TaskId(bytes);
}

std::string TaskId::text() const {
  if (auto* uuid = std::get_if<Uuid>(&value_)) return uuid_text(*uuid);
  return json_text(std::get<Json>(value_));
}

void TaskId::require_key() const {
  auto* value = std::get_if<Json>(&value_);
  // A UUID leaves the pointer null and passes.
  if (value && kind_of(*value) == Kind::kOther) {
    throw std::invalid_argument(std::string("task identifier cannot be a key: ") +
                                value->type_name());
  }
}

bool operator<(const TaskId& a, const TaskId& b) { return compare(a.value_, b.value_) < 0; }
bool operator==(const TaskId& a, const TaskId& b) { return compare(a.value_, b.value_) == 0; }

}  // namespace async_tasks
