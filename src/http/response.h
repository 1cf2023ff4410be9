#ifndef VELMORAN_HTTP_RESPONSE_H_
#define VELMORAN_HTTP_RESPONSE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/headers.h"
#include "support/json.h"

namespace http {

// The answer of one request. "Content-Length" is not kept here: it is
// written from the body when the answer is sent.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every earlier value of the header.
  void set_header(const std::string& name, const std::string& value) {
    replace_header(headers, name, value);
  }
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// What a handler returns: text (the body, as UTF-8) or a map (rendered by
// the application's JSON renderer).
class Reply {
 public:
  Reply(std::string text) : value_(std::move(text)) {}
  Reply(const char* text) : value_(std::string(text)) {}
  Reply(support::Json map) : value_(std::move(map)) {}

  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const support::Json* map() const { return std::get_if<support::Json>(&value_); }

 private:
  std::variant<std::string, support::Json> value_;
};

inline constexpr const char* kTextContentType = "text/html; charset=UTF-8";
inline constexpr const char* kJsonContentType = "application/json";

// The standard reason phrase of `status` ("OK", "Method Not Allowed").
std::string reason_phrase(int status);

// The HTTP layer's HTML error page for `status` with `message`.
Response error_page(int status, const std::string& message);

// The 500 page, for a request whose handling failed.
Response internal_error_page();

// Status line ("HTTP/1.0 ...", one request per connection), the header
// fields with "Content-Length" set from the body, and the blank line.
std::string serialize_head(const Response& response);

}  // namespace http

#endif  // VELMORAN_HTTP_RESPONSE_H_
