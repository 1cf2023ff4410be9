// paste_back on the crop's footprint against the plain whole-frame
// computation: both warps to the full frame, then the blend of every pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "pikora/utils.h"
#include "testlib/paste_reference.h"

namespace pikora {
namespace {

using testlib::whole_frame_paste;

// The seed fixes the content, so equal arguments give equal arrays. The upper bound is exclusive
// for integer types: 0 to 256 fills 8-bit samples with 0 to 255.
VisionFrame random_array(cv::Size size, int type, double low, double high, int seed) {
  VisionFrame array(size, type);
  cv::RNG rng(seed);
  rng.fill(array, cv::RNG::UNIFORM, low, high);
  return array;
}

// Frame -> crop: a face of `side` frame pixels centred on `centre`, turned
// by `angle`, fills the crop.
Matrix face_matrix(cv::Point2d centre, double side, double angle, int crop) {
  // Scale and rotation share the factor crop / side, and the last column moves `centre` onto the
  // middle of the crop. With centre (30, 20), side 32, angle 0 and crop 32 the scale is 1 and the
  // shift -14, -4, so (30, 20) lands on (16, 16). `side` must not be zero.
  const double s = crop / side, a = s * std::cos(angle), b = s * std::sin(angle);
  return (cv::Mat_<double>(2, 3) << a, b, crop / 2.0 - a * centre.x - b * centre.y,  //
          -b, a, crop / 2.0 + b * centre.x - a * centre.y);
}

bool same_samples(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm throws when they differ. A maximum norm of 0
  // leaves no tolerance, not even for one rounding step.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The first pixel where two frames differ, for failure messages.
std::string first_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  // minMaxLoc reports a location only for single-channel input, so the channels are laid out as
  // columns. Dividing by the channel count turns that back into a pixel: column 7 of a
  // three-channel frame is pixel 2. Both arguments need the same size and type.
  cv::absdiff(a.reshape(1), b.reshape(1), diff);
  cv::Point at;
  cv::minMaxLoc(diff, nullptr, nullptr, nullptr, &at);
  return "first difference at x " + std::to_string(at.x / a.channels()) + " y " +
         std::to_string(at.y);
}

// One position of a face relative to a frame. `centre` and `side` are in frame pixels, `angle` is
// in radians, and `crop` is the side of the square crop; together they are the arguments of
// face_matrix.
struct Placement {
  const char* name;
  cv::Size frame;
  cv::Point2d centre;
  double side;
  double angle;
  int crop;
};

// The footprint lies inside the frame, crosses each edge and each corner, covers the frame or
// misses it. "just outside the left edge" is a close miss: the face spans 15 pixels either side of
// -16.2, so it ends at -1.2, just short of column 0.
const Placement kPlacements[] = {
    {"inside", {97, 61}, {40.3, 30.7}, 30, 0.1, 32},
    {"inside, no turn, scale 1", {64, 48}, {30, 20}, 32, 0, 32},
    {"inside, upscaled crop", {97, 61}, {50, 31}, 50, -0.4, 24},
    {"crosses left edge", {97, 61}, {3.5, 30}, 40, 0.3, 32},
    {"crosses right edge", {97, 61}, {95.2, 28}, 40, -0.2, 32},
    {"crosses top edge", {97, 61}, {48, 1.2}, 40, 0.7, 32},
    {"crosses bottom edge", {97, 61}, {48, 60.6}, 40, 2.0, 32},
    {"crosses top-left corner", {97, 61}, {0.4, -2.5}, 44, 0.9, 32},
    {"crosses bottom-right corner", {97, 61}, {99, 63}, 44, -2.5, 32},
    {"crosses top-right corner", {97, 61}, {96, 0}, 30, 1.5707963, 32},
    {"crosses bottom-left corner", {97, 61}, {-3, 58}, 30, 3.14159265, 32},
    {"covers the whole frame", {40, 30}, {20, 15}, 120, 0.2, 64},
    {"wholly outside", {97, 61}, {200, 30}, 30, 0.1, 32},
    {"just outside the left edge", {97, 61}, {-16.2, 30}, 30, 0, 32},
    {"1080p, swapper crop", {1920, 1080}, {811.6, 402.9}, 280, 0.08, 128},
    {"1080p, enhancer crop on the edge", {1920, 1080}, {1900.2, 1070.4}, 300, -0.15, 512},
};

struct MaskSetting {
  const char* name;
  double blur;
  Padding padding;
};

// The unequal padding sets the four sides apart, which the other two settings do not.
const MaskSetting kMasks[] = {
    {"blur 0.3", 0.3, {0, 0, 0, 0}},
    {"no blur", 0, {0, 0, 0, 0}},
    {"padded", 0.1, {10, 30, 0, 5}},
};

// The frame stays 8-bit whatever the depth of the crop, so each of these takes its own conversion
// on the way into the blend.
const int kCropTypes[] = {CV_8UC3, CV_32FC3, CV_16FC3, CV_64FC3};

VisionFrame crop_of(int type, int side) {
  VisionFrame crop;
  // Float crops reach beyond 0..255, as a swapper output before clipping
  // never does, so the clamp is exercised too.
  random_array({side, side}, CV_MAKETYPE(CV_32F, 3), -20, 275, side).convertTo(crop, type);
  return crop;
}

TEST(PasteBackRegionTest, EverySampleEqualsTheWholeFrameComputation) {
  for (const Placement& p : kPlacements) {
    const VisionFrame frame = random_array(p.frame, CV_8UC3, 0, 256, p.frame.width);
    const Matrix matrix = face_matrix(p.centre, p.side, p.angle, p.crop);
    for (const MaskSetting& m : kMasks) {
      const Mask mask = create_static_box_mask({p.crop, p.crop}, m.blur, m.padding);
      for (int type : kCropTypes) {
        const VisionFrame crop = crop_of(type, p.crop);
        const VisionFrame expected = whole_frame_paste(frame, crop, mask, matrix);
        const VisionFrame pasted = paste_back(frame, crop, mask, matrix);
        // 16 placements, 3 masks and 4 crop types make 192 exact comparisons. The test stops at
        // the first mismatch, and the message names the combination.
        ASSERT_TRUE(same_samples(pasted, expected))
            << p.name << ", " << m.name << ", type " << type << ": "
            << first_difference(pasted, expected);
      }
    }
  }
}

// Many random similarities, some far off the frame, on frames of random
// size, against the whole-frame computation.
TEST(PasteBackRegionTest, RandomPlacementsMatchTheWholeFrameComputation) {
  // The fixed seed lets a failing case come back on the next run. The crop and mask keep their
  // size, so variation comes from the frame, the matrix and the crop's content and type.
  cv::RNG rng(2024);
  const Mask mask = create_static_box_mask({40, 40}, 0.3, {0, 0, 0, 0});
  for (int i = 0; i < 300; ++i) {
    // The upper bounds are exclusive: widths run from 1 to 139 and heights from 1 to 99, including
    // frames a single pixel wide or high.
    const cv::Size size(rng.uniform(1, 140), rng.uniform(1, 100));
    const VisionFrame frame = random_array(size, CV_8UC3, 0, 256, i);
    // The centre can lie half a frame beyond either edge: for a width of 100, anywhere from -50 to
    // 150. Sides of 2 to 160 against a crop of 40 then give scales from 20 down to 0.25.
    const cv::Point2d centre(rng.uniform(-0.5, 1.5) * size.width,
                             rng.uniform(-0.5, 1.5) * size.height);
    const Matrix matrix =
        face_matrix(centre, rng.uniform(2.0, 160.0), rng.uniform(-3.2, 3.2), 40);
    const VisionFrame crop = crop_of(i % 2 ? CV_8UC3 : CV_32FC3, 40);
    const VisionFrame expected = whole_frame_paste(frame, crop, mask, matrix);
    const VisionFrame pasted = paste_back(frame, crop, mask, matrix);
    ASSERT_TRUE(same_samples(pasted, expected))
        << "case " << i << ", frame " << size << ", matrix " << matrix << ": "
        << first_difference(pasted, expected);
  }
}

TEST(PasteBackRegionTest, RegionHoldsExactlyThePixelsTheMaskReaches) {
  for (const Placement& p : kPlacements) {
    const Matrix matrix = face_matrix(p.centre, p.side, p.angle, p.crop);
    const cv::Rect region = paste_back_region(p.frame, crop_of(CV_8UC3, p.crop), matrix);
    // A mask of ones, warped as paste_back warps it, is non-zero wherever a
    // bilinear tap lands on the crop with a positive weight.
    cv::Mat inverse_matrix, reached;
    // `matrix` leads from frame to crop, while warpAffine expects the direction from source to
    // destination, here crop to frame, hence the inverse. Its default border is 0, so pixels that
    // the crop does not reach stay 0.
    cv::invertAffineTransform(matrix, inverse_matrix);
    cv::warpAffine(cv::Mat(p.crop, p.crop, CV_32F, cv::Scalar(1)), reached, inverse_matrix,
                   p.frame);
    std::vector<cv::Point> points;
    cv::findNonZero(reached, points);
    // When nothing is lit the rectangle is empty, and `grown` below becomes (-1, -1, 2, 2), which
    // covers no frame pixel but (0, 0).
    const cv::Rect lit = points.empty() ? cv::Rect() : cv::boundingRect(points);
    // An intersection equal to one operand means that this operand lies inside the other. This
    // check keeps the region from being too small; the one after `grown` keeps it from being more
    // than a pixel too large on any side.
    EXPECT_EQ(region & lit, lit) << p.name << ": region " << region << ", lit " << lit;
    // Beyond the lit pixels only taps of weight 0 can reach the crop.
    const cv::Rect grown(lit.x - 1, lit.y - 1, lit.width + 2, lit.height + 2);
    EXPECT_EQ(region & grown, region) << p.name << ": region " << region << ", lit " << lit;
  }
}

TEST(PasteBackRegionTest, FarOffOrNonFiniteCropsAreTakenOverTheWholeFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    int type;
    cv::Point sample;  // crop pixel given `value` in channel 1
    float value;
    Matrix matrix;
  };
  const Matrix inside = face_matrix({40, 30}, 20, 0.2, 32);
  // Outside the face the mask is 0, but 0 times NaN or infinity is NaN, not 0, so such a sample
  // can change pixels far beyond the footprint. The last two rows have a matrix at fault instead:
  // a side of 1e-6 gives a scale of 32 million, and the zero matrix has no inverse.
  const Row rows[] = {
      {"NaN on the crop's corner", CV_32FC3, {0, 0}, nan, inside},
      {"infinity on the crop's edge", CV_32FC3, {31, 12}, inf, inside},
      {"NaN inside the crop", CV_32FC3, {15, 16}, nan, inside},
      {"float64 infinity on the edge", CV_64FC3, {5, 31}, -inf, inside},
      {"float16 infinity on the edge", CV_16FC3, {0, 7}, inf, inside},
      {"float32 near overflow", CV_32FC3, {0, 3}, 3.0e38f, inside},
      {"NaN, crop wholly outside", CV_32FC3, {0, 0}, nan, face_matrix({300, 30}, 20, 0, 32)},
      {"scale beyond the fixed point", CV_32FC3, {1, 1}, 7.0f, face_matrix({40, 30}, 1e-6, 0, 32)},
      {"zero matrix", CV_32FC3, {1, 1}, 7.0f, cv::Mat::zeros(2, 3, CV_64F)},
  };
  const VisionFrame frame = random_array({97, 61}, CV_8UC3, 0, 256, 5);
  const Mask mask = create_static_box_mask({32, 32}, 0.3, {0, 0, 0, 0});
  for (const Row& row : rows) {
    cv::Mat crop32 = crop_of(CV_32FC3, 32), crop;
    // The sample is set while the crop is still float32, as at<cv::Vec3f> requires, and converted
    // afterwards. cv::Point is x first, so {31, 12} lies on the right edge.
    crop32.at<cv::Vec3f>(row.sample)[1] = row.value;
    crop32.convertTo(crop, row.type);
    const VisionFrame expected = whole_frame_paste(frame, crop, mask, row.matrix);
    EXPECT_TRUE(same_samples(paste_back(frame, crop, mask, row.matrix), expected))
        << row.name << ": " << first_difference(paste_back(frame, crop, mask, row.matrix), expected);
  }
  cv::Mat crop = crop_of(CV_32FC3, 32);
  crop.at<cv::Vec3f>(0, 0)[1] = nan;
  EXPECT_EQ(paste_back_region(frame.size(), crop, inside), cv::Rect(cv::Point(), frame.size()));
  // A NaN replicated from the crop's top-left corner zeroes pixels far
  // from the face in that direction.
  ASSERT_NE(frame.at<cv::Vec3b>(0, 0)[1], 0);
  EXPECT_EQ(paste_back(frame, crop, mask, inside).at<cv::Vec3b>(0, 0)[1], 0);
}

TEST(PasteBackRegionTest, InPlaceWritesThePasteIntoTheFrameOnly) {
  const VisionFrame frame = random_array({97, 61}, CV_8UC4, 0, 256, 9);
  const VisionFrame crop = crop_of(CV_32FC3, 32);
  const Mask mask = create_static_box_mask({32, 32}, 0.3, {0, 0, 0, 0});
  const Matrix matrix = face_matrix({90, 10}, 30, 0.5, 32);
  const VisionFrame expected = paste_back(frame, crop, mask, matrix);
  // Guards the comparisons below: if the paste changed nothing, an in-place call that did nothing
  // would pass as well.
  ASSERT_FALSE(same_samples(expected, frame));

  VisionFrame in_place = frame.clone();
  paste_back_in_place(in_place, crop, mask, matrix);
  EXPECT_TRUE(same_samples(in_place, expected));
  const cv::Rect region = paste_back_region(frame.size(), crop, matrix);
  // The region must stay below a quarter of the 97x61 frame, 1479 pixels, or the check outside it
  // would cover too little.
  EXPECT_LT(region.area(), frame.size().area() / 4);
  VisionFrame outside = in_place.clone();
  // Puts the original pixels back inside the region. Whatever still differs from `frame` was
  // written outside it.
  frame(region).copyTo(outside(region));
  EXPECT_TRUE(same_samples(outside, frame)) << "changed outside " << region;

  // A frame that is a view into a larger array: only the view changes.
  VisionFrame canvas = random_array({120, 80}, CV_8UC4, 0, 256, 10);
  const VisionFrame canvas_before = canvas.clone();
  frame.copyTo(canvas(cv::Rect(11, 7, 97, 61)));
  // The view is a header onto the canvas's own memory, with rows spaced by the canvas width of 120
  // and not by its own 97. Code that took the rows as contiguous would write into the margin.
  VisionFrame view = canvas(cv::Rect(11, 7, 97, 61));
  paste_back_in_place(view, crop, mask, matrix);
  EXPECT_TRUE(same_samples(view, expected));
  // Restores the rectangle under the view, so the last comparison looks at the margin around it.
  canvas_before(cv::Rect(11, 7, 97, 61)).copyTo(canvas(cv::Rect(11, 7, 97, 61)));
  EXPECT_TRUE(same_samples(canvas, canvas_before));
}

}  // namespace
}  // namespace pikora
