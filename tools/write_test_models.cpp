// Writes the tiny stand-in models that the tests use into a "models" folder,
// so that the whole service can be tried without the real model files. They
// honour the four stages' tensor interfaces but are not face networks: a
// "face" is a bright 32-pixel square on black, and a swap tints it.
//
// Usage: write_test_models [folder]
// Without a folder they go into "models" beside this command, which is where
// the server looks when it sits in the same folder.

#include <filesystem>
#include <iostream>
#include <string>

#include "testlib/face_models.h"
#include "velmor/face.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: " << argv[0] << " [folder]\n";
    return 2;
  }
  try {
    std::filesystem::path dir =
        argc == 2 ? std::filesystem::path(argv[1])
                  : std::filesystem::path(velmor::_get_model_path(testlib::kDetectorFileName))
                        .parent_path();
    std::filesystem::create_directories(dir);
    testlib::write_all_models(dir.string());
    std::cout << "wrote the test models into " << std::filesystem::absolute(dir).string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}
