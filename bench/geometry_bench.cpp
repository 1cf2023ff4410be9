#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "pikora/utils.h"

namespace {

using pikora::Mask;
using pikora::Matrix;
using pikora::VisionFrame;

VisionFrame random_frame(int rows, int cols, int type) {
  VisionFrame frame(rows, cols, type);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  return frame;
}

// A face of about 300 pixels rotated by a few degrees near the frame centre.
Matrix face_matrix(int crop) {
  const double scale = crop / 300.0;
  const double angle = 0.1;
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  return (cv::Mat_<double>(2, 3) << a, b, -a * 810 - b * 390, -b, a, b * 810 - a * 390);
}

void paste_on_full_hd(benchmark::State& state, int crop, int crop_type) {
  const VisionFrame frame = random_frame(1080, 1920, CV_8UC3);
  const VisionFrame crop_frame = random_frame(crop, crop, crop_type);
  const Mask mask = pikora::create_static_box_mask({crop, crop}, 0.3, {0, 0, 0, 0});
  const Matrix matrix = face_matrix(crop);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pikora::paste_back(frame, crop_frame, mask, matrix).data);
  }
}

void BM_PasteBackSwapperCrop(benchmark::State& state) { paste_on_full_hd(state, 128, CV_32FC3); }
void BM_PasteBackEnhancerCrop(benchmark::State& state) { paste_on_full_hd(state, 512, CV_8UC3); }

// Every iteration takes a blur value not seen before, so each call builds
// and caches a new mask; the iteration count bounds the cache's growth.
void BM_BoxMaskMiss(benchmark::State& state) {
  const int crop = static_cast<int>(state.range(0));
  static double blur = 0.3;
  for (auto _ : state) {
    blur += 1e-9;
    benchmark::DoNotOptimize(pikora::create_static_box_mask({crop, crop}, blur, {0, 0, 0, 0}).data);
  }
}

void BM_BoxMaskHit(benchmark::State& state) {
  pikora::create_static_box_mask({512, 512}, 0.3, {0, 0, 0, 0});
  for (auto _ : state) {
    benchmark::DoNotOptimize(pikora::create_static_box_mask({512, 512}, 0.3, {0, 0, 0, 0}).data);
  }
}

BENCHMARK(BM_PasteBackSwapperCrop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteBackEnhancerCrop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxMaskMiss)->Arg(128)->Arg(512)->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxMaskHit);

}  // namespace
