#include "velmor/app.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "async_tasks/async_tasks.h"
#include "velmor/face.h"

namespace velmor {
namespace {

constexpr const char* kBanner = "Velmoran \u2728";

// The shortest digits that read back as `value`, written plainly while the
// decimal point falls within 16 places (with ".0" for a whole number) and
// with a signed two-digit-or-more exponent otherwise: 0.0001, 1e-05,
// 1000000000000000.0, 1e+16.
std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";  // JSON has no text for these
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);  // "-d.ddde+XX"
  std::size_t e = scientific.find('e');
  int exponent = std::atoi(scientific.c_str() + e + 1);
  std::string sign = scientific[0] == '-' ? "-" : "";
  std::string digits;
  for (std::size_t i = sign.size(); i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= -4 || point > 16) {
    std::string mantissa = digits.substr(0, 1) + (count > 1 ? "." + digits.substr(1) : "");
    std::string power = std::to_string(std::abs(exponent));
    if (power.size() < 2) power = "0" + power;
    return sign + mantissa + (exponent < 0 ? "e-" : "e+") + power;
  }
  if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  if (point >= count) return sign + digits + std::string(point - count, '0') + ".0";
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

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
    out += float_text(value.get<double>());
  } else {
    // nlohmann escapes exactly '"', '\\' and the control characters (with
    // \b \f \n \r \t and lower-case \u00xx) once ASCII escaping is off.
    out += value.dump(-1, ' ', /*ensure_ascii=*/false);
  }
}

// Falsy values: null, false, zero of any number kind, and the empty text,
// array and object.
bool truthy(const support::Json& value) {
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
support::Json body_value(http::Request& request, const char* key) {
  const std::optional<support::Json>& body = request.json();
  if (!body || !body->is_object()) throw std::invalid_argument("the body is not a JSON object");
  return body->at(key);
}

// Runs one swap as a task and waits for it; the task's own error is dropped.
support::Json run_swap_task(http::Request& request) {
  const support::Json task_id = body_value(request, "id");
  const support::Json input_image = body_value(request, "inputImage");
  const support::Json target_face = body_value(request, "targetFace");
  if (!truthy(task_id) || !truthy(input_image) || !truthy(target_face)) {
    throw std::invalid_argument("a task value is empty");
  }
  auto task = [input_image, target_face]() -> async_tasks::TaskResult {
    std::optional<std::string> output = swap_face(input_image, target_face);
    return output ? support::Json(*output) : support::Json();
  };
  auto [result, error] = async_tasks::AsyncTask::run(task, task_id);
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
