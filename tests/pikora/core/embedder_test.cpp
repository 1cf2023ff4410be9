/*
 * Turns drawn frames into embeddings through small ONNX models written at run time and checks the
 * numbers that come out. Each test declares a ConfigGuard before it changes the shared
 * global_config(), points face_embedder_model at a fresh model and then runs a FaceEmbedder on a
 * frame and five landmarks. Expected values come from hand arithmetic on uniform colours, where
 * the position of the crop cannot change the result.
 */
#include "pikora/core/embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "pikora/config.h"
#include "stage_fixtures.h"

namespace {

using pikora::EmbeddingPair;
using pikora::FaceEmbedder;
using pikora::global_config;
using stage_test::block_landmarks;
using stage_test::ConfigGuard;

void configure_embedder(testlib::EmbedderOutput output = testlib::EmbedderOutput::kPooled) {
  const std::string path = testlib::make_temp_dir("embedder") + "/embedder.onnx";
  testlib::write_embedder_model(path, output);
  global_config().face_embedder_model = path;
}

const pikora::FaceLandmark5 kLandmarks = block_landmarks({32, 32});

TEST(FaceEmbedder, TensorIsRgbScaledToPlusMinusOne) {
  ConfigGuard guard;
  configure_embedder(testlib::EmbedderOutput::kEcho);  // the tensor comes back as the embedding
  // Scalars are in blue, green, red order, so this frame has blue 0, green 128 and red 255.
  const cv::Mat frame(96, 96, CV_8UC3, cv::Scalar(0, 128, 255));
  const EmbeddingPair pair = FaceEmbedder().calc_embedding(frame, kLandmarks);

  ASSERT_EQ(pair.embedding.type(), CV_32F);
  ASSERT_EQ(pair.embedding.size(), cv::Size(3 * 112 * 112, 1));
  const int plane = 112 * 112;
  struct Sample { int index; float value; const char* what; };
  // Each value is sample / 127.5 - 1: 255 gives 1, 128 gives 0.0039 and 0 gives -1. With 12544
  // floats per plane, index 17544 falls in plane 1 and 37631 is the last float of plane 2.
  const Sample samples[] = {
      {0, 1.0f, "red 255, plane 0"},
      {plane + 5000, 0.00392156886f, "green 128, plane 1"},
      {3 * plane - 1, -1.0f, "blue 0, plane 2"},
  };
  for (const auto& s : samples) EXPECT_EQ(pair.embedding.at<float>(0, s.index), s.value) << s.what;
}

TEST(FaceEmbedder, NormedEmbeddingIsTheEmbeddingOverItsNorm) {
  ConfigGuard guard;
  configure_embedder();
  // A uniform red crop: the 196 red averages are 2, everything else 0, so
  // the norm is sqrt(196 * 4) = 28.
  const cv::Mat frame(96, 96, CV_8UC3, cv::Scalar(0, 0, 255));
  FaceEmbedder embedder;
  const EmbeddingPair pair = embedder.calc_embedding(frame, kLandmarks);

  ASSERT_EQ(pair.embedding.size(), cv::Size(512, 1));
  ASSERT_EQ(pair.normed_embedding.type(), CV_32F);
  // 195 and 196 lie on either side of the border between red averages and zeros; 2 / 28 gives
  // 0.0714.
  for (int i : {0, 195, 196, 511}) {
    const bool red = i < 196;
    EXPECT_EQ(pair.embedding.at<float>(0, i), red ? 2.0f : 0.0f) << i;
    EXPECT_EQ(pair.normed_embedding.at<float>(0, i), red ? 0.0714285746f : 0.0f) << i;
  }
  // A second call on the same instance must not be affected by the first.
  const EmbeddingPair again = embedder.calc_embedding(frame, kLandmarks);
  EXPECT_EQ(cv::norm(pair.embedding, again.embedding, cv::NORM_INF), 0);
}

TEST(FaceEmbedder, EmbeddingFollowsTheCrop) {
  ConfigGuard guard;
  configure_embedder();
  const cv::Mat frame = testlib::draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(0, 0, 255), 32},
                                                                {{96, 32}, cv::Scalar(0, 255, 0), 32}});
  FaceEmbedder embedder;
  const cv::Mat red = embedder.calc_embedding(frame, kLandmarks).normed_embedding;
  // Same frame, other landmarks: only the crop can make the two embeddings differ.
  const cv::Mat green = embedder.calc_embedding(frame, block_landmarks({96, 32})).normed_embedding;
  EXPECT_NEAR(red.dot(red), 1.0, 1e-6);
  EXPECT_LT(red.dot(green), 0.5);
}

TEST(FaceEmbedder, ABlackCropGivesNotANumberWithoutAnError) {
  ConfigGuard guard;
  configure_embedder();
  const cv::Mat frame(96, 96, CV_8UC3, cv::Scalar::all(0));
  const EmbeddingPair pair = FaceEmbedder().calc_embedding(frame, kLandmarks);
  // The norm of an all-zero embedding is 0, and 0 / 0 is NaN in floating point, so callers get NaN
  // rather than an exception.
  EXPECT_EQ(cv::countNonZero(pair.embedding), 0);
  EXPECT_TRUE(std::isnan(pair.normed_embedding.at<float>(0, 0)));
  EXPECT_TRUE(std::isnan(pair.normed_embedding.at<float>(0, 511)));
}

TEST(FaceEmbedder, LandmarksOutsideTheFrameRepeatItsBorder) {
  ConfigGuard guard;
  configure_embedder();
  const cv::Mat frame(64, 64, CV_8UC3, cv::Scalar(0, 0, 255));
  FaceEmbedder embedder;
  const cv::Mat inside = embedder.calc_embedding(frame, kLandmarks).embedding;
  // Repeating the red border keeps this crop uniformly red; a black fill would lower the averages
  // and show up in the difference.
  const cv::Mat outside = embedder.calc_embedding(frame, block_landmarks({-80, 50})).embedding;
  EXPECT_EQ(cv::norm(inside, outside, cv::NORM_INF), 0);
}

TEST(FaceEmbedder, FramesWithoutThreeChannelsFail) {
  ConfigGuard guard;
  configure_embedder();
  const cv::Mat frames[] = {cv::Mat(96, 96, CV_8UC4, cv::Scalar::all(9)),
                            cv::Mat(96, 96, CV_8UC1, cv::Scalar::all(9))};
  for (const cv::Mat& frame : frames) {
    EXPECT_THROW(FaceEmbedder().calc_embedding(frame, kLandmarks), std::invalid_argument)
        << frame.channels() << " channels";
  }
}

}  // namespace
