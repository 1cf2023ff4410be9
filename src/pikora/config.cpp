#include "pikora/config.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "pikora/utils.h"
#include "support/text.h"

namespace pikora {

namespace {

std::optional<std::string> read_env(const char* key) {
  const char* text = std::getenv(key);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (auto comma = text.find(','); comma != std::string::npos;
       comma = text.find(',', start)) {
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

std::string_view skip_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text;
}

std::size_t count_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return n;
}

// An optional sign, then decimal digits only.
bool is_integer_text(std::string_view text) {
  const std::string_view digits = skip_sign(text);
  return !digits.empty() && count_digits(digits) == digits.size();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (support::to_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// digits [. digits] or . digits, then an optional exponent. Checked here
// because strtod also takes hexadecimal and "nan(...)" forms.
bool is_decimal_text(std::string_view text) {
  const std::size_t whole = count_digits(text);
  text.remove_prefix(whole);
  std::size_t fraction = 0;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    fraction = count_digits(text);
    text.remove_prefix(fraction);
  }
  if (whole + fraction == 0) return false;
  if (text.empty()) return true;
  if (text[0] != 'e' && text[0] != 'E') return false;
  const std::string_view exponent = skip_sign(text.substr(1));
  return !exponent.empty() && count_digits(exponent) == exponent.size();
}

bool is_float_text(std::string_view text) {
  const std::string_view body = skip_sign(text);
  return is_decimal_text(body) || equals_ignoring_case(body, "inf") ||
         equals_ignoring_case(body, "infinity") ||
         equals_ignoring_case(body, "nan");
}

}  // namespace

GlobalConfig::GlobalConfig()
    : face_detector_model(read_env("FACE_DETECTOR_MODEL")),
      face_embedder_model(read_env("FACE_EMBEDDER_MODEL")),
      face_swapper_model(read_env("FACE_SWAPPER_MODEL")),
      face_enhancer_model(read_env("FACE_ENHANCER_MODEL")),
      face_inference_providers(split_at_commas(
          read_env("FACE_INFERENCE_PROVIDERS").value_or("CPUExecutionProvider"))),
      face_similarity_threshold(_get_float("FACE_SIMILARITY_THRESHOLD", 0.5)),
      face_detector_size(read_env("FACE_DETECTOR_SIZE").value_or("640x640")),
      face_detector_score(_get_float("FACE_DETECTOR_SCORE", 0.5)),
      face_mask_blur(_get_float("FACE_MASK_BLUR", 0.3)),
      face_mask_padding{},
      face_enhancer_blend(_get_float("FACE_ENHANCER_BLEND", 60)) {
  const int padding = _get_int("FACE_MASK_PADDING", 0);
  face_mask_padding = Padding{padding, padding, padding, padding};
}

int GlobalConfig::_get_int(const char* key, int value) {
  const std::optional<std::string> raw = read_env(key);
  if (!raw) return value;
  const std::string_view text = support::strip(*raw);
  if (!is_integer_text(text)) return value;
  // An integer beyond int's range is held at the nearer end: as a padding
  // percentage that gives the same mask as the number itself would (a side
  // fully zeroed, or the narrowest border).
  const int nearer_end = text[0] == '-' ? std::numeric_limits<int>::min()
                                        : std::numeric_limits<int>::max();
  return parse_decimal_int(text).value_or(nearer_end);
}

double GlobalConfig::_get_float(const char* key, double value) {
  const std::optional<std::string> raw = read_env(key);
  if (!raw) return value;
  const std::string text(support::strip(*raw));
  if (!is_float_text(text)) return value;
  // The text is validated above; out-of-range values become inf or 0 as
  // strtod rounds them, which is what a decimal reading should give.
  return std::strtod(text.c_str(), nullptr);
}

GlobalConfig& global_config() {
  static GlobalConfig config;
  return config;
}

namespace {
// The environment is read when the program starts, not at the first use.
[[maybe_unused]] const GlobalConfig& read_at_start_up = global_config();
}  // namespace

}  // namespace pikora
