/*
 * Writes small ONNX models whose outputs can be worked out by hand, and draws test frames for
 * them. Each model writer builds the graph as ONNX text from its options, parses it, adds the
 * optional compute load and saves it; the swapper's map goes in after the load so that it stays
 * the last initializer. The text builders depend on names: the load finds its input by name, and
 * the stages of a graph hand values on under fixed names. The file names come from pikora, so the
 * models land where point_at_models() and model_environment() point.
 */
#include "testlib/face_models.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "pikora/default_models.h"
#include "testlib/onnx_models.h"

namespace testlib {

const char* const kDetectorFileName = pikora::kFaceDetectorModel.file_name;
const char* const kEmbedderFileName = pikora::kFaceEmbedderModel.file_name;
const char* const kSwapperFileName = pikora::kFaceSwapperModel.file_name;
const char* const kEnhancerFileName = pikora::kFaceEnhancerModel.file_name;

const std::array<cv::Point2d, 5>& landmark_pixels() {
  static const std::array<cv::Point2d, 5> pixels{cv::Point2d(4, 4), cv::Point2d(28, 4),
                                                 cv::Point2d(16, 18), cv::Point2d(6, 32),
                                                 cv::Point2d(26, 32)};
  return pixels;
}

namespace {

// Opset 17 matters to the node text: ReduceMax takes `axes` as an attribute there and as an input
// from 18 on.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
// 8 has to come first, since detector_signature() omits the comma before it, and the order must
// match `stride_gains`.
constexpr int kStrides[3] = {8, 16, 32};
constexpr int kEmbeddingSize = 512;
// Where each RGB plane's averages sit in the pooled embedding (14 x 14 per
// plane, the blue plane cut short at 512).
constexpr int kPlaneStarts[4] = {0, 196, 392, 512};

std::string number(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

// --- compute load ---

onnx::NodeProto* add_node(onnx::GraphProto& graph, const std::string& op,
                          const std::vector<std::string>& inputs, const std::string& output) {
  onnx::NodeProto* node = graph.add_node();
  node->set_op_type(op);
  for (const auto& input : inputs) node->add_input(input);
  node->add_output(output);
  return node;
}

void set_ints(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values) {
  onnx::AttributeProto* attribute = node.add_attribute();
  attribute->set_name(name);
  attribute->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) attribute->add_ints(v);
}

void set_int(onnx::NodeProto& node, const std::string& name, int64_t value) {
  onnx::AttributeProto* attribute = node.add_attribute();
  attribute->set_name(name);
  attribute->set_type(onnx::AttributeProto::INT);
  attribute->set_i(value);
}

// A constant-filled initializer; a float16 one is followed by a cast to
// float32, and the name of the float32 value is returned.
std::string add_filled_weights(onnx::GraphProto& graph, const std::string& name,
                               const std::vector<int64_t>& dims, float value, bool float16) {
  onnx::TensorProto* tensor = graph.add_initializer();
  tensor->set_name(name);
  // Starts at 1, so empty `dims` make a scalar with one value.
  size_t count = 1;
  for (int64_t d : dims) {
    tensor->add_dims(d);
    count *= static_cast<size_t>(d);
  }
  std::string raw;
  if (float16) {
    tensor->set_data_type(onnx::TensorProto::FLOAT16);
    const uint16_t bits = cv::float16_t(value).bits();
    for (size_t i = 0; i < count; ++i) raw.append(reinterpret_cast<const char*>(&bits), sizeof bits);
  } else {
    tensor->set_data_type(onnx::TensorProto::FLOAT);
    for (size_t i = 0; i < count; ++i) raw.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  tensor->set_raw_data(raw);
  if (!float16) return name;
  // The Cast is added right away, before the node that will read it: ONNX wants the nodes of a
  // graph in topological order.
  set_int(*add_node(graph, "Cast", {name}, name + "_f32"), "to", onnx::TensorProto::FLOAT);
  return name + "_f32";
}

// Adds convolutions whose cost is real but whose result is multiplied by zero, then added to the
// first output. The weights are plain averages, so values stay in the range of the input: with
// stride 8 the stem sums 3 * 8 * 8 = 192 inputs times 1/192. For finite input the output keeps its
// values, and its name and shape stay too.
void add_compute_load(onnx::ModelProto& model, const std::string& input, const ComputeLoad& load) {
  if (load.channels <= 0) return;
  onnx::GraphProto& graph = *model.mutable_graph();
  const std::string output = graph.output(0).name();
  // Frees the output's name for the final Add. Inputs are left alone, so no node of the graph may
  // read the output by name; the graphs built here do not.
  for (auto& node : *graph.mutable_node()) {
    for (auto& name : *node.mutable_output()) {
      if (name == output) name = output + "_unloaded";
    }
  }
  const int64_t c = load.channels, s = load.stride;
  const std::string stem_w =
      add_filled_weights(graph, "load_stem_w", {c, 3, s, s}, 1.0f / (3 * s * s), load.float16_weights);
  // The layers share one weight tensor, so more layers cost more time but hardly more space in the
  // file.
  const std::string layer_w =
      add_filled_weights(graph, "load_w", {c, c, 3, 3}, 1.0f / (c * 9), load.float16_weights);
  onnx::NodeProto* stem = add_node(graph, "Conv", {input, stem_w}, "load_0");
  set_ints(*stem, "kernel_shape", {s, s});
  set_ints(*stem, "strides", {s, s});
  std::string last = "load_0";
  for (int i = 1; i <= load.layers; ++i) {
    const std::string next = "load_" + std::to_string(i);
    onnx::NodeProto* layer = add_node(graph, "Conv", {last, layer_w}, next);
    set_ints(*layer, "kernel_shape", {3, 3});
    // Padding by 1 keeps the grid's size under a 3 x 3 kernel, so the layers can be chained in any
    // number.
    set_ints(*layer, "pads", {1, 1, 1, 1});
    last = next;
  }
  // Without axes the mean runs over everything and, with keepdims 0, gives a scalar that
  // broadcasts against an output of any shape.
  set_int(*add_node(graph, "ReduceMean", {last}, "load_mean"), "keepdims", 0);
  const std::string zero = add_filled_weights(graph, "load_zero", {}, 0.0f, false);
  add_node(graph, "Mul", {"load_mean", zero}, "load_nothing");
  add_node(graph, "Add", {output + "_unloaded", "load_nothing"}, output);
}

// --- detector ---

struct StrideShape {
  int stride;
  int cells;  // (H // s) * (W // s)
};

std::string detector_signature(const std::vector<StrideShape>& shapes, const DetectorModelOptions& o) {
  std::ostringstream out;
  if (o.any_size) {
    out << "detector (float[1, 3, H, W] input) => (";
  } else {
    out << "detector (float[1, 3, " << o.height << ", " << o.width << "] input) => (";
  }
  const char* kinds[3] = {"score", "bbox", "kps"};
  const int columns[3] = {1, 4, 10};
  // Outputs are grouped by kind, then by stride: three scores, three boxes, three kps. Each cell
  // has two anchors, so stride 8 on a 640 x 640 input declares 80 * 80 * 2 = 12800 rows.
  for (int k = 0; k < 3; ++k) {
    for (const auto& s : shapes) {
      const std::string rows = o.any_size ? "N" + std::to_string(s.stride) : std::to_string(s.cells * 2);
      out << (k || s.stride != 8 ? ", " : "") << "float[" << rows << ", " << columns[k] << "] "
          << kinds[k] << "_" << s.stride;
    }
  }
  out << ")\n";
  return out.str();
}

// Rows of the constant per-cell pattern: anchor 0 then anchor 1 (zeros).
std::string cell_pattern(const std::vector<double>& anchor0) {
  std::ostringstream out;
  for (size_t i = 0; i < anchor0.size(); ++i) out << (i ? ", " : "") << number(anchor0[i]);
  // Each zero brings its own comma, so `anchor0` must not be empty. Four values give the eight
  // that a [1, 2, 4] constant needs.
  for (size_t i = 0; i < anchor0.size(); ++i) out << ", 0.0";
  return out.str();
}

// Landmarks in units of a 32-pixel stride, x before y: (28, 4) becomes 0.875, 0.125.
std::vector<double> landmark_offsets() {
  std::vector<double> offsets;
  for (const auto& p : landmark_pixels()) {
    offsets.push_back(p.x / 32.0);
    offsets.push_back(p.y / 32.0);
  }
  return offsets;
}

// The score is the brightness of a cell: the average of each plane over stride x stride pixels,
// the largest plane taken. Times 128, plus 127.5, divided by 255 maps an input of -127.5/128 to 0
// and 127.5/128 to 1, before the gain. Multiplying the [cells, 1] column by {1, 0} gives the
// second anchor a score of 0, and the reshape puts the two anchors of a cell in neighbouring rows.
// Boxes and points do not depend on the picture.
std::string detector_stride_nodes(const StrideShape& s, float gain) {
  const std::string n = std::to_string(s.stride);
  std::ostringstream nodes;
  nodes << "  pool_" << n << " = AveragePool <kernel_shape = [" << n << ", " << n << "], strides = [" << n
        << ", " << n << "]> (input)\n"
        << "  peak_" << n << " = ReduceMax <axes = [1], keepdims = 1> (pool_" << n << ")\n"
        << "  scaled_" << n << " = Mul(peak_" << n << ", c128)\n"
        << "  sample_" << n << " = Add(scaled_" << n << ", c127_5)\n"
        << "  bright_" << n << " = Div(sample_" << n << ", c255)\n"
        << "  gain_" << n << " = Constant <value = float[1] {" << number(gain) << "}> ()\n"
        << "  gained_" << n << " = Mul(bright_" << n << ", gain_" << n << ")\n"
        << "  cells_" << n << " = Reshape(gained_" << n << ", column)\n"
        << "  pairs_" << n << " = Mul(cells_" << n << ", first_anchor)\n"
        << "  score_" << n << " = Reshape(pairs_" << n << ", column)\n"
        // One zero per cell, broadcast against the per-cell patterns, so
        // the grid follows the input's size.
        << "  cell_axis_" << n << " = Reshape(cells_" << n << ", cell_column)\n"
        << "  zeros_" << n << " = Mul(cell_axis_" << n << ", c0)\n"
        << "  boxes_" << n << " = Add(zeros_" << n << ", box_pattern)\n"
        << "  bbox_" << n << " = Reshape(boxes_" << n << ", rows4)\n"
        << "  points_" << n << " = Add(zeros_" << n << ", kps_pattern)\n"
        << "  kps_" << n << " = Reshape(points_" << n << ", rows10)\n";
  return nodes.str();
}

// The constants declared first are shared by the nodes of all three strides. The height and width
// are used for the declared shapes alone; the nodes follow the real input.
std::string detector_text(const DetectorModelOptions& o) {
  std::vector<StrideShape> shapes;
  for (int s : kStrides) shapes.push_back({s, (o.height / s) * (o.width / s)});
  std::ostringstream out;
  out << kHeader << detector_signature(shapes, o) << "{\n"
      << "  c128 = Constant <value = float[1] {128.0}> ()\n"
      << "  c127_5 = Constant <value = float[1] {127.5}> ()\n"
      << "  c255 = Constant <value = float[1] {255.0}> ()\n"
      << "  c0 = Constant <value = float[1] {0.0}> ()\n"
      << "  column = Constant <value = int64[2] {-1, 1}> ()\n"
      << "  cell_column = Constant <value = int64[3] {-1, 1, 1}> ()\n"
      << "  rows4 = Constant <value = int64[2] {-1, 4}> ()\n"
      << "  rows10 = Constant <value = int64[2] {-1, 10}> ()\n"
      << "  first_anchor = Constant <value = float[2] {1.0, 0.0}> ()\n"
      << "  box_pattern = Constant <value = float[1, 2, 4] {" << cell_pattern({0.5, 0.5, 1.5, 1.5})
      << "}> ()\n"
      << "  kps_pattern = Constant <value = float[1, 2, 10] {" << cell_pattern(landmark_offsets())
      << "}> ()\n";
  for (int i = 0; i < 3; ++i) out << detector_stride_nodes(shapes[i], o.stride_gains[i]);
  out << "}\n";
  return out.str();
}

// --- embedder ---

std::string embedder_text(EmbedderOutput output) {
  std::ostringstream out;
  out << kHeader;
  // The echo returns each input value in order, 3 * 112 * 112 = 37632 of them.
  if (output == EmbedderOutput::kEcho) {
    out << "embedder (float[1, 3, 112, 112] input) => (float[1, 37632] embedding) {\n"
        << "  embedding = Flatten <axis = 1> (input)\n}\n";
    return out.str();
  }
  // Pooling by 8 leaves 14 x 14 averages per plane, 588 in all, of which the first 512 are kept.
  // Adding one lifts averages from -1..1 to 0..2.
  out << "embedder (float[1, 3, 112, 112] input) => (float[1, 512] embedding) {\n"
      << "  pooled = AveragePool <kernel_shape = [8, 8], strides = [8, 8]> (input)\n"
      << "  flat = Flatten <axis = 1> (pooled)\n"
      << "  starts = Constant <value = int64[1] {0}> ()\n"
      << "  ends = Constant <value = int64[1] {512}> ()\n"
      << "  axes = Constant <value = int64[1] {1}> ()\n"
      << "  head = Slice(flat, starts, ends, axes)\n"
      << "  one = Constant <value = float[1] {1.0}> ()\n"
      << "  embedding = Add(head, one)\n}\n";
  return out.str();
}

// --- swapper ---

std::string swapper_signature(const SwapperModelOptions& o) {
  const std::string source = "float[1, " + std::to_string(o.cols) + "] source";
  const std::string target = "float[1, 3, 128, 128] target";
  // Only the order of the declarations changes; the nodes refer to both inputs by name.
  const bool source_first = o.input_order == InputOrder::kSourceTarget;
  return "swapper (" + (source_first ? source + ", " + target : target + ", " + source) +
         ") => (float[1, 3, 128, 128] output)\n";
}

// Blends the target half and half with a colour taken from the source: the peak of each plane's
// section over the overall peak. Peaks of 2, 1 and 0.5 give tints 1, 0.5 and 0.25, so a target of
// 0.2 becomes 0.6, 0.35 and 0.225. The lower bound of the divisor prevents a division by zero for
// an all-zero source.
std::string swapper_tint_nodes() {
  std::ostringstream out;
  out << "  axes = Constant <value = int64[1] {1}> ()\n";
  for (int c = 0; c < 3; ++c) {
    const std::string n = std::to_string(c);
    out << "  start_" << n << " = Constant <value = int64[1] {" << kPlaneStarts[c] << "}> ()\n"
        << "  end_" << n << " = Constant <value = int64[1] {" << kPlaneStarts[c + 1] << "}> ()\n"
        << "  part_" << n << " = Slice(source, start_" << n << ", end_" << n << ", axes)\n"
        << "  peak_" << n << " = ReduceMax <axes = [1], keepdims = 1> (part_" << n << ")\n";
  }
  out << "  peaks = Concat <axis = 1> (peak_0, peak_1, peak_2)\n"
      << "  overall = ReduceMax <axes = [1], keepdims = 1> (source)\n"
      << "  tiny = Constant <value = float[1] {0.000001}> ()\n"
      << "  divisor = Max(overall, tiny)\n"
      << "  tint = Div(peaks, divisor)\n"
      << "  planes = Constant <value = int64[4] {1, 3, 1, 1}> ()\n"
      << "  tint_planes = Reshape(tint, planes)\n"
      << "  half = Constant <value = float[1] {0.5}> ()\n"
      << "  kept = Mul(target, half)\n"
      << "  added = Mul(tint_planes, half)\n"
      << "  output = Add(kept, added)\n";
  return out.str();
}

std::string swapper_echo_nodes(int cols) {
  std::ostringstream out;
  // Fills each plane with one source value. The remainders keep the indices valid for a narrow
  // source: 2 columns pick 0, 1, 0. `cols` must not be 0.
  out << "  picks = Constant <value = int64[3] {0, " << 1 % cols << ", " << 2 % cols << "}> ()\n"
      << "  picked = Gather <axis = 1> (source, picks)\n"
      << "  planes = Constant <value = int64[4] {1, 3, 1, 1}> ()\n"
      << "  values = Reshape(picked, planes)\n"
      << "  zero = Constant <value = float[1] {0.0}> ()\n"
      << "  cleared = Mul(target, zero)\n"
      << "  output = Add(cleared, values)\n";
  return out.str();
}

std::string swapper_text(const SwapperModelOptions& o) {
  std::ostringstream out;
  out << kHeader << swapper_signature(o) << "{\n"
      << (o.output == SwapperOutput::kTint ? swapper_tint_nodes() : swapper_echo_nodes(o.cols)) << "}\n";
  return out.str();
}

std::vector<float> map_values(const SwapperModelOptions& o) {
  if (!o.map.empty()) {
    if (o.map.size() != static_cast<size_t>(o.rows) * o.cols) {
      throw std::invalid_argument("swapper map needs rows * cols values");
    }
    return o.map;
  }
  std::vector<float> identity(static_cast<size_t>(o.rows) * o.cols, 0.0f);
  // A map that is not square gets ones down to its shorter side: 2 x 3 gives 1 0 0, 0 1 0.
  for (int i = 0; i < std::min(o.rows, o.cols); ++i) identity[static_cast<size_t>(i) * o.cols + i] = 1.0f;
  return identity;
}

// The map as the last initializer, stored as raw little-endian values.
void append_map(onnx::ModelProto& model, const SwapperModelOptions& o) {
  const std::vector<float> values = map_values(o);
  onnx::TensorProto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name("emap");
  tensor->add_dims(o.rows);
  tensor->add_dims(o.cols);
  std::string raw;
  if (o.map_type == MapType::kFloat32) {
    tensor->set_data_type(onnx::TensorProto::FLOAT);
    raw.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  } else {
    tensor->set_data_type(onnx::TensorProto::FLOAT16);
    for (float v : values) {
      const cv::float16_t half(v);
      uint16_t bits = half.bits();
      raw.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
  }
  tensor->set_raw_data(raw);
}

// --- enhancer ---

// `rounds` products of the input's 768 x 768 Gram matrix, each squashed by
// Tanh so that nothing overflows, reduced to zero: "busy_zero" is +0 for
// any finite input.
std::string busy_nodes(int rounds) {
  // 3 * 512 * 512 input values are exactly 768 * 1024, so the reshape fits. Round i reads busy_i
  // and writes busy_(i+1), and the peak reads the last; with 0 rounds that is busy_0.
  std::ostringstream out;
  out << "  busy_shape = Constant <value = int64[2] {768, 1024}> ()\n"
      << "  busy_rows = Reshape(input, busy_shape)\n"
      << "  busy_columns = Transpose(busy_rows)\n"
      << "  busy_gram = MatMul(busy_rows, busy_columns)\n"
      << "  busy_0 = Tanh(busy_gram)\n";
  for (int i = 0; i < rounds; ++i) {
    out << "  busy_product_" << i << " = MatMul(busy_" << i << ", busy_gram)\n"
        << "  busy_" << i + 1 << " = Tanh(busy_product_" << i << ")\n";
  }
  out << "  busy_peak = ReduceMax <keepdims = 0> (busy_" << rounds << ")\n"
      << "  busy_nought = Constant <value = float {0.0}> ()\n"
      << "  busy_zero = Mul(busy_peak, busy_nought)\n";
  return out.str();
}

// Three steps hand on `weighted`, `restored` and `output`. A step that is switched off becomes an
// Identity, so the next one finds its input under the same name.
std::string enhancer_text(const EnhancerModelOptions& o) {
  std::ostringstream out;
  out << kHeader << "enhancer (float[1, 3, 512, 512] input"
      << (o.with_weight ? ", double[1] weight" : "") << ") => (float[1, 3, 512, 512] output) {\n";
  if (o.with_weight) {
    // Type 1 is FLOAT: the weight arrives as double, and Mul needs both operands in one type.
    out << "  gain = Cast <to = 1> (weight)\n"
        << "  weighted = Mul(input, gain)\n";
  } else {
    out << "  weighted = Identity(input)\n";
  }
  if (o.constant_output) {
    // Multiplying by zero keeps the shape and leaves the three values, one per plane in the order
    // given.
    const auto& c = *o.constant_output;
    out << "  zero = Constant <value = float[1] {0.0}> ()\n"
        << "  cleared = Mul(weighted, zero)\n"
        << "  values = Constant <value = float[1, 3, 1, 1] {" << number(c[0]) << ", " << number(c[1])
        << ", " << number(c[2]) << "}> ()\n"
        << "  restored = Add(cleared, values)\n";
  } else {
    out << "  restored = Identity(weighted)\n";
  }
  if (o.busy_rounds > 0) {
    out << busy_nodes(o.busy_rounds) << "  output = Add(restored, busy_zero)\n";
  } else {
    out << "  output = Identity(restored)\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace

void write_detector_model(const std::string& path, const DetectorModelOptions& options) {
  onnx::ModelProto model = parse_model(detector_text(options));
  add_compute_load(model, "input", options.load);
  save_model(model, path);
}

void write_embedder_model(const std::string& path, EmbedderOutput output, const ComputeLoad& load) {
  onnx::ModelProto model = parse_model(embedder_text(output));
  add_compute_load(model, "input", load);
  save_model(model, path);
}

void write_swapper_model(const std::string& path, const SwapperModelOptions& options) {
  // The tint slices the source up to 512, so another width is refused before a file is written.
  if (options.output == SwapperOutput::kTint && options.cols != kEmbeddingSize) {
    throw std::invalid_argument("the tint swapper needs a 512-element source");
  }
  onnx::ModelProto model = parse_model(swapper_text(options));
  // The load starts from the target, since its first convolution needs three planes.
  add_compute_load(model, "target", options.load);
  append_map(model, options);
  save_model(model, path);
}

void write_enhancer_model(const std::string& path, const EnhancerModelOptions& options) {
  onnx::ModelProto model = parse_model(enhancer_text(options));
  add_compute_load(model, "input", options.load);
  save_model(model, path);
}

void write_all_models(const std::string& dir) {
  write_detector_model(dir + "/" + kDetectorFileName);
  write_embedder_model(dir + "/" + kEmbedderFileName);
  write_swapper_model(dir + "/" + kSwapperFileName);
  write_enhancer_model(dir + "/" + kEnhancerFileName);
}

void point_at_models(pikora::GlobalConfig& config, const std::string& dir) {
  for (const pikora::StageModel& stage : pikora::kStageModels) {
    // `field` is a pointer to a member, so the table decides which setting of the config gets the
    // path.
    config.*stage.field = dir + "/" + stage.model->file_name;
  }
}

std::vector<std::pair<std::string, std::string>> model_environment(const std::string& dir) {
  return {{"FACE_DETECTOR_MODEL", dir + "/" + kDetectorFileName},
          {"FACE_EMBEDDER_MODEL", dir + "/" + kEmbedderFileName},
          {"FACE_SWAPPER_MODEL", dir + "/" + kSwapperFileName},
          {"FACE_ENHANCER_MODEL", dir + "/" + kEnhancerFileName}};
}

cv::Mat draw_faces(cv::Size size, const std::vector<FaceSquare>& squares) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
  for (const auto& square : squares) {
    const cv::Rect area(square.top_left, cv::Size(square.side, square.side));
    // The square is cut to the frame, since a region outside the matrix would throw: side 10 at x
    // = -4 keeps columns 0 to 5. Later squares paint over earlier ones.
    frame(area & cv::Rect(cv::Point(0, 0), size)).setTo(square.bgr);
  }
  return frame;
}

}  // namespace testlib
