#ifndef VELMORAN_PIKORA_CORE_DETECTOR_H_
#define VELMORAN_PIKORA_CORE_DETECTOR_H_

#include <vector>

#include "pikora/model_stage.h"
#include "pikora/typing.h"

namespace pikora {

// Three parallel lists: entry j of each belongs to one face. Boxes and
// landmarks are in frame pixels, neither normalised nor clipped; scores are
// the model's score values unchanged (float32 from a float32 model, held
// exactly in a double).
struct DetectedFaces {
  std::vector<BoundingBox> bounding_boxes;
  std::vector<double> face_scores;
  std::vector<FaceLandmark5> face_landmarks_5;
};

// The face detection stage (an SCRFD network, default "scrfd_2.5g.onnx").
// The frame is shrunk to fit face_detector_size, placed at the top-left of
// a canvas of that size and fed as "input" (1 x 3 x H x W float32, BGR kept,
// (v - 127.5) / 128). The model's nine outputs, read by position, are the
// scores (N_s x 1), box distances (N_s x 4) and landmark offsets
// (N_s x 10) of strides 8, 16 and 32, in stride units, one row per anchor
// (cells row by row, two anchors per cell), where N_s = (H / s) * (W / s) * 2.
//
// face_detector_model, face_detector_size and face_detector_score are read
// from global_config() at each use. Nothing is caught.
// Not thread-safe: one caller at a time.
class FaceDetector {
 public:
  // Opens nothing.
  FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  static constexpr int feature_strides[3] = {8, 16, 32};
  // Distance in output positions between a stride's score, box and
  // landmark outputs.
  static constexpr int feature_map_channel = 3;
  static constexpr int anchor_total = 2;
  static constexpr double nms_threshold = 0.1;

  void prepare();

  // The faces of a CV_8UC3 frame, highest score first after suppression.
  // Throws std::invalid_argument for a malformed face_detector_size (before
  // any model is prepared) or a frame that is not CV_8UC3 (before the model
  // runs); a model whose outputs break the layout above fails with
  // std::runtime_error or std::out_of_range.
  DetectedFaces detect_faces(const VisionFrame& vision_frame);

  // Every candidate that passes the per-anchor score test (score >=
  // face_detector_score, compared in the scores' element type), in stride
  // order and ascending anchor order, before box normalisation and
  // suppression.
  DetectedFaces _detect_with_scrfd(const VisionFrame& vision_frame);

  // The input tensor for a frame that already fits the detector size.
  cv::Mat _prepare_detect_frame(const VisionFrame& temp_vision_frame) const;

  bool has_session() const { return _stage.has_session(); }
  const std::optional<std::string>& model_path() const { return _stage.model_path(); }

 private:
  std::vector<Detection> _forward(const cv::Mat& detect_vision_frame);

  ModelStage _stage;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CORE_DETECTOR_H_
