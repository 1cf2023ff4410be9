#include "support/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace support {
namespace {

// A finite value as its shortest digits and the position of the decimal
// point relative to their start (1 for "d.ddd").
struct Digits {
  bool negative;
  std::string digits;
  int point;
};

Digits shortest_digits(double value) {
  char buffer[64];
  // Without a precision, to_chars gives the shortest form that reads back.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string text(buffer, result.ptr);  // "-d.ddde+XX"
  const std::size_t e = text.find('e');
  Digits out{text[0] == '-', "", std::atoi(text.c_str() + e + 1) + 1};
  for (std::size_t i = out.negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') out.digits += text[i];
  }
  return out;
}

std::string with_exponent(const Digits& d) {
  std::string mantissa = d.digits.substr(0, 1);
  if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
  const int exponent = d.point - 1;
  std::string power = std::to_string(std::abs(exponent));
  if (power.size() < 2) power = "0" + power;
  return mantissa + (exponent < 0 ? "e-" : "e+") + power;
}

std::string plain(const Digits& d) {
  const int count = static_cast<int>(d.digits.size());
  if (d.point <= 0) return "0." + std::string(-d.point, '0') + d.digits;
  if (d.point >= count) return d.digits + std::string(d.point - count, '0') + ".0";
  return d.digits.substr(0, d.point) + "." + d.digits.substr(d.point);
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(value);
  const std::string body = (d.point <= -4 || d.point > 16) ? with_exponent(d) : plain(d);
  return (d.negative ? "-" : "") + body;
}

}  // namespace support
