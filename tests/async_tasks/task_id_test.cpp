/*
 * Checks how a task id built from text, a JSON value or random() prints, compares, sorts and
 * qualifies as a key. Most tests walk a table of named cases, and SCOPED_TRACE adds the case name
 * to a failure. Text and equality are checked apart because ids that print alike can still differ:
 * JSON null and the text "None" both print None, yet they are two ids.
 */
#include "async_tasks/task_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using async_tasks::TaskId;
using support::Json;

TEST(TaskId, TextForm) {
  struct Case {
    const char* name;
    TaskId id;
    std::string text;
  };
  // The parsed 18446744073709551615 is 2^64 - 1, which nlohmann keeps as an unsigned integer; read
  // as a signed 64-bit value it would print as -1.
  const Case cases[] = {
      {"text", TaskId("job-1"), "job-1"},
      {"text that looks like null", TaskId("None"), "None"},
      {"empty text", TaskId(std::string()), ""},
      {"null", TaskId(Json()), "None"},
      {"true", TaskId(Json(true)), "True"},
      {"false", TaskId(Json(false)), "False"},
      {"integer", TaskId(Json(42)), "42"},
      {"negative integer", TaskId(Json(-7)), "-7"},
      {"parsed unsigned", TaskId(Json::parse("18446744073709551615")), "18446744073709551615"},
      // Floats are written by support::float_text, whose own table has the
      // rest.
      {"whole float", TaskId(Json(1.0)), "1.0"},
      {"float with shortest digits", TaskId(Json(-1.224812623201524e-119)),
       "-1.224812623201524e-119"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id.text(), c.text);
  }
}

TEST(TaskId, RandomIsAVersion4UuidThatEqualsNoText) {
  TaskId a = TaskId::random();
  TaskId b = TaskId::random();
  // The fixed 4 is the UUID version, and [89ab] covers the four hex digits whose top two bits are
  // the variant 10.
  EXPECT_THAT(a.text(), testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                              "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a, b);
  EXPECT_NE(a.text(), b.text());
  // An id made from the printed UUID is a text id, so it stays unequal although both print the
  // same characters.
  EXPECT_NE(a, TaskId(a.text()));
  EXPECT_EQ(a, a);
}

TEST(TaskId, EqualityAndOrderAgree) {
  struct Case {
    const char* name;
    TaskId a;
    TaskId b;
    bool equal;
  };
  // The kind of value counts: 1 differs from 1.0, from true and from the text "1". Signed or
  // unsigned storage does not, so both forms of 5 are equal. But -1 and 2^64 - 1 share the same 64
  // bits, so comparing them through a plain cast would wrongly match. Two NaNs are equal here,
  // unlike in floating-point arithmetic.
  const Case cases[] = {
      {"same text", TaskId("x"), TaskId(Json("x")), true},
      {"text and number", TaskId("1"), TaskId(Json(1)), false},
      {"signed and parsed unsigned", TaskId(Json(5)), TaskId(Json::parse("5")), true},
      {"negative and unsigned", TaskId(Json(-1)), TaskId(Json::parse("18446744073709551615")),
       false},
      {"integer and whole float", TaskId(Json(1)), TaskId(Json(1.0)), false},
      {"integer and true", TaskId(Json(1)), TaskId(Json(true)), false},
      {"nulls", TaskId(Json()), TaskId(Json()), true},
      {"null and text None", TaskId(Json()), TaskId("None"), false},
      {"nans", TaskId(Json(std::nan(""))), TaskId(Json(std::nan(""))), true},
      {"nan and a number", TaskId(Json(std::nan(""))), TaskId(Json(2.0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    // Each comparison adds 0 or 1. Equal ids must give 0; unequal ids must give 1, since 0 would
    // merge them in a map and 2 would mean that each sorts before the other.
    const int ordered = (c.a < c.b) + (c.b < c.a);
    EXPECT_EQ(ordered, c.equal ? 0 : 1);
  }
}

// The registry is a std::map: mixed kinds must not break its ordering, as
// nlohmann's own operator< does for a negative and a large unsigned number.
TEST(TaskId, OrderIsAStrictWeakOrderOverMixedKinds) {
  const std::vector<TaskId> ids = {
      Json(-1), Json::parse("5"), Json::parse("18446744073709551614"), Json(-7), Json(2.5),
      Json(1e19), Json(-0.0), Json(0.0), Json(std::nan("")), Json(true), Json(false), Json(),
      "a", "", TaskId::random(), TaskId::random()};
  // This is how a std::map decides that two keys are the same. It has to be transitive, or a
  // lookup could depend on which keys were inserted earlier.
  auto equivalent = [](const TaskId& a, const TaskId& b) { return !(a < b) && !(b < a); };
  for (const TaskId& a : ids) {
    EXPECT_FALSE(a < a) << a.text();
    for (const TaskId& b : ids) {
      for (const TaskId& c : ids) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << a.text() << " < " << b.text() << " < " << c.text();
        }
        if (equivalent(a, b) && equivalent(b, c)) {
          EXPECT_TRUE(equivalent(a, c)) << a.text() << " ~ " << b.text() << " ~ " << c.text();
        }
      }
    }
  }
}

TEST(TaskId, OnlyPlainValuesCanBeKeys) {
  struct Case {
    const char* name;
    TaskId id;
    bool key;
  };
  // Arrays and objects can be made into ids; the refusal comes only when require_key() is called.
  const Case cases[] = {
      {"text", TaskId("a"), true},
      {"number", TaskId(Json(3.5)), true},
      {"truth value", TaskId(Json(false)), true},
      {"null", TaskId(Json()), true},
      {"uuid", TaskId::random(), true},
      {"array", TaskId(Json::array({1, 2})), false},
      {"empty object", TaskId(Json::object()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      EXPECT_NO_THROW(c.id.require_key());
    } else {
      EXPECT_THROW(c.id.require_key(), std::invalid_argument);
    }
  }
}

}  // namespace
