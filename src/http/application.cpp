/*
 * Turns a request into a response: the router finds a handler, its reply is rendered into body and
 * content type, and the hooks then work on the result. Errors derived from std::exception end here
 * as the 500 page, while others pass through. Routes, hooks and renderer are only read while
 * serving, so they are set before run() hands handle() to the serving loop.
 */
#include "http/application.h"

#include <algorithm>
#include <boost/beast/version.hpp>
#include <cstdio>
#include <utility>

#include "http/server.h"

namespace http {
namespace {

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void write_start_up_lines(const std::string& host, int port) {
  std::fprintf(stderr, "Velmoran http v1.0 server starting up (using %s)...\n",
               BOOST_BEAST_VERSION_STRING);
  std::fprintf(stderr, "Listening on http://%s:%d/\n", host.c_str(), port);
  std::fprintf(stderr, "Hit Ctrl-C to quit.\n\n");
  std::fflush(stderr);
}

}  // namespace

Application::Application() : renderer_([](const support::Json& value) { return value.dump(); }) {}

void Application::route(const std::vector<std::string>& methods, const std::string& pattern,
                        Handler handler) {
  for (const auto& method : methods) router_.add(method, pattern, handler);
}

void Application::add_after_request_hook(AfterRequestHook hook) {
  hooks_.push_back(std::move(hook));
}

void Application::set_json_renderer(JsonRenderer renderer) { renderer_ = std::move(renderer); }

Response Application::handle(Request& request) const {
  Response response;
  bool failed = false;
  try {
    // When this throws, the assignment never happens and the hooks below get a default-constructed
    // Response.
    response = route_request(request);
  } catch (const std::exception& error) {
    report_failure(request, error);
    failed = true;
  }
  // The hooks run even after a failure; their headers go with the discarded answer.
  try {
    // One try spans the loop, so the first hook that throws skips the rest.
    for (const auto& hook : hooks_) hook(response);
  } catch (const std::exception& error) {
    report_failure(request, error);
    failed = true;
  }
  return failed ? internal_error_page() : response;
}

Response Application::route_request(Request& request) const {
  std::vector<std::string> tried{request.method()};
  // A route registered for HEAD itself wins; GET is tried only when there is none.
  if (request.method() == "HEAD") tried.push_back("GET");
  for (const auto& method : tried) {
    auto match = router_.match(method, request.path());
    if (!match) continue;
    request.set_args(std::move(match->args));
    Response response;
    // The handler runs first, so headers it sets on response are already there when render() looks
    // for a Content-Type.
    render((*match->handler)(request, response), response);
    return response;
  }
  return method_not_allowed(request, tried);
}

Response Application::method_not_allowed(const Request& request,
                                         const std::vector<std::string>& tried) const {
  std::vector<std::string> allowed;
  for (const auto& method : router_.methods_for(request.path())) {
    if (std::find(tried.begin(), tried.end(), method) == tried.end()) allowed.push_back(method);
  }
  // A GET on a path that takes only POST gives 405 with "Allow: POST"; a path without methods
  // gives 404.
  if (allowed.empty()) return error_page(404, "Not found.");
  Response response = error_page(405, "Method not allowed.");
  response.set_header("Allow", join(allowed, ","));
  return response;
}

void Application::render(const Reply& reply, Response& response) const {
  if (const std::string* text = reply.text()) {
    if (!response.header("Content-Type")) response.set_header("Content-Type", kTextContentType);
    response.body = *text;
    return;
  }
  response.body = renderer_(*reply.map());
  // Unlike the text branch, this replaces a Content-Type the handler chose.
  response.set_header("Content-Type", kJsonContentType);
}

void Application::run(const std::string& host, int port) const {
  write_start_up_lines(host, port);
  Listener listener(host, port);
  serve(
      listener, [this](Request& request) { return handle(request); },
      ServeOptions::from_environment());
}

}  // namespace http
