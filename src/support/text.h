#ifndef VELMORAN_SUPPORT_TEXT_H_
#define VELMORAN_SUPPORT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// `text` without leading and trailing white space (space, \t, \n, \v, \f,
// \r); empty when nothing else is left.
std::string_view strip(std::string_view text);

// ASCII letters only: every other byte, UTF-8 included, stays as it is, so
// the answer never depends on the process's locale.
char to_lower(char c);
std::string to_lower(std::string text);
std::string to_upper(std::string text);

// Two lower-case hexadecimal digits for each byte, in order.
std::string hex_text(const unsigned char* bytes, std::size_t size);

}  // namespace support

#endif  // VELMORAN_SUPPORT_TEXT_H_
