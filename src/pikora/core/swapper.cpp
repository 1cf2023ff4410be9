/*
 * Puts a source face in place of a target face. An aligned crop is cut with its mask, the model
 * renders it from the crop and the source embedding, and the result is pasted back into the frame.
 * The embedding is first multiplied by the map in _model, which the callback handed to the stage
 * fills; _forward therefore obtains the ready session before it prepares the embedding. swap_face
 * runs the in-place form on a copy.
 */
#include "pikora/core/swapper.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/utils.h"

namespace pikora {

namespace {

// The result refers into `source_face` and must not outlive it.
const Face& require_source(const std::optional<Face>& source_face) {
  if (!source_face) throw std::invalid_argument("source face is none");
  if (source_face->embedding.empty()) throw std::invalid_argument("source face has no embedding");
  return *source_face;
}

int product_depth(const cv::Mat& embedding, const cv::Mat& map) {
  if (embedding.depth() != CV_32F && embedding.depth() != CV_64F) {
    throw std::invalid_argument("source embedding is not float32 or float64");
  }
  if (map.depth() != CV_16F && map.depth() != CV_32F && map.depth() != CV_64F) {
    throw std::invalid_argument("embedding map is not floating point");
  }
  // One float64 operand makes the product float64; a float32 embedding with a float16 map is
  // computed in float32.
  return embedding.depth() == CV_64F || map.depth() == CV_64F ? CV_64F : CV_32F;
}

// The array itself when it already is continuous in `depth`, else a
// converted copy (widening float16 or float32 is exact).
cv::Mat in_depth(const cv::Mat& array, int depth) {
  // The returned header shares the caller's data in this case, so it must be treated as read-only.
  if (array.depth() == depth && array.isContinuous()) return array;
  cv::Mat converted;
  array.convertTo(converted, depth);
  return converted;
}

// row (1 x N) times map (N x M), summed over N in order, in T.
template <typename T>
cv::Mat row_times_map(const cv::Mat& row, const cv::Mat& map) {
  const cv::Mat r = in_depth(row, cv::DataType<T>::depth);
  const cv::Mat m = in_depth(map, cv::DataType<T>::depth);
  cv::Mat product(1, m.cols, cv::DataType<T>::depth, cv::Scalar(0));
  T* out = product.ptr<T>();
  // Walks the map along its rows, adding each weighted row to the whole output, which still sums
  // each out[j] in the order of i. For the row (1, 2) and map rows (3, 4) and (5, 6), `out` goes
  // from (0, 0) to (3, 4) to (13, 16).
  for (int i = 0; i < m.rows; ++i) {
    const T e = r.at<T>(0, i);
    const T* weights = m.ptr<T>(i);
    for (int j = 0; j < m.cols; ++j) out[j] += e * weights[j];
  }
  return product;
}

// T must be the array's element type. The divisor is rounded to T first, so the division itself
// runs in T.
template <typename T>
void divide_by(cv::Mat& array, double divisor) {
  const T d = static_cast<T>(divisor);
  for (auto it = array.begin<T>(); it != array.end<T>(); ++it) *it /= d;
}

// Clip to [0, 1], then times 255, each in T (float16 is computed in
// float32, where the product of a float16 and 255 is exact, and rounded
// back once).
template <typename T, typename Compute = T>
void clip_and_scale(cv::Mat pixels) {
  // `pixels` is a header passed by value over the caller's data, so the writes below reach the
  // caller. Reshaping to one channel turns interleaved channels into plain columns and keeps the
  // row count, so one inner loop covers every sample.
  pixels = pixels.reshape(1);
  for (int y = 0; y < pixels.rows; ++y) {
    T* row = pixels.ptr<T>(y);
    for (int x = 0; x < pixels.cols; ++x) {
      const Compute v = static_cast<Compute>(row[x]);
      // A sample of 1.2 is clipped to 1 and stored as 255; 0.5 becomes 127.5, since nothing is
      // rounded to whole numbers here.
      row[x] = static_cast<T>(std::min(std::max(v, Compute(0)), Compute(1)) * Compute(255));
    }
  }
}

}  // namespace

// The callback captures `this`, so the object must stay at its address for as long as the stage
// may call it.
FaceSwapper::FaceSwapper()
    : _stage(kFaceSwapperModel, &GlobalConfig::face_swapper_model,
             [this](const std::string& model_path) { _model = load_model(model_path); }) {}

void FaceSwapper::prepare() { _stage.prepare(); }

cv::Mat FaceSwapper::_prepare_source_embedding(const std::optional<Face>& source_face) const {
  const Embedding& embedding = require_source(source_face).embedding;
  if (!_model) throw AssertionError();
  const cv::Mat continuous = embedding.isContinuous() ? embedding : embedding.clone();
  const cv::Mat source_embedding = continuous.reshape(1, 1);
  // A 1 x N embedding needs a map of N rows; the number of map columns becomes the length of the
  // result.
  if (_model->dims != 2 || _model->rows != source_embedding.cols) {
    throw std::invalid_argument("an embedding of " + std::to_string(source_embedding.cols) +
                                " elements does not fit the embedding map");
  }
  const bool wide = product_depth(source_embedding, *_model) == CV_64F;
  cv::Mat product = wide ? row_times_map<double>(source_embedding, *_model)
                         : row_times_map<float>(source_embedding, *_model);
  // The norm is that of the embedding before the map, not of the product, so the result need not
  // have length 1. For an embedding (3, 4) the product is divided by 5, which amounts to mapping
  // (0.6, 0.8).
  const double norm = euclidean_norm(source_embedding);
  wide ? divide_by<double>(product, norm) : divide_by<float>(product, norm);
  return product;
}

cv::Mat FaceSwapper::_prepare_crop_frame(const VisionFrame& crop_vision_frame) const {
  TensorLayout layout;
  layout.channel_order = ChannelOrder::kReversed;
  layout.normalize = [this](double sample, int plane) {
    return (sample / 255.0 - _model_mean[plane]) / _model_standard_deviation[plane];
  };
  return frame_to_tensor(crop_vision_frame, layout);
}

cv::Mat FaceSwapper::_forward(const cv::Mat& crop_vision_frame,
                              const std::optional<Face>& source_face) {
  Ort::Session& session = _stage.ready_session();
  std::vector<SessionInput> face_swapper_inputs;
  // Inputs are matched by the names the model declares and other names are passed over. The source
  // face is therefore checked just when the model declares "source".
  for (const std::string& name : session_input_names(session)) {
    if (name == "source") face_swapper_inputs.push_back({name, _prepare_source_embedding(source_face)});
    if (name == "target") face_swapper_inputs.push_back({name, crop_vision_frame});
  }
  return batch_item(run_session(session, face_swapper_inputs).at(0));
}

VisionFrame FaceSwapper::_normalize_crop_frame(const cv::Mat& crop_vision_frame) const {
  VisionFrame pixels = planes_to_pixels(crop_vision_frame, ChannelOrder::kReversed);
  switch (pixels.depth()) {
    case CV_32F: clip_and_scale<float>(pixels); break;
    case CV_64F: clip_and_scale<double>(pixels); break;
    case CV_16F: clip_and_scale<cv::float16_t, float>(pixels); break;
    default: throw std::runtime_error("swapper output is not floating point");
  }
  return pixels;
}

void FaceSwapper::swap_face_in_place(VisionFrame& temp_vision_frame,
                                     const std::optional<Face>& source_face, const Face& target_face) {
  const MaskedCrop cut =
      cut_masked_crop(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
  // Rendering finishes before the frame is handed over for pasting, so a missing source face or a
  // failed model run throws before the paste begins. The crop stays in the model's floating-point
  // type, scaled to 0 to 255.
  const cv::Mat rendered =
      _normalize_crop_frame(_forward(_prepare_crop_frame(cut.warped.crop_vision_frame), source_face));
  paste_back_in_place(temp_vision_frame, rendered, cut.crop_mask, cut.warped.affine_matrix);
}

VisionFrame FaceSwapper::swap_face(const VisionFrame& temp_vision_frame,
                                   const std::optional<Face>& source_face, const Face& target_face) {
  // The clone keeps the caller's frame unchanged; a plain cv::Mat copy would share its pixels with
  // the paste.
  VisionFrame swapped = temp_vision_frame.clone();
  swap_face_in_place(swapped, source_face, target_face);
  return swapped;
}

}  // namespace pikora
