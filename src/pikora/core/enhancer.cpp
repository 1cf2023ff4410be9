#include "pikora/core/enhancer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/utils.h"

namespace pikora {

namespace {

// One output sample to 8 bits: clip to [-1, 1], add 1, halve, times 255 and
// round half to even, each step rounded to T (float16 is computed in
// float32 and rounded back after every step).
template <typename T, typename Compute = T>
uchar restored_sample(T stored) {
  const auto in_t = [](Compute x) { return static_cast<Compute>(static_cast<T>(x)); };
  Compute v = static_cast<Compute>(stored);
  if (std::isnan(v)) return 0;  // no 8-bit value; converting NaN would be undefined
  v = std::min(std::max(v, Compute(-1)), Compute(1));
  v = in_t(v + Compute(1));
  v = in_t(v / Compute(2));
  v = in_t(v * Compute(255));
  v = in_t(std::nearbyint(v));  // the default rounding mode: ties to even
  return static_cast<uchar>(v);
}

template <typename T, typename Compute = T>
VisionFrame restored_crop(const cv::Mat& pixels) {
  VisionFrame crop(pixels.rows, pixels.cols, CV_8UC3);
  const cv::Mat samples = pixels.reshape(1);
  cv::Mat out = crop.reshape(1);
  for (int y = 0; y < samples.rows; ++y) {
    const T* in = samples.ptr<T>(y);
    uchar* row = out.ptr<uchar>(y);
    for (int x = 0; x < samples.cols; ++x) row[x] = restored_sample<T, Compute>(in[x]);
  }
  return crop;
}

}  // namespace

FaceEnhancer::FaceEnhancer()
    : _stage(kFaceEnhancerModel, &GlobalConfig::face_enhancer_model) {}

void FaceEnhancer::prepare() { _stage.prepare(); }

cv::Mat FaceEnhancer::_prepare_crop_frame(const VisionFrame& crop_vision_frame) const {
  TensorLayout layout;
  layout.channel_order = ChannelOrder::kReversed;
  layout.normalize = [](double sample, int) { return (sample / 255.0 - 0.5) / 0.5; };
  return frame_to_tensor(crop_vision_frame, layout);
}

Detection FaceEnhancer::_forward(const cv::Mat& crop_vision_frame) {
  Ort::Session& session = _stage.ready_session();
  std::vector<SessionInput> face_enhancer_inputs;
  for (const std::string& name : session_input_names(session)) {
    if (name == "input") face_enhancer_inputs.push_back({name, crop_vision_frame});
    if (name == "weight") {
      face_enhancer_inputs.push_back({name, cv::Mat(1, 1, CV_64F, cv::Scalar(1.0)), {1}});
    }
  }
  return batch_item(run_session(session, face_enhancer_inputs).at(0));
}

VisionFrame FaceEnhancer::_normalize_crop_frame(const cv::Mat& crop_vision_frame) const {
  // Reordering first changes no value: every step works sample by sample.
  const cv::Mat pixels = planes_to_pixels(crop_vision_frame, ChannelOrder::kReversed);
  switch (pixels.depth()) {
    case CV_32F: return restored_crop<float>(pixels);
    case CV_64F: return restored_crop<double>(pixels);
    case CV_16F: return restored_crop<cv::float16_t, float>(pixels);
    default: throw std::runtime_error("enhancer output is not floating point");
  }
}

VisionFrame FaceEnhancer::_blend_frame(const VisionFrame& temp_vision_frame,
                                       const VisionFrame& paste_vision_frame) const {
  const double weight = 1 - global_config().face_enhancer_blend / 100;
  VisionFrame blended;
  cv::addWeighted(temp_vision_frame, weight, paste_vision_frame, 1 - weight, 0, blended);
  return blended;
}

VisionFrame FaceEnhancer::enhance_face(const VisionFrame& temp_vision_frame, const Face& target_face) {
  const MaskedCrop cut =
      cut_masked_crop(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
  const VisionFrame restored =
      _normalize_crop_frame(_forward(_prepare_crop_frame(cut.warped.crop_vision_frame)));
  const VisionFrame paste_vision_frame =
      paste_back(temp_vision_frame, restored, cut.crop_mask, cut.warped.affine_matrix);
  return _blend_frame(temp_vision_frame, paste_vision_frame);
}

}  // namespace pikora
