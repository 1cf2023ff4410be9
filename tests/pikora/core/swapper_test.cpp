#include "pikora/core/swapper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "stage_fixtures.h"
#include "testlib/images.h"
#include "testlib/paste_reference.h"

namespace {

using pikora::Face;
using pikora::FaceSwapper;
using pikora::global_config;
using stage_test::block_landmarks;
using stage_test::ConfigGuard;
using stage_test::face_with_landmarks;
using testlib::same_pixels;
using testlib::InputOrder;
using testlib::MapType;
using testlib::SwapperModelOptions;
using testlib::SwapperOutput;

std::string write_swapper(const SwapperModelOptions& options) {
  const std::string path = testlib::make_temp_dir("swapper") + "/swapper.onnx";
  testlib::write_swapper_model(path, options);
  return path;
}

// An echo model over a 2 x 2 map: the "source" values come out as pixels.
SwapperModelOptions two_by_two(MapType type, std::vector<float> map) {
  SwapperModelOptions options;
  options.map_type = type;
  options.output = SwapperOutput::kEcho;
  options.rows = options.cols = 2;
  options.map = std::move(map);
  return options;
}

Face face_with_embedding(cv::Mat embedding) {
  Face face = face_with_landmarks(block_landmarks({32, 32}));
  face.embedding = embedding;
  return face;
}

Face three_four() { return face_with_embedding((cv::Mat_<float>(1, 2) << 3, 4)); }

// An embedding in the layout of the test embedder: only one RGB plane's
// part is lit.
Face plane_face(int plane) {
  cv::Mat embedding(1, 512, CV_32F, cv::Scalar(0));
  const int starts[4] = {0, 196, 392, 512};
  embedding.colRange(starts[plane], starts[plane + 1]).setTo(1.0f);
  return face_with_embedding(embedding);
}

const cv::Mat kRedFaceFrame =
    testlib::draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(0, 0, 255), 32}});
const Face kRedFace = face_with_landmarks(block_landmarks({32, 32}));
const cv::Point kFaceCentre(48, 48);

// Pixel-exact checks paste under an unblurred mask, which is exactly 1
// inside, so the samples there are the rendered crop's.
void configure_sharp_swapper(const SwapperModelOptions& options) {
  global_config().face_swapper_model = write_swapper(options);
  global_config().face_mask_blur = 0;
}

TEST(FaceSwapper, TargetTensorIsRgbOverTwoHundredFiftyFive) {
  const cv::Mat crop(128, 128, CV_8UC3, cv::Scalar(0, 128, 255));
  const cv::Mat tensor = FaceSwapper()._prepare_crop_frame(crop);
  ASSERT_EQ(std::vector<int>(tensor.size.p, tensor.size.p + 4), (std::vector<int>{1, 3, 128, 128}));
  ASSERT_EQ(tensor.type(), CV_32F);
  const float expected[3] = {1.0f, 0.501960814f, 0.0f};
  for (int plane = 0; plane < 3; ++plane) {
    const int index[4] = {0, plane, 70, 9};
    EXPECT_EQ(tensor.at<float>(index), expected[plane]) << "plane " << plane;
  }
}

TEST(FaceSwapper, SourceIsTheEmbeddingTimesTheMapOverTheEmbeddingsNorm) {
  struct Row { const char* name; MapType type; std::vector<float> map; float first, second; };
  const Row rows[] = {
      {"float32 identity", MapType::kFloat32, {1, 0, 0, 1}, 0.6f, 0.8f},
      {"float32 twice the identity", MapType::kFloat32, {2, 0, 0, 2}, 1.2f, 1.6f},
      {"float16 identity", MapType::kFloat16, {1, 0, 0, 1}, 0.6f, 0.8f},
      // 0.1 is stored as the float16 0.0999755859375 and used as such.
      {"float16 tenths", MapType::kFloat16, {0.1f, 0, 0, 0.1f}, 0.0599853508f, 0.0799804702f},
  };
  for (const Row& row : rows) {
    ConfigGuard guard;
    global_config().face_swapper_model = write_swapper(two_by_two(row.type, row.map));
    FaceSwapper swapper;
    swapper.prepare();
    const cv::Mat source = swapper._prepare_source_embedding(three_four());
    ASSERT_EQ(source.type(), CV_32F) << row.name;
    ASSERT_EQ(source.size(), cv::Size(2, 1)) << row.name;
    EXPECT_EQ(source.at<float>(0, 0), row.first) << row.name;
    EXPECT_EQ(source.at<float>(0, 1), row.second) << row.name;
  }
}

TEST(FaceSwapper, TheSourceTensorReachesTheModel) {
  ConfigGuard guard;
  configure_sharp_swapper(two_by_two(MapType::kFloat32, {1, 0, 0, 1}));
  const cv::Mat swapped = FaceSwapper().swap_face(kRedFaceFrame, three_four(), kRedFace);
  // Planes 0, 1, 2 of the output are 0.6, 0.8, 0.6: blue 153, green 204, red 153.
  EXPECT_EQ(swapped.at<cv::Vec3b>(kFaceCentre), cv::Vec3b(153, 204, 153));
}

TEST(FaceSwapper, OutputIsClippedReorderedAndScaledWithoutRounding) {
  const float planes[3][3] = {{1.2f, -0.1f, 0.5f}, {0.25f, 1.0f, 0.0f}, {-3.0f, 0.5f, 2.0f}};
  const int sizes[3] = {3, 1, 3};
  for (int depth : {CV_32F, CV_64F}) {
    cv::Mat output(3, sizes, CV_32F, const_cast<float*>(&planes[0][0]));
    output.convertTo(output, depth);
    cv::Mat crop = FaceSwapper()._normalize_crop_frame(output);
    ASSERT_EQ(crop.type(), CV_MAKETYPE(depth, 3));
    crop.convertTo(crop, CV_32FC3);
    EXPECT_EQ(crop.at<cv::Vec3f>(0, 0), cv::Vec3f(0.0f, 63.75f, 255.0f)) << depth;
    EXPECT_EQ(crop.at<cv::Vec3f>(0, 1), cv::Vec3f(127.5f, 255.0f, 0.0f)) << depth;
    EXPECT_EQ(crop.at<cv::Vec3f>(0, 2), cv::Vec3f(255.0f, 0.0f, 127.5f)) << depth;
  }
}

TEST(FaceSwapper, SwapReturnsANewFrameAndLeavesTheGivenOneAlone) {
  ConfigGuard guard;
  configure_sharp_swapper({});
  const cv::Mat before = kRedFaceFrame.clone();
  const cv::Mat swapped = FaceSwapper().swap_face(kRedFaceFrame, plane_face(1), kRedFace);

  EXPECT_TRUE(same_pixels(kRedFaceFrame, before));
  ASSERT_EQ(swapped.size(), kRedFaceFrame.size());
  ASSERT_EQ(swapped.type(), CV_8UC3);
  // Half red, half the green destination: 127.5 stored by truncation.
  EXPECT_EQ(swapped.at<cv::Vec3b>(kFaceCentre), cv::Vec3b(0, 127, 127));
  EXPECT_EQ(swapped.at<cv::Vec3b>(5, 120), cv::Vec3b(0, 0, 0));  // outside the crop
}

TEST(FaceSwapper, InputsAreFedByNameInEitherDeclaredOrder) {
  std::vector<cv::Mat> results;
  for (InputOrder order : {InputOrder::kSourceTarget, InputOrder::kTargetSource}) {
    ConfigGuard guard;
    SwapperModelOptions options;
    options.input_order = order;
    global_config().face_swapper_model = write_swapper(options);
    results.push_back(FaceSwapper().swap_face(kRedFaceFrame, plane_face(2), kRedFace));
  }
  EXPECT_TRUE(same_pixels(results[0], results[1]));
  EXPECT_FALSE(same_pixels(results[0], kRedFaceFrame));
}

TEST(FaceSwapper, ANoneSourceFailsAfterPreparing) {
  ConfigGuard guard;
  global_config().face_swapper_model = write_swapper({});
  FaceSwapper swapper;
  EXPECT_THROW(swapper.swap_face(kRedFaceFrame, std::nullopt, kRedFace), std::invalid_argument);
  EXPECT_TRUE(swapper.has_session());
  EXPECT_THROW(swapper.swap_face(kRedFaceFrame, face_with_embedding(cv::Mat()), kRedFace),
               std::invalid_argument);
}

TEST(FaceSwapper, AnEmbeddingOfAnotherLengthThanTheMapFails) {
  ConfigGuard guard;
  global_config().face_swapper_model = write_swapper(two_by_two(MapType::kFloat32, {1, 0, 0, 1}));
  FaceSwapper swapper;
  swapper.prepare();
  EXPECT_THROW(swapper._prepare_source_embedding(face_with_embedding((cv::Mat_<float>(1, 3) << 1, 2, 3))),
               std::invalid_argument);
}

TEST(FaceSwapper, SessionAndMapStayWhenTheConfiguredFileChanges) {
  ConfigGuard guard;
  configure_sharp_swapper(two_by_two(MapType::kFloat32, {1, 0, 0, 1}));
  FaceSwapper swapper;
  swapper.swap_face(kRedFaceFrame, three_four(), kRedFace);
  const std::string other = write_swapper(two_by_two(MapType::kFloat32, {2, 0, 0, 2}));
  global_config().face_swapper_model = other;

  const cv::Mat swapped = swapper.swap_face(kRedFaceFrame, three_four(), kRedFace);
  EXPECT_EQ(swapper.model_path(), other);
  EXPECT_EQ(swapped.at<cv::Vec3b>(kFaceCentre), cv::Vec3b(153, 204, 153));
}

TEST(FaceSwapper, AFileWithoutAMapLeavesTheStageUnprepared) {
  ConfigGuard guard;
  const std::string bare = testlib::make_temp_dir("swapper") + "/bare.onnx";
  testlib::write_model(R"(<ir_version: 8, opset_import: ["" : 17]>
bare (float[1, 2] source, float[1, 3, 128, 128] target) => (float[1, 3, 128, 128] output) {
  output = Identity(target)
}
)", bare);
  global_config().face_swapper_model = bare;
  FaceSwapper swapper;
  EXPECT_THROW(swapper.prepare(), std::runtime_error);
  EXPECT_FALSE(swapper.has_session());

  global_config().face_swapper_model = write_swapper(two_by_two(MapType::kFloat32, {1, 0, 0, 1}));
  swapper.prepare();
  EXPECT_EQ(swapper._prepare_source_embedding(three_four()).at<float>(0, 1), 0.8f);
}

TEST(FaceSwapper, AFrameWithoutThreeChannelsFailsBeforeTheModelIsPrepared) {
  ConfigGuard guard;
  global_config().face_swapper_model = write_swapper({});
  FaceSwapper swapper;
  const cv::Mat frame(96, 128, CV_8UC4, cv::Scalar::all(90));
  EXPECT_THROW(swapper.swap_face(frame, plane_face(0), kRedFace), std::invalid_argument);
  EXPECT_FALSE(swapper.model_path().has_value());
}

// With the echo model, output plane c holds source element c % 2
// everywhere; the rendered crop is that, through the stage's own
// post-processing.
cv::Mat echoed_crop(const FaceSwapper& swapper, const Face& source_face) {
  const cv::Mat source = swapper._prepare_source_embedding(source_face);
  const int sizes[3] = {3, 128, 128};
  cv::Mat planes(3, sizes, CV_32F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat(128, 128, CV_32F, planes.ptr<float>(c)).setTo(source.at<float>(0, c % 2));
  }
  return swapper._normalize_crop_frame(planes);
}

TEST(FaceSwapper, SwappedFramesEqualTheWholeFrameComputation) {
  ConfigGuard guard;
  global_config().face_swapper_model = write_swapper(two_by_two(MapType::kFloat32, {1, 0, 0, 1}));
  const pikora::FaceWarpTemplate swapper_template = {
      cv::Point2d(0.36167656, 0.40387734), cv::Point2d(0.63696719, 0.40235469),
      cv::Point2d(0.50019687, 0.56044219), cv::Point2d(0.38710391, 0.72160547),
      cv::Point2d(0.61507734, 0.72034453)};
  cv::Mat frame(600, 1000, CV_8UC3);
  cv::RNG(8).fill(frame, cv::RNG::UNIFORM, 0, 256);
  // Inside, across the top-left corner, across the bottom-right corner.
  const cv::Point2d anchors[] = {{400, 300}, {-20, -10}, {975, 580}};
  FaceSwapper swapper;
  swapper.prepare();
  for (const cv::Point2d& anchor : anchors) {
    Face face = face_with_landmarks(block_landmarks(anchor));
    face.embedding = three_four().embedding;
    const pikora::MaskedCrop cut =
        pikora::cut_masked_crop(frame, face.landmark_5, swapper_template, {128, 128});
    const cv::Mat expected = testlib::whole_frame_paste(frame, echoed_crop(swapper, face),
                                                        cut.crop_mask, cut.warped.affine_matrix);
    ASSERT_FALSE(same_pixels(expected, frame)) << anchor;
    const cv::Mat before = frame.clone();
    EXPECT_TRUE(same_pixels(swapper.swap_face(frame, face, face), expected)) << anchor;
    EXPECT_TRUE(same_pixels(frame, before)) << anchor;
    cv::Mat in_place = frame.clone();
    swapper.swap_face_in_place(in_place, face, face);
    EXPECT_TRUE(same_pixels(in_place, expected)) << anchor << ", in place";
    frame = expected;
  }
}

}  // namespace
