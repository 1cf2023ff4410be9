// Request::json() on random bodies and content types, and what the service
// does with a parsed value: rendering it, and ordering it as a memo key.
// Input: the content type, a newline, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/error.h"
#include "http/request.h"
#include "support/json_key.h"
#include "velmor/app.h"

namespace {

class FixedBody : public http::BodySource {
 public:
  explicit FixedBody(std::string data) : data_(std::move(data)) {}
  std::optional<std::uint64_t> declared_length() const override { return data_.size(); }
  std::string read(std::size_t) override { return data_; }

 private:
  std::string data_;
};

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// As a key, a parsed value equals itself, its copy and what the answer
// renderer's text of it reads back as.
void check_value(const support::Json& value) {
  require(support::compare_json(value, value) == 0, "a value equals itself");
  const support::Json copy = value;
  require(support::compare_json(copy, value) == 0, "a copy equals its original");
  const support::Json reread = support::Json::parse(velmor::json_dumps(value));
  require(support::compare_json(reread, value) == 0, "rendered text reads back as the value");
  for (const auto& element : value) {
    const int order = support::compare_json(element, value);
    require(order == -support::compare_json(value, element), "comparison is antisymmetric");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  http::RequestHead head{
      "POST", "/", "HTTP/1.1", {{"Content-Type", input.substr(0, newline)}}, "127.0.0.1"};
  FixedBody body(input.substr(newline + 1));
  http::Request request(head, &body);
  int status = 0;
  try {
    if (const auto& value = request.json()) check_value(*value);
  } catch (const http::HttpError& error) {
    status = error.status();
    require(status == 400 || status == 413, "only 400 and 413 refuse a body");
  }
  try {
    request.json();
    require(status == 0, "a failure is kept");
  } catch (const http::HttpError& error) {
    require(error.status() == status, "the same failure is kept");
  }
  return 0;
}
