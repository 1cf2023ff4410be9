// Writes the benchmark's stand-in models into a folder. They keep the four
// stages' tensor interfaces and the test models' logic (a "face" is a bright
// square on a dark background), and carry convolutions that cost about what
// the real networks cost, so the benchmark times the service around runs of
// realistic length. Not for the tests: the load makes each run slow.
//
// Usage: write_bench_models <folder>
// A file in the folder that is not one of this project's stand-in models
// (a real model, most likely) is never replaced: the command then writes
// nothing and fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "testlib/face_models.h"
#include "testlib/onnx_models.h"

namespace {

struct StandIn {
  const char* file_name;
  int side;  // of the square image input the load works on
  testlib::ComputeLoad load;
  std::function<void(const std::string&, const testlib::ComputeLoad&)> write;
};

// About 2.6, 6.3, 172 and 205 billion multiply-adds per run.
const StandIn kStandIns[] = {
    {testlib::kDetectorFileName, 640, {8, 64, 11, false},
     [](const std::string& path, const testlib::ComputeLoad& load) {
       testlib::DetectorModelOptions options;
       options.load = load;
       testlib::write_detector_model(path, options);
     }},
    {testlib::kEmbedderFileName, 112, {2, 128, 14, false},
     [](const std::string& path, const testlib::ComputeLoad& load) {
       testlib::write_embedder_model(path, testlib::EmbedderOutput::kPooled, load);
     }},
    {testlib::kSwapperFileName, 128, {4, 1024, 18, true},
     [](const std::string& path, const testlib::ComputeLoad& load) {
       testlib::SwapperModelOptions options;
       options.load = load;
       testlib::write_swapper_model(path, options);
     }},
    {testlib::kEnhancerFileName, 512, {4, 256, 21, false},
     [](const std::string& path, const testlib::ComputeLoad& load) {
       testlib::EnhancerModelOptions options;
       options.load = load;
       testlib::write_enhancer_model(path, options);
     }},
};

double giga_macs(const StandIn& s) {
  const double cells = static_cast<double>(s.side / s.load.stride) * (s.side / s.load.stride);
  const double c = s.load.channels;
  return cells * c * (3.0 * s.load.stride * s.load.stride + s.load.layers * c * 9) / 1e9;
}

// A file that writing would replace although this project did not write
// it. A dangling link counts: writing would follow it.
void require_own_or_absent(const std::filesystem::path& path) {
  if (std::filesystem::exists(std::filesystem::symlink_status(path)) && !testlib::is_test_model(path.string())) {
    throw std::runtime_error(path.string() + " is not a stand-in model of this project; not replacing it (nothing written)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: " << argv[0] << " <folder>\n";
    return 2;
  }
  try {
    const std::filesystem::path dir(argv[1]);
    for (const StandIn& s : kStandIns) require_own_or_absent(dir / s.file_name);
    std::filesystem::create_directories(dir);
    for (const StandIn& s : kStandIns) {
      s.write((dir / s.file_name).string(), s.load);
      std::cout << s.file_name << ": " << giga_macs(s) << " GMAC\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}
