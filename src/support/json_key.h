#ifndef VELMORAN_SUPPORT_JSON_KEY_H_
#define VELMORAN_SUPPORT_JSON_KEY_H_

#include <utility>

#include "support/json.h"

namespace support {

// Three-way comparison of JSON values (negative, zero or positive) that is a
// strict weak order over all of them, which nlohmann's operator< is not: it
// casts an unsigned number to signed against a negative one, and an integer
// to double against a float.
//
// Values order first by kind: null, truth value, number, text, array,
// object, binary. Numbers are one kind and compare by their exact value
// across signed, unsigned and floating-point storage, so 1 and 1.0 are
// equal (as under ==), 2^53 + 1 and the double 2^53 are not, and -0.0
// equals 0; all NaNs are equal and come after every other number. Texts
// compare byte by byte; arrays and objects element by element, object
// members in their stored order, key before value.
int compare_json(const Json& a, const Json& b);

// A JSON value as the key of an ordered container or an LruCache.
class JsonKey {
 public:
  explicit JsonKey(Json value) : value_(std::move(value)) {}

  const Json& value() const { return value_; }

  friend bool operator<(const JsonKey& a, const JsonKey& b) {
    return compare_json(a.value_, b.value_) < 0;
  }

 private:
  Json value_;
};

}  // namespace support

#endif  // VELMORAN_SUPPORT_JSON_KEY_H_
