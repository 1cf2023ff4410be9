#ifndef VELMORAN_HTTP_REQUEST_H_
#define VELMORAN_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "support/json.h"

namespace http {

// The largest JSON body a request may carry, in bytes.
inline constexpr std::size_t kMaxJsonBody = 102400;

// The deepest nesting of arrays and objects a JSON body may have; the
// outermost array or object is level 1.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The request line and header fields, as the client sent them.
struct RequestHead {
  std::string method;
  std::string target;  // path and query, still percent-encoded
  std::string version = "HTTP/1.1";
  HeaderList headers;
  std::string remote_address;  // the client's IP address
};

// "METHOD target VERSION", as written in the access log.
std::string request_line(const RequestHead& head);

// The path of `target` (the query cut off) percent-decoded, with byte
// sequences that are not valid UTF-8 dropped; "/" when empty.
std::string decode_path(std::string_view target);

// Where a request's body comes from: the connection reads it from its socket
// on demand, so a route that never looks at the body never waits for it.
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The length the client declared in "Content-Length", if any.
  virtual std::optional<std::uint64_t> declared_length() const = 0;

  // Reads until the body ends or more than `limit` bytes have arrived and
  // returns what arrived (possibly more than `limit`). Throws HttpError when
  // the client breaks off, stalls or sends a malformed body.
  // REQUIRES: called at most once.
  virtual std::string read(std::size_t limit) = 0;
};

// Wildcard values of the matched route, by wildcard name.
using RouteArgs = std::map<std::string, std::string>;

// One request as a handler sees it. Used on the serving thread only.
class Request {
 public:
  // REQUIRES: `body` outlives the request; null means an empty body.
  Request(RequestHead head, BodySource* body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const RequestHead& head() const { return head_; }
  const std::string& method() const { return method_; }  // upper-cased
  const std::string& path() const { return path_; }      // decoded
  std::optional<std::string> header(std::string_view name) const;

  // Set by the application before the handler runs.
  void set_args(RouteArgs args) { args_ = std::move(args); }
  const RouteArgs& args() const { return args_; }
  // Throws std::out_of_range when the route has no wildcard `name`.
  const std::string& arg(const std::string& name) const { return args_.at(name); }

  // The body as JSON, worked out on the first call and kept for the rest of
  // the request. None when the content type is neither "application/json"
  // nor "application/json-rpc" (parameters after ";" ignored; the body is
  // then left unread) or the body is empty. Throws HttpError 413 "Request
  // entity too large" for a body over kMaxJsonBody bytes and 400 "Invalid
  // JSON" for one that is not UTF-8 JSON or nests deeper than kMaxJsonDepth;
  // a later call throws the same again.
  const std::optional<support::Json>& json();

 private:
  std::optional<support::Json> compute_json();

  RequestHead head_;
  BodySource* body_;
  std::string method_;
  std::string path_;
  RouteArgs args_;
  bool json_done_ = false;
  std::optional<support::Json> json_;
  std::exception_ptr json_error_;
};

}  // namespace http

#endif  // VELMORAN_HTTP_REQUEST_H_
