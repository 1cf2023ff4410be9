// File bytes through the service's image reading: velmor::_read_image reads
// the file, decodes it as stored and refuses what the toolkit cannot take.
// Each input gets a fresh file name, since the reader memoises by path.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>

#include "support/json.h"
#include "velmor/face.h"

namespace {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/image_read.XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

std::string write_input(const std::uint8_t* data, std::size_t size) {
  static unsigned long long count = 0;
  const std::string path = scratch_dir() + "/" + std::to_string(++count);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = write_input(data, size);
  try {
    const auto frame = velmor::_read_image(support::Json(path));
    if (frame && frame->depth() != CV_8U) std::abort();  // the reader's own promise
  } catch (const cv::Exception&) {
    // A decoder that gives up with an error is a failure the service catches.
  }
  ::unlink(path.c_str());
  return 0;
}
