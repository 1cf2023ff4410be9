/*
 * Searches header lists linearly and without regard to case; a list may hold duplicates until
 * replace_header() reduces them to one.
 */
#include "http/headers.h"

#include <algorithm>

#include "support/text.h"

namespace http {

bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return support::to_lower(x) == support::to_lower(y); });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

void replace_header(HeaderList& headers, const std::string& name, const std::string& value) {
  // The other fields keep their order.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& field) { return same_name(field.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

}  // namespace http
