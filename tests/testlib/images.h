#ifndef VELMORAN_TESTS_TESTLIB_IMAGES_H_
#define VELMORAN_TESTS_TESTLIB_IMAGES_H_

#include <opencv2/core.hpp>

namespace testlib {

// Same shape, same element type and every sample equal.
inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_IMAGES_H_
