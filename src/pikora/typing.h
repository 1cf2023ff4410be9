#ifndef VELMORAN_PIKORA_TYPING_H_
#define VELMORAN_PIKORA_TYPING_H_

#include <array>
#include <optional>

#include <opencv2/core.hpp>

namespace pikora {

// Array shapes passed between the toolkit's modules. cv::Mat is shared by
// reference counting: a Mat handed out by a cache is the cached array
// itself, so callers that want a changed version work on a clone.

// One output of an inference run, with the model's shape and element type.
using Detection = cv::Mat;
// Declared for a model output; nothing uses it.
using Prediction = cv::Mat;
// rows x cols, CV_8UC3 in blue-green-red order. The same name also types
// aligned crops and the stages' network tensors (e.g. 1x3xHxW CV_32F).
using VisionFrame = cv::Mat;
// CV_32FC1, crop height rows x crop width columns, weights in [0, 1].
using Mask = cv::Mat;
// N x 2 single-channel, columns x and y; CV_64F (the anchors) or CV_32F.
using Points = cv::Mat;
// N x 4 (left, top, right, bottom distances) or N x 10 (x0, y0, ..., x4,
// y4 landmark offsets), single-channel CV_32F or CV_64F.
using Distance = cv::Mat;
// 2 x 3 CV_64FC1, frame coordinates to crop coordinates.
using Matrix = cv::Mat;
// N x 2 CV_64FC1 anchor centres (x, y) in detector-input pixels. The values
// are whole numbers held exactly (grid index times stride), so arithmetic
// with float32 distances gives the same float64 results as 64-bit integers
// would.
using Anchors = cv::Mat;
// (width, height).
using Resolution = cv::Size;
// (width, height) of a crop; every crop in use is square.
using Size = cv::Size;

// Percentages of the crop size per side.
struct Padding {
  int top;
  int right;
  int bottom;
  int left;
};

// x1, y1, x2, y2 in frame pixels.
using BoundingBox = cv::Vec4d;
// Five face points in frame pixels, in the detection model's order.
using FaceLandmark5 = std::array<cv::Point2d, 5>;
// Declared for 68 face points; nothing uses it.
using FaceLandmark68 = std::array<cv::Point2d, 68>;
// Five template points as fractions of the crop width (x) and height (y).
using FaceWarpTemplate = std::array<cv::Point2d, 5>;
// 1 x N row, element type as the embedder model outputs (CV_32F normally).
using Embedding = cv::Mat;

// One detected face. Treated as immutable once built.
struct Face {
  BoundingBox bounding_box;
  double score;
  FaceLandmark5 landmark_5;
  Embedding embedding;
  Embedding normed_embedding;
};

struct FacePair {
  std::optional<Face> reference;
  std::optional<Face> destination;
};

}  // namespace pikora

#endif  // VELMORAN_PIKORA_TYPING_H_
