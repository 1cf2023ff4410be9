#ifndef VELMORAN_VELMOR_APP_H_
#define VELMORAN_VELMOR_APP_H_

#include <string>

#include "http/application.h"
#include "http/response.h"
#include "support/json.h"

namespace velmor {

// The service's one web application, built on first use: map answers are
// rendered by json_dumps, enable_cors runs after every request, and the
// routes are registered in the order of the route table.
http::Application& app();

// JSON text on one line with ", " and ": " between items, keys in insertion
// order, and in strings only the quotation mark, the reverse solidus and the
// control characters escaped (non-ASCII characters are written as UTF-8).
// Throws nlohmann's type_error for a string that is not valid UTF-8.
std::string json_dumps(const support::Json& value);

// Sets the three cross-origin headers, each "*", replacing earlier values.
void enable_cors(http::Response& response);

// The catch-all route for GET and OPTIONS: status 200 and the banner.
// `path` is the matched request path, which plays no part.
std::string handle_options(const std::string& path, http::Response& response);

// GET "/status": {"status": "running"}.
support::Json status();

}  // namespace velmor

#endif  // VELMORAN_VELMOR_APP_H_
