#include "pikora/inference.h"

#include <cpu_provider_factory.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <onnx/onnx_pb.h>
#include <onnxruntime_session_options_config_keys.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "pikora/config.h"
#include "support/check_point.h"
#include "support/lru_cache.h"
#include "support/never_destroyed.h"
#include "support/os_error.h"

namespace pikora {

namespace {

// ONNX's TensorProto data types and ONNX Runtime's element types share one
// numbering, so one table serves model files and session tensors alike.
struct ElementType {
  int onnx_type;
  int depth;
  const char* name;
};

constexpr ElementType kElementTypes[] = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, CV_32F, "float32"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, CV_16F, "float16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, CV_64F, "float64"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, CV_32S, "int32"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, CV_16S, "int16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, CV_16U, "uint16"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, CV_8S, "int8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, CV_8U, "uint8"},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, CV_8U, "bool"},
};

int depth_of_onnx_type(int onnx_type) {
  for (const auto& t : kElementTypes) {
    if (t.onnx_type == onnx_type) return t.depth;
  }
  throw std::runtime_error("tensor element type " + std::to_string(onnx_type) +
                           " has no array form");
}

ONNXTensorElementDataType onnx_type_of_depth(int depth) {
  for (const auto& t : kElementTypes) {
    if (t.depth == depth) return static_cast<ONNXTensorElementDataType>(t.onnx_type);
  }
  throw std::runtime_error("array depth " + std::to_string(depth) + " has no tensor form");
}

// cv::Mat needs two axes at least: a scalar becomes 1 x 1, one axis 1 x N.
std::vector<int> array_sizes(const std::vector<int64_t>& shape) {
  std::vector<int> sizes;
  for (int64_t dim : shape) {
    if (dim < 0 || dim > INT_MAX) {
      throw std::runtime_error("tensor axis of size " + std::to_string(dim) + " has no array form");
    }
    sizes.push_back(static_cast<int>(dim));
  }
  while (sizes.size() < 2) sizes.insert(sizes.begin(), 1);
  return sizes;
}

cv::Mat make_array(const std::vector<int64_t>& shape, int depth) {
  const std::vector<int> sizes = array_sizes(shape);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, 1));
}

size_t element_count(const std::vector<int64_t>& shape) {
  size_t count = 1;
  for (int64_t dim : shape) count *= static_cast<size_t>(dim);
  return count;
}

size_t byte_count(const cv::Mat& array) { return array.total() * array.elemSize(); }

// --- model files ---

onnx::ModelProto read_model_file(const std::string& model_path) {
  std::ifstream in(model_path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw support::os_error(error, "opening model file '" + model_path + "'");
  }
  google::protobuf::io::IstreamInputStream stream(&in);
  google::protobuf::io::CodedInputStream coded(&stream);
  coded.SetTotalBytesLimit(INT_MAX);
  onnx::ModelProto model;
  if (!model.ParseFromCodedStream(&coded) || !coded.ConsumedEntireMessage()) {
    throw std::runtime_error("model file '" + model_path + "' is not a valid ONNX model");
  }
  return model;
}

void require_count(size_t values, const cv::Mat& array) {
  if (values != array.total()) {
    throw std::runtime_error("initializer holds " + std::to_string(values) + " values for " +
                             std::to_string(array.total()) + " elements");
  }
}

template <typename T, typename Field>
void copy_values(const Field& field, cv::Mat& array) {
  require_count(static_cast<size_t>(field.size()), array);
  T* out = reinterpret_cast<T*>(array.data);
  for (int i = 0; i < field.size(); ++i) out[i] = static_cast<T>(field.Get(i));
}

// The narrow types (8- and 16-bit integers, bool, and float16 as its bit
// pattern) are stored widened in int32_data; each value is cut back to its
// own width.
void copy_int32_field(const onnx::TensorProto& tensor, cv::Mat& array) {
  const auto& field = tensor.int32_data();
  switch (array.depth()) {
    case CV_8U: return copy_values<uint8_t>(field, array);
    case CV_8S: return copy_values<int8_t>(field, array);
    case CV_16U:
    case CV_16F: return copy_values<uint16_t>(field, array);
    case CV_16S: return copy_values<int16_t>(field, array);
    default: return copy_values<int32_t>(field, array);
  }
}

void copy_raw_data(const std::string& raw, cv::Mat& array) {
  // Raw data is little-endian, as is every host this service builds for.
  if (raw.size() != byte_count(array)) {
    throw std::runtime_error("initializer holds " + std::to_string(raw.size()) + " bytes for " +
                             std::to_string(byte_count(array)));
  }
  std::memcpy(array.data, raw.data(), raw.size());
}

cv::Mat initializer_to_array(const onnx::TensorProto& tensor) {
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    throw std::runtime_error("initializer '" + tensor.name() + "' keeps its data in an external file");
  }
  std::vector<int64_t> shape(tensor.dims().begin(), tensor.dims().end());
  cv::Mat array = make_array(shape, depth_of_onnx_type(tensor.data_type()));
  if (tensor.has_raw_data()) {
    copy_raw_data(tensor.raw_data(), array);
  } else if (tensor.data_type() == onnx::TensorProto::FLOAT) {
    copy_values<float>(tensor.float_data(), array);
  } else if (tensor.data_type() == onnx::TensorProto::DOUBLE) {
    copy_values<double>(tensor.double_data(), array);
  } else {
    copy_int32_field(tensor, array);
  }
  return array;
}

cv::Mat read_last_initializer(const std::string& model_path) {
  onnx::ModelProto model = read_model_file(model_path);
  const auto& initializers = model.graph().initializer();
  if (initializers.empty()) {
    throw std::runtime_error("model file '" + model_path + "' has no initializer");
  }
  return initializer_to_array(initializers[initializers.size() - 1]);
}

// --- execution providers ---

template <typename Options, typename Create, typename Append, typename Release>
void append_with_default_options(Create create, Append append, Release release) {
  Options* options = nullptr;
  Ort::ThrowOnError(create(&options));
  std::unique_ptr<Options, Release> guard(options, release);
  append(*options);
}

void append_provider(Ort::SessionOptions& options, const std::string& name) {
  const OrtApi& api = Ort::GetApi();
  if (name == "CPUExecutionProvider") {
    // Appended at its place in the list: left to the engine's implicit
    // fallback it would always come last, after every other provider.
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, 1));
  } else if (name == "CUDAExecutionProvider") {
    append_with_default_options<OrtCUDAProviderOptionsV2>(
        api.CreateCUDAProviderOptions,
        [&](const OrtCUDAProviderOptionsV2& o) { options.AppendExecutionProvider_CUDA_V2(o); },
        api.ReleaseCUDAProviderOptions);
  } else if (name == "TensorrtExecutionProvider") {
    append_with_default_options<OrtTensorRTProviderOptionsV2>(
        api.CreateTensorRTProviderOptions,
        [&](const OrtTensorRTProviderOptionsV2& o) { options.AppendExecutionProvider_TensorRT_V2(o); },
        api.ReleaseTensorRTProviderOptions);
  } else if (name == "OpenVINOExecutionProvider") {
    options.AppendExecutionProvider_OpenVINO_V2();
  } else {
    static const std::map<std::string, std::string> kByShortName = {
        {"XnnpackExecutionProvider", "XNNPACK"},
        {"QNNExecutionProvider", "QNN"},
        {"SNPEExecutionProvider", "SNPE"},
    };
    auto it = kByShortName.find(name);
    if (it == kByShortName.end()) {
      throw std::runtime_error("execution provider '" + name + "' cannot be configured");
    }
    options.AppendExecutionProvider(it->second);
  }
}

void require_available(const std::string& name, const std::vector<std::string>& available) {
  for (const auto& offered : available) {
    if (offered == name) return;
  }
  std::string list;
  for (const auto& offered : available) list += (list.empty() ? "" : ", ") + offered;
  throw std::runtime_error("execution provider '" + name +
                           "' is not available; available providers: " + list);
}

// --- session tensors ---

std::vector<int64_t> array_shape(const cv::Mat& array) {
  std::vector<int64_t> shape;
  for (int i = 0; i < array.dims; ++i) shape.push_back(array.size[i]);
  if (array.channels() > 1) shape.push_back(array.channels());
  return shape;
}

Ort::Value array_to_tensor(const Ort::MemoryInfo& memory, const cv::Mat& array,
                           const std::vector<int64_t>& declared_shape) {
  std::vector<int64_t> shape = declared_shape.empty() ? array_shape(array) : declared_shape;
  if (element_count(shape) != array.total() * array.channels()) {
    throw std::invalid_argument("input shape does not hold the array's element count");
  }
  return Ort::Value::CreateTensor(memory, const_cast<uchar*>(array.data), byte_count(array),
                                  shape.data(), shape.size(), onnx_type_of_depth(array.depth()));
}

// Lends a run's output buffer to OpenCV: the array's data is the output
// value's own, and the value is released with the last array sharing it.
// Arrays OpenCV makes anew are the default allocator's.
class OutputValueAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override {
    delete static_cast<Ort::Value*>(data->userdata);
    delete data;
  }

  cv::Mat lend(Ort::Value value, const std::vector<int64_t>& shape, int depth) {
    const std::vector<int> sizes = array_sizes(shape);
    auto held = std::make_unique<Ort::Value>(std::move(value));
    auto* bytes = static_cast<uchar*>(held->GetTensorMutableRawData());
    cv::Mat array(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, 1), bytes);
    auto* owner = new cv::UMatData(this);
    owner->data = owner->origdata = bytes;
    owner->size = byte_count(array);
    owner->refcount = 1;
    owner->userdata = held.release();
    array.u = owner;
    array.allocator = this;
    return array;
  }
};

// Without a copy: a fresh array the enhancer's output's size costs more to
// fault in and fill than the stage's own steps on it.
cv::Mat output_to_array(Ort::Value value) {
  if (!value.IsTensor()) throw std::runtime_error("model output is not a tensor");
  auto info = value.GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> shape = info.GetShape();
  const int depth = depth_of_onnx_type(info.GetElementType());
  if (element_count(shape) == 0) return make_array(shape, depth);
  // Arrays in the memos outlive every static destroyed at exit.
  static support::NeverDestroyed<OutputValueAllocator> lender;
  return lender.get().lend(std::move(value), shape, depth);
}

// The names that `name_at(i, allocator)` gives for i below `count`.
template <typename NameAt>
std::vector<std::string> names_of(size_t count, NameAt name_at) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.emplace_back(name_at(i, allocator).get());
  return names;
}

std::vector<std::string> session_output_names(Ort::Session& session) {
  return names_of(session.GetOutputCount(), [&](size_t i, OrtAllocator* allocator) {
    return session.GetOutputNameAllocated(i, allocator);
  });
}

// Each session keeps a pool of its own (one thread per physical core) whose
// workers spin between the nodes of a run, so a node's work reaches them at
// once, and stop spinning when the run returns. Left spinning after a run
// they hold every core for about 40 ms, slowing the image steps between runs
// and the next session's run; a pool that never spins wakes its sleeping
// workers at every node. ONNX Runtime stops the spinning only for a
// session's own pool, not for the environment's shared one.
void spin_during_runs_only(Ort::SessionOptions& options) {
  options.AddConfigEntry(kOrtSessionOptionsConfigForceSpinningStop, "1");
}

RunObserver& run_observer() {
  static support::NeverDestroyed<RunObserver> observer;
  return observer.get();
}

std::vector<const char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

}  // namespace

Ort::Env& inference_environment() {
  // Sessions held by long-lived objects (the service's one facade) may
  // still be released during exit, and releasing a session after its
  // environment hangs in the engine's thread-pool shutdown.
  static support::NeverDestroyed<Ort::Env> env(ORT_LOGGING_LEVEL_ERROR, "velmoran");
  return env.get();
}

Ort::Session create_inference_session(const std::string& model_path,
                                      const std::optional<std::vector<std::string>>& providers) {
  Ort::Env& env = inference_environment();  // before any session exists
  const std::vector<std::string>& names = providers && !providers->empty()
                                              ? *providers
                                              : global_config().face_inference_providers;
  const std::vector<std::string> available = Ort::GetAvailableProviders();
  Ort::SessionOptions options;
  spin_during_runs_only(options);
  std::set<std::string> appended;
  for (const auto& name : names) {
    require_available(name, available);
    // The engine refuses a provider registered twice; a repeat adds nothing.
    if (appended.insert(name).second) append_provider(options, name);
  }
  return Ort::Session(env, model_path.c_str(), options);
}

cv::Mat load_model(const std::string& model_path) {
  static support::LruCache<std::string, cv::Mat> cache(0);
  return cache.get_or_compute(model_path, [&] { return read_last_initializer(model_path); });
}

std::vector<cv::Mat> run_session(Ort::Session& session, const std::vector<SessionInput>& inputs) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::vector<std::string> input_names;
  std::vector<cv::Mat> arrays;  // continuous, alive until the run has ended
  std::vector<Ort::Value> values;
  for (const auto& input : inputs) {
    input_names.push_back(input.name);
    arrays.push_back(input.tensor.isContinuous() ? input.tensor : input.tensor.clone());
    values.push_back(array_to_tensor(memory, arrays.back(), input.shape));
  }
  const std::vector<std::string> output_names = session_output_names(session);
  const auto in = c_strings(input_names);
  const auto out = c_strings(output_names);
  support::check_point();
  const auto start = std::chrono::steady_clock::now();
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in.data(), values.data(), values.size(),
                             out.data(), out.size());
  if (run_observer()) run_observer()(inputs, std::chrono::steady_clock::now() - start);
  support::check_point();
  std::vector<cv::Mat> results;
  for (auto& output : outputs) results.push_back(output_to_array(std::move(output)));
  return results;
}

void set_run_observer(RunObserver observer) { run_observer() = std::move(observer); }

std::vector<std::string> session_input_names(Ort::Session& session) {
  return names_of(session.GetInputCount(), [&](size_t i, OrtAllocator* allocator) {
    return session.GetInputNameAllocated(i, allocator);
  });
}

}  // namespace pikora
