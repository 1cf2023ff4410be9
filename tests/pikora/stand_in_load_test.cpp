// The benchmark's stand-ins add convolutions to the test models; their
// outputs must stay exactly those of the plain models, or the benchmark
// would time a road on which other faces are found and swapped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pikora/inference.h"
#include "testlib/face_models.h"
#include "testlib/onnx_models.h"

namespace {

// The fixed seed makes the values repeatable; they lie between -1 and 1, so the input is not
// constant and a change in the outputs has a chance to show.
cv::Mat varied(std::vector<int> sizes, int seed) {
  cv::Mat array(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
  cv::RNG rng(seed);
  rng.fill(array, cv::RNG::UNIFORM, -1.0, 1.0);
  return array;
}

std::vector<cv::Mat> outputs(const std::string& path, const std::vector<pikora::SessionInput>& inputs) {
  Ort::Session session = pikora::create_inference_session(path);
  return pikora::run_session(session, inputs);
}

// Writes each model plain and then with two loads, runs all of them on the same inputs and demands
// identical outputs.
TEST(StandInLoad, ChangesNoOutputOfAnyModel) {
  const testlib::ComputeLoad load{4, 8, 2, false}, half_load{4, 8, 2, true};
  struct Row {
    const char* name;
    // Each model has its own options type, so a function that takes just the path and the load
    // gives the loop one way to write them all.
    std::function<void(const std::string&, const testlib::ComputeLoad&)> write;
    std::vector<pikora::SessionInput> inputs;
  };
  const cv::Mat detector_input = varied({1, 3, 64, 64}, 1);
  const std::vector<Row> rows = {
      {"detector",
       [](const std::string& p, const testlib::ComputeLoad& l) {
         testlib::DetectorModelOptions o;
         // The model must be written for the 64 by 64 size of detector_input.
         o.width = o.height = 64;
         o.load = l;
         testlib::write_detector_model(p, o);
       },
       {{"input", detector_input}}},
      {"embedder",
       [](const std::string& p, const testlib::ComputeLoad& l) {
         testlib::write_embedder_model(p, testlib::EmbedderOutput::kPooled, l);
       },
       {{"input", varied({1, 3, 112, 112}, 2)}}},
      {"swapper",
       [](const std::string& p, const testlib::ComputeLoad& l) {
         testlib::SwapperModelOptions o;
         o.load = l;
         testlib::write_swapper_model(p, o);
       },
       {{"target", varied({1, 3, 128, 128}, 3)}, {"source", varied({1, 512}, 4)}}},
      {"enhancer",
       [](const std::string& p, const testlib::ComputeLoad& l) {
         testlib::EnhancerModelOptions o;
         o.load = l;
         testlib::write_enhancer_model(p, o);
       },
       {{"input", varied({1, 3, 512, 512}, 5)}}},
  };
  const std::string dir = testlib::make_temp_dir("stand_in");
  for (const Row& row : rows) {
    // An empty ComputeLoad gives the reference model. Its outputs are computed once and compared
    // with both loaded variants.
    row.write(dir + "/plain.onnx", {});
    const std::vector<cv::Mat> plain = outputs(dir + "/plain.onnx", row.inputs);
    for (const auto& l : {load, half_load}) {
      row.write(dir + "/loaded.onnx", l);
      const std::vector<cv::Mat> loaded = outputs(dir + "/loaded.onnx", row.inputs);
      // Fatal, since the loop below indexes loaded by the size of plain.
      ASSERT_EQ(loaded.size(), plain.size()) << row.name;
      for (size_t i = 0; i < plain.size(); ++i) {
        // The largest absolute difference must be exactly zero; a tolerance would let a small
        // drift through.
        EXPECT_EQ(cv::norm(loaded[i], plain[i], cv::NORM_INF), 0.0)
            << row.name << " output " << i << (l.float16_weights ? " (float16 weights)" : "");
      }
    }
  }
}

// load_model has to return the swapper's 512 by 512 map even when a load adds weights to the file.
// Initializers for the load must therefore be written before the map, never after it.
TEST(StandInLoad, SwapperMapStaysTheLastInitializer) {
  const std::string path = testlib::make_temp_dir("stand_in") + "/swapper.onnx";
  testlib::SwapperModelOptions options;
  // This load uses float16 weights, the same type as the map, so the type check alone could not
  // tell them apart and the size is checked as well.
  options.load = {4, 8, 2, true};
  testlib::write_swapper_model(path, options);
  const cv::Mat map = pikora::load_model(path);
  EXPECT_EQ(map.depth(), CV_16F);
  EXPECT_EQ(map.rows, 512);
  EXPECT_EQ(map.cols, 512);
}

}  // namespace
