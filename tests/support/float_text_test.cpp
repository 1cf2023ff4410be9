/*
 * Pins the text float_text() gives a double, by comparing exact strings for values around each
 * change of notation.
 */
#include "support/float_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  double value;
  std::string text;
};

// The notation changes between 0.0001 and 0.00001 at the small end and between 1e15 and 1e16 at
// the large end. Plain text of a whole number ends in .0, and an exponent has a sign and at least
// two digits.
TEST(FloatText, ShortestDigitsPlainNearOneAndWithAnExponentFarFromIt) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"whole", 1.0, "1.0"},
      {"negative zero", -0.0, "-0.0"},
      {"fraction", 0.1, "0.1"},
      {"sum that does not read back as 0.3", 0.1 + 0.2, "0.30000000000000004"},
      {"smallest plain fraction", 0.0001, "0.0001"},
      {"first small exponent", 0.00001, "1e-05"},
      {"fraction with an exponent", -1.5e-7, "-1.5e-07"},
      {"sixteen places plain", 1e15, "1000000000000000.0"},
      {"sixteen digits plain", 5602951234108478.0, "5602951234108478.0"},
      {"sixteen places with a fraction", -1411969363236394.8, "-1411969363236394.8"},
      {"nearest double of a seventeen-digit literal", 1234567890123456.7, "1234567890123456.8"},
      {"seventeen places", 1e16, "1e+16"},
      {"large exponent", 1e22, "1e+22"},
      {"three-digit exponent", 1.7976931348623157e308, "1.7976931348623157e+308"},
      // Digit generators that are not always shortest write ...241e-119 here.
      {"shortest, not seventeen digits", -1.224812623201524e-119, "-1.224812623201524e-119"},
      {"subnormal", 5e-324, "5e-324"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"infinity", inf, "inf"},
      {"negative infinity", -inf, "-inf"},
  };
  for (const auto& c : cases) {
    // Comparing text rather than values tells -0.0 from 0.0 and lets the NaN case match, as NaN
    // equals nothing, itself included.
    EXPECT_EQ(support::float_text(c.value), c.text) << c.name;
  }
}

}  // namespace
