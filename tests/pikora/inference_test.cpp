// Inference sessions, session runs and model initializers, on tiny models
// built from ONNX's text format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pikora/config.h"
#include "pikora/inference.h"
#include "support/check_point.h"
#include "testlib/onnx_models.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testlib::kAddOne;

// Declares its inputs b, a and its outputs difference, sum.
constexpr const char* kTwoWays = R"(
<ir_version: 8, opset_import: ["" : 17]>
two_ways (float[1, 2] b, float[1, 2] a) => (float[1, 2] difference, float[1, 2] sum) {
  difference = Sub(a, b)
  sum = Add(a, b)
}
)";

std::string model_file(const char* text, const std::string& name = "model.onnx") {
  std::string path = testlib::make_temp_dir("infer") + "/" + name;
  testlib::write_model(text, path);
  return path;
}

// Keeps the configured providers for the length of a test.
class ProvidersGuard {
 public:
  explicit ProvidersGuard(std::vector<std::string> providers)
      : _saved(pikora::global_config().face_inference_providers) {
    pikora::global_config().face_inference_providers = std::move(providers);
  }
  ~ProvidersGuard() { pikora::global_config().face_inference_providers = _saved; }

 private:
  std::vector<std::string> _saved;
};

std::string session_failure(const std::string& path,
                            const std::optional<std::vector<std::string>>& providers) {
  try {
    pikora::create_inference_session(path, providers);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

cv::Mat floats(std::vector<int> shape, std::vector<float> values) {
  cv::Mat array(static_cast<int>(shape.size()), shape.data(), CV_32F);
  std::memcpy(array.data, values.data(), values.size() * sizeof(float));
  return array;
}

std::vector<float> values_of(const cv::Mat& array) {
  const float* data = reinterpret_cast<const float*>(array.data);
  return std::vector<float>(data, data + array.total());
}

std::vector<int> shape_of(const cv::Mat& array) {
  return std::vector<int>(array.size.p, array.size.p + array.dims);
}

TEST(CreateInferenceSession, ProviderListsAreTakenFromTheCallOrTheConfiguration) {
  const std::string path = model_file(kAddOne);
  struct Row {
    const char* name;
    std::vector<std::string> configured;
    std::optional<std::vector<std::string>> given;
    const char* failure;  // nullptr: the session opens
  };
  const std::vector<Row> rows = {
      {"none uses the configured list", {"CPUExecutionProvider"}, std::nullopt, nullptr},
      {"none sees a bad configured name", {"NoSuchExecutionProvider"}, std::nullopt, "'NoSuchExecutionProvider'"},
      {"empty list uses the configured list", {"NoSuchExecutionProvider"}, std::vector<std::string>{}, "'NoSuchExecutionProvider'"},
      {"a given list wins over the configured one", {"NoSuchExecutionProvider"}, std::vector<std::string>{"CPUExecutionProvider"}, nullptr},
      {"the empty name is not offered", {"CPUExecutionProvider"}, std::vector<std::string>{""}, "''"},
      {"a blank before a name is kept", {" CPUExecutionProvider"}, std::nullopt, "' CPUExecutionProvider'"},
      {"every name of the list is checked", {"CPUExecutionProvider"}, std::vector<std::string>{"CPUExecutionProvider", "Bogus"}, "'Bogus'"},
      {"a repeated name is taken once", {"CPUExecutionProvider", "CPUExecutionProvider"}, std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    ProvidersGuard guard(row.configured);
    std::string failure = session_failure(path, row.given);
    if (row.failure) {
      EXPECT_THAT(failure, HasSubstr(row.failure)) << row.name;
    } else {
      EXPECT_EQ(failure, "(no failure)") << row.name;
    }
  }
}

TEST(CreateInferenceSession, EngineErrorsReachTheCaller) {
  const std::string folder = testlib::make_temp_dir("infer");
  std::ofstream(folder + "/garbage.onnx") << "this is not a model";
  EXPECT_THROW(pikora::create_inference_session(folder + "/missing.onnx"), Ort::Exception);
  EXPECT_THROW(pikora::create_inference_session(folder + "/garbage.onnx"), Ort::Exception);
}

TEST(RunSession, FeedsByNameAndReturnsEveryOutputInModelOrder) {
  Ort::Session session = pikora::create_inference_session(model_file(kTwoWays));

  std::vector<cv::Mat> outputs = pikora::run_session(
      session, {{"a", floats({1, 2}, {5.0f, 7.0f})}, {"b", floats({1, 2}, {1.0f, 0.5f})}});

  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(values_of(outputs[0]), (std::vector<float>{4.0f, 6.5f}));  // difference
  EXPECT_EQ(values_of(outputs[1]), (std::vector<float>{6.0f, 7.5f}));  // sum
  EXPECT_EQ(pikora::session_input_names(session), (std::vector<std::string>{"b", "a"}));
}

TEST(RunSession, KeepsShapeAndElementTypeOfEachOutput) {
  struct Row {
    const char* type;
    int depth;
    cv::Mat input;
  };
  cv::Mat halves(std::vector<int>{1, 2, 2}, CV_16F, cv::Scalar(0.5));
  cv::Mat doubles(std::vector<int>{2, 1}, CV_64F, cv::Scalar(-1.25));
  cv::Mat ints(std::vector<int>{1, 3}, CV_32S, cv::Scalar(-7));
  cv::Mat bytes(std::vector<int>{2, 2, 1, 1}, CV_8U, cv::Scalar(200));
  for (const Row& row : {Row{"float16[1, 2, 2]", CV_16F, halves}, Row{"double[2, 1]", CV_64F, doubles},
                         Row{"int32[1, 3]", CV_32S, ints}, Row{"uint8[2, 2, 1, 1]", CV_8U, bytes}}) {
    std::string text = std::string("<ir_version: 8, opset_import: [\"\" : 17]>\nsame (") + row.type +
                       " x) => (" + row.type + " y) {\n  y = Identity(x)\n}\n";
    Ort::Session session = pikora::create_inference_session(model_file(text.c_str()));

    std::vector<cv::Mat> outputs = pikora::run_session(session, {{"x", row.input}});

    ASSERT_EQ(outputs.size(), 1u) << row.type;
    EXPECT_EQ(outputs[0].depth(), row.depth) << row.type;
    EXPECT_EQ(shape_of(outputs[0]), shape_of(row.input)) << row.type;
    EXPECT_EQ(std::memcmp(outputs[0].data, row.input.data, row.input.total() * row.input.elemSize()), 0)
        << row.type;
  }
}

TEST(RunSession, AnExplicitShapeFeedsOneAxisInputs) {
  const char* text = R"(
<ir_version: 8, opset_import: ["" : 17]>
scale (double[1] weight) => (double[1] y) {
  two = Constant <value = double[1] {2.0}> ()
  y = Mul(weight, two)
}
)";
  Ort::Session session = pikora::create_inference_session(model_file(text));
  cv::Mat one(1, 1, CV_64F, cv::Scalar(1.5));

  std::vector<cv::Mat> outputs = pikora::run_session(session, {{"weight", one, {1}}});

  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].total(), 1u);
  EXPECT_EQ(outputs[0].at<double>(0), 3.0);
  EXPECT_THROW(pikora::run_session(session, {{"weight", one, {2}}}), std::invalid_argument)
      << "a shape that does not hold the array's elements must not read past it";
}

TEST(RunSession, PassesCheckPointsBeforeAndAfterTheRun) {
  Ort::Session session = pikora::create_inference_session(model_file(kAddOne));
  int calls = 0;
  auto previous = support::set_check_point_hook([&] { ++calls; });
  pikora::run_session(session, {{"x", floats({1, 3}, {1, 2, 3})}});
  EXPECT_EQ(calls, 2);

  struct Stop {};
  support::set_check_point_hook([&] {
    if (++calls == 4) throw Stop{};
  });
  EXPECT_THROW(pikora::run_session(session, {{"x", floats({1, 3}, {1, 2, 3})}}), Stop)
      << "a stop raised after the run must not be swallowed";
  support::set_check_point_hook(previous);
}

// Products of small integers are exact in float32, whatever the order of
// the sums, so every thread can check its own results exactly.
constexpr const char* kProduct = R"(
<ir_version: 8, opset_import: ["" : 17]>
product (float[128, 256] a, float[256, 128] b) => (float[128, 128] y) {
  y = MatMul(a, b)
}
)";

cv::Mat pattern(int rows, int cols, int seed) {
  cv::Mat array(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) array.at<float>(r, c) = static_cast<float>((r * 7 + c * 3 + seed) % 5);
  }
  return array;
}

TEST(RunSession, SessionsRunAtOnceFromSeveralThreadsGiveTheirOwnResults) {
  const std::string path = model_file(kProduct);
  constexpr int kThreads = 4, kRuns = 10;
  std::vector<Ort::Session> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.push_back(pikora::create_inference_session(path));
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < kRuns; ++run) {
        const cv::Mat a = pattern(128, 256, t * kRuns + run), b = pattern(256, 128, t);
        const cv::Mat expected = a * b;
        const cv::Mat y = pikora::run_session(sessions[t], {{"a", a}, {"b", b}}).at(0);
        wrong[t] += cv::countNonZero(y != expected) > 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Outputs are handed over without a copy: each must keep its own values
// after later runs and after its session is gone, in every view of it.
TEST(RunSession, OutputsStayTheirOwnAfterLaterRunsAndTheSession) {
  const cv::Mat b = pattern(256, 128, 1);
  std::vector<cv::Mat> kept, expected;
  cv::Mat view;  // a row of the first output, outliving that output
  {
    Ort::Session session = pikora::create_inference_session(model_file(kProduct));
    for (int run = 0; run < 3; ++run) {
      const cv::Mat a = pattern(128, 256, run);
      kept.push_back(pikora::run_session(session, {{"a", a}, {"b", b}}).at(0));
      expected.push_back(a * b);
    }
    view = kept[0].row(5);
    kept[1].setTo(-1);
    expected[1].setTo(-1);
  }
  const cv::Mat first_row = expected[0].row(5).clone();
  kept[0].release();
  for (size_t run = 1; run < kept.size(); ++run) {
    EXPECT_EQ(cv::countNonZero(kept[run] != expected[run]), 0) << "run " << run;
  }
  EXPECT_EQ(cv::countNonZero(view != first_row), 0);
  cv::Mat reused = kept[2];
  reused.create(3, 4, CV_8U);  // made anew, by OpenCV's own allocator
  reused.setTo(7);
  EXPECT_EQ(cv::countNonZero(kept[2] != expected[2]), 0);
}

double process_cpu_ms() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return time.tv_sec * 1e3 + time.tv_nsec / 1e6;
}

// The image steps between two runs need the cores: workers left spinning
// after a run would hold all of them for tens of milliseconds.
TEST(RunSession, TheEngineLeavesTheCoresIdleOnceARunReturns) {
  constexpr const char* kLargeProduct = R"(
<ir_version: 8, opset_import: ["" : 17]>
product (float[512, 512] a, float[512, 512] b) => (float[512, 512] y) {
  y = MatMul(a, b)
}
)";
  Ort::Session session = pikora::create_inference_session(model_file(kLargeProduct));
  const cv::Mat a = pattern(512, 512, 1), b = pattern(512, 512, 2);
  for (int run = 0; run < 3; ++run) pikora::run_session(session, {{"a", a}, {"b", b}});
  constexpr double kWindowMs = 20;
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kWindowMs));
  EXPECT_LT(process_cpu_ms() - before, kWindowMs) << "milliseconds of CPU while nothing ran";
}

TEST(RunSession, TheRunObserverSeesEverySuccessfulRunWithItsInputs) {
  Ort::Session session = pikora::create_inference_session(model_file(kAddOne));
  std::vector<std::string> seen;
  pikora::set_run_observer([&](const std::vector<pikora::SessionInput>& inputs, std::chrono::nanoseconds elapsed) {
    seen.push_back(inputs.at(0).name);
    EXPECT_GT(elapsed.count(), 0);
  });
  pikora::run_session(session, {{"x", floats({1, 3}, {1, 2, 3})}});
  EXPECT_THROW(pikora::run_session(session, {{"nope", floats({1, 3}, {1, 2, 3})}}), Ort::Exception);
  pikora::set_run_observer({});
  pikora::run_session(session, {{"x", floats({1, 3}, {1, 2, 3})}});
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
}

// --- load_model ---

constexpr const char* kWithInitializers = R"(
<ir_version: 8, opset_import: ["" : 17]>
with_map (float[1, 2] x) => (float[1, 3] y)
  <float[2] bias = {9.0, 9.0}, float[2, 3] map = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}>
{
  y = MatMul(x, map)
}
)";

// The parsed model of kWithInitializers with its last initializer replaced.
std::string model_with_last_initializer(const onnx::TensorProto& tensor) {
  onnx::ModelProto model = testlib::parse_model(kWithInitializers);
  *model.mutable_graph()->mutable_initializer()->rbegin() = tensor;
  std::string path = testlib::make_temp_dir("init") + "/model.onnx";
  testlib::save_model(model, path);
  return path;
}

onnx::TensorProto tensor(int data_type, std::vector<int64_t> dims) {
  onnx::TensorProto t;
  t.set_name("map");
  t.set_data_type(data_type);
  for (int64_t d : dims) t.add_dims(d);
  return t;
}

template <typename T>
std::string raw_bytes(std::vector<T> values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <typename T>
std::vector<T> elements(const cv::Mat& array) {
  const T* data = reinterpret_cast<const T*>(array.data);
  return std::vector<T>(data, data + array.total());
}

TEST(LoadModel, LastInitializerFromTheParsedText) {
  cv::Mat map = pikora::load_model(model_file(kWithInitializers));
  EXPECT_EQ(map.depth(), CV_32F);
  EXPECT_EQ(shape_of(map), (std::vector<int>{2, 3}));
  EXPECT_EQ(elements<float>(map), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(LoadModel, ReadsEachElementTypeFromRawDataAndTypedFields) {
  struct Row {
    const char* name;
    onnx::TensorProto tensor;
    int depth;
    std::vector<int> shape;
    std::string bytes;  // the expected elements, little-endian
  };
  std::vector<Row> rows;
  {
    auto t = tensor(onnx::TensorProto::FLOAT, {2, 1, 2});
    t.set_raw_data(raw_bytes<float>({0.5f, -1.0f, 3.25f, 1e-8f}));
    rows.push_back({"float32 raw, three axes", t, CV_32F, {2, 1, 2}, raw_bytes<float>({0.5f, -1.0f, 3.25f, 1e-8f})});
  }
  {
    // 1.0, -2.0, 65504 and the smallest subnormal, as float16 bit patterns
    auto t = tensor(onnx::TensorProto::FLOAT16, {2, 2});
    t.set_raw_data(raw_bytes<uint16_t>({0x3C00, 0xC000, 0x7BFF, 0x0001}));
    rows.push_back({"float16 raw", t, CV_16F, {2, 2}, raw_bytes<uint16_t>({0x3C00, 0xC000, 0x7BFF, 0x0001})});
  }
  {
    auto t = tensor(onnx::TensorProto::FLOAT16, {1, 3});
    for (int bits : {0x3C00, 0xC000, 0x8000}) t.add_int32_data(bits);
    rows.push_back({"float16 in int32_data", t, CV_16F, {1, 3}, raw_bytes<uint16_t>({0x3C00, 0xC000, 0x8000})});
  }
  {
    auto t = tensor(onnx::TensorProto::DOUBLE, {3, 1});
    for (double v : {0.1, -2.5, 1e300}) t.add_double_data(v);
    rows.push_back({"float64 in double_data", t, CV_64F, {3, 1}, raw_bytes<double>({0.1, -2.5, 1e300})});
  }
  {
    auto t = tensor(onnx::TensorProto::DOUBLE, {2, 1});
    t.set_raw_data(raw_bytes<double>({0.1, -0.0}));
    rows.push_back({"float64 raw", t, CV_64F, {2, 1}, raw_bytes<double>({0.1, -0.0})});
  }
  {
    auto t = tensor(onnx::TensorProto::INT32, {1, 2});
    for (int v : {-3, 2147483647}) t.add_int32_data(v);
    rows.push_back({"int32 in int32_data", t, CV_32S, {1, 2}, raw_bytes<int32_t>({-3, 2147483647})});
  }
  {
    auto t = tensor(onnx::TensorProto::INT8, {1, 2});
    for (int v : {-128, 127}) t.add_int32_data(v);
    rows.push_back({"int8 in int32_data", t, CV_8S, {1, 2}, raw_bytes<int8_t>({-128, 127})});
  }
  {
    auto t = tensor(onnx::TensorProto::FLOAT, {4});
    for (float v : {1.5f, 2.5f, 3.5f, 4.5f}) t.add_float_data(v);
    rows.push_back({"one axis becomes a row", t, CV_32F, {1, 4}, raw_bytes<float>({1.5f, 2.5f, 3.5f, 4.5f})});
  }
  for (const Row& row : rows) {
    cv::Mat array = pikora::load_model(model_with_last_initializer(row.tensor));
    EXPECT_EQ(array.depth(), row.depth) << row.name;
    EXPECT_EQ(array.channels(), 1) << row.name;
    EXPECT_EQ(shape_of(array), row.shape) << row.name;
    ASSERT_EQ(array.total() * array.elemSize(), row.bytes.size()) << row.name;
    EXPECT_EQ(std::memcmp(array.data, row.bytes.data(), row.bytes.size()), 0) << row.name;
  }
}

TEST(LoadModel, BrokenFilesFailWithAnError) {
  const std::string folder = testlib::make_temp_dir("init");
  std::ofstream(folder + "/garbage.onnx") << "\xff\xff\xff not a model";
  auto short_raw = tensor(onnx::TensorProto::FLOAT, {2, 2});
  short_raw.set_raw_data(raw_bytes<float>({1, 2, 3}));
  auto short_field = tensor(onnx::TensorProto::FLOAT, {2, 2});
  short_field.add_float_data(1);
  auto external = tensor(onnx::TensorProto::FLOAT, {1, 1});
  external.set_data_location(onnx::TensorProto::EXTERNAL);
  auto strings = tensor(onnx::TensorProto::STRING, {1, 1});
  strings.add_string_data("x");
  struct Row {
    const char* name;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"missing file", folder + "/missing.onnx"},
      {"not a model", folder + "/garbage.onnx"},
      {"no initializer", model_file(kAddOne)},
      {"raw data too short", model_with_last_initializer(short_raw)},
      {"typed field too short", model_with_last_initializer(short_field)},
      {"external data", model_with_last_initializer(external)},
      {"string elements", model_with_last_initializer(strings)},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(pikora::load_model(row.path), std::runtime_error) << row.name;
  }
}

TEST(LoadModel, MemoisedByPathTextAndHandsOutTheSameArray) {
  const std::string path = model_file(kWithInitializers);
  cv::Mat first = pikora::load_model(path);
  fs::remove(path);

  cv::Mat again = pikora::load_model(path);
  EXPECT_EQ(again.data, first.data) << "the file was read a second time";

  const std::string folder = fs::path(path).parent_path();
  testlib::write_model(kWithInitializers, path);
  const std::string saved_cwd = fs::current_path();
  fs::current_path(folder);
  cv::Mat relative = pikora::load_model("model.onnx");
  fs::current_path(saved_cwd);
  EXPECT_NE(relative.data, first.data) << "another text for the same file must read it again";
  EXPECT_EQ(elements<float>(relative), elements<float>(first));
}

TEST(LoadModel, FailureIsNotMemoised) {
  const std::string path = testlib::make_temp_dir("init") + "/later.onnx";
  EXPECT_THROW(pikora::load_model(path), std::runtime_error);
  testlib::write_model(kWithInitializers, path);
  EXPECT_EQ(elements<float>(pikora::load_model(path)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
