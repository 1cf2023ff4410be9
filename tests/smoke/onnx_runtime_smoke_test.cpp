// Proves the dependency path end to end: a model built with ONNX's own
// protobuf classes is opened and run by ONNX Runtime.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <vector>

#include "testlib/onnx_models.h"

namespace {

using testlib::kAddOne;

TEST(OnnxRuntimeSmoke, RunsAModelBuiltFromText) {
  std::string dir = testlib::make_temp_dir("smoke");
  std::string path = dir + "/add_one.onnx";
  testlib::write_model(kAddOne, path);

  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "smoke");
  Ort::SessionOptions options;
  Ort::Session session(env, path.c_str(), options);

  std::array<float, 3> input{1.0f, 2.5f, -4.0f};
  std::array<int64_t, 2> shape{1, 3};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                      shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);

  ASSERT_EQ(outputs.size(), 1u);
  const float* y = outputs[0].GetTensorData<float>();
  EXPECT_EQ(std::vector<float>(y, y + 3), (std::vector<float>{2.0f, 3.5f, -3.0f}));
}

}  // namespace
