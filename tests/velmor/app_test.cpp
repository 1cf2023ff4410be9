/*
 * Checks the exact text json_dumps writes and the headers enable_cors leaves on a response. The
 * JSON test gathers its cases in one table, appends a generated case for each control character,
 * and compares whole strings, so spacing, key order and escapes all count.
 */
#include "velmor/app.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using support::Json;

struct RenderCase {
  std::string name;
  Json value;
  std::string text;
};

std::vector<RenderCase> control_character_cases() {
  std::vector<RenderCase> cases;
  for (int c = 0; c < 0x20; ++c) {
    char expected[8];
    std::snprintf(expected, sizeof expected, "\\u%04x", c);
    std::string escape = expected;
    if (c == '\b') escape = "\\b";
    if (c == '\f') escape = "\\f";
    if (c == '\n') escape = "\\n";
    if (c == '\r') escape = "\\r";
    if (c == '\t') escape = "\\t";
    cases.push_back({"control " + std::to_string(c),
                     Json{{"s", std::string(1, static_cast<char>(c))}},
                     "{\"s\": \"" + escape + "\"}"});
  }
  return cases;
}

TEST(JsonDumps, WritesTheFormatOfMapAnswers) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if integers pass
  // through floating point. The largest uint64 likewise shows that unsigned values do not wrap to
  // negative ones.
  std::vector<RenderCase> cases = {
      {"status body", velmor::status(), R"({"status": "running"})"},
      {"insertion order", Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
      {"quotation mark", Json{{"s", "a\"b"}}, R"({"s": "a\"b"})"},
      {"reverse solidus", Json{{"s", "a\\b"}}, R"({"s": "a\\b"})"},
      {"escaped key", Json{{"k\"\n", 1}}, R"({"k\"\n": 1})"},
      {"solidus and DEL as they are", Json{{"s", "/\x7f"}}, "{\"s\": \"/\x7f\"}"},
      {"non-ASCII as UTF-8", Json{{"s", "\xC3\xA9\xE2\x9C\xA8\xF0\x9F\x98\x80\xE2\x80\xA8"}},
       "{\"s\": \"\xC3\xA9\xE2\x9C\xA8\xF0\x9F\x98\x80\xE2\x80\xA8\"}"},
      {"nested",
       Json{{"a", {{"b", Json::array({1, Json::array({2, Json::object()}), Json::array()})}}},
            {"c", Json::object()}},
       R"({"a": {"b": [1, [2, {}], []]}, "c": {}})"},
      {"none true false", Json{{"n", nullptr}, {"t", true}, {"f", false}},
       R"({"n": null, "t": true, "f": false})"},
      {"integers",
       Json{{"i",
             Json::array({0, -7, 9007199254740993LL, std::numeric_limits<std::uint64_t>::max()})}},
       R"({"i": [0, -7, 9007199254740993, 18446744073709551615]})"},
      // Finite floats are written by support::float_text, whose own table
      // has the rest.
      {"floats", Json{{"f", Json::array({1.0, -1.224812623201524e-119})}},
       R"({"f": [1.0, -1.224812623201524e-119]})"},
      {"non-finite numbers", Json{{"f", std::numeric_limits<double>::infinity()}},
       R"({"f": null})"},
  };
  for (auto& c : control_character_cases()) cases.push_back(c);
  for (const auto& c : cases) {
    EXPECT_EQ(velmor::json_dumps(c.value), c.text) << c.name;
  }
  // {"status": "running"} has 21 characters, counting the one space after the colon.
  EXPECT_EQ(velmor::json_dumps(velmor::status()).size(), 21u);
}

TEST(EnableCors, ReplacesEarlierValuesOfItsThreeHeaders) {
  http::Response response;
  response.set_header("Access-Control-Allow-Origin", "https://example.test");
  response.set_header("Content-Type", "application/json");
  velmor::enable_cors(response);
  // The list is compared in order: the old origin entry is gone from the front and its new value
  // stands after Content-Type, which is left alone.
  EXPECT_EQ(response.headers, (http::HeaderList{{"Content-Type", "application/json"},
                                                {"Access-Control-Allow-Origin", "*"},
                                                {"Access-Control-Allow-Methods", "*"},
                                                {"Access-Control-Allow-Headers", "*"}}));
}

}  // namespace
