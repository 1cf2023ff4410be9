#ifndef VELMORAN_PIKORA_CORE_EMBEDDER_H_
#define VELMORAN_PIKORA_CORE_EMBEDDER_H_

#include "pikora/model_stage.h"
#include "pikora/typing.h"

namespace pikora {

struct EmbeddingPair {
  Embedding embedding;         // 1 x N, the model's output flattened, its element type kept
  Embedding normed_embedding;  // embedding / its Euclidean norm; all NaN when the norm is 0
};

// The face recognition stage (an ArcFace network, default
// "arcface_w600k_r50.onnx"). A 112 x 112 crop aligned on the five
// landmarks is fed as "input" (1 x 3 x 112 x 112 float32, RGB,
// x / 127.5 - 1); the first output is the embedding.
//
// face_embedder_model is read from global_config() at each use. Nothing is
// caught. Not thread-safe: one caller at a time.
class FaceEmbedder {
 public:
  // Opens nothing.
  FaceEmbedder();
  FaceEmbedder(const FaceEmbedder&) = delete;
  FaceEmbedder& operator=(const FaceEmbedder&) = delete;

  void prepare();

  // REQUIRES: face_landmark_5 in the pixels of temp_vision_frame.
  // Throws std::invalid_argument when the frame is not CV_8UC3 (before the
  // model is prepared), or when the model's output is not float32 or
  // float64.
  EmbeddingPair calc_embedding(const VisionFrame& temp_vision_frame,
                               const FaceLandmark5& face_landmark_5);

  bool has_session() const { return _stage.has_session(); }
  const std::optional<std::string>& model_path() const { return _stage.model_path(); }

 private:
  const Size _model_size{112, 112};
  const FaceWarpTemplate _model_warp_template{
      cv::Point2d(0.34191607, 0.46157411), cv::Point2d(0.65653393, 0.45983393),
      cv::Point2d(0.500225, 0.64050536), cv::Point2d(0.37097589, 0.82469196),
      cv::Point2d(0.63151696, 0.82325089)};

  Detection _forward(const cv::Mat& crop_vision_frame);

  ModelStage _stage;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CORE_EMBEDDER_H_
