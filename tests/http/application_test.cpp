/*
 * Drives an http::Application without a socket: requests are built by hand, passed to handle(),
 * and the returned Response is checked. A shared route table with overlapping patterns shows how a
 * route is chosen, what a 405 lists in Allow and how a handler's return value becomes the body.
 * Further tests cover handlers and hooks that throw, a path without a route, and the serialized
 * response head.
 */
#include "http/application.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/interrupt.h"

namespace {

using http::Reply;
using http::Request;
using http::Response;

// The shape of the service's table: a catch-all for GET and OPTIONS, a
// static GET, a POST and a DELETE with a segment, plus failing handlers.
http::Application make_test_app() {
  http::Application app;
  // The prefix shows in the body that a JSON answer went through this renderer.
  app.set_json_renderer([](const support::Json& value) { return "rendered:" + value.dump(); });
  app.add_after_request_hook([](Response& response) { response.set_header("X-Hook", "1"); });
  // The path argument takes slashes, the leading one included, so GET /task/7 answers "banner
  // /task/7". This route is registered first, yet GET /status still reaches the static route, so
  // registration order alone does not decide.
  app.route({"GET", "OPTIONS"}, "<path:path>",
            [](Request& request, Response&) -> Reply { return "banner " + request.arg("path"); });
  app.route({"GET"}, "/status", [](Request&, Response&) -> Reply {
    return support::Json{{"status", "running"}};
  });
  app.route({"POST"}, "/task", [](Request&, Response& response) -> Reply {
    // The status set on the response is kept even though the body comes from the returned value.
    response.status = 400;
    response.set_header("Content-Type", "text/plain");  // a map answer overrides it
    return support::Json{{"error", "x"}};
  });
  app.route({"DELETE"}, "/task/<task_id>", [](Request& request, Response&) -> Reply {
    return "cancel " + request.arg("task_id");
  });
  app.route({"POST"}, "/fail", [](Request&, Response& response) -> Reply {
    response.set_header("X-Partial", "1");
    throw std::runtime_error("broken handler");
  });
  app.route({"POST"}, "/interrupt",
            [](Request&, Response&) -> Reply { throw support::KeyboardInterrupt{}; });
  return app;
}

Response answer(const http::Application& app, const std::string& method,
                const std::string& target) {
  // A null body source is enough because none of the handlers here reads the body.
  Request request({method, target, "HTTP/1.1", {}, "127.0.0.1"}, nullptr);
  return app.handle(request);
}

struct Case {
  const char* name;
  std::string method;
  // The raw target: the query is cut off and percent escapes are decoded before a route is chosen.
  // %61 is the letter a, so /st%61tus?q=1 finds /status.
  std::string target;
  int status;
  // nullopt means that the header must be absent.
  std::optional<std::string> allow;
  std::string content_type;
  std::string body;  // empty: not compared (error pages)
};

TEST(Application, RoutesAndAnswersLikeTheTable) {
  const http::Application app = make_test_app();
  const std::string text = "text/html; charset=UTF-8";
  // Allow is the sorted union of the methods whose routes match the path. PUT /task/7 matches the
  // DELETE route and the catch-all, which gives DELETE,GET,OPTIONS. The segment must be exactly
  // one non-empty piece, so /task/ and /task/a/b match only the catch-all and give GET,OPTIONS.
  // HEAD is answered through GET but is not listed.
  const std::vector<Case> cases = {
      {"static GET", "GET", "/status", 200, std::nullopt, "application/json",
       "rendered:{\"status\":\"running\"}"},
      {"decoded static", "GET", "/st%61tus?q=1", 200, std::nullopt, "application/json",
       "rendered:{\"status\":\"running\"}"},
      {"lower-case method", "get", "/status", 200, std::nullopt, "application/json",
       "rendered:{\"status\":\"running\"}"},
      {"catch-all GET", "GET", "/task/7", 200, std::nullopt, text, "banner /task/7"},
      {"catch-all OPTIONS", "OPTIONS", "/status", 200, std::nullopt, text, "banner /status"},
      {"HEAD falls back to GET", "HEAD", "/status", 200, std::nullopt, "application/json",
       "rendered:{\"status\":\"running\"}"},
      {"HEAD on the catch-all", "head", "/x", 200, std::nullopt, text, "banner /x"},
      {"segment arg", "DELETE", "/task/a%20b", 200, std::nullopt, text, "cancel a b"},
      {"map overrides content type", "POST", "/task", 400, std::nullopt, "application/json",
       "rendered:{\"error\":\"x\"}"},
      {"POST on static GET", "POST", "/status", 405, "GET,OPTIONS", text, ""},
      {"PUT on segment", "PUT", "/task/7", 405, "DELETE,GET,OPTIONS", text, ""},
      {"DELETE on static POST", "DELETE", "/task", 405, "GET,OPTIONS,POST", text, ""},
      {"DELETE with empty segment", "DELETE", "/task/", 405, "GET,OPTIONS", text, ""},
      {"DELETE with two segments", "DELETE", "/task/a/b", 405, "GET,OPTIONS", text, ""},
      {"unknown method", "BREW", "/", 405, "GET,OPTIONS", text, ""},
  };
  for (const auto& c : cases) {
    Response response = answer(app, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.header("Allow"), c.allow) << c.name;
    EXPECT_EQ(response.header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(response.header("X-Hook"), "1") << c.name << ": the hook runs on every answer";
    if (!c.body.empty()) {
      // The HEAD rows are compared too: handle() leaves the body in the Response.
      EXPECT_EQ(response.body, c.body) << c.name;
    }
    if (c.status == 405) {
      EXPECT_NE(response.body.find("Method not allowed."), std::string::npos) << c.name;
    }
  }
}

TEST(Application, AnErrorEscapingAHandlerBecomesAPlainInternalErrorPage) {
  const http::Application app = make_test_app();
  Response response = answer(app, "POST", "/fail");
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.body.find("Internal Server Error"), std::string::npos);
  // The 405 pages above do carry X-Hook; only this page for an escaped error starts without any of
  // the headers set so far.
  EXPECT_EQ(response.header("X-Hook"), std::nullopt) << "the hooks' headers are not kept";
  EXPECT_EQ(response.header("X-Partial"), std::nullopt) << "nor the handler's";
}

TEST(Application, AFailingHookAlsoGivesTheInternalErrorPage) {
  http::Application app;
  app.route({"GET"}, "/", [](Request&, Response&) -> Reply { return "ok"; });
  // The handler itself succeeds, so the 500 can come only from the hook, whose failure replaces an
  // answer that was already made.
  app.add_after_request_hook([](Response&) { throw std::runtime_error("broken hook"); });
  EXPECT_EQ(answer(app, "GET", "/").status, 500);
}

TEST(Application, AnInterruptPassesToTheCaller) {
  const http::Application app = make_test_app();
  // Turning the interrupt into a 500 page would hide it from the code that called handle().
  EXPECT_THROW(answer(app, "POST", "/interrupt"), support::KeyboardInterrupt);
}

TEST(Application, APathNoMethodServesIsNotFound) {
  // There is no catch-all here, so /other matches no route under any method. With nothing to list
  // in Allow, the answer is 404 and not 405.
  http::Application app;
  app.route({"GET"}, "/only", [](Request&, Response&) -> Reply { return "ok"; });
  Response response = answer(app, "GET", "/other");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("Allow"), std::nullopt);
}

TEST(Response, HeadIsHttp10WithTheBodyLength) {
  Response response;
  response.status = 405;
  response.set_header("Allow", "GET");
  response.set_header("Content-Length", "999");  // ignored: the body decides
  response.set_header("allow", "GET,OPTIONS");   // replaces, whatever the case
  response.body = "abc";
  // Header names match in any case, so the second Allow replaces the first in its place and brings
  // its own spelling. The length 3 is the size of "abc". The head ends with the empty line and
  // does not include the body.
  EXPECT_EQ(http::serialize_head(response),
            "HTTP/1.0 405 Method Not Allowed\r\nallow: GET,OPTIONS\r\nContent-Length: 3\r\n\r\n");
}

}  // namespace
