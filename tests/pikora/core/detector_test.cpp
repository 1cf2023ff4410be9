/*
 * Runs FaceDetector on small generated models and on frames with coloured squares, so that scores,
 * boxes and landmarks can be worked out by hand. In these tests a square scores its brightest
 * channel over 255, times the gain of its stride: 204 gives 0.8. _detect_with_scrfd shows the
 * candidates in anchor order, and detect_faces shows what is left after overlap suppression,
 * ordered by score. Settings live in the shared global_config, so a ConfigGuard opens each test
 * that changes them, and the detector reads them when it detects.
 */
#include "pikora/core/detector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "stage_fixtures.h"

namespace {

using pikora::BoundingBox;
using pikora::DetectedFaces;
using pikora::FaceDetector;
using pikora::FaceLandmark5;
using pikora::global_config;
using stage_test::block_landmarks;
using stage_test::ConfigGuard;
using testlib::draw_faces;
using testlib::FaceSquare;

// A 128 x 96 detector model, configured.
std::string configure_detector(std::array<float, 3> gains = {0.0f, 0.0f, 1.0f},
                               const std::string& size = "128x96") {
  // The model stays 128 x 96 whatever size says, as size only changes the setting; that lets a
  // test pair a working model with a malformed size. The gains belong to strides 8, 16 and 32, and
  // a gain of 0 silences a stride, so by default only stride 32 finds faces.
  const std::string path = testlib::make_temp_dir("detector") + "/detector.onnx";
  testlib::DetectorModelOptions options;
  options.width = 128;
  options.height = 96;
  options.stride_gains = gains;
  testlib::write_detector_model(path, options);
  global_config().face_detector_model = path;
  global_config().face_detector_size = size;
  return path;
}

// The box the test model gives the block anchored at (ax, ay), scaled back.
BoundingBox block_box(double ax, double ay, double stride, double rw = 1, double rh = 1) {
  // The box is two strides wide and high, centred on the cell. Anchor (96, 64) with stride 32
  // gives (80, 48) to (144, 112), and a ratio of 2 gives (160, 96) to (288, 224). That passes the
  // edge of a 256 x 192 frame, so expected boxes are not clipped.
  return BoundingBox((ax - stride / 2) * rw, (ay - stride / 2) * rh, (ax + 1.5 * stride) * rw,
                     (ay + 1.5 * stride) * rh);
}

FaceLandmark5 scaled(FaceLandmark5 landmarks, double rw, double rh) {
  for (auto& point : landmarks) point = cv::Point2d(point.x * rw, point.y * rh);
  return landmarks;
}

void expect_face(const DetectedFaces& faces, size_t i, const BoundingBox& box, double score,
                 const FaceLandmark5& landmarks) {
  // A failed ASSERT leaves only this helper, not the calling test; it guards the reads below.
  // Scores and points are compared without tolerance, so expected values must round just as the
  // detector's do.
  ASSERT_LT(i, faces.bounding_boxes.size());
  EXPECT_EQ(faces.bounding_boxes[i], box) << "face " << i;
  EXPECT_EQ(faces.face_scores[i], score) << "face " << i;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(faces.face_landmarks_5[i][k], landmarks[k]) << "face " << i << " point " << k;
}

TEST(FaceDetector, TensorKeepsBgrNormalisesAndPadsTheCanvas) {
  ConfigGuard guard;
  global_config().face_detector_size = "4x3";
  // Two rows by three columns on a canvas 4 wide and 3 high: the frame keeps its size, and column
  // 3 and row 2 are padding.
  cv::Mat frame(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  frame.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 128, 255);
  const cv::Mat tensor = FaceDetector()._prepare_detect_frame(frame);

  ASSERT_EQ(tensor.dims, 4);
  EXPECT_EQ(std::vector<int>(tensor.size.p, tensor.size.p + 4), (std::vector<int>{1, 3, 3, 4}));
  EXPECT_EQ(tensor.type(), CV_32F);
  struct Sample { int plane, y, x; float value; const char* what; };
  // The values follow (v - 127.5) / 128: 128 gives 0.00390625 and 30 gives -0.76171875. Padding is
  // black before this step, so it comes out as -0.99609375 and not as 0. Plane 0 holds blue, which
  // shows that the channel order is unchanged.
  const Sample samples[] = {
      {0, 0, 0, -0.99609375f, "blue 0"},  {1, 0, 0, 0.00390625f, "green 128"},
      {2, 0, 0, 0.99609375f, "red 255"},  {0, 1, 2, -0.91796875f, "blue 10"},
      {2, 1, 2, -0.76171875f, "red 30"},  {1, 0, 3, -0.99609375f, "right padding"},
      {2, 2, 0, -0.99609375f, "bottom padding"},
  };
  for (const auto& s : samples) {
    const int index[4] = {0, s.plane, s.y, s.x};
    EXPECT_EQ(tensor.at<float>(index), s.value) << s.what;
  }
}

TEST(FaceDetector, FacesOfALargerFrameAreMappedBackAndOrderedByScore) {
  ConfigGuard guard;
  configure_detector();
  // 256 x 192 shrinks to exactly 128 x 96: every square lands on one cell.
  const cv::Mat frame = draw_faces(cv::Size(256, 192), {{{0, 0}, cv::Scalar(0, 204, 0), 64},
                                                        {{192, 0}, cv::Scalar(153, 153, 153), 64},
                                                        {{192, 128}, cv::Scalar(0, 0, 255), 64}});
  FaceDetector detector;

  const DetectedFaces candidates = detector._detect_with_scrfd(frame);
  // Anchors run row by row, so the two upper squares precede the lower one whatever their scores.
  // The f suffix matters: scores are float32 values widened to double, and 0.8f is not equal to
  // 0.8.
  ASSERT_EQ(candidates.face_scores, (std::vector<double>{0.8f, 0.6f, 1.0f}));  // anchor order

  const DetectedFaces faces = detector.detect_faces(frame);
  ASSERT_EQ(faces.face_scores, (std::vector<double>{1.0f, 0.8f, 0.6f}));
  expect_face(faces, 0, block_box(96, 64, 32, 2, 2), 1.0f, scaled(block_landmarks({96, 64}), 2, 2));
  expect_face(faces, 1, block_box(0, 0, 32, 2, 2), 0.8f, scaled(block_landmarks({0, 0}), 2, 2));
  expect_face(faces, 2, block_box(96, 0, 32, 2, 2), 0.6f, scaled(block_landmarks({96, 0}), 2, 2));
}

TEST(FaceDetector, ScaleBackUsesTheRatiosOfTheActualSizes) {
  ConfigGuard guard;
  configure_detector();
  // 256 x 200 shrinks by 0.48 to 122 x 96 (122.88 truncated), so the two
  // ratios differ: 256 / 122 and 200 / 96.
  const cv::Mat frame = draw_faces(cv::Size(256, 200), {{{0, 0}, cv::Scalar(255, 255, 255), 67}});
  const DetectedFaces faces = FaceDetector().detect_faces(frame);

  // One common factor of 1 / 0.48 would give about 2.083 for both axes, but the truncated width
  // makes the horizontal ratio about 2.098.
  const double rw = 256.0 / 122, rh = 200.0 / 96;
  ASSERT_EQ(faces.face_scores, (std::vector<double>{1.0}));
  expect_face(faces, 0, block_box(0, 0, 32, rw, rh), 1.0, scaled(block_landmarks({0, 0}), rw, rh));
}

TEST(FaceDetector, EachStrideDecodesItsOwnOutputsAndAnchors) {
  struct Row { const char* name; std::array<float, 3> gains; int stride; cv::Point anchor; };
  const Row rows[] = {
      {"stride 8", {1, 0, 0}, 8, {40, 16}},
      {"stride 16", {0, 1, 0}, 16, {64, 48}},
      {"stride 32", {0, 0, 1}, 32, {96, 32}},
  };
  for (const Row& row : rows) {
    ConfigGuard guard;
    configure_detector(row.gains);
    // The square is as large as one cell of the tested stride and starts on a multiple of it, so
    // it fills one cell exactly.
    const cv::Mat frame = draw_faces(cv::Size(128, 96), {{row.anchor, cv::Scalar(255, 0, 0), row.stride}});
    const DetectedFaces faces = FaceDetector().detect_faces(frame);
    ASSERT_EQ(faces.face_scores.size(), 1u) << row.name;
    expect_face(faces, 0, block_box(row.anchor.x, row.anchor.y, row.stride), 1.0,
                block_landmarks(row.anchor, row.stride));
  }
}

TEST(FaceDetector, CandidatesStandInStrideOrder) {
  ConfigGuard guard;
  // Both gains are exact in binary, so the scores need no rounding. Stride 16 has gain 0 and adds
  // nothing between the two groups.
  configure_detector({0.75f, 0.0f, 0.625f});
  const cv::Mat frame = draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(255, 255, 255), 32}});
  const DetectedFaces candidates = FaceDetector()._detect_with_scrfd(frame);

  std::vector<double> expected(16, 0.75);  // the square's 4 x 4 stride-8 cells
  expected.push_back(0.625);
  EXPECT_EQ(candidates.face_scores, expected);
  EXPECT_EQ(candidates.bounding_boxes.front(), block_box(32, 32, 8));
  EXPECT_EQ(candidates.bounding_boxes.back(), block_box(32, 32, 32));
}

TEST(FaceDetector, FramesWithoutFacesGiveEmptyLists) {
  ConfigGuard guard;
  configure_detector();
  // A grey of 60 scores about 0.24, below the threshold, so the second frame is rejected by score
  // and not for being black. It is also smaller than the canvas.
  const cv::Mat frames[] = {cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(0)),
                            cv::Mat(40, 50, CV_8UC3, cv::Scalar::all(60))};
  FaceDetector detector;
  for (const cv::Mat& frame : frames) {
    EXPECT_TRUE(detector._detect_with_scrfd(frame).bounding_boxes.empty()) << frame.size;
    const DetectedFaces faces = detector.detect_faces(frame);
    EXPECT_TRUE(faces.bounding_boxes.empty() && faces.face_scores.empty() &&
                faces.face_landmarks_5.empty());
  }
}

TEST(FaceDetector, ASmallerFrameIsNotEnlarged) {
  ConfigGuard guard;
  configure_detector();
  // Filling the 128 x 96 canvas would enlarge this frame by about 1.45 and move the square off its
  // cell. Kept at its own size, the square stays on the anchor at (32, 32), and the ratios back
  // are 1.
  const cv::Mat frame = draw_faces(cv::Size(70, 66), {{{32, 32}, cv::Scalar(0, 0, 255), 32}});
  const DetectedFaces faces = FaceDetector().detect_faces(frame);
  ASSERT_EQ(faces.face_scores.size(), 1u);
  expect_face(faces, 0, block_box(32, 32, 32), 1.0, block_landmarks({32, 32}));
}

TEST(FaceDetector, OverlapAboveOneTenthKeepsTheBetterFace) {
  ConfigGuard guard;
  configure_detector();
  // Neighbouring cells: their boxes overlap by a third (kept at 0.4).
  const cv::Mat frame = draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(204, 0, 0), 32},
                                                       {{64, 32}, cv::Scalar(255, 0, 0), 32}});
  const DetectedFaces faces = FaceDetector().detect_faces(frame);
  ASSERT_EQ(faces.face_scores, (std::vector<double>{1.0}));
  EXPECT_EQ(faces.bounding_boxes[0], block_box(64, 32, 32));
}

TEST(FaceDetector, TheAnchorTestIsAtLeastTheThresholdInFloat32) {
  ConfigGuard guard;
  configure_detector();
  const cv::Mat frame = draw_faces(cv::Size(128, 96), {{{0, 0}, cv::Scalar(204, 204, 204), 32}});
  FaceDetector detector;
  // Slightly above 0.8f as a double, exactly 0.8f once converted.
  global_config().face_detector_score = 0.80000001192093;
  // Makes sure the literal really lies above 0.8f; otherwise a comparison in double would pass the
  // next check too.
  ASSERT_GT(global_config().face_detector_score, static_cast<double>(0.8f));

  EXPECT_EQ(detector._detect_with_scrfd(frame).face_scores, (std::vector<double>{0.8f}));
  // The suppression's own test is strict, so the face goes there.
  EXPECT_TRUE(detector.detect_faces(frame).face_scores.empty());
}

TEST(FaceDetector, SettingsApplyAtTheNextDetection) {
  ConfigGuard guard;
  configure_detector();
  // The two boxes only touch, at (48, 48), so suppression keeps both and only the threshold can
  // remove one.
  const cv::Mat frame = draw_faces(cv::Size(128, 96), {{{0, 0}, cv::Scalar(204, 204, 204), 32},
                                                       {{64, 64}, cv::Scalar(255, 255, 255), 32}});
  FaceDetector detector;
  EXPECT_EQ(detector.detect_faces(frame).face_scores.size(), 2u);
  // The same detector object is used again, so a threshold kept from its first call would still
  // report two faces.
  global_config().face_detector_score = 0.9;
  EXPECT_EQ(detector.detect_faces(frame).face_scores, (std::vector<double>{1.0}));
}

TEST(FaceDetector, ANewSizeAppliesAtTheNextDetection) {
  ConfigGuard guard;
  const std::string path = testlib::make_temp_dir("detector") + "/any_size.onnx";
  testlib::DetectorModelOptions options;
  // The model file stays the same while the canvas changes, so its input must not have a fixed
  // size.
  options.any_size = true;
  testlib::write_detector_model(path, options);
  global_config().face_detector_model = path;
  global_config().face_detector_size = "128x96";
  // A 64-pixel square covers four stride-32 cells at full size, and exactly
  // one once the frame is shrunk to half.
  const cv::Mat frame = draw_faces(cv::Size(128, 96), {{{64, 0}, cv::Scalar(255, 255, 255), 64}});
  FaceDetector detector;
  // Candidates are counted before suppression, which would drop some of these neighbouring cells,
  // as their boxes overlap by a third.
  ASSERT_EQ(detector._detect_with_scrfd(frame).face_scores.size(), 4u);

  global_config().face_detector_size = "64x48";
  const DetectedFaces faces = detector._detect_with_scrfd(frame);
  EXPECT_EQ(detector.model_path(), path);
  ASSERT_EQ(faces.face_scores, (std::vector<double>{1.0}));
  // On the 64 x 48 canvas the square starts at (32, 0) and is 32 wide, and the ratio of 2 maps it
  // back to the full frame.
  expect_face(faces, 0, block_box(32, 0, 32, 2, 2), 1.0, scaled(block_landmarks({32, 0}), 2, 2));
}

TEST(FaceDetector, AMalformedSizeFailsBeforeTheModelIsPrepared) {
  ConfigGuard guard;
  configure_detector({0, 0, 1}, "128X96");
  FaceDetector detector;
  const cv::Mat frame(96, 128, CV_8UC3, cv::Scalar::all(255));
  EXPECT_THROW(detector.detect_faces(frame), std::invalid_argument);
  // An empty model path shows that the size was refused before the model was taken up; only the
  // capital X is wrong here.
  EXPECT_FALSE(detector.model_path().has_value());
}

TEST(FaceDetector, AFrameWithoutThreeChannelsFailsBeforeTheModelIsPrepared) {
  ConfigGuard guard;
  configure_detector();
  const cv::Mat frames[] = {cv::Mat(96, 128, CV_8UC4, cv::Scalar::all(255)),
                            cv::Mat(96, 128, CV_8UC1, cv::Scalar::all(255))};
  for (const cv::Mat& frame : frames) {
    // A new detector for each frame, so its model path starts out empty and the check below speaks
    // for this frame alone.
    FaceDetector detector;
    EXPECT_THROW(detector.detect_faces(frame), std::invalid_argument) << frame.channels();
    EXPECT_FALSE(detector.model_path().has_value()) << frame.channels();
  }
}

// A detector model whose outputs are constants: every score 1, `rows`
// rows each, and only the first `outputs` of the nine outputs.
std::string constant_detector_text(int rows, int outputs) {
  const char* kinds[3] = {"s", "b", "k"};
  const int columns[3] = {1, 4, 10};
  std::string signature, nodes;
  for (int i = 0; i < outputs; ++i) {
    // i / 3 picks the kind and i % 3 numbers it within the kind, so output 4 is "b1" with 4
    // columns. Asking for 3 outputs therefore yields the scores alone.
    const std::string name = kinds[i / 3] + std::to_string(i % 3);
    const std::string type = "float[" + std::to_string(rows) + ", " + std::to_string(columns[i / 3]) + "]";
    std::string values;
    for (int v = 0; v < rows * columns[i / 3]; ++v) values += v ? ", 1.0" : "1.0";
    signature += (i ? ", " : "") + type + " " + name;
    nodes += "  " + name + " = Constant <value = " + type + " {" + values + "}> ()\n";
  }
  return "<ir_version: 8, opset_import: [\"\" : 17]>\nbad (float[1, 3, 96, 128] input) => (" +
         signature + ") {\n" + nodes + "}\n";
}

// Changes the global configuration and does not restore it, so the caller must hold a ConfigGuard.
DetectedFaces detect_with_model(const std::string& text) {
  const std::string path = testlib::make_temp_dir("detector") + "/bad.onnx";
  testlib::write_model(text, path);
  global_config().face_detector_model = path;
  global_config().face_detector_size = "128x96";
  return FaceDetector().detect_faces(cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(0)));
}

TEST(FaceDetector, OutputsThatBreakTheLayoutFailInsteadOfBeingReadPast) {
  ConfigGuard guard;
  // All nine outputs are there, but with two rows each. Every score is 1, so the threshold cannot
  // hide the bad layout. The next model has more rows but lacks the box and landmark outputs, and
  // the different exception type shows that this is caught by another check.
  EXPECT_THROW(detect_with_model(constant_detector_text(2, 9)), std::runtime_error);
  EXPECT_THROW(detect_with_model(constant_detector_text(384, 3)), std::out_of_range);
}

}  // namespace
