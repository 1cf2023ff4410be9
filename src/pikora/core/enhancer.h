#ifndef VELMORAN_PIKORA_CORE_ENHANCER_H_
#define VELMORAN_PIKORA_CORE_ENHANCER_H_

#include "pikora/model_stage.h"
#include "pikora/typing.h"

namespace pikora {

// The face restoration stage (a GFPGAN network, default "gfpgan_1.4.onnx").
// It restores a 512 x 512 crop aligned on the face, pastes it back under the
// box mask and blends the pasted frame with the given one by
// face_enhancer_blend percent. Model inputs, fed by declared name: "input"
// (1 x 3 x 512 x 512 float32, RGB, in [-1, 1]) and, when the model declares
// it, "weight" (one float64 of one axis, 1.0); item 0 of output 0 is the
// restored crop (RGB, -1 to 1).
//
// face_enhancer_model, face_mask_blur, face_mask_padding and
// face_enhancer_blend are read from global_config() at each use. Nothing is
// caught. Not thread-safe.
class FaceEnhancer {
 public:
  // Opens nothing.
  FaceEnhancer();
  FaceEnhancer(const FaceEnhancer&) = delete;
  FaceEnhancer& operator=(const FaceEnhancer&) = delete;

  void prepare();

  // A new frame with the face at `target_face` restored and blended;
  // `temp_vision_frame` is left unchanged. Throws std::invalid_argument for
  // a frame that is not CV_8UC3 (before the model runs).
  VisionFrame enhance_face(const VisionFrame& temp_vision_frame, const Face& target_face);
  // enhance_face written into `temp_vision_frame` itself (and so into every
  // frame sharing its data), with the same samples. While
  // face_enhancer_blend lies in 0..100 only the pixels the paste can change
  // are visited. On failure the frame may be partly written.
  void enhance_face_in_place(VisionFrame& temp_vision_frame, const Face& target_face);

  // The steps of enhance_face, public so their numerics can be checked alone.
  // The aligned CV_8UC3 crop as the "input" tensor.
  cv::Mat _prepare_crop_frame(const VisionFrame& crop_vision_frame) const;
  // A 3 x 512 x 512 output item as a CV_8UC3 BGR crop: clipped to [-1, 1],
  // mapped to [0, 255] and rounded half to even, in the output's element
  // type.
  VisionFrame _normalize_crop_frame(const cv::Mat& crop_vision_frame) const;
  // addWeighted of the two frames with the weights w = 1 -
  // face_enhancer_blend / 100 and 1 - w, unclamped; samples saturate.
  VisionFrame _blend_frame(const VisionFrame& temp_vision_frame,
                           const VisionFrame& paste_vision_frame) const;
  // paste_back of the restored crop into `temp_vision_frame`, then
  // _blend_frame of the frame as it was and as pasted, written into the
  // frame itself.
  void _paste_and_blend(VisionFrame& temp_vision_frame, const VisionFrame& restored_crop,
                        const Mask& crop_mask, const Matrix& affine_matrix) const;

  bool has_session() const { return _stage.has_session(); }
  const std::optional<std::string>& model_path() const { return _stage.model_path(); }

 private:
  const Size _model_size{512, 512};
  const FaceWarpTemplate _model_warp_template{
      cv::Point2d(0.37691676, 0.46864664), cv::Point2d(0.62285697, 0.46912813),
      cv::Point2d(0.50123859, 0.61331904), cv::Point2d(0.39308822, 0.725411),
      cv::Point2d(0.61150205, 0.72490465)};

  Detection _forward(const cv::Mat& crop_vision_frame);

  ModelStage _stage;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CORE_ENHANCER_H_
