/*
 * Finds the faces in a frame. The frame is resized, laid out as the model's input and run;
 * decode_stride then turns the outputs of each stride into candidates in pixels of the given
 * frame. detect_faces normalises the candidate boxes and keeps those that survive overlap
 * suppression. Boxes, scores and landmarks are appended and picked together, so one index
 * addresses one face from decoding to the result.
 */
#include "pikora/core/detector.h"

#include <stdexcept>
#include <string>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/utils.h"

namespace pikora {

namespace {

// Size of the given frame over that of the resized one, per axis; multiplying by it carries a
// coordinate back. A 1920 x 1080 frame resized to 640 x 360 gives 3 and 3.
struct Ratios {
  double width;
  double height;
};

// What one stride's decoding needs besides the model outputs.
struct StrideDecoding {
  int index;  // position of the stride's score output
  int stride;
  Resolution detector_size;
  Ratios ratios;
};

void require_shape(const cv::Mat& output, int rows, int cols, const char* what) {
  if (output.dims != 2 || output.channels() != 1 || output.rows != rows || output.cols != cols) {
    throw std::runtime_error(std::string("detector ") + what + " output has shape " +
                             std::to_string(output.rows) + " x " + std::to_string(output.cols) +
                             ", expected " + std::to_string(rows) + " x " + std::to_string(cols));
  }
}

// The score test in the scores' own element type: the threshold is
// converted to it first, as the comparison with an array of that type does.
template <typename T>
std::vector<int> rows_at_least(const cv::Mat& scores, T threshold) {
  std::vector<int> rows;
  for (int r = 0; r < scores.rows; ++r) {
    // A score equal to the threshold is kept, while NaN fails the comparison and its row is
    // dropped.
    if (scores.at<T>(r, 0) >= threshold) rows.push_back(r);
  }
  return rows;
}

std::vector<int> passing_rows(const cv::Mat& scores, double threshold) {
  if (scores.dims != 2 || scores.channels() != 1 || scores.cols < 1) {
    throw std::runtime_error("detector score output is not a column of scores");
  }
  switch (scores.depth()) {
    case CV_32F: return rows_at_least<float>(scores, static_cast<float>(threshold));
    case CV_64F: return rows_at_least<double>(scores, threshold);
    case CV_16F: {
      cv::Mat widened;  // float32 holds every float16 exactly
      scores.convertTo(widened, CV_32F);
      // The threshold takes the same float16 rounding as the scores before both are compared in
      // float32. A threshold of 0.1 becomes 0.0999755859375, so a score that was stored from 0.1
      // still passes; against the float32 value of 0.1 it would fail.
      return rows_at_least<float>(widened, static_cast<float>(cv::float16_t(static_cast<float>(threshold))));
    }
    default: throw std::runtime_error("detector scores are not floating point");
  }
}

double score_at(const cv::Mat& scores, int row) {
  cv::Mat value;
  scores.row(row).colRange(0, 1).convertTo(value, CV_64F);
  return value.at<double>(0, 0);
}

// Distances and offsets from stride units to detector-input pixels.
cv::Mat in_pixels(const cv::Mat& raw, int stride) {
  cv::Mat scaled;
  // Depth -1 keeps the element type of the output. At stride 16 a raw distance of 2.5 becomes 40
  // pixels.
  raw.convertTo(scaled, -1, stride);
  return scaled;
}

// Reads the row through a double pointer, so `decoded` must be CV_64F with ten columns, laid out
// as x, y pairs: point 2 comes from columns 4 and 5.
FaceLandmark5 landmarks_at(const cv::Mat& decoded, int row, const Ratios& ratios) {
  const double* values = decoded.ptr<double>(row);
  FaceLandmark5 landmarks;
  for (int k = 0; k < 5; ++k) {
    landmarks[k] = cv::Point2d(values[2 * k] * ratios.width, values[2 * k + 1] * ratios.height);
  }
  return landmarks;
}

BoundingBox box_at(const cv::Mat& decoded, int row, const Ratios& ratios) {
  const double* v = decoded.ptr<double>(row);
  return BoundingBox(v[0] * ratios.width, v[1] * ratios.height, v[2] * ratios.width,
                     v[3] * ratios.height);
}

DetectedFaces decode_stride(const std::vector<Detection>& detection, const StrideDecoding& d) {
  const cv::Mat& scores = detection.at(d.index);
  const std::vector<int> keep_indices = passing_rows(scores, global_config().face_detector_score);
  // A stride without a passing row ends here, before its box and landmark outputs are looked up or
  // any shape is compared with the anchors.
  if (keep_indices.empty()) return {};
  // Integer division drops a partial cell. A 640 x 640 detector at stride 32 has 20 x 20 cells
  // and, with two anchors each, 800 rows per output.
  const int stride_height = d.detector_size.height / d.stride;
  const int stride_width = d.detector_size.width / d.stride;
  const Anchors anchors =
      create_static_anchors(d.stride, FaceDetector::anchor_total, stride_height, stride_width);
  // Outputs are grouped by kind, then by stride: index 1 has its scores at 1, boxes at 4 and
  // landmarks at 7. A model with too few outputs makes at() throw std::out_of_range.
  const cv::Mat& boxes = detection.at(d.index + FaceDetector::feature_map_channel);
  const cv::Mat& points = detection.at(d.index + 2 * FaceDetector::feature_map_channel);
  // Passing the scores' own width as the expected one leaves just the row count to be compared.
  // These checks must precede the loop below, which uses row numbers found in the scores to read
  // boxes and landmarks through unchecked pointers.
  require_shape(scores, anchors.rows, scores.cols, "score");
  require_shape(boxes, anchors.rows, 4, "box");
  require_shape(points, anchors.rows, 10, "landmark");
  // The whole stride is decoded, not just the passing rows, so row numbers from keep_indices stay
  // valid in the decoded arrays.
  const cv::Mat decoded_boxes = distance_to_bounding_box(anchors, in_pixels(boxes, d.stride));
  const cv::Mat decoded_points = distance_to_face_landmark_5(anchors, in_pixels(points, d.stride));
  DetectedFaces faces;
  for (int row : keep_indices) {
    faces.bounding_boxes.push_back(box_at(decoded_boxes, row, d.ratios));
    faces.face_scores.push_back(score_at(scores, row));
    faces.face_landmarks_5.push_back(landmarks_at(decoded_points, row, d.ratios));
  }
  return faces;
}

void append(DetectedFaces& all, const DetectedFaces& more) {
  all.bounding_boxes.insert(all.bounding_boxes.end(), more.bounding_boxes.begin(),
                            more.bounding_boxes.end());
  all.face_scores.insert(all.face_scores.end(), more.face_scores.begin(), more.face_scores.end());
  all.face_landmarks_5.insert(all.face_landmarks_5.end(), more.face_landmarks_5.begin(),
                              more.face_landmarks_5.end());
}

}  // namespace

FaceDetector::FaceDetector()
    : _stage(kFaceDetectorModel, &GlobalConfig::face_detector_model) {}

void FaceDetector::prepare() { _stage.prepare(); }

std::vector<Detection> FaceDetector::_forward(const cv::Mat& detect_vision_frame) {
  return _stage.forward({{"input", detect_vision_frame}});
}

cv::Mat FaceDetector::_prepare_detect_frame(const VisionFrame& temp_vision_frame) const {
  TensorLayout layout;
  layout.canvas = unpack_resolution(global_config().face_detector_size);
  layout.channel_order = ChannelOrder::kKept;
  // Maps 0 to -0.99609375 and 255 to 0.99609375, with 127.5 at zero.
  layout.normalize = [](double sample, int) { return (sample - 127.5) / 128; };
  return frame_to_tensor(temp_vision_frame, layout);
}

DetectedFaces FaceDetector::_detect_with_scrfd(const VisionFrame& vision_frame) {
  const Resolution detector_size = unpack_resolution(global_config().face_detector_size);
  const VisionFrame temp_vision_frame = resize_frame_resolution(vision_frame, detector_size);
  // Divides by the size the resized frame really has, not by detector_size: where the frame does
  // not fill the canvas on one axis, the canvas size would stretch the coordinates on that axis.
  const Ratios ratios{static_cast<double>(vision_frame.cols) / temp_vision_frame.cols,
                      static_cast<double>(vision_frame.rows) / temp_vision_frame.rows};
  const std::vector<Detection> detection = _forward(_prepare_detect_frame(temp_vision_frame));
  DetectedFaces candidates;
  for (int i = 0; i < 3; ++i) {
    // `i` selects the stride and is also the position of its score output, so feature_strides must
    // follow the order of the model's outputs.
    append(candidates, decode_stride(detection, {i, feature_strides[i], detector_size, ratios}));
  }
  return candidates;
}

DetectedFaces FaceDetector::detect_faces(const VisionFrame& vision_frame) {
  DetectedFaces candidates = _detect_with_scrfd(vision_frame);
  // Boxes are rewritten in place, before suppression compares them, and keep their positions
  // beside their scores and landmarks.
  for (BoundingBox& box : candidates.bounding_boxes) box = normalize_bounding_box(box);
  const std::vector<int> keep_indices =
      apply_nms(candidates.bounding_boxes, candidates.face_scores,
                global_config().face_detector_score, nms_threshold);
  DetectedFaces filtered;
  // The indices point into `candidates`, and their order becomes the order of the returned faces.
  for (int k : keep_indices) {
    filtered.bounding_boxes.push_back(candidates.bounding_boxes.at(k));
    filtered.face_scores.push_back(candidates.face_scores.at(k));
    filtered.face_landmarks_5.push_back(candidates.face_landmarks_5.at(k));
  }
  return filtered;
}

}  // namespace pikora
