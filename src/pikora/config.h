#ifndef VELMORAN_PIKORA_CONFIG_H_
#define VELMORAN_PIKORA_CONFIG_H_

#include <optional>
#include <string>
#include <vector>

#include "pikora/typing.h"

namespace pikora {

// The toolkit's settings, read from FACE_* environment variables by the
// constructor and never again. Fields are plain and writable and nothing
// validates them; every user reads the field it needs at the moment of
// use, so a write takes effect at the next read.
//
// Not locked: the service never reads and writes it from two threads at
// once.
class GlobalConfig {
 public:
  // Never fails: a number that is absent or does not parse gives its
  // default.
  GlobalConfig();

  // Absent: none. Set to the empty text: the empty text, which the stages
  // treat like none.
  std::optional<std::string> face_detector_model;
  std::optional<std::string> face_embedder_model;
  std::optional<std::string> face_swapper_model;
  std::optional<std::string> face_enhancer_model;
  // FACE_INFERENCE_PROVIDERS split at every ",", pieces untrimmed and empty
  // pieces kept, so it always holds at least one name.
  std::vector<std::string> face_inference_providers;
  double face_similarity_threshold;
  // "<width>x<height>", parsed only when a detection runs.
  std::string face_detector_size;
  double face_detector_score;
  double face_mask_blur;
  // One integer from FACE_MASK_PADDING, used for all four sides.
  Padding face_mask_padding;
  // A percentage: the share of the restored face in the enhancer's blend.
  double face_enhancer_blend;

 private:
  // The variable `key` as an integer (optional sign, decimal digits,
  // surrounding white space allowed), or `value` when it is absent or does
  // not parse. An integer beyond int's range gives the nearer end of it.
  static int _get_int(const char* key, int value);
  // The variable `key` as a decimal floating-point number (or inf,
  // infinity, nan in any case), or `value` when it is absent or does not
  // parse.
  static double _get_float(const char* key, double value);
};

// The one process-wide instance, built from the environment when the
// program starts.
GlobalConfig& global_config();

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CONFIG_H_
