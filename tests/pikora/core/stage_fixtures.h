#ifndef VELMORAN_TESTS_PIKORA_CORE_STAGE_FIXTURES_H_
#define VELMORAN_TESTS_PIKORA_CORE_STAGE_FIXTURES_H_

// Small helpers shared by the stage and facade tests.

#include <string>

#include <opencv2/core.hpp>

#include "pikora/config.h"
#include "pikora/typing.h"
#include "testlib/face_models.h"
#include "testlib/onnx_models.h"

namespace stage_test {

// Puts the process-wide configuration back as it was when the test ends.
class ConfigGuard {
 public:
  ConfigGuard() : saved_(pikora::global_config()) {}
  ~ConfigGuard() { pikora::global_config() = saved_; }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

 private:
  const pikora::GlobalConfig saved_;
};

// A fresh folder holding the four default models, with the configuration
// pointed at them and the detector and similarity settings at their
// defaults.
inline std::string configure_default_models() {
  const std::string dir = testlib::make_temp_dir("stages");
  testlib::write_all_models(dir);
  pikora::GlobalConfig& config = pikora::global_config();
  testlib::point_at_models(config, dir);
  config.face_detector_size = "640x640";
  config.face_detector_score = 0.5;
  config.face_similarity_threshold = 0.5;
  return dir;
}

// The landmarks the test detector gives a face whose block has its
// top-left corner (anchor) at `anchor`, stride 32, in detector pixels.
inline pikora::FaceLandmark5 block_landmarks(cv::Point2d anchor, double stride = 32) {
  pikora::FaceLandmark5 landmarks;
  for (int k = 0; k < 5; ++k) landmarks[k] = anchor + testlib::landmark_pixels()[k] * (stride / 32);
  return landmarks;
}

inline pikora::Face face_with_landmarks(const pikora::FaceLandmark5& landmarks) {
  pikora::Face face{};
  face.landmark_5 = landmarks;
  return face;
}

}  // namespace stage_test

#endif  // VELMORAN_TESTS_PIKORA_CORE_STAGE_FIXTURES_H_
