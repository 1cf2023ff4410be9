#ifndef VELMORAN_HTTP_HEADERS_H_
#define VELMORAN_HTTP_HEADERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order they were sent or set. Names compare without
// regard to ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool same_name(std::string_view a, std::string_view b);

// The value of the first field named `name`, if any.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// Removes every field named `name` and appends one with `value`.
void replace_header(HeaderList& headers, const std::string& name, const std::string& value);

}  // namespace http

#endif  // VELMORAN_HTTP_HEADERS_H_
