#include "velmor/face.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

#include "async_tasks/typing.h"
#include "pikora/default_models.h"
#include "support/check_point.h"
#include "support/failure_log.h"
#include "support/json_key.h"
#include "support/lru_cache.h"
#include "support/never_destroyed.h"
#include "support/os_error.h"

namespace velmor {
namespace {

constexpr std::size_t kMemoSize = 12;

// Ordered by support::compare_json: a client picks these values, and
// nlohmann's own operator< over mixed numbers would corrupt the caches.
using PathKey = support::JsonKey;
using PairKey = std::pair<PathKey, PathKey>;

// Arrays and objects have no stable identity as keys, so they are refused
// before any cache is touched.
PathKey checked_key(const support::Json& value) {
  if (value.is_array() || value.is_object()) {
    throw std::invalid_argument(std::string("unusable cache key: ") + value.type_name());
  }
  return PathKey(value);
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
  throw support::os_error(error, what + " " + path);
}

// The path as the system calls take it. They stop at a NUL and would reach
// another file, possibly the input that is being swapped.
const char* system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::invalid_argument("path holds a NUL byte");
  }
  return path.c_str();
}

// Owns a file descriptor.
class File {
 public:
  File(const std::string& path, int flags) : path_(path) {
    const char* name = system_path(path);
    // The interrupt handler is installed without SA_RESTART, and the signal
    // may land on this thread.
    do {
      fd_ = ::open(name, flags | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_os_error("opening", path);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int descriptor() const { return fd_; }

  struct stat status() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw_os_error("examining", path_);
    return st;
  }

  // At most `limit` bytes, fewer when the file ends first.
  std::vector<unsigned char> read_up_to(std::size_t limit) {
    std::vector<unsigned char> bytes(limit);
    std::size_t done = 0;
    while (done < limit) {
      ssize_t n = ::read(fd_, bytes.data() + done, limit - done);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error("reading", path_);
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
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

  void set_mode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) throw_os_error("setting the mode of", path_);
  }

  void sync() {
    int result;
    do {
      result = ::fsync(fd_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw_os_error("flushing", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The bytes of a regular file. An ordinary photo is read into memory; a
// larger file is mapped read-only instead, so that the decoder brings in only
// the pages it touches and a huge file that is no image costs little memory.
// The price of a mapping: pages that another process cuts off the file while
// it is being decoded fault (SIGBUS) instead of reading short, so it is kept
// for files too large to be photos.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer.
    File file(path, O_RDONLY | O_NONBLOCK);
    const struct stat st = file.status();
    // A pipe, device or socket may never end.
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    // imdecode takes its buffer as a cv::Mat, whose sizes are int.
    if (st.st_size > INT_MAX) {
      throw std::runtime_error(path + " is too large to decode: " + std::to_string(st.st_size) +
                               " bytes");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ <= kLargestRead) {
      copy_ = file.read_up_to(size_);  // a file cut short meanwhile reads short
      size_ = copy_.size();
      return;
    }
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
    if (data == MAP_FAILED) throw_os_error("mapping", path);
    mapping_ = data;
  }
  ~FileBytes() {
    if (mapping_) ::munmap(mapping_, size_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // A view of the bytes, valid while this object lives; empty for an empty
  // file. Nothing may write through it (a mapping is read-only).
  cv::Mat bytes() const {
    if (size_ == 0) return cv::Mat();
    void* data = mapping_ ? mapping_ : const_cast<unsigned char*>(copy_.data());
    return cv::Mat(1, static_cast<int>(size_), CV_8U, data);
  }

 private:
  static constexpr std::size_t kLargestRead = std::size_t{64} << 20;

  std::vector<unsigned char> copy_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

// The folder part of `path`, with its trailing slash; empty for a bare name.
std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a write to `path` reaches: symbolic links in the last component
// are followed, dangling ones too, as open() would follow them, so an output
// behind a link is replaced and the link stays.
std::string link_target(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    char text[PATH_MAX];
    ssize_t n = ::readlink(system_path(target), text, sizeof text);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return target;  // not a link, or absent
    if (n < 0) throw_os_error("resolving", path);
    std::string link(text, static_cast<std::size_t>(n));
    target = !link.empty() && link.front() == '/' ? link : folder_of(target) + link;
  }
  errno = ELOOP;
  throw_os_error("resolving", path);
}

// The mode of the regular file at `path`, or none when nothing is there.
// Anything else there is refused before it is opened: a named pipe would
// block the open, and rename() would replace a device or socket entry.
std::optional<mode_t> existing_mode(const std::string& path) {
  struct stat st;
  if (::stat(system_path(path), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_os_error("examining", path);
  }
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
  return st.st_mode & 07777;
}

// A new file beside `destination`, under a name no one else uses, removed
// again unless it has been renamed over the destination. Created with mode
// 0666 less the umask, as open() gives a new output.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& destination) : destination_(destination) {
    static std::atomic<unsigned long> counter{0};
    constexpr int kAttempts = 100;  // names left by a process killed earlier
    for (int attempt = 1;; ++attempt) {
      path_ = folder_of(destination) + ".velmoran-" + std::to_string(::getpid()) + "-" +
              std::to_string(++counter) + ".tmp";
      try {
        file_.emplace(path_, O_WRONLY | O_CREAT | O_EXCL);
        return;
      } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists && attempt < kAttempts) continue;
        // The made-up name would tell a reader nothing.
        throw support::os_error(e.code().value(),
                                "creating a temporary file beside " + destination);
      }
    }
  }
  ~TemporaryFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  File& file() { return *file_; }

  // Flushes the content to disk first, so that after a crash the
  // destination holds the old file or the whole new one.
  void rename_over_destination() {
    file_->sync();
    if (::rename(path_.c_str(), system_path(destination_)) != 0) {
      throw_os_error("renaming " + path_ + " to", destination_);
    }
    renamed_ = true;
  }

 private:
  std::string destination_;
  std::string path_;
  std::optional<File> file_;
  bool renamed_ = false;
};

// Replaces the file at `path` whole with `bytes`, or leaves it as it was.
// An existing file keeps its mode, as it would when truncated in place.
void replace_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  const std::string target = link_target(path);
  const std::optional<mode_t> mode = existing_mode(target);
  TemporaryFile temporary(target);
  if (mode) temporary.file().set_mode(*mode);
  temporary.file().write_all(bytes);
  temporary.rename_over_destination();
}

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

// A path as the request gave it, for messages: JSON text, so that a number
// shows as a number and a line break cannot split a log line.
std::string shown(const support::Json& path) {
  return path.dump(-1, ' ', false, support::Json::error_handler_t::replace);
}

// The toolkit would refuse any other frame later, but without naming the file.
pikora::VisionFrame decoded_or_throw(const std::optional<pikora::VisionFrame>& frame,
                                     const support::Json& path) {
  if (!frame || frame->type() != CV_8UC3) {
    throw std::runtime_error(shown(path) + " does not decode to three 8-bit channels");
  }
  return *frame;
}

// The facade finds out that the face image had no face only when a face
// must take it, and cannot say which file that was.
pikora::VisionFrame swapped_frame(const pikora::VisionFrame& vision_frame,
                                  const std::optional<pikora::Face>& reference_face,
                                  const std::optional<pikora::Face>& destination_face,
                                  const support::Json& face_path) {
  try {
    return _pik().swap_face(vision_frame, reference_face, destination_face);
  } catch (const std::invalid_argument&) {
    if (destination_face) throw;
    throw std::invalid_argument("no face in " + shown(face_path));
  }
}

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
    static support::NeverDestroyed<std::mutex> facade_mutex;
    return facade_mutex.get();
  }
};

// Whether each stage holds a session, in the order the stages are prepared.
std::vector<bool> sessions_held() {
  pikora::Pikora& pik = _pik();
  return {pik.detector.has_session(), pik.embedder.has_session(), pik.swapper.has_session(),
          pik.enhancer.has_session()};
}

// The stages are prepared in order and the first failure ends the preload,
// so the failed model is that of the first stage still without a session.
void log_preload_failure(const std::string& cause) {
  const std::vector<bool> held = sessions_held();
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::optional<std::string>& path = _pik().config.*pikora::kStageModels[i].field;
    if (!held[i] && path) {
      support::log_failure("preload of '" + *path + "' answers false: " + cause);
      return;
    }
  }
  support::log_failure("preload answers false: " + cause);
}

std::optional<std::string> write_swapped(const support::Json& input_path,
                                         const support::Json& face_path) {
  std::string save_path = _get_output_file_path(path_text(input_path));
  FacadeLock lock;
  pikora::VisionFrame output_img = _swap_face(input_path, face_path);
  support::check_point();
  _write_image(save_path, output_img);
  return save_path;
}

// The reason of a null answer, which the answer itself does not carry.
void log_swap_failure(const support::Json& input_path, const support::Json& face_path) {
  support::log_failure("swap of " + shown(input_path) + " with " + shown(face_path) +
                       " answers null: " + async_tasks::error_text(std::current_exception()));
}

}  // namespace

pikora::Pikora& _pik() {
  // Its sessions must not be torn down at exit after the inference
  // engine's own statics are gone.
  static support::NeverDestroyed<pikora::Pikora> pik;
  return pik.get();
}

bool load_models() {
  bool loaded = true;
  try {
    FacadeLock lock;
    pikora::GlobalConfig& config = _pik().config;
    for (const pikora::StageModel& stage : pikora::kStageModels) {
      config.*stage.field = _get_model_path(stage.model->file_name);
    }
    _pik().prepare();
  } catch (...) {
    log_preload_failure(async_tasks::error_text(std::current_exception()));
    loaded = false;
  }
  // An interrupt that came while the models were opening belongs to the
  // preload, failed or not: it is taken here and makes the answer false.
  try {
    support::check_point();
  } catch (...) {
    if (loaded) log_preload_failure(async_tasks::error_text(std::current_exception()));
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
                                 log_swap_failure(input_path, face_path);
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
    return swapped_frame(decoded_or_throw(vision_frame, input_path), reference_face,
                         destination_face, face_path);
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
    cv::Mat frame = cv::imdecode(FileBytes(path_text(img_path)).bytes(), cv::IMREAD_UNCHANGED);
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
  replace_file(img_path, bytes);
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
