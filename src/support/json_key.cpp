/*
 * Orders JSON values in two stages: compare_json ranks their kinds first and, when these match,
 * hands both values to the comparison for that kind. Arrays and objects call back into
 * compare_json for their elements until one pair differs, so the recursion goes as deep as the
 * nesting. Number comparisons exist for one operand order only; the opposite order swaps the
 * operands and negates the result.
 */
#include "support/json_key.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace support {
namespace {

// Kinds in their sort order.
enum class Kind { kNull, kBool, kNumber, kText, kArray, kObject, kBinary, kDiscarded };

Kind kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Kind::kNumber;
    case Json::value_t::string:
      return Kind::kText;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    case Json::value_t::binary:
      return Kind::kBinary;
    default:
      return Kind::kDiscarded;
  }
}

template <typename T>
int three_way(const T& a, const T& b) {
  // Values of which neither is less count as equal, which is why -0.0 and 0.0 give 0.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Exact comparison of an integer with a double that is not NaN: the double's
// whole part is compared as an integer, so no integer is rounded.
template <typename Int>
int compare_integer_float(Int integer, double real) {
  const double low = static_cast<double>(std::numeric_limits<Int>::min());  // 0 or -2^63, exact
  const double high = std::ldexp(1.0, std::numeric_limits<Int>::digits);    // 2^64 or 2^63
  // Both range tests must come before the cast below, which is undefined for a double outside Int.
  // The largest Int is one less than high, so real equal to high is already greater.
  if (real < low) return 1;
  if (real >= high) return -1;
  const double whole = std::trunc(real);
  const int by_whole = three_way(integer, static_cast<Int>(whole));
  if (by_whole != 0) return by_whole;
  // With equal whole parts the fraction decides: 2 against 2.5 gives -1, while -2 against -2.5
  // (truncated to -2) gives 1.
  return three_way(whole, real);
}

int compare_signed_unsigned(std::int64_t a, std::uint64_t b) {
  // Past this test a is not negative, so the cast to unsigned keeps its value.
  if (a < 0) return -1;
  return three_way(static_cast<std::uint64_t>(a), b);
}

int compare_floats(double a, double b) {
  // A lone NaN comes last because false sorts before true, and two NaNs give 0. Left to three_way,
  // NaN would equal every number and the order would not be transitive.
  if (std::isnan(a) || std::isnan(b)) return three_way(std::isnan(a), std::isnan(b));
  return three_way(a, b);
}

// A float against either kind of integer; NaN comes after every integer.
int compare_float_integer(double real, const Json& integer) {
  if (std::isnan(real)) return 1;
  if (integer.is_number_unsigned()) {
    return -compare_integer_float(integer.get<std::uint64_t>(), real);
  }
  return -compare_integer_float(integer.get<std::int64_t>(), real);
}

int compare_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    return compare_floats(a.get<double>(), b.get<double>());
  }
  if (a.is_number_float()) return compare_float_integer(a.get<double>(), b);
  if (b.is_number_float()) return -compare_float_integer(b.get<double>(), a);
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return three_way(a.get<std::uint64_t>(), b.get<std::uint64_t>());
  }
  // Two unsigned values were handled above, so the other operand is signed here.
  if (a.is_number_unsigned()) {
    return -compare_signed_unsigned(b.get<std::int64_t>(), a.get<std::uint64_t>());
  }
  if (b.is_number_unsigned()) {
    return compare_signed_unsigned(a.get<std::int64_t>(), b.get<std::uint64_t>());
  }
  return three_way(a.get<std::int64_t>(), b.get<std::int64_t>());
}

// Lexicographic over two ranges, elements compared by `compare`.
template <typename Range, typename Compare>
int compare_ranges(const Range& a, const Range& b, Compare compare) {
  auto x = a.begin();
  auto y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    if (const int order = compare(*x, *y)) return order;
  }
  // The common part is equal, so the range with elements left is the greater: [1] against [1, 2]
  // gives three_way(false, true), which is -1.
  return three_way(x != a.end(), y != b.end());
}

int compare_members(const Json::object_t::value_type& a, const Json::object_t::value_type& b) {
  if (const int by_key = three_way(a.first, b.first)) return by_key;
  return compare_json(a.second, b.second);
}

int compare_binaries(const Json::binary_t& a, const Json::binary_t& b) {
  // Binding to the vector base makes the first comparison see the bytes alone; the subtype only
  // breaks ties, untagged before tagged.
  const std::vector<std::uint8_t>& a_bytes = a;
  const std::vector<std::uint8_t>& b_bytes = b;
  if (const int by_bytes = three_way(a_bytes, b_bytes)) return by_bytes;
  if (const int by_tagged = three_way(a.has_subtype(), b.has_subtype())) return by_tagged;
  return three_way(a.subtype(), b.subtype());
}

int compare_same_kind(const Json& a, const Json& b, Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return three_way(a.get<bool>(), b.get<bool>());
    case Kind::kNumber:
      return compare_numbers(a, b);
    case Kind::kText:
      return three_way(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case Kind::kArray:
      return compare_ranges(a.get_ref<const Json::array_t&>(), b.get_ref<const Json::array_t&>(),
                            compare_json);
    case Kind::kObject:
      return compare_ranges(a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>(),
                            compare_members);
    case Kind::kBinary:
      return compare_binaries(a.get_binary(), b.get_binary());
    default:
      // Two nulls have nothing further to compare and are equal.
      return 0;
  }
}

}  // namespace

int compare_json(const Json& a, const Json& b) {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return three_way(kind, kind_of(b));
  return compare_same_kind(a, b, kind);
}

}  // namespace support
