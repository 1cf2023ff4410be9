/*
 * Checks how GlobalConfig turns environment variables into typed fields, and what it falls back to
 * when a text does not fit. Tests go through config_with, which sets up a controlled environment,
 * constructs the config inside it and puts the old environment back before returning. This works
 * because the fields are filled by the constructor. The environment belongs to the whole process,
 * so these tests must not run beside threads that read or change it.
 */
#include "pikora/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pikora {
namespace {

// ScopedEnvironment saves, clears and restores exactly these names. A variable missing here would
// let the developer's own setting leak into the tests, and a value set by a test would stay
// behind.
const char* const kVariables[] = {
    "FACE_DETECTOR_MODEL",       "FACE_EMBEDDER_MODEL",
    "FACE_SWAPPER_MODEL",        "FACE_ENHANCER_MODEL",
    "FACE_INFERENCE_PROVIDERS",  "FACE_SIMILARITY_THRESHOLD",
    "FACE_DETECTOR_SIZE",        "FACE_DETECTOR_SCORE",
    "FACE_MASK_BLUR",            "FACE_MASK_PADDING",
    "FACE_ENHANCER_BLEND"};

// Sets exactly the given FACE_* variables for its lifetime, unsetting the
// others, and restores the process environment afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      // The text is copied before unsetenv, which may invalidate the pointer from getenv. A
      // variable set to an empty text is saved too, so it comes back empty and not unset.
      if (old != nullptr) saved_[name] = old;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    // Clearing first removes what the test set; variables that were unset before then stay unset,
    // as they have no entry in saved_.
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // A copy would restore the environment a second time, at a moment of its own.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

GlobalConfig config_with(const std::map<std::string, std::string>& values) {
  ScopedEnvironment environment(values);
  // The config is built before environment is destroyed, so it sees the test's values while the
  // caller gets the old environment back.
  return GlobalConfig();
}

TEST(GlobalConfigTest, EmptyEnvironmentGivesTheDefaults) {
  const GlobalConfig config = config_with({});
  EXPECT_EQ(config.face_detector_model, std::nullopt);
  EXPECT_EQ(config.face_embedder_model, std::nullopt);
  EXPECT_EQ(config.face_swapper_model, std::nullopt);
  EXPECT_EQ(config.face_enhancer_model, std::nullopt);
  EXPECT_THAT(config.face_inference_providers,
              testing::ElementsAre("CPUExecutionProvider"));
  EXPECT_EQ(config.face_similarity_threshold, 0.5);
  EXPECT_EQ(config.face_detector_size, "640x640");
  EXPECT_EQ(config.face_detector_score, 0.5);
  EXPECT_EQ(config.face_mask_blur, 0.3);
  const Padding& padding = config.face_mask_padding;
  EXPECT_EQ(std::vector<int>({padding.top, padding.right, padding.bottom, padding.left}),
            std::vector<int>({0, 0, 0, 0}));
  EXPECT_EQ(config.face_enhancer_blend, 60.0);
}

// Each value differs from the field's default and from those of the other fields, so a field that
// reads the wrong variable shows up. The single padding number fills all four sides.
TEST(GlobalConfigTest, EachFieldReadsItsOwnVariable) {
  const GlobalConfig config = config_with({
      {"FACE_DETECTOR_MODEL", "/m/detector.onnx"},
      {"FACE_EMBEDDER_MODEL", "/m/embedder.onnx"},
      {"FACE_SWAPPER_MODEL", "/m/swapper.onnx"},
      {"FACE_ENHANCER_MODEL", "/m/enhancer.onnx"},
      {"FACE_INFERENCE_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider"},
      {"FACE_SIMILARITY_THRESHOLD", "0.1"},
      {"FACE_DETECTOR_SIZE", "320x240"},
      {"FACE_DETECTOR_SCORE", "0.2"},
      {"FACE_MASK_BLUR", "0.4"},
      {"FACE_MASK_PADDING", "7"},
      {"FACE_ENHANCER_BLEND", "80"},
  });
  EXPECT_EQ(config.face_detector_model, "/m/detector.onnx");
  EXPECT_EQ(config.face_embedder_model, "/m/embedder.onnx");
  EXPECT_EQ(config.face_swapper_model, "/m/swapper.onnx");
  EXPECT_EQ(config.face_enhancer_model, "/m/enhancer.onnx");
  EXPECT_THAT(config.face_inference_providers,
              testing::ElementsAre("CUDAExecutionProvider", "CPUExecutionProvider"));
  EXPECT_EQ(config.face_similarity_threshold, 0.1);
  EXPECT_EQ(config.face_detector_size, "320x240");
  EXPECT_EQ(config.face_detector_score, 0.2);
  EXPECT_EQ(config.face_mask_blur, 0.4);
  EXPECT_EQ(config.face_mask_padding.top, 7);
  EXPECT_EQ(config.face_mask_padding.right, 7);
  EXPECT_EQ(config.face_mask_padding.bottom, 7);
  EXPECT_EQ(config.face_mask_padding.left, 7);
  EXPECT_EQ(config.face_enhancer_blend, 80.0);
}

// A model variable set to an empty text gives an optional that holds an empty string, unlike the
// nullopt of an unset one. The size is not checked here either: "large" is stored as it stands.
TEST(GlobalConfigTest, TextFieldsAreStoredUnchanged) {
  const GlobalConfig config = config_with(
      {{"FACE_DETECTOR_MODEL", ""}, {"FACE_DETECTOR_SIZE", "large"}});
  EXPECT_EQ(config.face_detector_model, std::string());
  EXPECT_EQ(config.face_detector_size, "large");
}

// The number of items is the number of commas plus one, so an empty text gives one empty item, not
// an empty list.
TEST(GlobalConfigTest, ProvidersAreSplitAtEveryCommaWithoutTrimming) {
  struct Row {
    const char* text;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"A, B", {"A", " B"}},
      {"A,,B", {"A", "", "B"}},
      {"", {""}},
      {"A,", {"A", ""}},
      {" A ", {" A "}},
  };
  for (const Row& row : rows) {
    const GlobalConfig config = config_with({{"FACE_INFERENCE_PROVIDERS", row.text}});
    EXPECT_EQ(config.face_inference_providers, row.expected) << "text '" << row.text << "'";
  }
}

// The default is 0, so a 0 in a row below means the text was refused. Blanks around the number are
// accepted, but not between sign and digits.
TEST(GlobalConfigTest, IntegerReaderTakesTheDefaultForAnythingButAnInteger) {
  struct Row {
    const char* text;
    int expected;
  };
  const Row rows[] = {
      {" 12 ", 12}, {"-5", -5},   {"+7", 7},    {"007", 7},
      {"12.5", 0},  {"word", 0},  {"", 0},      {"- 5", 0},
      {"1_0", 0},   {"0x10", 0},  {"12%", 0},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      // Beyond int: the nearer end, which zeroes a side or leaves the
      // narrowest border just as the number itself would.
      {"99999999999", 2147483647}, {" -99999999999 ", -2147483647 - 1},
  };
  for (const Row& row : rows) {
    const GlobalConfig config = config_with({{"FACE_MASK_PADDING", row.text}});
    const Padding& p = config.face_mask_padding;
    // Parentheses matter on the expected side: they make four copies of the number, where braces
    // would make a list of two.
    EXPECT_EQ(std::vector<int>({p.top, p.right, p.bottom, p.left}),
              std::vector<int>(4, row.expected))
        << "text '" << row.text << "'";
  }
}

// The default is 0.3, which no accepted row uses, so 0.3 below means refused. Overflow is not a
// refusal: "1e400" becomes infinity. Forms that strtod would take, such as "0x1p3" and "nan(1)",
// are refused.
TEST(GlobalConfigTest, FloatReaderTakesTheDefaultForAnythingButADecimalNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* text;
    double expected;
  };
  const Row rows[] = {
      {" 0.25 ", 0.25}, {"5e-1", 0.5},   {".5", 0.5},        {"2.", 2.0},
      {"-1E1", -10.0},  {"1e400", inf},  {"-Infinity", -inf}, {"inf", inf},
      {"", 0.3},        {"word", 0.3},   {"0x1p3", 0.3},      {"1_0", 0.3},
      {"1e", 0.3},      {"+-1", 0.3},    {"nan(1)", 0.3},     {"1,5", 0.3},
      {".", 0.3},       {"e5", 0.3},
  };
  for (const Row& row : rows) {
    const GlobalConfig config = config_with({{"FACE_MASK_BLUR", row.text}});
    EXPECT_EQ(config.face_mask_blur, row.expected) << "text '" << row.text << "'";
  }
  // NaN is unequal even to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(config_with({{"FACE_MASK_BLUR", "NaN"}}).face_mask_blur));
}

TEST(GlobalConfigTest, EnhancerBlendIsAFloatOrItsDefault) {
  EXPECT_EQ(config_with({{"FACE_ENHANCER_BLEND", "75"}}).face_enhancer_blend, 75.0);
  // The text must be a number to its end: the leading 75 is not used, and the default 60 stands.
  EXPECT_EQ(config_with({{"FACE_ENHANCER_BLEND", "75%"}}).face_enhancer_blend, 60.0);
}

}  // namespace
}  // namespace pikora
