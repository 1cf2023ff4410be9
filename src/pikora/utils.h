#ifndef VELMORAN_PIKORA_UTILS_H_
#define VELMORAN_PIKORA_UTILS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pikora/typing.h"

namespace pikora {

// Image geometry of the face toolkit. Pure functions, apart from
// paste_back_in_place, which writes into its frame, and the anchor and
// box-mask caches: process-wide, unbounded, safe to fill from several
// threads at once, and they hand every caller the same cached array, which
// callers must treat as read-only. Nothing here catches anything; OpenCV
// errors (cv::Exception) reach the caller unchanged.

// ---- Text ----

// A decimal integer: optional sign, digits, surrounding white space allowed.
// None when the text is anything else or does not fit in an int. The
// configuration's integer reader accepts the same written forms.
std::optional<int> parse_decimal_int(std::string_view text);

// ---- Detection ----

// "<width>x<height>": exactly one lower-case "x" between two decimal
// integers, each with an optional sign and surrounding white space. No range
// test. Throws std::invalid_argument otherwise.
Resolution unpack_resolution(const std::string& resolution);

// The frame itself (same data, no copy) when it fits `max_resolution`;
// otherwise a bilinear resize keeping the aspect ratio, sizes truncated
// toward zero. Never enlarges.
VisionFrame resize_frame_resolution(const VisionFrame& vision_frame,
                                    const Resolution& max_resolution);

// Non-maximum suppression of (x1, y1, x2, y2) boxes on floating-point
// rectangles. Returns indices into the inputs, highest score first. Lists of
// different lengths fail with cv::Exception.
std::vector<int> apply_nms(const std::vector<BoundingBox>& bounding_boxes,
                           const std::vector<double>& face_scores,
                           double score_threshold, double nms_threshold);

// A copy with x1 <= x2 and y1 <= y2.
BoundingBox normalize_bounding_box(const BoundingBox& bounding_box);

// Decoded boxes, N x 4 (x1, y1, x2, y2): anchor minus the left/top distance,
// plus the right/bottom distance. The element type is CV_32F when both
// inputs are CV_32F, CV_64F otherwise (so CV_64F for anchors).
// REQUIRES: points N x 2, distance N x 4, both single-channel.
cv::Mat distance_to_bounding_box(const Points& points,
                                 const Distance& distance);

// Decoded landmarks, N x 10: row i holds the five points (x0, y0, ...,
// x4, y4) of anchor i, that is the N x 5 x 2 array with its last two axes
// flattened. Element type as for distance_to_bounding_box.
// REQUIRES: points N x 2, distance N x 10, both single-channel.
cv::Mat distance_to_face_landmark_5(const Points& points,
                                    const Distance& distance);

// Anchor centres (c * feature_stride, r * feature_stride) of a
// stride_height x stride_width grid, row by row, each repeated anchor_total
// times in a row. Cached per argument set. A grid side of 0 or below gives
// an empty array. Throws std::invalid_argument when anchor_total < 1
// (nothing is cached then).
Anchors create_static_anchors(int feature_stride, int anchor_total,
                              int stride_height, int stride_width);

// ---- Alignment and paste-back ----

// Similarity transform (RANSAC, threshold 100) taking the landmarks onto the
// template scaled by `crop_size`. Empty when OpenCV finds none.
Matrix estimate_matrix_by_face_landmark_5(
    const FaceLandmark5& face_landmark_5,
    const FaceWarpTemplate& warp_template, const Size& crop_size);

struct WarpedCrop {
  VisionFrame crop_vision_frame;  // crop_size, frame's type and channels
  Matrix affine_matrix;           // frame -> crop
};

// The aligned crop, with edge pixels replicated where it leaves the frame.
WarpedCrop warp_face_by_face_landmark_5(const VisionFrame& temp_vision_frame,
                                        const FaceLandmark5& face_landmark_5,
                                        const FaceWarpTemplate& warp_template,
                                        const Size& crop_size);

// Crop-sized CV_32FC1 mask: 1 inside, 0 in a border of each side (at least
// the blur's half-width, else the side's padding percentage), then a
// Gaussian blur of sigma blur_amount / 4 where blur_amount =
// trunc(width * 0.5 * face_mask_blur). Cached per argument set; the cached
// Mat is shared, so never write into it.
// Throws std::overflow_error when the blur amount is not a finite int.
Mask create_static_box_mask(const Size& crop_size, double face_mask_blur,
                            const Padding& face_mask_padding);

// A new frame: `crop_vision_frame` and `crop_mask` warped back with the
// inverse of `affine_matrix` and blended as m * crop + (1 - m) * frame per
// channel 0..2, in float32 (float64 for a CV_64F crop), stored by
// truncation. Channels after the third keep the frame's values. The input
// frame is not modified.
// REQUIRES: temp_vision_frame CV_8U with at least 3 channels;
// crop_vision_frame with at least 3 channels, CV_8U, CV_16F, CV_32F or
// CV_64F; crop_mask CV_32FC1 of the crop's size. Violations throw
// std::invalid_argument.
VisionFrame paste_back(const VisionFrame& temp_vision_frame,
                       const VisionFrame& crop_vision_frame,
                       const Mask& crop_mask, const Matrix& affine_matrix);

// paste_back written into `temp_vision_frame` itself (and so into every
// frame sharing its data): the same samples, but only pixels inside
// paste_back_region are visited. On failure the frame may be partly
// written. Same requirements as paste_back.
void paste_back_in_place(VisionFrame& temp_vision_frame,
                         const VisionFrame& crop_vision_frame,
                         const Mask& crop_mask, const Matrix& affine_matrix);

// The rectangle of a frame of `frame_size` outside which paste_back leaves
// every sample as it is: the pixels the warped mask can reach, empty when
// the crop lands wholly outside the frame. The whole frame when the crop
// holds a non-finite (or near-overflowing) sample, which the replicated
// border carries everywhere, or when the matrix is too large for the
// warp's fixed-point arithmetic.
cv::Rect paste_back_region(const Size& frame_size,
                           const VisionFrame& crop_vision_frame,
                           const Matrix& affine_matrix);

}  // namespace pikora

#endif  // VELMORAN_PIKORA_UTILS_H_
