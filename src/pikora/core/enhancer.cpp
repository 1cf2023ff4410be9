#include "pikora/core/enhancer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/parallel.h"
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

// Straight from the output's planes (RGB) to BGR pixels, rows on several
// threads: each sample depends on its own value alone, and the per-sample
// rounding steps make this the enhancer's costliest own step.
template <typename T, typename Compute = T>
VisionFrame restored_crop(const cv::Mat& planes) {
  const int rows = planes.size[1], cols = planes.size[2];
  VisionFrame crop(rows, cols, CV_8UC3);
  parallel_bands(cv::Range(0, rows), [&](const cv::Range& band) {
    for (int y = band.start; y < band.end; ++y) {
      uchar* row = crop.ptr<uchar>(y);
      for (int c = 0; c < 3; ++c) {
        const T* in = planes.ptr<T>(2 - c, y);
        for (int x = 0; x < cols; ++x) row[3 * x + c] = restored_sample<T, Compute>(in[x]);
      }
    }
  });
  return crop;
}

// ---- Blend on the pasted region ----
//
// addWeighted walks each line it is handed (the whole frame when every
// array is continuous, else each row) with a vector loop from the line's
// start and ends it with a scalar loop, and the two may round a sample
// differently (the vector loop fuses its multiply-adds). A span that starts
// on a multiple of 64 samples of its line, and ends on one or at the line's
// end, is therefore computed sample for sample as in a whole-frame call.
constexpr std::int64_t kVectorAlign = 64;

struct BlendSpan {
  uchar* samples;
  std::int64_t length;
};

std::int64_t align_down(std::int64_t offset) { return offset / kVectorAlign * kVectorAlign; }

std::int64_t align_up(std::int64_t offset) {
  return (offset + kVectorAlign - 1) / kVectorAlign * kVectorAlign;
}

// Aligned spans of the frame's lines covering `region`, merged where they
// meet, so that no sample is blended twice.
std::vector<BlendSpan> blend_spans(VisionFrame& frame, const cv::Rect& region) {
  const std::int64_t row_length = std::int64_t{frame.cols} * frame.channels();
  const bool flat = frame.isContinuous() && row_length * frame.rows < INT_MAX;
  const std::int64_t line_length = flat ? row_length * frame.rows : row_length;
  std::vector<BlendSpan> spans;
  for (int y = region.y; y < region.y + region.height; ++y) {
    uchar* line = flat ? frame.data : frame.ptr(y);
    const std::int64_t offset = flat ? y * row_length : 0;
    uchar* begin = line + align_down(offset + region.x * std::int64_t{frame.channels()});
    uchar* end = line + std::min(line_length, align_up(offset + (region.x + region.width) *
                                                                   std::int64_t{frame.channels()}));
    if (!spans.empty() && spans.back().samples + spans.back().length >= begin) {
      spans.back().length = std::max(spans.back().length, end - spans.back().samples);
    } else {
      spans.push_back({begin, end - begin});
    }
  }
  return spans;
}

cv::Mat span_view(const BlendSpan& span) {
  return cv::Mat(1, static_cast<int>(span.length), CV_8UC1, span.samples);
}

// The spans' samples, one after the other.
cv::Mat copy_spans(const std::vector<BlendSpan>& spans) {
  std::int64_t total = 0;
  for (const BlendSpan& span : spans) total += span.length;
  cv::Mat copy(1, static_cast<int>(total), CV_8UC1);
  uchar* out = copy.data;
  for (const BlendSpan& span : spans) out = std::copy_n(span.samples, span.length, out);
  return copy;
}

// Each span becomes addWeighted(before, weight, span, 1 - weight, 0).
void blend_spans_in_place(const std::vector<BlendSpan>& spans, const cv::Mat& before,
                          double weight) {
  std::vector<std::int64_t> starts;
  std::int64_t start = 0;
  for (const BlendSpan& span : spans) {
    starts.push_back(start);
    start += span.length;
  }
  parallel_bands(cv::Range(0, static_cast<int>(spans.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      cv::Mat pasted = span_view(spans[i]);
      const cv::Mat given(1, pasted.cols, CV_8UC1, before.data + starts[i]);
      cv::addWeighted(given, weight, pasted, 1 - weight, 0, pasted);
    }
  });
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
  require_planes(crop_vision_frame);
  switch (crop_vision_frame.depth()) {
    case CV_32F: return restored_crop<float>(crop_vision_frame);
    case CV_64F: return restored_crop<double>(crop_vision_frame);
    case CV_16F: return restored_crop<cv::float16_t, float>(crop_vision_frame);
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

void FaceEnhancer::_paste_and_blend(VisionFrame& temp_vision_frame, const VisionFrame& restored_crop,
                                    const Mask& crop_mask, const Matrix& affine_matrix) const {
  const double weight = 1 - global_config().face_enhancer_blend / 100;
  // With both weights in [0, 1], t * w + t * (1 - w) rounds back to t, so
  // the blend leaves alone every pixel that the paste leaves alone.
  const bool unpasted_kept = weight >= 0 && weight <= 1;
  const cv::Rect region =
      unpasted_kept ? paste_back_region(temp_vision_frame.size(), restored_crop, affine_matrix)
                    : cv::Rect(cv::Point(), temp_vision_frame.size());
  const std::vector<BlendSpan> spans = blend_spans(temp_vision_frame, region);
  const cv::Mat before = copy_spans(spans);
  paste_back_in_place(temp_vision_frame, restored_crop, crop_mask, affine_matrix);
  blend_spans_in_place(spans, before, weight);
}

void FaceEnhancer::enhance_face_in_place(VisionFrame& temp_vision_frame, const Face& target_face) {
  const MaskedCrop cut =
      cut_masked_crop(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
  const VisionFrame restored =
      _normalize_crop_frame(_forward(_prepare_crop_frame(cut.warped.crop_vision_frame)));
  _paste_and_blend(temp_vision_frame, restored, cut.crop_mask, cut.warped.affine_matrix);
}

VisionFrame FaceEnhancer::enhance_face(const VisionFrame& temp_vision_frame, const Face& target_face) {
  if (!temp_vision_frame.isContinuous()) {
    // addWeighted blends such a frame row by row, each row ending in its
    // own scalar loop; a continuous copy would be blended as one line.
    const MaskedCrop cut =
        cut_masked_crop(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
    const VisionFrame restored =
        _normalize_crop_frame(_forward(_prepare_crop_frame(cut.warped.crop_vision_frame)));
    return _blend_frame(temp_vision_frame, paste_back(temp_vision_frame, restored, cut.crop_mask,
                                                      cut.warped.affine_matrix));
  }
  VisionFrame enhanced = temp_vision_frame.clone();
  enhance_face_in_place(enhanced, target_face);
  return enhanced;
}

}  // namespace pikora
