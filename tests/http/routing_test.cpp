/*
 * Checks how a raw request target becomes a route, in the three steps a server takes: decoding the
 * target to a path, matching one pattern against it, and choosing among the added routes. The
 * first two are tables of input and expected result, with the row's name printed on failure. The
 * router test adds handlers that record their names, then calls what match returns, so the
 * recorded list shows which route won.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/router.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string target;
  std::string path;
};

// The query is cut before escapes are decoded: "/a%3Fb" keeps its question mark as "/a?b", while a
// bare "?" ends the path. Bytes that are not valid UTF-8 vanish, and a path left empty becomes
// "/".
TEST(DecodePath, PercentDecodesDropsInvalidUtf8AndIgnoresTheQuery) {
  const std::vector<DecodeCase> cases = {
      {"plain", "/status", "/status"},
      {"query cut off", "/status?x=1&y=%2F", "/status"},
      {"empty is root", "", "/"},
      {"only a query", "?a=b", "/"},
      {"escaped letters", "/st%61tus", "/status"},
      {"escaped slash", "/task/a%2Fb", "/task/a/b"},
      {"escaped question mark", "/a%3Fb", "/a?b"},
      {"plus stays", "/a+b", "/a+b"},
      {"bad escapes stay", "/%zz/%4/%", "/%zz/%4/%"},
      {"lower-case hex", "/%e2%9c%a8", "/\xE2\x9C\xA8"},
      {"raw UTF-8 kept", "/\xC3\xA9", "/\xC3\xA9"},
      {"lone continuation dropped", "/a%80b", "/ab"},
      {"truncated sequence dropped", "/a%E2%9Cb", "/ab"},
      {"overlong dropped", "/a%C0%AFb", "/ab"},
      {"surrogate dropped", "/a%ED%A0%80b", "/ab"},
      {"beyond U+10FFFF dropped", "/a%F4%90%80%80b", "/ab"},
      {"four-byte kept", "/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"all invalid is root", "%FF", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::decode_path(c.target), c.path) << c.name;
  }
}

struct PatternCase {
  const char* name;
  std::string pattern;
  std::string path;
  std::optional<http::RouteArgs> args;  // none: no match
};

TEST(PathPattern, MatchesLiteralsSegmentsAndWholePaths) {
  const std::vector<PatternCase> cases = {
      {"static exact", "/status", "/status", http::RouteArgs{}},
      {"static longer path", "/status", "/status/", std::nullopt},
      {"segment", "/task/<task_id>", "/task/7", http::RouteArgs{{"task_id", "7"}}},
      {"segment empty", "/task/<task_id>", "/task/", std::nullopt},
      {"segment no slash", "/task/<task_id>", "/task/a/b", std::nullopt},
      {"segment keeps non-ASCII", "/task/<task_id>", "/task/\xC3\xA9",
       http::RouteArgs{{"task_id", "\xC3\xA9"}}},
      {"whole path", "<path:path>", "/a/b/c", http::RouteArgs{{"path", "/a/b/c"}}},
      {"whole path one char", "<path:path>", "/", http::RouteArgs{{"path", "/"}}},
      {"whole path with newline", "<path:path>", "/a\nb", http::RouteArgs{{"path", "/a\nb"}}},
      {"two segments", "/<a>/<b>", "/x/y", http::RouteArgs{{"a", "x"}, {"b", "y"}}},
      {"segment then literal", "/<name>.json", "/a.b.json", http::RouteArgs{{"name", "a.b"}}},
  };
  for (const auto& c : cases) {
    // A static match gives empty arguments, which differs from no match at all. For "/<name>.json"
    // the segment must run past the first dot: stopping there would leave ".b.json" against the
    // literal ".json".
    EXPECT_EQ(http::PathPattern(c.pattern).match(c.path), c.args) << c.name;
  }
}

TEST(PathPattern, RejectsMalformedWildcards) {
  for (const char* pattern : {"/task/<task_id", "/<>", "/<x:int>"}) {
    EXPECT_THROW(http::PathPattern{pattern}, std::invalid_argument) << pattern;
  }
}

TEST(Router, StaticPathsWinOverEarlierPatternsAndPatternsKeepTheirOrder) {
  std::vector<std::string> hits;
  // The inner lambda copies name, since the reference parameter may be gone when the route is
  // called; hits outlives the router.
  auto handler = [&hits](const std::string& name) {
    return [&hits, name](http::Request&, http::Response&) -> http::Reply {
      hits.push_back(name);
      return std::string();
    };
  };
  http::Router router;
  router.add("GET", "<path:path>", handler("catch-all"));
  router.add("GET", "/<first>", handler("segment"));
  router.add("GET", "/status", handler("status"));
  router.add("DELETE", "/task/<task_id>", handler("cancel"));

  http::Request request({"GET", "/", "HTTP/1.1", {}, "127.0.0.1"}, nullptr);
  http::Response response;
  for (const char* path : {"/status", "/other", "/a/b"}) {
    auto match = router.match("GET", path);
    ASSERT_TRUE(match) << path;
    (*match->handler)(request, response);
  }
  // "/status" wins though it was added after two patterns that also fit. "/other" fits both
  // patterns, so the earlier catch-all takes it.
  EXPECT_EQ(hits, (std::vector<std::string>{"status", "catch-all", "catch-all"}));
  EXPECT_FALSE(router.match("POST", "/status"));
  EXPECT_EQ(router.methods_for("/task/7"), (std::vector<std::string>{"DELETE", "GET"}));
  // The empty last segment rules out the DELETE pattern, leaving only the catch-all's GET.
  EXPECT_EQ(router.methods_for("/task/"), (std::vector<std::string>{"GET"}));
}

}  // namespace
