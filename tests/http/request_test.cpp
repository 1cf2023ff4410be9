/*
 * Checks that an http::Request reads and parses its JSON body on first use and keeps the outcome,
 * be it a value or an error. CountingBody supplies the body and counts the reads, which tells a
 * kept outcome from a second attempt, and a refusal before reading from one after it. A table then
 * tries nesting on both sides of http::kMaxJsonDepth.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/error.h"

namespace {

// A body that counts how often it is read.
class CountingBody : public http::BodySource {
 public:
  CountingBody(std::string data, std::optional<std::uint64_t> declared)
      : data_(std::move(data)), declared_(declared) {}
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  // Gives the whole text on every call, whatever size is asked for, so a repeated read would
  // succeed and only the counter would show it.
  std::string read(std::size_t) override {
    ++reads;
    return data_;
  }
  int reads = 0;

 private:
  std::string data_;
  std::optional<std::uint64_t> declared_;
};

http::RequestHead head_with_type(const std::string& content_type) {
  // The method is in lower case, and the first test expects method() to return it as POST.
  return {"post", "/x", "HTTP/1.1", {{"content-type", content_type}}, "127.0.0.1"};
}

int status_of_json_failure(http::Request& request) {
  try {
    request.json();
  } catch (const http::HttpError& error) {
    return error.status();
  }
  // 0 is no HTTP status, so it stands for a call that did not fail. Exceptions other than
  // HttpError pass through to the test.
  return 0;
}

TEST(RequestJson, IsWorkedOutOnFirstUseAndKept) {
  // The text is 9 bytes long, as declared. The request gets a pointer to the body, so the body is
  // declared first and outlives it.
  CountingBody body(R"({"id": 1})", 9);
  http::Request request(head_with_type("application/json"), &body);
  EXPECT_EQ(body.reads, 0) << "nothing is read before the first use";
  EXPECT_EQ(request.json(), support::Json({{"id", 1}}));
  EXPECT_EQ(request.json(), support::Json({{"id", 1}}));
  EXPECT_EQ(body.reads, 1);
  EXPECT_EQ(request.method(), "POST");
}

TEST(RequestJson, AnotherContentTypeLeavesTheBodyUnread) {
  CountingBody body("{}", 2);
  http::Request request(head_with_type("text/plain"), &body);
  // Another content type is not an error: the result is an empty optional, although "{}" would
  // parse.
  EXPECT_EQ(request.json(), std::nullopt);
  EXPECT_EQ(body.reads, 0);
}

TEST(RequestJson, AFailureIsKeptForTheRestOfTheRequest) {
  CountingBody over(std::string(200000, ' '), 200000);
  http::Request declared(head_with_type("application/json"), &over);
  EXPECT_EQ(status_of_json_failure(declared), 413);
  EXPECT_EQ(status_of_json_failure(declared), 413);
  EXPECT_EQ(over.reads, 0) << "a declared length over the limit is refused unread";

  CountingBody broken("{", 1);
  // A lone opening brace can be found invalid only by reading it, so one read is expected here;
  // the second call repeats the 400 without another.
  http::Request invalid(head_with_type("application/json"), &broken);
  EXPECT_EQ(status_of_json_failure(invalid), 400);
  EXPECT_EQ(status_of_json_failure(invalid), 400);
  EXPECT_EQ(broken.reads, 1);
}

// `depth` arrays (or objects under the key "a") nested in one another.
std::string nested(std::size_t depth, char open) {
  // For example, nested(2, '[') gives [[1]] and nested(2, '{') gives {"a": {"a": null}}.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"a\": ";
  text += open == '[' ? "1" : "null";
  text.append(depth, open == '[' ? ']' : '}');
  return text;
}

TEST(RequestJson, NestingDeeperThanTheBoundIsInvalid) {
  constexpr std::size_t kBound = http::kMaxJsonDepth;
  const std::string many_opens(1000, '[');
  struct Row {
    const char* what;
    std::string body;
    bool parsed;
  };
  // A surrounding array or object is a level of its own, so wrapped rows use kBound - 1 to land on
  // the bound and kBound to pass it. Brackets inside a text do not count. An escaped quote keeps
  // the text open, but after an escaped backslash the next quote closes it, so the arrays that
  // follow count again.
  const Row rows[] = {
      {"arrays at the bound", nested(kBound, '['), true},
      {"arrays one past", nested(kBound + 1, '['), false},
      {"objects at the bound", nested(kBound, '{'), true},
      {"objects one past", nested(kBound + 1, '{'), false},
      {"deep first key at the bound", "{\"id\": " + nested(kBound - 1, '[') + ", \"x\": 1}", true},
      {"deep first key one past", "{\"id\": " + nested(kBound, '[') + ", \"x\": 1}", false},
      {"deep last key at the bound", "{\"x\": 1, \"id\": " + nested(kBound - 1, '{') + "}", true},
      {"deep last key one past", "{\"x\": 1, \"id\": " + nested(kBound, '{') + "}", false},
      {"far past, as in the fault report", nested(40000, '['), false},
      {"brackets inside a text", "[\"" + many_opens + "\"]", true},
      {"brackets after an escaped quote", "[\"\\\"" + many_opens + "\"]", true},
      {"brackets after an escaped backslash", "[\"\\\\\", " + nested(kBound, '[') + "]", false},
      {"closing brackets inside a text",
       "[\"" + std::string(300, ']') + "\", " + nested(kBound - 1, '[') + "]", true},
  };
  for (const Row& row : rows) {
    // The declared length is the true size, so nesting alone decides. Even the row 40000 deep, at
    // 80001 bytes, must give 400 and not the 413 for a body that is too long.
    CountingBody body(row.body, row.body.size());
    http::Request request(head_with_type("application/json"), &body);
    if (row.parsed) {
      EXPECT_NO_THROW(request.json()) << row.what;
    } else {
      EXPECT_EQ(status_of_json_failure(request), 400) << row.what;
    }
  }
}

}  // namespace
