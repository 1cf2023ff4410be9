#include "velmor/app.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "async_tasks/async_tasks.h"
#include "support/failure_log.h"
#include "support/float_text.h"
#include "velmor/face.h"

namespace velmor {
namespace {

constexpr const char* kBanner = "Velmoran \u2728";

void write_json(const support::Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    const char* separator = "";
    for (const auto& item : value.items()) {
      out += separator;
      out += support::Json(item.key()).dump();
      out += ": ";
      write_json(item.value(), out);
      separator = ", ";
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    const char* separator = "";
    for (const auto& element : value) {
      out += separator;
      write_json(element, out);
      separator = ", ";
    }
    out += ']';
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    out += std::isfinite(number) ? support::float_text(number) : "null";  // JSON has no text for these
  } else {
    // nlohmann escapes exactly '"', '\\' and the control characters (with
    // \b \f \n \r \t and lower-case \u00xx) once ASCII escaping is off.
    out += value.dump(-1, ' ', /*ensure_ascii=*/false);
  }
}

// Whether a task value counts as given: all do but null, false, zero of any
// number kind, and the empty text, array and object.
bool is_given(const support::Json& value) {
  switch (value.type()) {
    case support::Json::value_t::null:
      return false;
    case support::Json::value_t::boolean:
      return value.get<bool>();
    case support::Json::value_t::number_integer:
    case support::Json::value_t::number_unsigned:
    case support::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case support::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:  // array, object
      return !value.empty();
  }
}

// The value under `key` of the request's JSON body. Throws when the body is
// none, is not an object or lacks the key; reading the body may throw too.
const support::Json& body_value(http::Request& request, const char* key) {
  const std::optional<support::Json>& body = request.json();
  if (!body || !body->is_object()) throw std::invalid_argument("the body is not a JSON object");
  return body->at(key);
}

// Runs one swap as a task and waits for it. The task's own error does not
// change the answer; its reason goes to the log.
support::Json run_swap_task(http::Request& request) {
  const support::Json& task_id = body_value(request, "id");
  const support::Json& input_image = body_value(request, "inputImage");
  const support::Json& target_face = body_value(request, "targetFace");
  if (!is_given(task_id) || !is_given(input_image) || !is_given(target_face)) {
    throw std::invalid_argument("a task value is empty");
  }
  // The paths are copied: an interrupted wait leaves the worker running after
  // the request is gone.
  auto task = [input_image, target_face]() -> async_tasks::TaskResult {
    std::optional<std::string> output = swap_face(input_image, target_face);
    return output ? support::Json(*output) : support::Json();
  };
  auto [result, error] = async_tasks::AsyncTask::run(std::move(task), task_id);
  if (error) {
    const std::string id =
        task_id.dump(-1, ' ', false, support::Json::error_handler_t::replace);
    support::log_failure("task " + id + " ended with an error, answers null: " +
                         async_tasks::error_text(error));
  }
  return result;
}

// POST "/prepare".
support::Json prepare() { return {{"success", load_models()}}; }

// POST "/task". Everything that goes wrong, an interrupt while waiting
// included, is the same 400 answer; the worker of an interrupted wait runs on.
support::Json create_task(http::Request& request, http::Response& response) {
  try {
    return {{"result", run_swap_task(request)}};
  } catch (...) {
    support::log_failure("task request answers 400: " +
                         async_tasks::error_text(std::current_exception()));
    response.status = 400;
    return {{"error", "Something went wrong!"}};
  }
}

// DELETE "/task/<task_id>".
support::Json cancel_task(const std::string& task_id) {
  async_tasks::AsyncTask::cancel(task_id);
  return {{"success", true}};
}

// Rows of the route table, in order.
void register_routes(http::Application& application) {
  application.route({"GET", "OPTIONS"}, "<path:path>",
                    [](http::Request& request, http::Response& response) -> http::Reply {
                      return handle_options(request.arg("path"), response);
                    });
  application.route({"GET"}, "/status",
                    [](http::Request&, http::Response&) -> http::Reply { return status(); });
  application.route({"POST"}, "/prepare",
                    [](http::Request&, http::Response&) -> http::Reply { return prepare(); });
  application.route({"POST"}, "/task",
                    [](http::Request& request, http::Response& response) -> http::Reply {
                      return create_task(request, response);
                    });
  application.route({"DELETE"}, "/task/<task_id>",
                    [](http::Request& request, http::Response&) -> http::Reply {
                      return cancel_task(request.arg("task_id"));
                    });
}

http::Application make_app() {
  http::Application application;
  application.set_json_renderer(json_dumps);
  application.add_after_request_hook(enable_cors);
  register_routes(application);
  return application;
}

}  // namespace

http::Application& app() {
  static http::Application application = make_app();
  return application;
}

std::string json_dumps(const support::Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

void enable_cors(http::Response& response) {
  response.set_header("Access-Control-Allow-Origin", "*");
  response.set_header("Access-Control-Allow-Methods", "*");
  response.set_header("Access-Control-Allow-Headers", "*");
}

std::string handle_options(const std::string& /*path*/, http::Response& response) {
  response.status = 200;
  return kBanner;
}

support::Json status() { return support::Json{{"status", "running"}}; }

}  // namespace velmor
