#ifndef VELMORAN_TESTS_TESTLIB_PASTE_REFERENCE_H_
#define VELMORAN_TESTS_TESTLIB_PASTE_REFERENCE_H_

// Paste-back computed plainly over the whole frame, as the face toolkit
// first did it: the mask and the crop warped back to frame size, then
// m * crop + (1 - m) * frame blended pixel by pixel. Tests compare the
// toolkit's faster paste with it sample for sample.

#include <opencv2/core.hpp>

namespace testlib {

// A new frame. The frame is 8-bit with at least 3 channels, the crop 8-bit
// or floating point with 3, the mask float32 of the crop's size and the
// matrix maps frame to crop.
cv::Mat whole_frame_paste(const cv::Mat& frame, const cv::Mat& crop, const cv::Mat& mask,
                          const cv::Mat& affine_matrix);

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_PASTE_REFERENCE_H_
