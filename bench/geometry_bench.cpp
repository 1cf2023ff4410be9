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

// A face of a quarter of the frame's height (270 pixels at 1080p), rotated
// by a few degrees, left of the frame centre.
Matrix face_matrix(int crop, int frame_rows) {
  const double scale = crop / (frame_rows * 0.25);
  const double angle = 0.1;
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  const double cx = frame_rows * 0.75, cy = frame_rows * 0.36;
  return (cv::Mat_<double>(2, 3) << a, b, -a * cx - b * cy, -b, a, b * cx - a * cy);
}

// Arguments: frame rows (1080 or 2160, 16:9), crop side, crop type.
void BM_PasteBack(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int crop = static_cast<int>(state.range(1));
  const VisionFrame frame = random_frame(rows, rows * 16 / 9, CV_8UC3);
  const VisionFrame crop_frame = random_frame(crop, crop, static_cast<int>(state.range(2)));
  const Mask mask = pikora::create_static_box_mask({crop, crop}, 0.3, {0, 0, 0, 0});
  const Matrix matrix = face_matrix(crop, rows);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pikora::paste_back(frame, crop_frame, mask, matrix).data);
  }
}

// As BM_PasteBack, into the frame itself: the stages' path, without the
// copy of the frame.
void BM_PasteBackInPlace(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int crop = static_cast<int>(state.range(1));
  VisionFrame frame = random_frame(rows, rows * 16 / 9, CV_8UC3);
  const VisionFrame crop_frame = random_frame(crop, crop, static_cast<int>(state.range(2)));
  const Mask mask = pikora::create_static_box_mask({crop, crop}, 0.3, {0, 0, 0, 0});
  const Matrix matrix = face_matrix(crop, rows);
  for (auto _ : state) {
    pikora::paste_back_in_place(frame, crop_frame, mask, matrix);
    benchmark::DoNotOptimize(frame.data);
  }
}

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

// The swapper pastes a float32 128 crop, the enhancer an 8-bit 512 crop.
BENCHMARK(BM_PasteBack)
    ->ArgNames({"rows", "crop", "type"})
    ->Args({1080, 128, CV_32FC3})
    ->Args({1080, 512, CV_8UC3})
    ->Args({2160, 128, CV_32FC3})
    ->Args({2160, 512, CV_8UC3})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteBackInPlace)
    ->ArgNames({"rows", "crop", "type"})
    ->Args({1080, 128, CV_32FC3})
    ->Args({1080, 512, CV_8UC3})
    ->Args({2160, 128, CV_32FC3})
    ->Args({2160, 512, CV_8UC3})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxMaskMiss)->Arg(128)->Arg(512)->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxMaskHit);

}  // namespace
