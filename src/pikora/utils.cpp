#include "pikora/utils.h"

#include <stdexcept>

namespace pikora {

namespace {
[[noreturn]] void not_yet() { throw std::logic_error("not implemented"); }
}  // namespace

Resolution unpack_resolution(const std::string&) { not_yet(); }
VisionFrame resize_frame_resolution(const VisionFrame& vision_frame,
                                    const Resolution&) {
  return vision_frame;
}
std::vector<int> apply_nms(const std::vector<BoundingBox>&,
                           const std::vector<double>&, double, double) {
  not_yet();
}
BoundingBox normalize_bounding_box(const BoundingBox& box) { return box; }
cv::Mat distance_to_bounding_box(const Points&, const Distance&) { not_yet(); }
cv::Mat distance_to_face_landmark_5(const Points&, const Distance&) {
  not_yet();
}
Anchors create_static_anchors(int, int, int, int) { not_yet(); }
Matrix estimate_matrix_by_face_landmark_5(const FaceLandmark5&,
                                          const FaceWarpTemplate&,
                                          const Size&) {
  not_yet();
}
WarpedCrop warp_face_by_face_landmark_5(const VisionFrame&,
                                        const FaceLandmark5&,
                                        const FaceWarpTemplate&,
                                        const Size&) {
  not_yet();
}
Mask create_static_box_mask(const Size&, double, const Padding&) { not_yet(); }
VisionFrame paste_back(const VisionFrame& frame, const VisionFrame&,
                       const Mask&, const Matrix&) {
  return frame.clone();
}

}  // namespace pikora
