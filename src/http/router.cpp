/*
 * Matches request paths against route patterns and picks the handler for a method and path.
 * Router::add parses each pattern into a token list; a pattern without wildcards goes into an
 * exact-lookup map, the others into a list kept in order. Router::match consults the map first and
 * then tries the list, where PathPattern backtracks over the tokens and collects the wildcard
 * values.
 */
#include "http/router.h"

#include <stdexcept>

namespace http {

PathPattern::PathPattern(const std::string& pattern) {
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    std::size_t open = pattern.find('<', pos);
    // Literal text runs up to the next "<" or the end, so two literal tokens never stand side by
    // side; is_static relies on that.
    if (open != pos) {
      std::size_t end = open == std::string::npos ? pattern.size() : open;
      tokens_.push_back({Kind::kLiteral, pattern.substr(pos, end - pos)});
      pos = end;
      continue;
    }
    std::size_t close = pattern.find('>', open);
    if (close == std::string::npos) throw std::invalid_argument("unclosed wildcard in " + pattern);
    std::string inside = pattern.substr(open + 1, close - open - 1);
    std::size_t colon = inside.find(':');
    std::string name = inside.substr(0, colon);
    std::string filter = colon == std::string::npos ? "" : inside.substr(colon + 1);
    if (name.empty() || (!filter.empty() && filter != "path")) {
      throw std::invalid_argument("bad wildcard <" + inside + "> in " + pattern);
    }
    tokens_.push_back({filter.empty() ? Kind::kSegment : Kind::kPath, name});
    pos = close + 1;
  }
}

bool PathPattern::is_static() const {
  return tokens_.size() <= 1 && (tokens_.empty() || tokens_[0].kind == Kind::kLiteral);
}

std::optional<RouteArgs> PathPattern::match(const std::string& path) const {
  RouteArgs args;
  if (!match_from(0, path, 0, args)) return std::nullopt;
  return args;
}

// Matches the tokens from index `token` on against `path` from `pos` on, by recursion. With
// "/f/<p:path>/x" and "/f/a/x/x", p first takes "a/x/x", then gives back characters until "/x"
// fits, leaving p as "a/x".
bool PathPattern::match_from(std::size_t token, const std::string& path, std::size_t pos,
                             RouteArgs& args) const {
  if (token == tokens_.size()) return pos == path.size();
  const Token& current = tokens_[token];
  if (current.kind == Kind::kLiteral) {
    // The recursion runs only when the whole literal fitted, so `pos` never passes the end of the
    // path, where compare would throw.
    return path.compare(pos, current.text.size(), current.text) == 0 &&
           match_from(token + 1, path, pos + current.text.size(), args);
  }
  std::size_t end = current.kind == Kind::kPath ? path.size() : path.find('/', pos);
  if (end == std::string::npos) end = path.size();
  // Longest first, as a greedy wildcard would take it.
  for (std::size_t stop = end; stop > pos; --stop) {
    if (match_from(token + 1, path, stop, args)) {
      // Stored only once the rest has matched, so failed attempts leave nothing behind. When a
      // name occurs twice, the leftmost value is written last and stays.
      args[current.text] = path.substr(pos, stop - pos);
      return true;
    }
  }
  return false;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
  // Parsed before the table is touched, so a malformed pattern leaves the router unchanged.
  PathPattern parsed(pattern);
  Table& table = tables_[method];
  if (parsed.is_static()) {
    table.statics.emplace(pattern, std::move(handler));
  } else {
    table.patterns.emplace_back(std::move(parsed), std::move(handler));
  }
}

// The returned handler pointer refers into the tables; a later add may move the pattern handlers
// and invalidate it.
std::optional<Router::Match> Router::match(const std::string& method,
                                           const std::string& path) const {
  auto table = tables_.find(method);
  if (table == tables_.end()) return std::nullopt;
  auto fixed = table->second.statics.find(path);
  if (fixed != table->second.statics.end()) return Match{&fixed->second, {}};
  for (const auto& [pattern, handler] : table->second.patterns) {
    if (auto args = pattern.match(path)) return Match{&handler, std::move(*args)};
  }
  return std::nullopt;
}

std::vector<std::string> Router::methods_for(const std::string& path) const {
  std::vector<std::string> methods;
  for (const auto& entry : tables_) {  // a std::map, so already sorted
    if (match(entry.first, path)) methods.push_back(entry.first);
  }
  return methods;
}

}  // namespace http
