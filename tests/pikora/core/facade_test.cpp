/*
 * Runs the facade on drawn colour blocks, from detection and embedding through matching to
 * swapping and enhancing. Expected frames are built by calling the facade's own swapper and
 * enhancer step by step, so the tests fix which faces are changed and in which order, not what the
 * models paint. A block's brightness sets its detection score and its hue decides which faces
 * count as similar. The has_session() checks show which models have been loaded so far, so their
 * place among the calls matters.
 */
#include "pikora/pikora.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "stage_fixtures.h"
#include "support/check_point.h"
#include "testlib/images.h"

namespace {

using pikora::Face;
using pikora::FacePair;
using pikora::Pikora;
using pikora::VisionFrame;
using stage_test::ConfigGuard;
using stage_test::configure_default_models;
using testlib::same_pixels;
using testlib::draw_faces;

// Blue, green, red order. The dim colours are 204 / 255 = 0.8 of full brightness, which lowers the
// score to 0.8 but keeps the hue, so kDimRed still matches kRed.
const cv::Scalar kRed(0, 0, 255), kDimRed(0, 0, 204), kGreen(0, 255, 0), kDimGreen(0, 204, 0),
    kBlue(255, 0, 0);

// A face of `colour` found by the facade on a frame of its own.
Face face_of(Pikora& pik, const cv::Scalar& colour) {
  // Dereferenced without a check, so the colour must be bright enough to be detected. The call
  // also loads the detector and embedder of `pik`.
  return *pik.get_one_face(draw_faces(cv::Size(128, 128), {{{32, 32}, colour}}));
}

Face face_with_normed(std::vector<float> values) {
  Face face{};
  // The vector ends with this function, so its values are copied; reshape turns the column into
  // the single row that embeddings have.
  face.normed_embedding = cv::Mat(values, true).reshape(1, 1);
  return face;
}

VisionFrame swapped_and_enhanced(Pikora& pik, VisionFrame frame, const Face& destination,
                                 const Face& face) {
  // The enhancer works on the swapped frame, at the place of the same `face`; `destination`
  // matters to the swapper alone.
  frame = pik.swapper.swap_face(frame, destination, face);
  return pik.enhancer.enhance_face(frame, face);
}

TEST(Pikora, FacesComeInDetectorOrderWithTheirEmbeddings) {
  ConfigGuard guard;
  configure_default_models();
  // Drawn with scores 0.6, 1.0 and 0.8, so the expected order by falling score differs from the
  // drawing order.
  const VisionFrame frame = draw_faces(cv::Size(256, 192), {{{0, 0}, cv::Scalar(0, 0, 153)},
                                                            {{64, 64}, kRed},
                                                            {{128, 0}, kDimGreen}});
  Pikora pik;
  const std::vector<Face> faces = pik.get_many_faces(frame);

  ASSERT_EQ(faces.size(), 3u);
  // Float literals widened to double: a float32 score of 0.8 does not equal the double 0.8.
  const double scores[3] = {1.0f, 0.8f, 0.6f};
  // Each box starts 16 pixels left of its block: 64 - 16 = 48 and 128 - 16 = 112. The face at the
  // edge keeps -16, so boxes are not clipped to the frame.
  const double left_edges[3] = {48, 112, -16};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(faces[i].score, scores[i]) << i;
    EXPECT_EQ(faces[i].bounding_box[0], left_edges[i]) << i;
    EXPECT_EQ(faces[i].embedding.size(), cv::Size(512, 1)) << i;
    EXPECT_NEAR(faces[i].normed_embedding.dot(faces[i].normed_embedding), 1.0, 1e-6) << i;
  }
  EXPECT_EQ(pik.get_one_face(frame)->bounding_box, faces[0].bounding_box);
}

TEST(Pikora, AFrameWithoutFacesIsReturnedAsACopyWithoutSwapping) {
  ConfigGuard guard;
  configure_default_models();
  const VisionFrame frame(96, 128, CV_8UC3, cv::Scalar::all(20));
  Pikora pik;
  EXPECT_TRUE(pik.get_many_faces(frame).empty());
  EXPECT_FALSE(pik.get_one_face(frame).has_value());

  // Missing faces are no error here, since no detected face needs comparing or replacing.
  const VisionFrame copies[] = {pik.swap_face(frame, std::nullopt, std::nullopt),
                                pik.swap_faces(frame, {}),
                                pik.swap_faces(frame, {FacePair{}})};
  for (const VisionFrame& copy : copies) {
    EXPECT_TRUE(same_pixels(copy, frame));
    // A Mat copy may share its pixels, so equal content is not enough; the data pointers have to
    // differ.
    EXPECT_NE(copy.data, frame.data);
  }
  EXPECT_FALSE(pik.swapper.has_session());
  EXPECT_FALSE(pik.enhancer.has_session());
}

TEST(Pikora, AViewIntoALargerFrameIsCopiedWithItsOwnPixels) {
  ConfigGuard guard;
  configure_default_models();
  cv::Mat canvas(120, 160, CV_8UC3);
  cv::RNG(3).fill(canvas, cv::RNG::UNIFORM, 0, 40);  // too dark for a face
  // Each row of the view uses 384 of the canvas's 480 bytes, so a copy made as one block would
  // pick up foreign pixels.
  const VisionFrame view = canvas(cv::Rect(7, 5, 128, 96));
  Pikora pik;
  const VisionFrame copy = pik.swap_face(view, std::nullopt, std::nullopt);
  EXPECT_TRUE(same_pixels(copy, view));
  EXPECT_TRUE(copy.isContinuous());
  EXPECT_NE(copy.data, view.data);
}

TEST(Pikora, SimilarMeansADotProductStrictlyAboveTheThreshold) {
  ConfigGuard guard;
  struct Row { const char* name; std::vector<float> a, b; double threshold; bool similar; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // As a double, 0.6f is about 0.60000002 and would exceed 0.6; the first row expects false
  // because the threshold is narrowed to float32 as well. NaN compares false with everything, even
  // with a threshold of -1.
  const Row rows[] = {
      {"dot 0.6f at threshold 0.6", {0.6f, 0.8f}, {1, 0}, 0.6, false},
      {"dot 0.6f above 0.59", {0.6f, 0.8f}, {1, 0}, 0.59, true},
      // Above the threshold as doubles, equal once it is a float32.
      {"threshold rounding to the dot", {0.6f, 0.8f}, {1, 0}, 0.60000001, false},
      {"not a number, even to itself", {nan, nan}, {nan, nan}, -1.0, false},
  };
  Pikora pik;
  // `config` is the global object itself, so the assignments below reach every stage and fall
  // under the guard.
  ASSERT_EQ(&pik.config, &pikora::global_config());
  for (const Row& row : rows) {
    pik.config.face_similarity_threshold = row.threshold;
    EXPECT_EQ(pik._is_similar_face(face_with_normed(row.a), face_with_normed(row.b)), row.similar)
        << row.name;
  }
}

TEST(Pikora, SwapFaceChangesSimilarFacesInOrderEachOnTheResultSoFar) {
  ConfigGuard guard;
  configure_default_models();
  // Two red faces two cells apart, so their crops overlap, and a green one.
  const VisionFrame frame = draw_faces(cv::Size(256, 192), {{{32, 32}, kRed},
                                                            {{96, 32}, kDimRed},
                                                            {{32, 128}, cv::Scalar(0, 153, 0)}});
  const VisionFrame before = frame.clone();
  Pikora pik;
  const Face destination = face_of(pik, kBlue);
  const std::vector<Face> faces = pik.get_many_faces(frame);
  ASSERT_EQ(faces.size(), 3u);
  const Face& first = faces[0];
  const Face& second = faces[1];  // the dim red face; the green one scores least
  // The full and the dim red face match, the green one does not.
  ASSERT_EQ(pik.get_target_faces(frame, first).size(), 2u);

  const VisionFrame swapped = pik.swap_face(frame, first, destination);

  const VisionFrame in_order = swapped_and_enhanced(
      pik, swapped_and_enhanced(pik, frame.clone(), destination, first), destination, second);
  const VisionFrame reversed = swapped_and_enhanced(
      pik, swapped_and_enhanced(pik, frame.clone(), destination, second), destination, first);
  // If both orders gave the same frame, the comparison below would prove nothing about order.
  ASSERT_FALSE(same_pixels(in_order, reversed)) << "the crops must overlap for this test";
  EXPECT_TRUE(same_pixels(swapped, in_order));
  // Row 144, column 48 is the middle of the green block at (32, 128).
  EXPECT_EQ(swapped.at<cv::Vec3b>(144, 48), frame.at<cv::Vec3b>(144, 48)) << "green face untouched";
  EXPECT_TRUE(same_pixels(frame, before));
}

TEST(Pikora, FacesAtTheFramesCornersAreSwappedOnTheWorkingCopy) {
  ConfigGuard guard;
  configure_default_models();
  // The corner faces' crops cross two edges each.
  const VisionFrame frame = draw_faces(cv::Size(640, 384), {{{0, 0}, kRed},
                                                            {{608, 352}, kDimRed},
                                                            {{320, 192}, kRed}});
  const VisionFrame before = frame.clone();
  Pikora pik;
  const Face destination = face_of(pik, kGreen);
  const std::vector<Face> faces = pik.get_many_faces(frame);
  ASSERT_EQ(faces.size(), 3u);
  // Two blocks are full red and tie on score, so the test first makes sure which of them is the
  // source.
  ASSERT_EQ(faces[0].bounding_box[0], -16) << "the top-left face comes first";
  const std::vector<Face> targets = pik.get_target_faces(frame, faces[0]);
  ASSERT_GE(targets.size(), 2u);

  const VisionFrame swapped = pik.swap_face(frame, faces[0], destination);

  VisionFrame expected = frame.clone();
  // Each step takes the previous result and returns a new frame, which swap_face must match
  // exactly.
  for (const Face& face : targets) expected = swapped_and_enhanced(pik, expected, destination, face);
  EXPECT_TRUE(same_pixels(swapped, expected));
  EXPECT_TRUE(same_pixels(frame, before));
  // A repeated call has to give the same pixels, so nothing from the first run may linger in the
  // stages.
  EXPECT_TRUE(same_pixels(pik.swap_face(frame, faces[0], destination), swapped));
}

TEST(Pikora, SwapFacesAppliesEveryMatchingPairInPairOrder) {
  ConfigGuard guard;
  configure_default_models();
  const VisionFrame frame = draw_faces(cv::Size(256, 192), {{{32, 32}, kRed}, {{160, 96}, kDimGreen}});
  Pikora pik;
  const std::vector<Face> faces = pik.get_many_faces(frame);
  ASSERT_EQ(faces.size(), 2u);
  const Face& red = faces[0];
  const Face& green = faces[1];
  const Face blue_face = face_of(pik, kBlue);
  const Face green_face = face_of(pik, kGreen);
  const Face red_face = face_of(pik, kRed);
  // The first and third pair both name the red face, so matching must not stop at the first pair
  // that fits.
  const std::vector<FacePair> pairs = {{red, blue_face}, {green, red_face}, {red, green_face}};

  const VisionFrame swapped = pik.swap_faces(frame, pairs);

  VisionFrame expected = frame.clone();
  // The expected frame goes face by face: red takes its two pairs in their listed order, then
  // green takes its one.
  expected = swapped_and_enhanced(pik, expected, blue_face, red);
  expected = swapped_and_enhanced(pik, expected, green_face, red);
  expected = swapped_and_enhanced(pik, expected, red_face, green);
  EXPECT_TRUE(same_pixels(swapped, expected));
  // Without the third pair the result differs, which proves that pair has a visible effect.
  EXPECT_FALSE(same_pixels(swapped, pik.swap_faces(frame, {pairs[0], pairs[1]})));
}

TEST(Pikora, SwapFacesWithoutPairsStillDetectsAndEmbeds) {
  ConfigGuard guard;
  configure_default_models();
  const VisionFrame frame = draw_faces(cv::Size(128, 128), {{{32, 32}, kRed}});
  Pikora pik;
  const VisionFrame copy = pik.swap_faces(frame, {});
  EXPECT_TRUE(same_pixels(copy, frame));
  EXPECT_NE(copy.data, frame.data);
  // The embedder loads its model only when it embeds a face.
  EXPECT_TRUE(pik.detector.has_session() && pik.embedder.has_session());
  EXPECT_FALSE(pik.swapper.has_session() || pik.enhancer.has_session());
}

TEST(Pikora, NoneFacesFailOnlyWhenTheyAreNeeded) {
  ConfigGuard guard;
  configure_default_models();
  const VisionFrame frame = draw_faces(cv::Size(128, 128), {{{32, 32}, kRed}});
  Pikora pik;
  const Face red = face_of(pik, kRed);
  const Face green = face_of(pik, kGreen);

  // The frame holds a face, so the absent source is needed for the comparison and the call throws.
  EXPECT_THROW(pik.swap_face(frame, std::nullopt, green), std::invalid_argument);
  EXPECT_THROW(pik.swap_faces(frame, {FacePair{std::nullopt, green}}), std::invalid_argument);
  EXPECT_TRUE(same_pixels(pik.swap_face(frame, green, std::nullopt), frame));  // nothing similar
  // Stands before the last call on purpose: none of the three calls above got as far as swapping.
  EXPECT_FALSE(pik.swapper.has_session());
  // Here the source matches, so the absent destination is finally needed.
  EXPECT_THROW(pik.swap_face(frame, red, std::nullopt), std::invalid_argument);
}

TEST(Pikora, PrepareForDetectionOnlyLeavesSwapperAndEnhancerUnloaded) {
  ConfigGuard guard;
  configure_default_models();
  Pikora pik;
  pik.prepare(true);
  EXPECT_TRUE(pik.detector.has_session() && pik.embedder.has_session());
  EXPECT_FALSE(pik.swapper.has_session() || pik.enhancer.has_session());
  // The full prepare adds the two remaining models to an instance that is already half loaded.
  pik.prepare();
  EXPECT_TRUE(pik.swapper.has_session() && pik.enhancer.has_session());
}

TEST(Pikora, AMissingModelFailsInPrepareAndAValidPathLaterWorks) {
  ConfigGuard guard;
  const std::string dir = configure_default_models();
  pikora::global_config().face_detector_model = dir + "/missing.onnx";
  Pikora pik;
  EXPECT_THROW(pik.prepare(), std::exception);
  EXPECT_FALSE(pik.detector.has_session());
  EXPECT_FALSE(pik.embedder.has_session()) << "the sequence ends at the first failure";

  // The same instance is used again, so a failed load must leave nothing behind that blocks a
  // later one.
  pik.config.face_detector_model = dir + "/" + testlib::kDetectorFileName;
  pik.prepare();
  EXPECT_TRUE(pik.enhancer.has_session());
}

TEST(Pikora, BadInputFailsBeforeAnyModelIsPrepared) {
  ConfigGuard guard;
  configure_default_models();
  Pikora pik;
  // The height is absent. The frame itself is valid, so the size text alone causes the exception;
  // it is repaired before the channel count is tried.
  pik.config.face_detector_size = "640x";
  EXPECT_THROW(pik.get_many_faces(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0))), std::invalid_argument);
  pik.config.face_detector_size = "640x640";
  EXPECT_THROW(pik.get_many_faces(cv::Mat(64, 64, CV_8UC4, cv::Scalar::all(0))), std::invalid_argument);
  EXPECT_FALSE(pik.detector.has_session());
}

TEST(Pikora, AStopRaisedAtACheckPointPassesThrough) {
  // Not derived from std::exception, so a handler for that type along the way would not catch it.
  struct Stop {};
  ConfigGuard guard;
  configure_default_models();
  const VisionFrame frame = draw_faces(cv::Size(128, 128), {{{32, 32}, kRed}});
  const VisionFrame before = frame.clone();
  Pikora pik;
  // Made before the hook is set, so that the hook can only interrupt the swap_face call under
  // test.
  const Face red = face_of(pik, kRed);
  support::set_check_point_hook([] { throw Stop{}; });
  bool stopped = false;
  try {
    pik.swap_face(frame, red, red);
  } catch (const Stop&) {
    stopped = true;
  }
  // The hook is cleared before the checks, or it would go on throwing in later tests of the same
  // process.
  support::set_check_point_hook({});
  EXPECT_TRUE(stopped);
  // Even a swap that was cut short must leave the caller's frame as it was.
  EXPECT_TRUE(same_pixels(frame, before));
}

}  // namespace
