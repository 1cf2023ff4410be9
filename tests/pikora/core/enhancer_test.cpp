/*
 * Checks the enhancer's steps one at a time, from crop to tensor, tensor to pixels, blend and
 * paste, and then whole enhance_face calls. The later tests compare it pixel for pixel with a
 * plain reference that pastes and blends over the full frame, so work limited to a part of the
 * frame must round exactly alike. Settings travel through global_config(), which is why loops that
 * vary a setting open a new ConfigGuard in each round. Random images use fixed seeds and repeat
 * from run to run.
 */
#include "pikora/core/enhancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/core/tensor.h"
#include "pikora/utils.h"
#include "stage_fixtures.h"
#include "testlib/images.h"
#include "testlib/paste_reference.h"

namespace {

using pikora::Face;
using pikora::FaceEnhancer;
using pikora::global_config;
using stage_test::block_landmarks;
using stage_test::ConfigGuard;
using stage_test::face_with_landmarks;
using testlib::same_pixels;
using testlib::EnhancerModelOptions;

// Only writes the file; the caller still has to store the returned path in face_enhancer_model.
std::string write_enhancer(const EnhancerModelOptions& options) {
  const std::string path = testlib::make_temp_dir("enhancer") + "/enhancer.onnx";
  testlib::write_enhancer_model(path, options);
  return path;
}

// Puts each sample in all three channels, so four numbers describe a whole expected row.
cv::Mat grey_row(std::vector<uchar> samples) {
  cv::Mat row(1, static_cast<int>(samples.size()), CV_8UC3);
  for (int x = 0; x < row.cols; ++x) row.at<cv::Vec3b>(0, x) = cv::Vec3b::all(samples[x]);
  return row;
}

const Face kFace = face_with_landmarks(block_landmarks({32, 32}));
// The middle of a 32-pixel block whose corner is at (32, 32).
const cv::Point kFaceCentre(48, 48);

TEST(FaceEnhancer, InputTensorIsRgbInPlusMinusOne) {
  const cv::Mat crop(512, 512, CV_8UC3, cv::Scalar(0, 128, 255));
  const cv::Mat tensor = FaceEnhancer()._prepare_crop_frame(crop);
  // A Mat with four dimensions has no usable rows and cols, so the shape is read from size.p.
  ASSERT_EQ(std::vector<int>(tensor.size.p, tensor.size.p + 4), (std::vector<int>{1, 3, 512, 512}));
  ASSERT_EQ(tensor.type(), CV_32F);
  // The crop is stored blue, green, red while the planes run red, green, blue, hence 255 first and
  // 0 last.
  const float expected[3] = {1.0f, 0.00392156886f, -1.0f};
  for (int plane = 0; plane < 3; ++plane) {
    const int index[4] = {0, plane, 300, 17};
    EXPECT_EQ(tensor.at<float>(index), expected[plane]) << "plane " << plane;
  }
}

TEST(FaceEnhancer, OutputBecomesPixelsRoundedHalfToEven) {
  // Columns of planes 0 (red), 1 (green), 2 (blue).
  const float planes[3][3] = {{1.0f, -1.0f, -2.0f},
                              {0.0f, -0.00784313679f, 1.0f},  // 127.5 -> 128; 126.5 -> 126
                              {-0.25f, 3.0f, 0.0f}};          // 95.625 -> 96
  // Three planes of one row and three columns, without a batch axis. The Mat borrows the array
  // instead of copying it, so `planes` must outlive `output`; the cast is there because the
  // constructor takes a non-const pointer.
  const int sizes[3] = {3, 1, 3};
  const cv::Mat output(3, sizes, CV_32F, const_cast<float*>(&planes[0][0]));
  const cv::Mat crop = FaceEnhancer()._normalize_crop_frame(output);
  ASSERT_EQ(crop.type(), CV_8UC3);
  // Pixels are blue, green, red, so plane 2 supplies the first number. The values -2 and 3 lie
  // outside the model's range and end up clipped to 0 and 255 in the next two pixels.
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), cv::Vec3b(96, 128, 255));
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 126, 0));
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 2), cv::Vec3b(128, 255, 0));
}

TEST(FaceEnhancer, BlendWeighsThePastedFrameByThePercentage) {
  struct Row { double blend; std::vector<uchar> expected; };
  // The pasted frame weighs blend / 100 and the other frame the rest. At 60 the first sample is
  // 0.4 * 100 + 0.6 * 200 = 160 and the last 0.4 * 7 = 2.8, rounded to 3. At 150 the second is -5
  // + 375 = 370, cut to 255.
  const Row rows[] = {
      {0, {100, 10, 200, 7}},
      {60, {160, 154, 110, 3}},
      {100, {200, 250, 50, 0}},
      {150, {250, 255, 0, 0}},  // weights -0.5 and 1.5, saturated
  };
  const cv::Mat temp = grey_row({100, 10, 200, 7});
  const cv::Mat paste = grey_row({200, 250, 50, 0});
  for (const Row& row : rows) {
    ConfigGuard guard;
    global_config().face_enhancer_blend = row.blend;
    EXPECT_TRUE(same_pixels(FaceEnhancer()._blend_frame(temp, paste), grey_row(row.expected)))
        << "blend " << row.blend;
  }
}

TEST(FaceEnhancer, RestoredFaceIsPastedAndBlended) {
  struct Row { double blend; cv::Vec3b centre; };
  // Over a black frame, blend 60 leaves 0.6 of the restored colour: 57.6, 76.8 and 153 round to
  // 58, 77 and 153.
  const Row rows[] = {{100, {96, 128, 255}}, {60, {58, 77, 153}}};
  const cv::Mat frame(192, 256, CV_8UC3, cv::Scalar::all(0));
  for (const Row& row : rows) {
    ConfigGuard guard;
    EnhancerModelOptions options;
    // Given in red, green, blue order; it becomes the pixel (96, 128, 255) whatever the crop
    // holds.
    options.constant_output = std::array<float, 3>{1.0f, 0.0f, -0.25f};
    global_config().face_enhancer_model = write_enhancer(options);
    global_config().face_enhancer_blend = row.blend;
    global_config().face_mask_blur = 0;  // an unblurred mask is exactly 1 inside
    const cv::Mat enhanced = FaceEnhancer().enhance_face(frame, kFace);
    EXPECT_EQ(enhanced.at<cv::Vec3b>(kFaceCentre), row.centre) << "blend " << row.blend;
    EXPECT_EQ(enhanced.at<cv::Vec3b>(150, 200), cv::Vec3b(0, 0, 0)) << "outside the crop";
    // countNonZero accepts one channel only, so the frame is viewed as a single-channel array
    // first.
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0) << "the given frame is unchanged";
  }
}

TEST(FaceEnhancer, AWeightInputIsFedOneFloat64One) {
  const cv::Mat frame = testlib::draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(30, 90, 200), 32},
                                                                {{40, 40}, cv::Scalar(250, 5, 60), 8}});
  std::vector<cv::Mat> results;
  for (bool with_weight : {false, true}) {
    ConfigGuard guard;
    EnhancerModelOptions options;
    options.with_weight = with_weight;
    global_config().face_enhancer_model = write_enhancer(options);
    // At 100 the original frame has no weight, so a difference in the restored face is not
    // diluted.
    global_config().face_enhancer_blend = 100;
    results.push_back(FaceEnhancer().enhance_face(frame, kFace));
  }
  // The model multiplies by the weight, so anything but 1.0 would show.
  EXPECT_TRUE(same_pixels(results[0], results[1]));
}

// Tests that need a slow task use the busy model in place of the plain one.
TEST(FaceEnhancer, ABusyModelRestoresExactlyLikeThePlainOne) {
  const cv::Mat frame = testlib::draw_faces(cv::Size(128, 96), {{{32, 32}, cv::Scalar(30, 90, 200), 32},
                                                                {{40, 40}, cv::Scalar(250, 5, 60), 8}});
  std::vector<cv::Mat> results;
  for (int busy_rounds : {0, 3}) {
    ConfigGuard guard;
    EnhancerModelOptions options;
    options.busy_rounds = busy_rounds;
    global_config().face_enhancer_model = write_enhancer(options);
    global_config().face_enhancer_blend = 100;
    results.push_back(FaceEnhancer().enhance_face(frame, kFace));
  }
  EXPECT_TRUE(same_pixels(results[0], results[1]));
}

TEST(FaceEnhancer, AFrameWithoutThreeChannelsFailsBeforeTheModelIsPrepared) {
  ConfigGuard guard;
  // The model file is valid, so the exception has to come from the frame.
  global_config().face_enhancer_model = write_enhancer({});
  const cv::Mat frames[] = {cv::Mat(96, 128, CV_8UC4, cv::Scalar::all(9)),
                            cv::Mat(96, 128, CV_8UC1, cv::Scalar::all(9))};
  for (const cv::Mat& frame : frames) {
    // A new enhancer for each frame, so that model_path() reflects this call alone.
    FaceEnhancer enhancer;
    EXPECT_THROW(enhancer.enhance_face(frame, kFace), std::invalid_argument) << frame.channels();
    EXPECT_FALSE(enhancer.model_path().has_value()) << frame.channels();
  }
}

cv::Mat random_frame(cv::Size size, int type, int seed) {
  cv::Mat frame(size, type);
  cv::RNG rng(seed);
  // The upper bound is exclusive, so samples run from 0 to 255.
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// Frame -> crop: a face of `side` pixels centred on `centre`, turned by
// `angle`, fills a crop of `crop` pixels.
cv::Mat face_matrix(cv::Point2d centre, double side, double angle, int crop) {
  // `s` is the scale from frame to crop, about 2.13 for a side of 30 and a crop of 64. The
  // translation terms below cancel the rotated centre and add crop / 2, so `centre` lands exactly
  // in the middle of the crop.
  const double s = crop / side, a = s * std::cos(angle), b = s * std::sin(angle);
  return (cv::Mat_<double>(2, 3) << a, b, crop / 2.0 - a * centre.x - b * centre.y,  //
          -b, a, crop / 2.0 + b * centre.x - a * centre.y);
}

// Today's enhancer after the model: paste over the whole frame, then
// addWeighted of the two whole frames.
cv::Mat whole_frame_paste_and_blend(const cv::Mat& frame, const cv::Mat& restored,
                                    const cv::Mat& mask, const cv::Mat& matrix) {
  // The weight of the untouched frame: 0.4 for blend 60, -0.5 for 150, and NaN for a NaN blend.
  const double weight = 1 - global_config().face_enhancer_blend / 100;
  cv::Mat blended;
  cv::addWeighted(frame, weight, testlib::whole_frame_paste(frame, restored, mask, matrix),
                  1 - weight, 0, blended);
  return blended;
}

TEST(FaceEnhancer, PasteAndBlendMatchesTheWholeFrameOnesForEveryBlend) {
  struct Placement {
    const char* name;
    cv::Size frame;
    cv::Point2d centre;
    double side;
    double angle;
    int crop;
  };
  // The crop lies inside the frame, over one edge, over a corner, beside the frame, or around all
  // of it; each case clips the pasted area differently.
  const Placement placements[] = {
      {"inside", {97, 61}, {40.3, 30.7}, 30, 0.1, 64},
      {"bottom-right corner, odd frame", {97, 61}, {95, 60}, 40, -0.6, 64},
      {"top-left corner", {97, 61}, {1, 2}, 40, 2.1, 64},
      {"wholly outside", {97, 61}, {-60, 30}, 30, 0.1, 64},
      {"covers the frame", {40, 30}, {20, 15}, 150, 0.3, 64},
      {"1080p, enhancer crop", {1920, 1080}, {1210.5, 640.2}, 300, 0.12, 512},
      {"1080p, across the bottom edge", {1920, 1080}, {300, 1075}, 260, -0.3, 512},
  };
  // Values outside 0 to 100 extrapolate, and 1e9 gives weights near minus and plus ten million,
  // where rounding matters. A NaN weight also reaches pixels outside the crop, so the whole frame
  // has to follow the reference.
  const double blends[] = {60, 0, 100, 37.3, 99.999, 150, -50, 1e9,
                           std::numeric_limits<double>::quiet_NaN()};
  for (const Placement& p : placements) {
    const cv::Mat frame = random_frame(p.frame, CV_8UC3, p.frame.width);
    const cv::Mat restored = random_frame({p.crop, p.crop}, CV_8UC3, p.crop);
    const cv::Mat mask = pikora::create_static_box_mask({p.crop, p.crop}, 0.3, {0, 0, 0, 0});
    const cv::Mat matrix = face_matrix(p.centre, p.side, p.angle, p.crop);
    // A view into a wider array has gaps between its rows.
    cv::Mat canvas = random_frame({p.frame.width + 5, p.frame.height}, CV_8UC3, 3);
    // The canvas is 5 columns wider: 2 are left over before the view and 3 after it.
    cv::Mat view = canvas(cv::Rect(cv::Point(2, 0), p.frame));
    for (double blend : blends) {
      ConfigGuard guard;
      global_config().face_enhancer_blend = blend;
      const cv::Mat expected = whole_frame_paste_and_blend(frame, restored, mask, matrix);
      // _paste_and_blend writes into its first argument; the clone keeps `frame` intact for the
      // next blend.
      cv::Mat pasted = frame.clone();
      FaceEnhancer()._paste_and_blend(pasted, restored, mask, matrix);
      EXPECT_TRUE(same_pixels(pasted, expected)) << p.name << ", blend " << blend;

      // The previous round overwrote the view. Size and type match, so copyTo fills the existing
      // pixels and the view stays part of the canvas.
      frame.copyTo(view);
      // Has to be computed before the next call, which changes the view it reads from.
      const cv::Mat expected_view = whole_frame_paste_and_blend(view, restored, mask, matrix);
      FaceEnhancer()._paste_and_blend(view, restored, mask, matrix);
      EXPECT_TRUE(same_pixels(view, expected_view)) << p.name << ", blend " << blend << ", a view";
    }
  }
}

// With the enhancer that returns its input, the restored crop is the crop
// passed through the stage's own pre- and post-processing.
cv::Mat identity_restored(const FaceEnhancer& enhancer, const cv::Mat& crop) {
  // _prepare_crop_frame adds a batch axis that _normalize_crop_frame does not expect; batch_item
  // takes it off.
  return enhancer._normalize_crop_frame(pikora::batch_item(enhancer._prepare_crop_frame(crop)));
}

TEST(FaceEnhancer, EnhancedFramesEqualTheWholeFrameComputation) {
  const cv::Mat wide = testlib::draw_faces(cv::Size(1000, 600), {{{32, 32}, cv::Scalar(30, 90, 200)},
                                                                 {{900, 540}, cv::Scalar(250, 5, 60)}});
  // Noise of up to 64 gives the flat colours texture, so a crop shifted by a fraction of a pixel
  // would show.
  cv::Mat frame = wide + random_frame(wide.size(), CV_8UC3, 4) / 4;
  const Face faces[] = {kFace, face_with_landmarks(block_landmarks({900, 540}))};
  for (double blend : {60.0, 150.0}) {
    ConfigGuard guard;
    global_config().face_enhancer_model = write_enhancer({});
    global_config().face_enhancer_blend = blend;
    FaceEnhancer enhancer;
    for (const Face& face : faces) {
      // These points must equal the template enhance_face aligns to; another template would give
      // another crop and matrix, and the exact comparison would fail.
      const pikora::MaskedCrop cut = pikora::cut_masked_crop(frame, face.landmark_5, {
          cv::Point2d(0.37691676, 0.46864664), cv::Point2d(0.62285697, 0.46912813),
          cv::Point2d(0.50123859, 0.61331904), cv::Point2d(0.39308822, 0.725411),
          cv::Point2d(0.61150205, 0.72490465)}, {512, 512});
      const cv::Mat expected = whole_frame_paste_and_blend(
          frame, identity_restored(enhancer, cut.warped.crop_vision_frame), cut.crop_mask,
          cut.warped.affine_matrix);
      const cv::Mat before = frame.clone();
      EXPECT_TRUE(same_pixels(enhancer.enhance_face(frame, face), expected)) << "blend " << blend;
      EXPECT_TRUE(same_pixels(frame, before));
      // Both entry points must agree: enhance_face leaves its argument alone, while this one
      // writes into it.
      cv::Mat in_place = frame.clone();
      enhancer.enhance_face_in_place(in_place, face);
      EXPECT_TRUE(same_pixels(in_place, expected)) << "blend " << blend << ", in place";
      // The frame is not reset for the second blend either, so the round at 150 starts from what
      // the round at 60 left.
      frame = expected;  // the next face on the result, as the facade goes
    }
  }
}

}  // namespace
