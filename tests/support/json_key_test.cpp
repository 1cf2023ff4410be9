/*
 * Checks that compare_json() gives JSON values of mixed kinds one consistent order, and that
 * JsonKey works as a key of LruCache. The order is checked by a table of pairs, then by every
 * triple of a pool whose equal values are grouped by hand. The same pool feeds the cache, whose
 * hits and misses must match those of ModelLru step by step.
 */
#include "support/json_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/lru_cache.h"

namespace {

using support::compare_json;
using support::Json;
using support::JsonKey;

constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kSignedMin = std::numeric_limits<std::int64_t>::min();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Reduces any positive or negative result to 1 or -1, since only the sign of a comparison is
// checked.
int sign(int order) { return (order > 0) - (order < 0); }

TEST(CompareJson, OrdersByKindThenExactValue) {
  struct Row {
    const char* what;
    Json a;
    Json b;
    int expected;  // sign of compare_json(a, b)
  };
  // Several number rows sit where a conversion would lose the difference. As a double, 2^53 + 1
  // rounds to 2^53 and 2^64 - 1 rounds to 2^64; as a signed integer, 2^64 - 2 turns into -2.
  // Doubles just below 2^64 and just below -2^63 lie 2048 apart, which gives the neighbours used
  // here.
  const Row rows[] = {
      {"negative before unsigned above the signed range", -1, kUnsignedMax - 1, -1},
      {"float before unsigned above the signed range", 1.5, kUnsignedMax - 1, -1},
      {"integer and float of one value", 1, 1.0, 0},
      {"signed and unsigned of one value", std::int64_t{5}, std::uint64_t{5}, 0},
      {"minus zero and zero", -0.0, std::uint64_t{0}, 0},
      {"integer above 2^53 against the double 2^53", std::int64_t{9007199254740993},
       9007199254740992.0, 1},
      {"largest unsigned against the double 2^64", kUnsignedMax, 18446744073709551616.0, -1},
      {"smallest signed and the double -2^63", kSignedMin, -9223372036854775808.0, 0},
      {"smallest signed against the next double below", kSignedMin, -9223372036854777856.0, 1},
      {"fraction below the next integer", 2.5, 3, -1},
      {"negative fraction below its whole part", -2.5, -2, -1},
      {"unsigned just below a double near 2^64", std::uint64_t{18446744073709549567u},
       18446744073709549568.0, -1},
      {"infinity after every integer", kInf, kUnsignedMax, 1},
      {"NaN after infinity", kNan, kInf, 1},
      {"NaN after integers", kNan, -1, 1},
      {"NaNs are one key", kNan, kNan, 0},
      {"null before false", nullptr, false, -1},
      {"truth value before any number", true, -kInf, -1},
      {"number before text", kNan, "", -1},
      {"texts by unsigned bytes", "a", "\xff", -1},
      {"text before array", "z", Json::array(), -1},
      {"arrays element by element", Json::array({1, 2}), Json::array({1.0, 3}), -1},
      {"shorter array first", Json::array({1}), Json::array({1, 0}), -1},
      {"array before object", Json::array({1}), Json::object(), -1},
      {"objects by member values", Json::object({{"a", 1}}), Json::object({{"a", 1.0}}), 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sign(compare_json(row.a, row.b)), row.expected) << row.what;
    EXPECT_EQ(sign(compare_json(row.b, row.a)), -row.expected) << row.what << " (swapped)";
  }
}

// Values of mixed kinds, grouped so that the members of one group are equal
// keys and no two groups are.
std::vector<std::vector<Json>> key_groups() {
  // The group number is the position in this list, so 2^53 and 2^53 + 1 stand in separate groups
  // although they convert to one double. Groups must stay disjoint: the tests take the number as
  // the key's identity.
  return {
      {1, std::uint64_t{1}, 1.0},
      {-1, -1.0},
      {kUnsignedMax - 1},
      {kUnsignedMax},
      {18446744073709551616.0},
      {std::int64_t{9007199254740993}},
      {9007199254740992.0, std::int64_t{9007199254740992}},
      {0, std::uint64_t{0}, -0.0},
      {0.5},
      {-0.5},
      {kSignedMin, -9223372036854775808.0},
      {kInf},
      {-kInf},
      {kNan},
      {true},
      {false},
      {nullptr},
      {"1"},
      {""},
  };
}

struct Member {
  Json value;
  // Equal for two members exactly when their values must be the same key.
  int group;
};

std::vector<Member> key_pool() {
  std::vector<Member> pool;
  const std::vector<std::vector<Json>> groups = key_groups();
  for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
    for (const Json& value : groups[g]) pool.push_back({value, g});
  }
  return pool;
}

TEST(CompareJson, IsAStrictWeakOrderWhoseEquivalenceIsTheGrouping) {
  const std::vector<Member> pool = key_pool();
  auto less = [](const Member& a, const Member& b) { return compare_json(a.value, b.value) < 0; };
  for (const Member& a : pool) {
    for (const Member& b : pool) {
      // Neither less than the other is what an ordered container takes as equal.
      const bool equivalent = !less(a, b) && !less(b, a);
      EXPECT_EQ(equivalent, a.group == b.group) << a.value << " vs " << b.value;
      // The 26 values give 17576 triples. A cycle such as a < b < c < a breaks the check, because
      // a < c does not hold in it.
      for (const Member& c : pool) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a.value << " < " << b.value << " < " << c.value;
        }
      }
    }
  }
}

// A small least-recently-used list over group numbers, the expected
// behaviour of the cache.
class ModelLru {
 public:
  // `capacity` must be at least 1: with 0 this list keeps nothing, while LruCache keeps
  // everything.
  explicit ModelLru(std::size_t capacity) : capacity_(capacity) {}

  // True on a hit; either way `group` becomes the most recent.
  bool use(int group) {
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
      if (*it == group) {
        // erase() and insert() invalidate `it`, so the loop has to end here.
        groups_.erase(it);
        groups_.insert(groups_.begin(), group);
        return true;
      }
    }
    groups_.insert(groups_.begin(), group);
    // The front is the most recent group, so the last one is the one to drop.
    if (groups_.size() > capacity_) groups_.pop_back();
    return false;
  }

  std::size_t size() const { return groups_.size(); }

 private:
  std::size_t capacity_;
  std::vector<int> groups_;
};

// Runs `keys` through a cache of `capacity` entries and returns "" or the
// first step at which it differs from the model.
std::string first_difference(const std::vector<Member>& keys, std::size_t capacity) {
  support::LruCache<JsonKey, int> cache(capacity);
  ModelLru model(capacity);
  for (std::size_t step = 0; step < keys.size(); ++step) {
    const Member& key = keys[step];
    bool computed = false;
    const int group = cache.get_or_compute(JsonKey(key.value), [&] {
      computed = true;
      return key.group;
    });
    const bool hit = model.use(key.group);
    // A step differs when the value belongs to another key, when a hit computed or a miss did not,
    // or when the sizes part.
    if (group != key.group || computed == hit || cache.size() != model.size()) {
      return "step " + std::to_string(step) + ": " + key.value.dump();
    }
  }
  return "";
}

// Keys that nlohmann's operator< takes for equal, and the cycle
// -1 < 5 < 2^64 - 2 < -1 of the first fault report.
TEST(JsonKeyCache, MixedNumbersInAnAdversarialOrderKeepTheirOwnEntries) {
  // With two entries the model misses at each of the twelve steps, so a hit here means that two
  // different numbers were taken for one key.
  const std::vector<Member> keys = {
      {kUnsignedMax, 0},
      {-1, 1},
      {std::int64_t{9007199254740993}, 2},
      {9007199254740992.0, 3},
      {kUnsignedMax, 0},
      {-1, 1},
      {5, 4},
      {kUnsignedMax - 1, 5},
      {-1, 1},
      {5, 4},
      {kUnsignedMax - 1, 5},
      {-1, 1},
  };
  EXPECT_EQ(first_difference(keys, 2), "");
}

TEST(JsonKeyCache, ARandomSequenceOfMixedKeysHitsExactlyLikeAModel) {
  const std::vector<Member> pool = key_pool();
  // A fixed seed repeats the same sequence with the same standard library, so a reported step can
  // be reproduced.
  std::mt19937 random(20261228);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::vector<Member> keys;
  for (int step = 0; step < 20000; ++step) keys.push_back(pool[pick(random)]);
  // Three entries for 19 groups: evictions are frequent, and hits still occur.
  EXPECT_EQ(first_difference(keys, 3), "");
}

}  // namespace
