#ifndef VELMORAN_HTTP_APPLICATION_H_
#define VELMORAN_HTTP_APPLICATION_H_

#include <functional>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "support/json.h"

namespace http {

// Runs after every routed request, handler failures included, on the answer
// being made.
using AfterRequestHook = std::function<void(Response& response)>;

// Turns a map answer into its body bytes.
using JsonRenderer = std::function<std::string(const support::Json& value)>;

// Routes, hooks and the JSON rendering step of one web application.
// Set it up first, then serve; handle() and run() are for one thread.
class Application {
 public:
  Application();

  // Registers `handler` for each of `methods` (upper case) on `pattern`
  // (see PathPattern). Throws std::invalid_argument for a bad pattern.
  void route(const std::vector<std::string>& methods, const std::string& pattern, Handler handler);
  void add_after_request_hook(AfterRequestHook hook);
  // Replaces the renderer of map answers (by default compact JSON).
  void set_json_renderer(JsonRenderer renderer);

  // Makes the answer of `request`: routing (HEAD falls back to GET), 405
  // with "Allow" when no route takes it, the handler, the hooks, the body
  // and content type. An ordinary error escaping a handler or hook becomes
  // the 500 page without the hooks' headers. Exceptions outside
  // std::exception (an interrupt) pass to the caller.
  Response handle(Request& request) const;

  // Writes the start-up lines to standard error, listens on host:port and
  // serves one request at a time until an interrupt arrives while waiting
  // for a request. Timeouts come from ServeOptions::from_environment().
  // Throws std::system_error when the address cannot be bound.
  void run(const std::string& host, int port) const;

 private:
  Response route_request(Request& request) const;
  Response method_not_allowed(const Request& request, const std::vector<std::string>& tried) const;
  void render(const Reply& reply, Response& response) const;

  Router router_;
  std::vector<AfterRequestHook> hooks_;
  JsonRenderer renderer_;
};

}  // namespace http

#endif  // VELMORAN_HTTP_APPLICATION_H_
