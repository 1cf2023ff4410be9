#ifndef VELMORAN_PIKORA_CORE_TENSOR_H_
#define VELMORAN_PIKORA_CORE_TENSOR_H_

#include <functional>

#include <opencv2/core.hpp>

#include "pikora/typing.h"
#include "pikora/utils.h"

namespace pikora {

// Array steps the four model stages share: frames to network tensors and
// network outputs back to pixels. Each depends on its arguments alone,
// except cut_masked_crop, which reads the mask settings of the shared
// configuration.

enum class ChannelOrder {
  kKept,      // tensor plane c is frame channel c (BGR)
  kReversed,  // tensor plane c is frame channel 2 - c (RGB)
};

// How a stage turns an 8-bit three-channel frame into its input tensor.
struct TensorLayout {
  // Plane size of the tensor; the frame sits at its top-left and the rest
  // holds normalize(0, plane). Empty means the frame's own size.
  cv::Size canvas;
  ChannelOrder channel_order = ChannelOrder::kReversed;
  // One sample in 64-bit floating point, given its tensor plane; the result
  // is stored as float32. Must depend on its arguments alone: it is
  // tabulated once per plane for the 256 sample values.
  std::function<double(double sample, int plane)> normalize;
};

// A new 1 x 3 x H x W CV_32F tensor.
// Throws std::invalid_argument unless the frame is CV_8UC3 and fits the
// canvas.
cv::Mat frame_to_tensor(const VisionFrame& frame, const TensorLayout& layout);

// Item `index` along the first axis of an array of three or more axes, as
// an array of one axis less sharing the data. Throws std::out_of_range
// when there is no such item.
cv::Mat batch_item(const cv::Mat& array, int index = 0);

// A 3 x H x W single-channel array as an H x W image of three channels,
// element type and values unchanged. Throws std::invalid_argument for any
// other shape.
cv::Mat planes_to_pixels(const cv::Mat& planes, ChannelOrder channel_order);

// Throws std::invalid_argument, as planes_to_pixels does, unless `planes`
// is a 3 x H x W single-channel array.
void require_planes(const cv::Mat& planes);

// A face's aligned crop and the mask it is pasted back under: the configured
// box mask (face_mask_blur, face_mask_padding, read now) clipped into a new
// array, so the shared cached mask is never handed on.
struct MaskedCrop {
  WarpedCrop warped;
  Mask crop_mask;
};
MaskedCrop cut_masked_crop(const VisionFrame& temp_vision_frame, const FaceLandmark5& face_landmark_5,
                           const FaceWarpTemplate& warp_template, const Size& crop_size);

// Euclidean norm and dot product of two arrays, all elements in row-major
// order, summed one by one in the element type (CV_32F or CV_64F; mixed
// types are computed in CV_64F). Throws std::invalid_argument for other
// types or different element counts.
double euclidean_norm(const cv::Mat& array);
double dot_product(const cv::Mat& a, const cv::Mat& b);

// The first three channels of every pixel must exist: throws
// std::invalid_argument naming `what` unless `frame` is CV_8UC3.
void require_bgr_frame(const VisionFrame& frame, const char* what);

}  // namespace pikora

#endif  // VELMORAN_PIKORA_CORE_TENSOR_H_
