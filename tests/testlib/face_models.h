#ifndef VELMORAN_TESTS_TESTLIB_FACE_MODELS_H_
#define VELMORAN_TESTS_TESTLIB_FACE_MODELS_H_

// Tiny ONNX models that honour the tensor interfaces of the four face model
// stages, cheap enough to run on every test. They are not networks: each is
// a few pooling and arithmetic nodes whose outputs can be worked out by
// hand.
//
// What the default models do, in terms of the test image (a BGR frame):
//
// Detector. A face is a square of side s (default 32) on a black
// background, aligned to the s-pixel grid of the detector input (the frame
// after it has been shrunk to fit the detector size and placed at the
// top-left of the canvas). For every active stride s the model averages
// each s x s block of the input and takes its brightest channel: the
// block's score is that value mapped back to a sample over 255, times the
// stride's gain. A uniform block of sample v in its brightest channel scores
// exactly float(v / 255) times the gain (255 scores 1, 204 scores 0.8f),
// black scores 0, so a dark frame has no face. Only anchor 0 of a cell
// carries the score; anchor 1 scores 0 and decodes to zero distances.
// For the block whose top-left corner (the anchor) is (ax, ay):
//   box        = (ax - s/2, ay - s/2, ax + 3s/2, ay + 3s/2), a 2s square
//                centred on the block (the boxes of neighbouring cells
//                overlap it by more than 0.1, so one square gives one face);
//   landmarks  = anchor + s/32 * landmark_pixels() below (eyes, nose, mouth).
// By default only stride 32 is active, so a face is a 32 x 32 square at a
// multiple of 32 in detector-input pixels.
//
// Embedder. The 112 x 112 crop (RGB planes, values in [-1, 1]) is averaged
// over 8 x 8 blocks; the embedding is the first 512 of those 588 averages
// plus 1. Black gives 0, so a black crop gives an all-zero embedding. The
// embedding scales with brightness and its direction follows colour: two
// lone squares of one colour are the same person (cosine 1 up to
// rounding), squares of different primary colours are not (cosine near 0).
//
// Swapper. Inputs "source" (1 x M, float32) and "target"; last initializer
// the N x M map (identity by default, float32 or float16). The default
// output is 0.5 * target + 0.5 * tint, where tint per RGB plane is the
// largest source element of that plane's part of the embedding (elements
// 0-195, 196-391, 392-511) over the largest source element: swapping moves
// the face half-way to the destination's colour.
//
// Enhancer. Input "input" and optionally "weight" (double[1]); the output is
// input times weight (or the input unchanged without "weight"), so a
// correctly fed enhancer returns the crop it was given.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "pikora/config.h"

namespace testlib {

// The default model file names of the four stages, from the toolkit's table.
extern const char* const kDetectorFileName;   // "scrfd_2.5g.onnx"
extern const char* const kEmbedderFileName;   // "arcface_w600k_r50.onnx"
extern const char* const kSwapperFileName;    // "inswapper_128_fp16.onnx"
extern const char* const kEnhancerFileName;   // "gfpgan_1.4.onnx"

// Work that changes no output, so that a stand-in can cost about what a real
// network costs: a stem convolution of the model's image input (kernel and
// stride `stride`, 3 to `channels` planes), then `layers` 3 x 3 convolutions
// of `channels` to `channels` planes, whose mean times zero is added to the
// model's first output. Each 3 x 3 layer costs (H / stride) * (W / stride) *
// channels^2 * 9 multiply-adds. The weights are averaging kernels, so every
// value stays finite and the added term is exactly zero.
struct ComputeLoad {
  int stride = 1;
  int channels = 0;  // 0: no load
  int layers = 0;
  // Stored as float16 and cast to float32 for the run, as in a float16
  // model file.
  bool float16_weights = false;
};

// Landmark positions in pixels from the anchor of a 32-pixel block, in the
// order left eye, right eye, nose, left mouth corner, right mouth corner.
// They are spread wider than the square, so the stages' aligned crops
// (some 75 to 100 pixels across at stride 32) reach well beyond it, and the
// crops of two faces two cells apart overlap.
const std::array<cv::Point2d, 5>& landmark_pixels();

struct DetectorModelOptions {
  int width = 640;   // detector size; must match face_detector_size
  int height = 640;
  // Declares the input's height and width (and so the outputs' row counts)
  // open, so one model serves every detector size; width and height are
  // then unused.
  bool any_size = false;
  // Gain of strides 8, 16 and 32; a gain of 0 makes that stride silent.
  std::array<float, 3> stride_gains{0.0f, 0.0f, 1.0f};
  ComputeLoad load;
};
void write_detector_model(const std::string& path, const DetectorModelOptions& options = {});

enum class EmbedderOutput {
  kPooled,  // the 512-element embedding described above
  kEcho,    // the input tensor itself, flattened (1 x 37632)
};
void write_embedder_model(const std::string& path, EmbedderOutput output = EmbedderOutput::kPooled,
                          const ComputeLoad& load = {});

enum class MapType { kFloat32, kFloat16 };
enum class InputOrder { kSourceTarget, kTargetSource };
enum class SwapperOutput {
  kTint,  // the colour swap described above; requires a 512-column map
  kEcho,  // plane c of the output is source[0][c % M] everywhere
};
struct SwapperModelOptions {
  MapType map_type = MapType::kFloat16;
  InputOrder input_order = InputOrder::kSourceTarget;
  SwapperOutput output = SwapperOutput::kTint;
  int rows = 512;  // N, the embedding length
  int cols = 512;  // M, the length of "source"
  // Row-major N x M values; empty means the identity.
  std::vector<float> map;
  ComputeLoad load;  // on "target"; its weights come before the map
};
void write_swapper_model(const std::string& path, const SwapperModelOptions& options = {});

struct EnhancerModelOptions {
  bool with_weight = false;
  // When set, every output pixel holds these values in planes 0, 1, 2,
  // whatever the input.
  std::optional<std::array<float, 3>> constant_output;
  // Rounds of 768 x 768 matrix products on the input whose result is
  // multiplied by zero and added: the output stays exactly the same, but
  // every run takes that much longer (some milliseconds a round).
  int busy_rounds = 0;
  ComputeLoad load;
};
void write_enhancer_model(const std::string& path, const EnhancerModelOptions& options = {});

// Writes the four default models under their default file names into
// `dir` (which must exist): detector for "640x640", float16 identity map,
// enhancer without "weight".
void write_all_models(const std::string& dir);

// Points the four model paths of `config` at those files in `dir`.
void point_at_models(pikora::GlobalConfig& config, const std::string& dir);

// The same as the four FACE_*_MODEL variables, for a server's environment.
std::vector<std::pair<std::string, std::string>> model_environment(const std::string& dir);

// A black frame of `size` with filled squares.
struct FaceSquare {
  cv::Point top_left;
  cv::Scalar bgr;
  int side = 32;
};
cv::Mat draw_faces(cv::Size size, const std::vector<FaceSquare>& squares);

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_FACE_MODELS_H_
