#include "pikora/config.h"

namespace pikora {

GlobalConfig::GlobalConfig()
    : face_inference_providers{"CPUExecutionProvider"},
      face_similarity_threshold(0.5),
      face_detector_size("640x640"),
      face_detector_score(0.5),
      face_mask_blur(0.3),
      face_mask_padding{0, 0, 0, 0},
      face_enhancer_blend(60) {}

int GlobalConfig::_get_int(const char*, int value) { return value; }

double GlobalConfig::_get_float(const char*, double value) { return value; }

GlobalConfig& global_config() {
  static GlobalConfig config;
  return config;
}

}  // namespace pikora
