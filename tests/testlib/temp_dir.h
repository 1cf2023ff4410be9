#ifndef VELMORAN_TESTS_TESTLIB_TEMP_DIR_H_
#define VELMORAN_TESTS_TESTLIB_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <system_error>

#include "testlib/onnx_models.h"

namespace testlib {

// A fresh temporary folder (make_temp_dir), removed with everything in it
// when this object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_TEMP_DIR_H_
