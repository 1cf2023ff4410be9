/*
 * Warps a mask and a crop back to frame size and blends them over a copy of the frame, one pixel
 * at a time. The crop's depth picks the blend's template type, and with it the arithmetic:
 * float32, or float64 for a float64 crop.
 */
#include "testlib/paste_reference.h"

#include <algorithm>
#include <type_traits>

#include <opencv2/imgproc.hpp>

namespace testlib {

namespace {

// Clamped, NaN to 0, truncated.
template <typename T>
uchar stored(T value) {
  // The negated test also catches NaN, for which each comparison is false.
  if (!(value > 0)) return 0;
  return value >= 255 ? 255 : static_cast<uchar>(static_cast<int>(value));
}

// In float32, the mask's type, unless the crop is float64.
template <typename CropT>
uchar blended(float m, CropT c, uchar f) {
  // A NaN mask sample becomes 0, since std::max keeps its first argument. With m 0.5, crop 200 and
  // frame 101 the sum is 150.5, stored as 150.
  m = std::min(1.0f, std::max(0.0f, m));
  const float rest = (1.0f - m) * static_cast<float>(f);
  if (std::is_same<CropT, double>::value) {
    return stored(static_cast<double>(m) * static_cast<double>(c) + static_cast<double>(rest));
  }
  return stored(m * static_cast<float>(c) + rest);
}

template <typename CropT>
void blend_every_pixel(const cv::Mat& mask, const cv::Mat& crop, cv::Mat& out) {
  for (int y = 0; y < out.rows; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      uchar* f = out.ptr<uchar>(y) + x * out.channels();
      const CropT* c = crop.ptr<CropT>(y) + x * crop.channels();
      for (int k = 0; k < 3; ++k) f[k] = blended(mask.at<float>(y, x), c[k], f[k]);
    }
  }
}

}  // namespace

cv::Mat whole_frame_paste(const cv::Mat& frame, const cv::Mat& crop, const cv::Mat& mask,
                          const cv::Mat& affine_matrix) {
  cv::Mat inverse_matrix, inverse_mask, inverse_crop, crop32 = crop;
  cv::invertAffineTransform(affine_matrix, inverse_matrix);
  // The blend has no half-float case, so such a crop is widened first.
  if (crop.depth() == CV_16F) crop.convertTo(crop32, CV_32F);
  // Outside the crop the default border makes the mask 0, which leaves the frame as it is.
  cv::warpAffine(mask, inverse_mask, inverse_matrix, frame.size());
  cv::warpAffine(crop32, inverse_crop, inverse_matrix, frame.size(), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::Mat out = frame.clone();
  if (crop32.depth() == CV_8U) blend_every_pixel<uchar>(inverse_mask, inverse_crop, out);
  if (crop32.depth() == CV_32F) blend_every_pixel<float>(inverse_mask, inverse_crop, out);
  if (crop32.depth() == CV_64F) blend_every_pixel<double>(inverse_mask, inverse_crop, out);
  return out;
}

}  // namespace testlib
