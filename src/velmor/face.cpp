#include "velmor/face.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "pikora/model_stage.h"
#include "support/check_point.h"
#include "support/lru_cache.h"

namespace velmor {
namespace {

constexpr std::size_t kMemoSize = 12;

using PathKey = support::Json;
using PairKey = std::pair<support::Json, support::Json>;

// Arrays and objects have no stable identity as keys; they are refused
// before any cache is touched, the way an unhashable argument would be.
const PathKey& checked_key(const PathKey& value) {
  if (value.is_array() || value.is_object()) {
    throw std::invalid_argument(std::string("unusable cache key: ") + value.type_name());
  }
  return value;
}

PairKey checked_key(const support::Json& first, const support::Json& second) {
  return {checked_key(first), checked_key(second)};
}

std::string path_text(const support::Json& path) {
  if (!path.is_string()) {
    throw std::invalid_argument(std::string("path must be text, not ") + path.type_name());
  }
  return path.get<std::string>();
}

[[noreturn]] void throw_os_error(const std::string& what, const std::string& path) {
  const int error = errno;  // before building the message can change it
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Owns a file descriptor.
class File {
 public:
  File(const std::string& path, int flags) : path_(path) {
    // open() would stop at the NUL and reach another file, possibly the
    // input that is being swapped.
    if (path.find('\0') != std::string::npos) {
      throw std::invalid_argument("path holds a NUL byte");
    }
    // The interrupt handler is installed without SA_RESTART, and the signal
    // may land on this thread.
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_os_error("opening", path);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::vector<unsigned char> read_all() {
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return bytes;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error("reading", path_);
      bytes.insert(bytes.end(), buf, buf + n);
    }
  }

  void write_all(const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error("writing", path_);
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Position of the extension's dot in `path`, or npos when the extension is
// empty: no dot in the last component, or only dots before its last dot
// (".png", "..png").
std::size_t extension_dot(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return std::string::npos;
  for (std::size_t i = start; i < dot; ++i) {
    if (path[i] != '.') return dot;
  }
  return std::string::npos;
}

std::string extension_of(const std::string& path) {
  std::size_t dot = extension_dot(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string real_path(const char* path) {
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) throw_os_error("resolving", path);
  return resolved;
}

std::string executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    throw std::runtime_error("cannot find the executable's path");
  }
  return real_path(buf.data());
#else
  return real_path("/proc/self/exe");
#endif
}

pikora::VisionFrame decoded_or_throw(const std::optional<pikora::VisionFrame>& frame,
                                     const support::Json& path) {
  if (!frame) throw std::runtime_error("image does not decode: " + path.dump());
  return *frame;
}

struct ModelFile {
  std::optional<std::string> pikora::GlobalConfig::*field;
  const pikora::DefaultModel* model;  // for its file name
};

// In the order the stages are prepared.
const ModelFile kModelFiles[] = {
    {&pikora::GlobalConfig::face_detector_model, &pikora::kFaceDetectorModel},
    {&pikora::GlobalConfig::face_embedder_model, &pikora::kFaceEmbedderModel},
    {&pikora::GlobalConfig::face_swapper_model, &pikora::kFaceSwapperModel},
    {&pikora::GlobalConfig::face_enhancer_model, &pikora::kFaceEnhancerModel},
};

// The facade and the shared configuration hold no locks of their own, and
// one request at a time normally means one user. But a POST whose wait was
// interrupted leaves its worker running, and the next task or preload would
// then use them from a second thread at once. The wait for the lock passes
// check points, so a cancel, a timeout or an interrupt still ends it. It
// polls a plain mutex rather than waiting in try_lock_for, whose
// pthread_mutex_clocklock GCC 12's ThreadSanitizer does not see.
class FacadeLock {
 public:
  FacadeLock() {
    while (!mutex().try_lock()) {
      support::check_point();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FacadeLock() { mutex().unlock(); }
  FacadeLock(const FacadeLock&) = delete;
  FacadeLock& operator=(const FacadeLock&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex* const facade_mutex = new std::mutex();  // outlives exit
    return *facade_mutex;
  }
};

std::optional<std::string> write_swapped(const support::Json& input_path,
                                         const support::Json& face_path) {
  std::string save_path = _get_output_file_path(path_text(input_path));
  FacadeLock lock;
  pikora::VisionFrame output_img = _swap_face(input_path, face_path);
  support::check_point();
  _write_image(save_path, output_img);
  return save_path;
}

}  // namespace

pikora::Pikora& _pik() {
  // Never destroyed: its sessions must not be torn down at exit after the
  // inference engine's own statics are gone.
  static pikora::Pikora* const pik = new pikora::Pikora();
  return *pik;
}

bool load_models() {
  bool loaded = true;
  try {
    FacadeLock lock;
    pikora::GlobalConfig& config = _pik().config;
    for (const ModelFile& model : kModelFiles) {
      config.*model.field = _get_model_path(model.model->file_name);
    }
    _pik().prepare();
  } catch (...) {
    loaded = false;
  }
  // An interrupt that came while the models were opening belongs to the
  // preload, failed or not: it is taken here and makes the answer false.
  try {
    support::check_point();
  } catch (...) {
    loaded = false;
  }
  return loaded;
}

std::optional<std::string> swap_face(const support::Json& input_path,
                                     const support::Json& face_path) {
  static support::LruCache<PairKey, std::optional<std::string>> memo(kMemoSize);
  return memo.get_or_compute(checked_key(input_path, face_path),
                             [&]() -> std::optional<std::string> {
                               try {
                                 return write_swapped(input_path, face_path);
                               } catch (...) {
                                 return std::nullopt;
                               }
                             });
}

pikora::VisionFrame _swap_face(const support::Json& input_path, const support::Json& face_path) {
  static support::LruCache<PairKey, pikora::VisionFrame> memo(kMemoSize);
  return memo.get_or_compute(checked_key(input_path, face_path), [&] {
    std::optional<pikora::VisionFrame> vision_frame = _read_image(input_path);
    std::optional<pikora::Face> reference_face = _get_one_face(input_path);
    support::check_point();
    std::optional<pikora::Face> destination_face = _get_one_face(face_path);
    support::check_point();
    return _pik().swap_face(decoded_or_throw(vision_frame, input_path), reference_face,
                            destination_face);
  });
}

std::optional<pikora::Face> _get_one_face(const support::Json& face_path) {
  static support::LruCache<PathKey, std::optional<pikora::Face>> memo(kMemoSize);
  return memo.get_or_compute(checked_key(face_path), [&] {
    pikora::VisionFrame face_img = decoded_or_throw(_read_image(face_path), face_path);
    return _pik().get_one_face(face_img);
  });
}

std::optional<pikora::VisionFrame> _read_image(const support::Json& img_path) {
  static support::LruCache<PathKey, std::optional<pikora::VisionFrame>> memo(kMemoSize);
  return memo.get_or_compute(checked_key(img_path), [&]() -> std::optional<pikora::VisionFrame> {
    std::vector<unsigned char> bytes = File(path_text(img_path), O_RDONLY).read_all();
    cv::Mat frame = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    support::check_point();
    // Deeper samples (16-bit PNG, float EXR) would otherwise reach a toolkit
    // that reads every sample as 8 bits.
    if (frame.empty() || frame.depth() != CV_8U) return std::nullopt;
    return frame;
  });
}

void _write_image(const std::string& img_path, const pikora::VisionFrame& img) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension_of(img_path), img, bytes);
  File(img_path, O_WRONLY | O_CREAT | O_TRUNC).write_all(bytes);
}

std::string _get_output_file_path(const std::string& file_name) {
  std::size_t dot = extension_dot(file_name);
  if (dot == std::string::npos) return file_name + "_output";
  return file_name.substr(0, dot) + "_output" + file_name.substr(dot);
}

std::string _get_model_path(const std::string& file_name) {
  std::filesystem::path package_dir =
      std::filesystem::path(executable_path()).parent_path() / "velmor";
  return (package_dir / ".." / "models" / file_name).lexically_normal().string();
}

}  // namespace velmor
