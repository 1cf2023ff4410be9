/*
 * Works byte by byte against fixed ASCII sets and ranges. strip returns a view into its argument,
 * so the underlying text must outlive the result.
 */
#include "support/text.h"

namespace support {

std::string_view strip(std::string_view text) {
  const char* blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  // Without this return, substr would get npos as its start and throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string text) {
  for (char& c : text) c = to_lower(c);
  return text;
}

std::string to_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string hex_text(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0x2f becomes "2f".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace support
