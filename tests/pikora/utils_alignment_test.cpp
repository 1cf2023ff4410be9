/*
 * Checks the box mask, the landmark warp and the paste-back, which cut a face crop out of a frame
 * and blend it back in, each on small synthetic images. Seeded noise, landmarks derived from the
 * template and pure translations let the expected result be written as a sub-rectangle of the
 * frame or a single colour. Most image comparisons are exact, so a change in rounding or border
 * handling shows up as a failure. Masks are cached across calls, and the cache tests therefore use
 * sizes that no other test here asks for.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "pikora/utils.h"

namespace pikora {
namespace {

// The embedder's template: a realistic, asymmetric set of points.
const FaceWarpTemplate kTemplate = {{{0.34191607, 0.46157411},
                                     {0.65653393, 0.45983393},
                                     {0.500225, 0.64050536},
                                     {0.37097589, 0.82469196},
                                     {0.63151696, 0.82325089}}};

// The upper bound is exclusive, so 8-bit samples cover 0 to 255. The seed is fixed, and equal
// arguments give equal frames.
VisionFrame random_frame(int rows, int cols, int type) {
  VisionFrame frame(rows, cols, type);
  cv::RNG rng(12345);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// The template holds fractions of the crop size. On a 112 by 112 crop with no shift, the first
// point lands at about (38.3, 51.7); the shift is then added in pixels.
FaceLandmark5 scaled_template(const Size& size, cv::Point2d shift) {
  FaceLandmark5 landmarks;
  for (int i = 0; i < 5; ++i) {
    landmarks[i] = {kTemplate[i].x * size.width + shift.x, kTemplate[i].y * size.height + shift.y};
  }
  return landmarks;
}

// Maps (x, y) to (x + dx, y + dy), as a 2 by 3 matrix of doubles.
Matrix translation(double dx, double dy) {
  return (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
}

// Size and type are checked first because cv::norm throws on arrays that do not match; here such a
// pair simply counts as different.
bool same_samples(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Widths of the zeroed edges in pixels, in the same side order as Padding, whose values are
// percentages.
struct Borders {
  int top, right, bottom, left;
};

// All ones with zeroed borders, blurred when sigma > 0: the mask as it must
// come out for a given border layout.
Mask expected_mask(const Size& size, const Borders& b, double sigma) {
  Mask mask(size.height, size.width, CV_32F, cv::Scalar(1));
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const bool border = y < b.top || y >= size.height - b.bottom || x < b.left ||
                          x >= size.width - b.right;
      if (border) mask.at<float>(y, x) = 0;
    }
  }
  // OpenCV derives the kernel from sigma when the size is zero and rejects the call if sigma is
  // zero as well, hence the guard.
  if (sigma > 0) cv::GaussianBlur(mask, mask, cv::Size(0, 0), sigma);
  return mask;
}

TEST(CreateStaticBoxMaskTest, BordersAndBlurFollowCropSizeBlurAndPadding) {
  struct Row {
    const char* name;
    Size size;
    double blur;
    Padding padding;
    Borders borders;
    double sigma;
  };
  // The default row works out as follows: half of 128 times 0.3 is 19.2, cut to 19; half of that,
  // cut to 9, is the border, and a quarter, 4.75, is the sigma. A border is at least 1 unless
  // padding asks for more: 10 percent of 128 is 12.8, cut to 12. In the last row the bottom
  // padding covers the whole height, which the table writes as a top border of 128, since every
  // sample is zero either way.
  const Row rows[] = {
      {"128 default", {128, 128}, 0.3, {0, 0, 0, 0}, {9, 9, 9, 9}, 4.75},
      {"512 default", {512, 512}, 0.3, {0, 0, 0, 0}, {38, 38, 38, 38}, 19.0},
      {"no blur", {128, 128}, 0.0, {0, 0, 0, 0}, {1, 1, 1, 1}, 0},
      {"blur truncated to 0", {128, 128}, 0.01, {0, 0, 0, 0}, {1, 1, 1, 1}, 0},
      {"padding 10", {128, 128}, 0.3, {10, 10, 10, 10}, {12, 12, 12, 12}, 4.75},
      {"negative padding", {128, 128}, 0.3, {-20, -20, -20, -20}, {9, 9, 9, 9}, 4.75},
      {"negative blur", {128, 128}, -0.3, {0, 0, 0, 0}, {1, 1, 1, 1}, 0},
      // Top/bottom scale with the height, left/right with the width.
      {"per side", {64, 32}, 0.0, {50, 10, 25, 25}, {16, 6, 8, 16}, 0},
      {"padding 100", {128, 128}, 0.3, {0, 0, 100, 0}, {128, 0, 0, 0}, 4.75},
  };
  for (const Row& row : rows) {
    const Mask mask = create_static_box_mask(row.size, row.blur, row.padding);
    EXPECT_TRUE(same_samples(mask, expected_mask(row.size, row.borders, row.sigma))) << row.name;
  }
}

TEST(CreateStaticBoxMaskTest, FullPaddingGivesAZeroMask) {
  // Right padding of 100 percent clears all 128 columns, and blurring zeros leaves zeros.
  const Mask mask = create_static_box_mask({128, 128}, 0.3, {0, 100, 0, 0});
  EXPECT_EQ(cv::countNonZero(mask), 0);
}

TEST(CreateStaticBoxMaskTest, SecondCallReturnsTheCachedMask) {
  // Equal data pointers mean one shared buffer, so writing into a returned mask would change it
  // for every other holder. Keeping first alive also ensures that its address cannot be reused by
  // the masks that must differ.
  const Mask first = create_static_box_mask({96, 96}, 0.3, {1, 2, 3, 4});
  EXPECT_EQ(create_static_box_mask({96, 96}, 0.3, {1, 2, 3, 4}).data, first.data);
  EXPECT_NE(create_static_box_mask({96, 96}, 0.3, {1, 2, 3, 5}).data, first.data);
  EXPECT_NE(create_static_box_mask({96, 96}, 0.31, {1, 2, 3, 4}).data, first.data);
}

TEST(CreateStaticBoxMaskTest, BlurThatIsNoFiniteIntFails) {
  // NaN and 1e300 have no int value, and converting them in C++ would be undefined, so the
  // function must throw before it truncates.
  EXPECT_THROW(create_static_box_mask({128, 128}, std::numeric_limits<double>::quiet_NaN(),
                                      {0, 0, 0, 0}),
               std::overflow_error);
  EXPECT_THROW(create_static_box_mask({128, 128}, 1e300, {0, 0, 0, 0}), std::overflow_error);
}

TEST(CreateStaticBoxMaskTest, ConcurrentFillsAgreeAndShareOneEntry) {
  constexpr int kThreads = 4;
  std::vector<Mask> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes to its own slot, so the vector needs no lock; t is captured by value
    // because the loop goes on changing it.
    threads.emplace_back(
        [&results, t] { results[t] = create_static_box_mask({200, 200}, 0.2, {3, 3, 3, 3}); });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<const uchar*> arrays;
  for (const Mask& result : results) {
    EXPECT_TRUE(same_samples(result, results[0]));
    arrays.insert(result.data);
  }
  // Threads that race may each return a mask of their own, so the set can hold several addresses.
  // What counts is that the entry kept in the cache is one of those handed out.
  EXPECT_EQ(arrays.count(create_static_box_mask({200, 200}, 0.2, {3, 3, 3, 3}).data), 1u);
}

TEST(WarpFaceTest, TemplateLandmarksGiveIdentityAndTheTopLeftCrop) {
  const Size crop_size(112, 112);
  const VisionFrame frame = random_frame(150, 200, CV_8UC3);
  const WarpedCrop warped =
      warp_face_by_face_landmark_5(frame, scaled_template(crop_size, {0, 0}), kTemplate, crop_size);
  ASSERT_EQ(warped.affine_matrix.type(), CV_64FC1);
  // cv::Size takes the width first, so this means two rows of three columns.
  ASSERT_EQ(warped.affine_matrix.size(), cv::Size(3, 2));
  // The estimated matrix may be off by a tiny amount, but the crop compared below must still match
  // the frame exactly.
  EXPECT_LT(cv::norm(warped.affine_matrix, translation(0, 0), cv::NORM_INF), 1e-4);
  EXPECT_TRUE(same_samples(warped.crop_vision_frame, frame(cv::Rect(0, 0, 112, 112))));
}

TEST(WarpFaceTest, CropLeavingTheFrameRepeatsItsEdge) {
  const Size crop_size(64, 64);
  const VisionFrame frame = random_frame(80, 80, CV_8UC3);
  // Landmarks 10 pixels left of the template: crop column x shows frame
  // column x - 10.
  const WarpedCrop warped = warp_face_by_face_landmark_5(
      frame, scaled_template(crop_size, {-10, 0}), kTemplate, crop_size);
  const cv::Mat& crop = warped.crop_vision_frame;
  // Columns 0 to 9 would come from frame columns -10 to -1, so each must repeat frame column 0.
  // The other 54 columns start at frame column 0 again.
  for (int x = 0; x < 10; ++x) {
    EXPECT_TRUE(same_samples(crop.col(x), frame(cv::Rect(0, 0, 1, 64)))) << "column " << x;
  }
  EXPECT_TRUE(same_samples(crop.colRange(10, 64), frame(cv::Rect(0, 0, 54, 64))));
}

TEST(PasteBackTest, ZeroMaskGivesAnExactCopyAndLeavesTheFrame) {
  const VisionFrame frame = random_frame(60, 70, CV_8UC3);
  // A deep copy is needed here, because a plain assignment would share the buffer and hide a write
  // into frame.
  const VisionFrame original = frame.clone();
  const VisionFrame crop = random_frame(32, 32, CV_32FC3);
  const Mask mask(32, 32, CV_32F, cv::Scalar(0));
  const VisionFrame pasted = paste_back(frame, crop, mask, translation(-5, -7));
  EXPECT_NE(pasted.data, frame.data);
  EXPECT_TRUE(same_samples(pasted, original));
  EXPECT_TRUE(same_samples(frame, original));
}

TEST(PasteBackTest, BlendIsFloat32StoredByTruncation) {
  struct Row {
    const char* name;
    int crop_type;
    double crop_value;
    int frame_value;
    float mask_value;
    int expected;
  };
  // Truncation shows in the numbers: 0.5 * 200 + 0.5 * 101 is 150.5 and gives 150, and 0.25 * 10 +
  // 0.75 * 20 is 17.5 and gives 17. With rounding, 254.9 would become 255.
  const Row rows[] = {
      {"254.9 truncates", CV_32FC3, 254.9, 0, 1.0f, 254},
      {"half and half", CV_8UC3, 200, 101, 0.5f, 150},
      {"quarter", CV_32FC3, 10, 20, 0.25f, 17},
      // 0.003f * 10 + 0.997f * 10 is 9.999999 in float32 (10 in double).
      {"float32 rounding", CV_8UC3, 10, 10, 0.003f, 9},
      {"mask above 1 is clipped", CV_8UC3, 200, 100, 2.0f, 200},
      {"mask below 0 is clipped", CV_8UC3, 200, 100, -1.0f, 100},
      {"float64 crop", CV_64FC3, 254.9, 0, 1.0f, 254},
      {"float16 crop", CV_16FC3, 100.5, 0, 1.0f, 100},
  };
  for (const Row& row : rows) {
    const VisionFrame frame(8, 8, CV_8UC3, cv::Scalar::all(row.frame_value));
    const VisionFrame crop(8, 8, row.crop_type, cv::Scalar::all(row.crop_value));
    const Mask mask(8, 8, CV_32F, cv::Scalar(row.mask_value));
    const VisionFrame pasted = paste_back(frame, crop, mask, translation(0, 0));
    ASSERT_EQ(pasted.type(), CV_8UC3) << row.name;
    EXPECT_TRUE(same_samples(pasted, VisionFrame(8, 8, CV_8UC3, cv::Scalar::all(row.expected))))
        << row.name << ": got " << pasted.at<cv::Vec3b>(4, 4);
  }
}

TEST(PasteBackTest, CropLandsWhereTheInverseMatrixPutsIt) {
  const VisionFrame frame(40, 50, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  const VisionFrame crop(10, 12, CV_8UC3, cv::Scalar(200, 150, 100));
  const Mask mask(10, 12, CV_32F, cv::Scalar(1));
  // Frame to crop: crop = frame - (20, 10), so the crop covers x 20..31,
  // y 10..19 of the frame.
  const VisionFrame pasted = paste_back(frame, crop, mask, translation(-20, -10));
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 50; ++x) {
      const bool inside = x >= 20 && x < 32 && y >= 10 && y < 20;
      // The crop has three channels and the frame four, so inside the crop the fourth sample must
      // keep the frame's value of 4.
      const cv::Vec4b expected = inside ? cv::Vec4b(200, 150, 100, 4) : cv::Vec4b(1, 2, 3, 4);
      ASSERT_EQ(pasted.at<cv::Vec4b>(y, x), expected) << "x " << x << " y " << y;
    }
  }
}

TEST(PasteBackTest, RejectsFramesAndCropsWithoutThreeChannels) {
  const Mask mask(8, 8, CV_32F, cv::Scalar(1));
  const VisionFrame colour(8, 8, CV_8UC3, cv::Scalar::all(0));
  const VisionFrame grey(8, 8, CV_8UC1, cv::Scalar::all(0));
  EXPECT_THROW(paste_back(grey, colour, mask, translation(0, 0)), std::invalid_argument);
  EXPECT_THROW(paste_back(colour, grey, mask, translation(0, 0)), std::invalid_argument);
  // The frame and crop are valid in the last two calls, so only the mask can be refused: first for
  // being float64, then for having 9 rows where the crop has 8.
  EXPECT_THROW(paste_back(colour, colour, cv::Mat(8, 8, CV_64F, cv::Scalar(1)), translation(0, 0)),
               std::invalid_argument);
  EXPECT_THROW(paste_back(colour, colour, cv::Mat(9, 8, CV_32F, cv::Scalar(1)), translation(0, 0)),
               std::invalid_argument);
}

}  // namespace
}  // namespace pikora
