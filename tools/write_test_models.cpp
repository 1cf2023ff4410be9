// Writes the tiny stand-in models that the tests use into a "models" folder,
// so that the whole service can be tried without the real model files. They
// honour the four stages' tensor interfaces but are not face networks: a
// "face" is a bright 32-pixel square on black, and a swap tints it.
//
// Usage: write_test_models [folder]
// Without a folder they go into "models" beside this command, which is where
// the server looks when it sits in the same folder. A file there that is not
// one of these test models (a real model, most likely) is never replaced:
// the command then writes nothing and fails.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "testlib/face_models.h"
#include "testlib/onnx_models.h"
#include "velmor/face.h"

namespace {

namespace fs = std::filesystem;

const char* const kModelFileNames[] = {testlib::kDetectorFileName, testlib::kEmbedderFileName,
                                       testlib::kSwapperFileName, testlib::kEnhancerFileName};

// At most one argument, a folder. One that looks like an option is refused
// rather than taken for a folder ("--help" would otherwise become one).
bool arguments_ok(int argc, char** argv) {
  return argc <= 2 && (argc < 2 || argv[1][0] != '-');
}

// The first file in `dir` that writing would replace although it is not
// a test model, if any. A dangling link counts: writing would follow it.
std::optional<fs::path> foreign_file(const fs::path& dir) {
  for (const char* name : kModelFileNames) {
    const fs::path path = dir / name;
    if (fs::exists(fs::symlink_status(path)) && !testlib::is_test_model(path.string())) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (!arguments_ok(argc, argv)) {
    std::cerr << "usage: " << argv[0]
              << " [folder]  (no options; give a folder whose name starts with '-' as ./-name)\n";
    return 2;
  }
  try {
    const fs::path dir =
        argc == 2 ? fs::path(argv[1])
                  : fs::path(velmor::_get_model_path(testlib::kDetectorFileName)).parent_path();
    if (const std::optional<fs::path> foreign = foreign_file(dir)) {
      std::cerr << argv[0] << ": " << foreign->string()
                << " is not a test model of this command; not replacing it (nothing written)\n";
      return 1;
    }
    fs::create_directories(dir);
    testlib::write_all_models(dir.string());
    std::cout << "wrote the test models into " << fs::absolute(dir).string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}
