/*
 * Exercises the helpers around face detection: parsing a resolution, shrinking a frame,
 * suppressing overlapping boxes, ordering corners, and turning distances plus anchor points into
 * boxes and landmarks. Tests with several inputs walk a table of rows, and the rows name
 * themselves in the failure message. Decoding is compared with exact equality, so the element type
 * in which it is computed matters as much as the value. The anchor tests also depend on a cache
 * inside create_static_anchors that is shared between calls, so arguments used in one test can
 * already be cached for another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pikora/utils.h"

namespace pikora {
namespace {

// Widening to CV_64F first lets float and double matrices be compared with the same literals, and
// it is exact for float. The iterators need an element type of double, which the conversion
// guarantees.
std::vector<double> row_of(const cv::Mat& m, int row) {
  cv::Mat as_double;
  m.row(row).convertTo(as_double, CV_64F);
  return std::vector<double>(as_double.begin<double>(), as_double.end<double>());
}

TEST(UnpackResolutionTest, ParsesWidthAndHeight) {
  struct Row {
    const char* text;
    int width;
    int height;
  };
  // Blanks around either number and a leading sign are accepted, and the range is not checked:
  // "+8x-4" yields 8 and -4, and zero sides pass too.
  const Row rows[] = {
      {"640x640", 640, 640}, {"320x240", 320, 240}, {" 320 x\t240 ", 320, 240},
      {"+8x-4", 8, -4},      {"0x0", 0, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(unpack_resolution(row.text), Resolution(row.width, row.height))
        << "text '" << row.text << "'";
  }
}

TEST(UnpackResolutionTest, RejectsAnythingElse) {
  // Only a lower-case x separates, exactly once, with a whole number on both sides. 99999999999
  // does not fit an int and must still surface as std::invalid_argument; std::out_of_range is an
  // unrelated type and would fail the test.
  const char* rows[] = {"640X640", "1x2x3", "640",  "axb",  "x",
                        "",        "640x",  "1.5x2", "99999999999x1", "6 4x4"};
  for (const char* text : rows) {
    EXPECT_THROW(unpack_resolution(text), std::invalid_argument) << "text '" << text << "'";
  }
}

TEST(ResizeFrameResolutionTest, ShrinksToFitWithTruncatedSizes) {
  struct Row {
    int width, height, expected_width, expected_height;
  };
  // One scale serves both sides, the smaller of 640/width and 640/height. For 700x500 that is
  // 640/700, so the height becomes 457.14 and is cut to 457; for 699x700 the width becomes 639.09
  // and is cut to 639.
  const Row rows[] = {
      {960, 540, 640, 360}, {700, 500, 640, 457}, {699, 700, 639, 640},
      {1280, 1280, 640, 640},
  };
  for (const Row& row : rows) {
    // The matrix constructor takes rows before columns, while Resolution and cv::Size take width
    // first. The single colour survives interpolation unchanged, so the pixel check does not
    // depend on the filter.
    const VisionFrame frame(row.height, row.width, CV_8UC3, cv::Scalar(10, 20, 30));
    const VisionFrame resized = resize_frame_resolution(frame, Resolution(640, 640));
    EXPECT_EQ(resized.size(), cv::Size(row.expected_width, row.expected_height))
        << row.width << "x" << row.height;
    EXPECT_EQ(resized.type(), CV_8UC3);
    EXPECT_EQ(resized.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  }
}

TEST(ResizeFrameResolutionTest, ReturnsAFittingFrameItself) {
  const cv::Size sizes[] = {{640, 481}, {640, 640}, {10, 20}};
  for (const cv::Size& size : sizes) {
    const VisionFrame frame(size, CV_8UC3, cv::Scalar::all(0));
    const VisionFrame same = resize_frame_resolution(frame, Resolution(640, 640));
    // Equal data pointers prove that no copy was made: the result shares its pixels with the
    // input, so writing to one changes the other. A side of exactly 640 still counts as fitting.
    EXPECT_EQ(same.data, frame.data) << size;
    EXPECT_EQ(same.size(), frame.size()) << size;
  }
}

TEST(ApplyNmsTest, KeepsSurvivorsHighestScoreFirst) {
  struct Row {
    const char* name;
    std::vector<BoundingBox> boxes;
    std::vector<double> scores;
    double score_threshold;
    double nms_threshold;
    std::vector<int> expected;
  };
  const BoundingBox a(0, 0, 10, 10), b(20, 0, 30, 10), c(40, 0, 50, 10);
  // Results are indices into the input lists, ordered by falling score, so {0.6, 0.9, 0.7} gives
  // {1, 2, 0}. Identical boxes have IoU 1 and the lower score loses, whichever comes first. In the
  // fractional row the overlap is 0.8 x 1.4 = 1.12 and the union 3.92 - 1.12 = 2.80, hence 0.4,
  // which stays under the 0.45 threshold and keeps both.
  const Row rows[] = {
      {"empty", {}, {}, 0.5, 0.1, {}},
      {"same corners", {a, a}, {0.9, 0.8}, 0.5, 0.1, {0}},
      {"same corners, later scores higher", {a, a}, {0.8, 0.9}, 0.5, 0.1, {1}},
      {"disjoint, sorted by score", {a, b, c}, {0.6, 0.9, 0.7}, 0.5, 0.1, {1, 2, 0}},
      {"below the score threshold", {a, b}, {0.4, 0.9}, 0.5, 0.1, {1}},
      // IoU 0.4 on the real corners; rounding them to integers would give 0.5.
      {"fractional corners", {BoundingBox(0, 0, 1.4, 1.4), BoundingBox(0.6, 0, 2.0, 1.4)},
       {0.9, 0.8}, 0.5, 0.45, {0, 1}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(apply_nms(row.boxes, row.scores, row.score_threshold, row.nms_threshold),
              row.expected)
        << row.name;
  }
}

TEST(ApplyNmsTest, ListsOfDifferentLengthsFail) {
  // One box against two scores. The error is OpenCV's own exception type here, unlike the
  // std::invalid_argument of the decoding functions.
  EXPECT_THROW(apply_nms({BoundingBox(0, 0, 1, 1)}, {0.9, 0.8}, 0.5, 0.1), cv::Exception);
}

TEST(NormalizeBoundingBoxTest, OrdersCorners) {
  struct Row {
    BoundingBox in, expected;
  };
  // The axes are ordered independently: the rows swap x alone, y alone, both and neither. A box of
  // zero size must come back as it is.
  const Row rows[] = {
      {{10, 20, 5, 30}, {5, 20, 10, 30}},
      {{5, 30, 10, 20}, {5, 20, 10, 30}},
      {{10, 30, 5, 20}, {5, 20, 10, 30}},
      {{5, 20, 10, 30}, {5, 20, 10, 30}},
      {{-1.5, 2, -1.5, 2}, {-1.5, 2, -1.5, 2}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normalize_bounding_box(row.in), row.expected) << row.in;
  }
}

TEST(DistanceDecodingTest, DecodesBoxesAndLandmarksAgainstAnchors) {
  // The output is double although the distances are float, because the points are double. A box is
  // the point minus the first two distances and plus the last two: (16, 8) with 1, 2, 3, 4 gives
  // 15, 6, 19, 12. Landmarks add each x, y offset pair to the same point, so 1, 2 gives 17, 10.
  const Points points = (cv::Mat_<double>(2, 2) << 16, 8, 0, 0);
  const Distance boxes = (cv::Mat_<float>(2, 4) << 1, 2, 3, 4, 1, 1, 1, 1);
  const Distance offsets =
      (cv::Mat_<float>(2, 10) << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1);

  const cv::Mat decoded_boxes = distance_to_bounding_box(points, boxes);
  EXPECT_EQ(decoded_boxes.type(), CV_64FC1);
  EXPECT_EQ(decoded_boxes.size(), cv::Size(4, 2));
  EXPECT_EQ(row_of(decoded_boxes, 0), std::vector<double>({15, 6, 19, 12}));
  EXPECT_EQ(row_of(decoded_boxes, 1), std::vector<double>({-1, -1, 1, 1}));

  const cv::Mat landmarks = distance_to_face_landmark_5(points, offsets);
  EXPECT_EQ(landmarks.type(), CV_64FC1);
  EXPECT_EQ(landmarks.size(), cv::Size(10, 2));
  EXPECT_EQ(row_of(landmarks, 0),
            std::vector<double>({17, 10, 19, 12, 21, 14, 23, 16, 25, 18}));
  EXPECT_EQ(row_of(landmarks, 1), std::vector<double>({0, 0, 0, 0, 0, 0, 0, 0, 0, -1}));
}

TEST(DistanceDecodingTest, FloatDistancesAgainstAnchorsAreDecodedInDouble) {
  const Points points = (cv::Mat_<double>(1, 2) << 16, 8);
  const float d = 0.1f;
  const Distance boxes = (cv::Mat_<float>(1, 4) << d, d, d, d);
  const cv::Mat decoded = distance_to_bounding_box(points, boxes);
  // 0.1f is widened before the subtraction. Floats just below 16 are about 1e-6 apart, so
  // subtracting in float would round away low bits of d; the final EXPECT_NE shows that the two
  // ways really differ for this value.
  const double wide = d;
  EXPECT_EQ(row_of(decoded, 0),
            std::vector<double>({16 - wide, 8 - wide, 16 + wide, 8 + wide}));
  EXPECT_NE(decoded.at<double>(0, 0), static_cast<double>(16.0f - d));
}

TEST(DistanceDecodingTest, TwoFloatOperandsStayFloat) {
  const Points points = (cv::Mat_<float>(1, 2) << 16, 8);
  const Distance boxes = (cv::Mat_<float>(1, 4) << 0.1f, 0.1f, 0.1f, 0.1f);
  const cv::Mat decoded = distance_to_bounding_box(points, boxes);
  // Has to stop the test on failure, since at<float> would misread a matrix of another element
  // type.
  ASSERT_EQ(decoded.type(), CV_32FC1);
  EXPECT_EQ(decoded.at<float>(0, 0), 16.0f - 0.1f);
}

TEST(DistanceDecodingTest, MismatchedShapesFail) {
  const Points points = (cv::Mat_<double>(2, 2) << 0, 0, 8, 0);
  // The distance matrices are never filled, so the shape alone has to cause the error: first a row
  // count that differs from the points, then a column count belonging to the other decoder.
  EXPECT_THROW(distance_to_bounding_box(points, cv::Mat_<float>(3, 4)), std::invalid_argument);
  EXPECT_THROW(distance_to_bounding_box(points, cv::Mat_<float>(2, 10)), std::invalid_argument);
  EXPECT_THROW(distance_to_face_landmark_5(points, cv::Mat_<float>(2, 4)),
               std::invalid_argument);
}

TEST(CreateStaticAnchorsTest, BuildsTheGridRowByRowWithRepeats) {
  // Stride 8, two anchors per cell, 2 rows and 3 columns make 2 * 2 * 3 = 12 points. x runs
  // fastest and repeats stand next to each other. Unequal row and column counts would expose
  // swapped arguments.
  const Anchors anchors = create_static_anchors(8, 2, 2, 3);
  ASSERT_EQ(anchors.type(), CV_64FC1);
  ASSERT_EQ(anchors.size(), cv::Size(2, 12));
  const std::vector<std::vector<double>> expected = {
      {0, 0}, {0, 0}, {8, 0},  {8, 0},  {16, 0}, {16, 0},
      {0, 8}, {0, 8}, {8, 8},  {8, 8},  {16, 8}, {16, 8}};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(row_of(anchors, i), expected[i]) << "row " << i;
}

TEST(CreateStaticAnchorsTest, DefaultDetectorGridSizes) {
  struct Row {
    int stride, rows;
  };
  const Row rows[] = {{8, 80 * 80 * 2}, {16, 40 * 40 * 2}, {32, 20 * 20 * 2}};
  for (const Row& row : rows) {
    // With stride 8 the grid is 640 / 8 = 80 cells a side, 12800 anchors in all, and the last
    // point lies one stride before the edge, at 632.
    const Anchors anchors = create_static_anchors(row.stride, 2, 640 / row.stride, 640 / row.stride);
    EXPECT_EQ(anchors.rows, row.rows) << "stride " << row.stride;
    EXPECT_EQ(row_of(anchors, anchors.rows - 1),
              std::vector<double>({640.0 - row.stride, 640.0 - row.stride}))
        << "stride " << row.stride;
  }
}

TEST(CreateStaticAnchorsTest, SecondCallReturnsTheCachedArray) {
  // Holding `first` keeps its buffer alive, so an equal address means the same array and not
  // reused memory. As callers share that array, writing to a returned matrix would alter what
  // later calls get.
  const Anchors first = create_static_anchors(4, 3, 5, 7);
  const Anchors second = create_static_anchors(4, 3, 5, 7);
  EXPECT_EQ(first.data, second.data);
  EXPECT_NE(create_static_anchors(4, 3, 5, 6).data, first.data);
}

TEST(CreateStaticAnchorsTest, EmptyGridAndInvalidAnchorTotal) {
  EXPECT_EQ(create_static_anchors(8, 2, 0, 3).rows, 0);
  EXPECT_EQ(create_static_anchors(8, 2, 3, -1).rows, 0);
  // Asked twice with the same arguments: a failed call must not leave an entry that a second call
  // would return as a result.
  EXPECT_THROW(create_static_anchors(8, 0, 2, 2), std::invalid_argument);
  EXPECT_THROW(create_static_anchors(8, 0, 2, 2), std::invalid_argument);
  EXPECT_THROW(create_static_anchors(8, -1, 2, 2), std::invalid_argument);
}

TEST(CreateStaticAnchorsTest, ConcurrentFillsAgreeAndShareOneEntry) {
  constexpr int kThreads = 4;
  std::vector<Anchors> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock.
    // The grid size appears in no other test here, which leaves the threads to compete for filling
    // the entry.
    threads.emplace_back([&results, t] { results[t] = create_static_anchors(2, 2, 33, 31); });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<const uchar*> arrays;
  for (const Anchors& result : results) {
    ASSERT_EQ(result.size(), results[0].size());
    EXPECT_EQ(cv::norm(result, results[0], cv::NORM_INF), 0.0);
    arrays.insert(result.data);
  }
  // Threads may each have built an array, so the set can hold several addresses. What counts is
  // that the cached one is among those handed out; `results` keeps them all alive for the
  // comparison.
  EXPECT_EQ(arrays.count(create_static_anchors(2, 2, 33, 31).data), 1u);
}

}  // namespace
}  // namespace pikora
