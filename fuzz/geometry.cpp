// The detection decoding and geometry helpers of pikora/utils.h on small
// random arrays. The detector's own output decoding sits behind a model
// session; this target drives the same helpers in the same order: anchors,
// distance decoding, box normalisation and suppression. Failures the header
// documents (std::invalid_argument, std::overflow_error, std::length_error
// and cv::Exception) are expected; anything else, or a sanitizer report,
// is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/utils.h"

namespace {

using pikora::BoundingBox;

// Bounds both sides of a random frame, so a four-channel byte frame takes at most 40 * 40 * 4 =
// 6400 input bytes.
constexpr int kMaxSide = 40;

// One draw of eight picks the class: 0 gives NaN, 1 an infinity, 2 any finite double, and 3 to 7 a
// value within 300 of zero, so ordinary numbers prevail. Once the input runs out the draw yields
// 0, and the remaining values are NaN.
double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity() * (in.ConsumeBool() ? 1 : -1);
    case 2:
      return in.ConsumeFloatingPoint<double>();  // any magnitude
    default:
      return in.ConsumeFloatingPointInRange(-300.0, 300.0);
  }
}

cv::Mat random_matrix(FuzzedDataProvider& in, int rows, int cols, int depth) {
  // Filled as CV_64F because at<double> needs that element type; the wanted depth comes from the
  // conversion at the end.
  cv::Mat out(rows, cols, CV_64F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out.at<double>(r, c) = any_double(in);
  }
  out.convertTo(out, depth);
  return out;
}

int float_depth(FuzzedDataProvider& in) {
  const int depths[] = {CV_32F, CV_64F, CV_16F};
  return in.PickValueInArray(depths);
}

// Mostly well-shaped, sometimes with the row count or width off by one.
int rows_near(FuzzedDataProvider& in, int rows) {
  // A draw of 0 in ten adds a row, so 12 anchors may meet 13 rows of distances.
  return in.ConsumeIntegralInRange(0, 9) == 0 ? rows + 1 : rows;
}

cv::Mat random_frame(FuzzedDataProvider& in, int type) {
  const int rows = in.ConsumeIntegralInRange(1, kMaxSide);
  const int cols = in.ConsumeIntegralInRange(1, kMaxSide);
  cv::Mat frame(rows, cols, type);
  const std::vector<std::uint8_t> bytes =
      in.ConsumeBytes<std::uint8_t>(frame.total() * frame.elemSize());
  // A newly allocated cv::Mat has no gaps between rows, so one flat copy lands the bytes in row
  // order.
  std::copy(bytes.begin(), bytes.end(), frame.data);
  return frame;
}

std::array<cv::Point2d, 5> random_points(FuzzedDataProvider& in) {
  std::array<cv::Point2d, 5> points;
  // Braces fix the order of the draws, x before y, so a saved input replays to the same points.
  for (auto& p : points) p = {any_double(in), any_double(in)};
  return points;
}

void decode_and_suppress(FuzzedDataProvider& in) {
  const int strides[] = {1, 8, 16, 32};
  const int stride = in.PickValueInArray(strides);
  // This range and the two below start at -1, so that negative and zero counts reach
  // create_static_anchors too.
  const int anchor_total = in.ConsumeIntegralInRange(-1, 3);
  const int height = in.ConsumeIntegralInRange(-1, 6);
  const int width = in.ConsumeIntegralInRange(-1, 6);
  const cv::Mat anchors = pikora::create_static_anchors(stride, anchor_total, height, width);
  // Drawn once for both distance matrices, so boxes and landmarks disagree with the anchors
  // together or not at all.
  const int rows = rows_near(in, anchors.rows);
  const int depth = float_depth(in);
  const cv::Mat boxes = pikora::distance_to_bounding_box(
      anchors, random_matrix(in, rows, in.ConsumeBool() ? 4 : 3, depth));
  const cv::Mat points =
      pikora::distance_to_face_landmark_5(anchors, random_matrix(in, rows, 10, depth));
  std::vector<BoundingBox> found;
  std::vector<double> scores;
  cv::Mat wide;
  // The helpers may be fed any of three float depths; widening to double makes the ptr<double>
  // reads below match the element type. Those reads also need four columns in each row.
  boxes.convertTo(wide, CV_64F);
  for (int r = 0; r < wide.rows; ++r) {
    const double* v = wide.ptr<double>(r);
    found.push_back(pikora::normalize_bounding_box(BoundingBox(v[0], v[1], v[2], v[3])));
    scores.push_back(in.ConsumeProbability<double>());
  }
  if (in.ConsumeIntegralInRange(0, 9) == 0) scores.push_back(0.5);  // lengths differ
  const std::vector<int> kept = pikora::apply_nms(found, scores, in.ConsumeProbability<double>(),
                                                  in.ConsumeProbability<double>());
  for (int k : kept) {
    // A plain std::logic_error matches none of the handlers in LLVMFuzzerTestOneInput, so a bad
    // index ends the run as a finding. Catching that base class there would hide it.
    if (k < 0 || k >= static_cast<int>(found.size())) throw std::logic_error("nms index");
  }
}

void parse_texts(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRandomLengthString(64);
  pikora::parse_decimal_int(text);
  pikora::unpack_resolution(text);
}

void resize(FuzzedDataProvider& in) {
  const cv::Mat frame = random_frame(in, CV_8UC3);
  // The limit is drawn apart from the frame's size, so it may be smaller, equal, larger, zero or
  // negative.
  const pikora::Resolution limit(in.ConsumeIntegralInRange(-1, kMaxSide),
                                 in.ConsumeIntegralInRange(-1, kMaxSide));
  pikora::resize_frame_resolution(frame, limit);
}

// The box-mask cache is unbounded: its arguments come from small sets.
cv::Mat box_mask(FuzzedDataProvider& in, const pikora::Size& crop) {
  // With five crop sides, six blurs and five values for each of four paddings, there are at most 5
  // * 6 * 625 = 18750 argument sets. Longer lists here multiply that.
  const double blurs[] = {0.0, 0.3, 1.0, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN()};
  const int paddings[] = {-1, 0, 30, 100, 101};
  pikora::Padding padding{in.PickValueInArray(paddings), in.PickValueInArray(paddings),
                          in.PickValueInArray(paddings), in.PickValueInArray(paddings)};
  return pikora::create_static_box_mask(crop, in.PickValueInArray(blurs), padding);
}

void align_and_paste(FuzzedDataProvider& in) {
  const int sides[] = {1, 2, 5, 16, 33};
  const int side = in.PickValueInArray(sides);
  const pikora::Size crop(side, side);
  const cv::Mat frame = random_frame(in, in.ConsumeBool() ? CV_8UC3 : CV_8UC4);
  const auto landmarks = random_points(in);
  const auto warp_template = random_points(in);
  // The result is dropped: this call is made for the exceptions or sanitizer reports it may raise.
  pikora::estimate_matrix_by_face_landmark_5(landmarks, warp_template, crop);
  pikora::WarpedCrop warped =
      pikora::warp_face_by_face_landmark_5(frame, landmarks, warp_template, crop);
  cv::Mat matrix = in.ConsumeBool() ? warped.affine_matrix : random_matrix(in, 2, 3, CV_64F);
  cv::Mat crop_frame = warped.crop_vision_frame;
  const int depths[] = {CV_8U, CV_16F, CV_32F, CV_64F};
  // A change of depth gives crop_frame new storage, so the pixels it shared with warped stay as
  // they were.
  crop_frame.convertTo(crop_frame, in.PickValueInArray(depths));
  // Only the warp's own matrix can be empty here, as the random one is 2 by 3; paste_back is then
  // skipped.
  if (matrix.empty()) return;
  pikora::paste_back(frame, crop_frame, box_mask(in, crop), matrix);
}

void run(FuzzedDataProvider& in) {
  // An empty input draws the lowest value each time: decode_and_suppress with stride 1 and an
  // anchor_total of -1.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return decode_and_suppress(in);
    case 1:
      return parse_texts(in);
    case 2:
      return resize(in);
    default:
      return align_and_paste(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  try {
    run(in);
  } catch (const std::invalid_argument&) {
  } catch (const std::overflow_error&) {
  } catch (const std::length_error&) {
  } catch (const cv::Exception&) {
  }
  return 0;
}
