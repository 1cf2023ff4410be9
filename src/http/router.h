#ifndef VELMORAN_HTTP_ROUTER_H_
#define VELMORAN_HTTP_ROUTER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace http {

// A route's handler: it may set the answer's status and headers and returns
// the body as text or a map.
using Handler = std::function<Reply(Request& request, Response& response)>;

// Paths a route accepts. Text outside angle brackets must match exactly;
// "<name>" takes one or more characters other than "/", "<name:path>" one
// or more characters of any kind. A pattern without wildcards is static.
class PathPattern {
 public:
  // Throws std::invalid_argument for an unclosed "<", an empty name or a
  // filter other than "path".
  explicit PathPattern(const std::string& pattern);

  bool is_static() const;
  std::optional<RouteArgs> match(const std::string& path) const;

 private:
  enum class Kind { kLiteral, kSegment, kPath };
  struct Token {
    Kind kind;
    std::string text;  // the literal, or the wildcard's name
  };
  bool match_from(std::size_t token, const std::string& path, std::size_t pos,
                  RouteArgs& args) const;

  std::vector<Token> tokens_;
};

// Routes by method. For each method, static paths are tried before patterns
// and patterns in the order they were added; the first match wins.
class Router {
 public:
  struct Match {
    const Handler* handler;
    RouteArgs args;
  };

  // Throws std::invalid_argument for a malformed pattern. A second static
  // route for the same method and path is ignored.
  void add(const std::string& method, const std::string& pattern, Handler handler);

  std::optional<Match> match(const std::string& method, const std::string& path) const;

  // The methods that have a route for `path`, sorted.
  std::vector<std::string> methods_for(const std::string& path) const;

 private:
  struct Table {
    std::map<std::string, Handler> statics;
    std::vector<std::pair<PathPattern, Handler>> patterns;
  };
  std::map<std::string, Table> tables_;
};

}  // namespace http

#endif  // VELMORAN_HTTP_ROUTER_H_
