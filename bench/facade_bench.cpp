// The stages' own whole-crop loops: building input tensors and turning
// outputs back into pixels. The model runs themselves are the model files'.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "pikora/config.h"
#include "pikora/core/detector.h"
#include "pikora/core/enhancer.h"
#include "pikora/core/swapper.h"
#include "pikora/utils.h"

namespace {

// Each benchmark builds its input and its stage object before the timed loop, so the loop holds
// just one stage method and what it allocates. Inputs come from a generator with a fixed seed, so
// runs see the same data and can be compared. Two sizes give an ordinary image, while three give a
// planar channels-first array like a model's output. The upper bound is exclusive, so 256 fills
// 8-bit channels with 0 to 255.
cv::Mat random_array(std::vector<int> sizes, int type, double low, double high) {
  cv::Mat array(static_cast<int>(sizes.size()), sizes.data(), type);
  cv::RNG rng(7);
  rng.fill(array, cv::RNG::UNIFORM, low, high);
  return array;
}

void BM_DetectorTensor(benchmark::State& state) {
  // This setting is global to the process and is not restored, so it also holds for the benchmarks
  // that run afterwards.
  pikora::global_config().face_detector_size = "640x640";
  const cv::Mat frame = random_array({360, 640}, CV_8UC3, 0, 256);
  pikora::FaceDetector detector;
  for (auto _ : state) benchmark::DoNotOptimize(detector._prepare_detect_frame(frame).data);
}

void BM_SwapperCropTensor(benchmark::State& state) {
  const cv::Mat crop = random_array({128, 128}, CV_8UC3, 0, 256);
  pikora::FaceSwapper swapper;
  for (auto _ : state) benchmark::DoNotOptimize(swapper._prepare_crop_frame(crop).data);
}

void BM_SwapperOutputToCrop(benchmark::State& state) {
  // The values run past 0 and 1 at both ends, so the input is not confined to the unit range.
  const cv::Mat output = random_array({3, 128, 128}, CV_32F, -0.2, 1.2);
  pikora::FaceSwapper swapper;
  for (auto _ : state) benchmark::DoNotOptimize(swapper._normalize_crop_frame(output).data);
}

void BM_EnhancerCropTensor(benchmark::State& state) {
  const cv::Mat crop = random_array({512, 512}, CV_8UC3, 0, 256);
  pikora::FaceEnhancer enhancer;
  for (auto _ : state) benchmark::DoNotOptimize(enhancer._prepare_crop_frame(crop).data);
}

void BM_EnhancerOutputToCrop(benchmark::State& state) {
  // The range here is centred on zero and runs slightly past -1 and 1, unlike the swapper's output
  // above.
  const cv::Mat output = random_array({3, 512, 512}, CV_32F, -1.2, 1.2);
  pikora::FaceEnhancer enhancer;
  for (auto _ : state) benchmark::DoNotOptimize(enhancer._normalize_crop_frame(output).data);
}

// The public whole-frame blend step; enhance_face blends in place.
// Argument: frame rows (16:9).
void BM_EnhancerBlend(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  // Multiplying before dividing matters in integers: 1080 * 16 / 9 is 1920, whereas 16 / 9 alone
  // would be 1 and give a square frame.
  const cv::Mat temp = random_array({rows, rows * 16 / 9}, CV_8UC3, 0, 256);
  const cv::Mat paste = random_array({rows, rows * 16 / 9}, CV_8UC3, 0, 256);
  pikora::FaceEnhancer enhancer;
  for (auto _ : state) benchmark::DoNotOptimize(enhancer._blend_frame(temp, paste).data);
}

// The enhancer's paste of its 512 crop and blend, in the working frame.
// Argument: frame rows (16:9).
void BM_EnhancerPasteAndBlend(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  cv::Mat frame = random_array({rows, rows * 16 / 9}, CV_8UC3, 0, 256);
  const cv::Mat restored = random_array({512, 512}, CV_8UC3, 0, 256);
  const cv::Mat mask = pikora::create_static_box_mask({512, 512}, 0.3, {0, 0, 0, 0});
  // A face of a quarter of the frame's height, left of the centre.
  const double scale = 512 / (rows * 0.25), cx = rows * 0.75, cy = rows * 0.36;
  // Maps frame to crop coordinates, sending (cx, cy) to the crop's centre (256, 256). At 1080 rows
  // the scale is 512 / 270, about 1.896, and cx is 810, so the x offset is 256 - 1536 = -1280 and
  // frame columns 675 to 945 span the crop.
  const cv::Mat matrix = (cv::Mat_<double>(2, 3) << scale, 0, 256 - scale * cx, 0, scale, 256 - scale * cy);
  pikora::FaceEnhancer enhancer;
  for (auto _ : state) {
    // The frame is not reset between iterations, so each pass starts from what the previous one
    // left.
    enhancer._paste_and_blend(frame, restored, mask, matrix);
    benchmark::DoNotOptimize(frame.data);
  }
}

BENCHMARK(BM_DetectorTensor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapperCropTensor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapperOutputToCrop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnhancerCropTensor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnhancerOutputToCrop)->Unit(benchmark::kMillisecond);
// The body reads its row count from range(0), so an Arg is required; 2160 rows means four times
// the pixels of 1080.
BENCHMARK(BM_EnhancerBlend)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnhancerPasteAndBlend)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

}  // namespace
