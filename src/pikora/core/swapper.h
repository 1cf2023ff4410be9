#ifndef VELMORAN_PIKORA_CORE_SWAPPER_H_
#define VELMORAN_PIKORA_CORE_SWAPPER_H_

#include <array>
#include <optional>

#include "pikora/model_stage.h"
#include "pikora/typing.h"

namespace pikora {

// The face swap stage (an InSwapper network, default
// "inswapper_128_fp16.onnx"). It renders the source face's identity onto a
// 128 x 128 crop aligned on the target face and pastes it back under the
// box mask. Model inputs, fed by declared name: "source" (1 x M, the
// embedding times the map divided by the embedding's norm, in the wider
// element type of the two) and "target" (1 x 3 x 128 x 128 float32, RGB,
// in [0, 1]); item 0 of output 0 is the rendered crop (RGB, 0 to 1).
//
// The map `_model` is the model file's last initializer (N x M), loaded in
// the prepare() that creates the session, from the same file, and used as
// stored (float16 maps are widened exactly to float32 for the product).
//
// face_swapper_model, face_mask_blur and face_mask_padding are read from
// global_config() at each use. Nothing is caught. Not thread-safe.
class FaceSwapper {
 public:
  // Opens nothing.
  FaceSwapper();
  FaceSwapper(const FaceSwapper&) = delete;
  FaceSwapper& operator=(const FaceSwapper&) = delete;

  void prepare();

  // A new frame in which `source_face`'s identity replaces the face at
  // `target_face`; `temp_vision_frame` is left unchanged.
  // Throws std::invalid_argument for a frame that is not CV_8UC3 (before the
  // model runs) and for a none source face or one without an embedding
  // (after prepare(), before the model runs).
  VisionFrame swap_face(const VisionFrame& temp_vision_frame,
                        const std::optional<Face>& source_face, const Face& target_face);
  // swap_face written into `temp_vision_frame` itself (and so into every
  // frame sharing its data), with the same samples; only the pixels the
  // paste can change are visited. Fails as swap_face does; on failure after
  // the model has run the frame may be partly written.
  void swap_face_in_place(VisionFrame& temp_vision_frame, const std::optional<Face>& source_face,
                          const Face& target_face);

  // The steps of swap_face, public so their numerics can be checked alone.
  // The "source" tensor, 1 x M. REQUIRES: prepare() has loaded the map.
  cv::Mat _prepare_source_embedding(const std::optional<Face>& source_face) const;
  // The aligned CV_8UC3 crop as the "target" tensor.
  cv::Mat _prepare_crop_frame(const VisionFrame& crop_vision_frame) const;
  // A 3 x 128 x 128 output item as a BGR crop, clipped to [0, 1] and times
  // 255, not rounded, in the output's floating-point element type.
  VisionFrame _normalize_crop_frame(const cv::Mat& crop_vision_frame) const;

  bool has_session() const { return _stage.has_session(); }
  const std::optional<std::string>& model_path() const { return _stage.model_path(); }

 private:
  const Size _model_size{128, 128};
  // Per RGB channel.
  const std::array<double, 3> _model_mean{0.0, 0.0, 0.0};
  const std::array<double, 3> _model_standard_deviation{1.0, 1.0, 1.0};
  const FaceWarpTemplate _model_warp_template{
      cv::Point2d(0.36167656, 0.40387734), cv::Point2d(0.63696719, 0.40235469),
      cv::Point2d(0.50019687, 0.56044219), cv::Point2d(0.38710391, 0.72160547),
      cv::Point2d(0.61507734, 0.72034453)};

  cv::Mat _forward(const cv::Mat& crop_vision_frame, const std::optional<Face>& source_face);

  // Loaded right after the session is created; when loading fails the
  // session is dropped again, so both always come from one file.
  std::optional<cv::Mat> _model;
  ModelStage _stage;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CORE_SWAPPER_H_
