/*
 * Keeps local copies of files fetched over HTTP, named by address and optionally checked against a
 * SHA-256 digest. fetch_file returns an acceptable existing copy, or else has download_into_place
 * stream the body into a TemporaryFile, close it, check its digest and rename it over the target.
 * That order matters: the digest is read back through the path, so the data must have left the
 * stream's buffer, and the rename comes last so that an earlier failure leaves the target
 * untouched. Failures travel as exceptions, and destructors release the handles and the temporary
 * file.
 */
#include "pikora/file_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/os_error.h"
#include "support/text.h"

namespace pikora {

namespace {

namespace fs = std::filesystem;

constexpr int kBarColumns = 79;
constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves less than one byte a second for this long is dead.
constexpr long kStallSeconds = 60;

[[noreturn]] void throw_os_error(const std::string& context, int error) {
  throw support::os_error(error, context);
}

std::string sha256_of_text(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return support::hex_text(digest, size);
}

// An empty HOME counts as unset; the user's password entry is the fallback.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  const passwd* entry = getpwuid(getuid());
  if (entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("cannot find the home folder for the cache");
}

std::string last_path_segment(const std::string& url) {
  std::string rest = url.substr(0, url.find_first_of("?#"));
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  size_t slash = rest.find('/');
  rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  // When there is no slash, find_last_of returns npos, and npos + 1 wraps to 0, which substr
  // accepts even on an empty string.
  return rest.substr(rest.find_last_of('/') + 1);
}

// --- progress bar ---

std::string unit_bytes(uint64_t bytes) {
  static const char* kPrefixes[] = {"", "k", "M", "G", "T", "P", "E"};
  double value = static_cast<double>(bytes);
  size_t prefix = 0;
  // The limit is 999.5 and not 1000 because "%.0f" would round anything above it to a four-digit
  // 1000. So 999600 bytes become 0.9996 M, printed as "1.00MB".
  while (value >= 999.5 && prefix + 1 < std::size(kPrefixes)) {
    value /= 1000.0;
    ++prefix;
  }
  char text[32];
  // Three significant digits from k upwards; the limits sit where rounding would add a digit.
  // 1234567 gives "1.23MB" and 45600000 gives "45.6MB".
  const char* format = prefix == 0 ? "%.0f%sB" : value < 9.995 ? "%.2f%sB" : value < 99.95 ? "%.1f%sB" : "%.0f%sB";
  std::snprintf(text, sizeof text, format, value, kPrefixes[prefix]);
  return text;
}

// One line, redrawn in place with a carriage return; a final newline keeps
// it on screen. Redraws only when the text changes.
class ProgressBar {
 public:
  void update(uint64_t done, uint64_t total) {
    std::string line = render(done, total);
    if (line == _shown) return;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    _shown = std::move(line);
  }

  void finish() {
    // Without any earlier update, a zero-byte line is drawn so that the newline does not end an
    // empty one.
    if (_shown.empty()) update(0, 0);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  static std::string render(uint64_t done, uint64_t total) {
    // A total of 0 means the size is not known, so only the count is shown; this also keeps the
    // divisions below from dividing by zero.
    if (total == 0) return pad(" " + unit_bytes(done));
    // The cap keeps the percentage at 100 or less and the filled part within the bar.
    uint64_t shown = std::min(done, total);
    std::string counts = "| " + unit_bytes(shown) + "/" + unit_bytes(total);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%|", static_cast<int>(shown * 100 / total));
    // The 5 is the length of the percent text, such as " 50%|". For 50 MB of 100 MB, counts is "|
    // 50.0MB/100MB" with 14 characters, so width is 79 - 14 - 5 = 60 and 30 cells are filled.
    int width = kBarColumns - static_cast<int>(counts.size()) - 5;
    int filled = static_cast<int>(shown * static_cast<uint64_t>(std::max(width, 0)) / total);
    return pad(percent + std::string(filled, '#') + std::string(std::max(width - filled, 0), ' ') + counts);
  }

  // The fixed width makes a shorter line overwrite the whole of the longer one drawn before it.
  static std::string pad(std::string line) {
    line.resize(kBarColumns, ' ');
    return line;
  }

  std::string _shown;
};

// --- temporary file ---

// A file beside the copy that is removed unless committed by a rename.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    // Placed in the target's own folder so that the later rename stays within one file system.
    // mkstemp writes the chosen name over the X's, hence the writable, null-terminated buffer.
    std::string pattern = target + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    _fd = mkstemp(name.data());
    if (_fd < 0) throw_os_error("creating a temporary file beside '" + target + "'", errno);
    _path = name.data();
    _stream = fdopen(_fd, "wb");
    if (!_stream) {
      // The destructor does not run when a constructor throws, so the descriptor and the file are
      // released by hand; errno is saved first because these calls may change it.
      int error = errno;
      close(_fd);
      unlink(_path.c_str());
      throw_os_error("opening '" + _path + "'", error);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    // Closing the stream also closes _fd. After close_durably the stream is null and is not closed
    // again.
    if (_stream) std::fclose(_stream);
    if (!_committed) unlink(_path.c_str());
  }

  FILE* stream() { return _stream; }
  const std::string& path() const { return _path; }

  // Flushes the data to disk, so that the renamed copy is never a torn file.
  void close_durably() {
    int error = 0;
    // fflush must precede fsync, which only reaches data already handed to the kernel. mkstemp
    // creates the file readable by its owner alone, so the mode is widened here.
    if (std::fflush(_stream) != 0 || fchmod(_fd, 0644) != 0 || fsync(_fd) != 0) error = errno;
    if (std::fclose(_stream) != 0 && error == 0) error = errno;
    // Cleared before the throw, since fclose ends the stream even when it fails.
    _stream = nullptr;
    if (error != 0) throw_os_error("writing '" + _path + "'", error);
  }

  void commit_as(const std::string& target) {
    if (std::rename(_path.c_str(), target.c_str()) != 0) {
      throw_os_error("moving '" + _path + "' to '" + target + "'", errno);
    }
    _committed = true;
  }

 private:
  int _fd = -1;
  FILE* _stream = nullptr;
  std::string _path;
  bool _committed = false;
};

// --- HTTP ---

struct Transfer {
  FILE* out;
  ProgressBar* bar;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  // libcurl treats a count smaller than it offered as a write error and ends the transfer, so a
  // full disk surfaces as a failed download.
  return std::fwrite(data, size, count, static_cast<Transfer*>(user)->out);
}

int show_progress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
  static_cast<Transfer*>(user)->bar->update(static_cast<uint64_t>(std::max<curl_off_t>(done, 0)),
                                            static_cast<uint64_t>(std::max<curl_off_t>(total, 0)));
  // Any other value would make libcurl abort the transfer.
  return 0;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

CurlHandle open_curl() {
  static std::once_flag initialised;
  // Several threads may fetch at once, but the global set-up must finish once before any handle is
  // made.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start an HTTP transfer");
  return curl;
}

void set_transfer_options(CURL* curl, const std::string& url, Transfer& transfer, char* error) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Limits redirects as well, so a server cannot send the transfer on to a scheme such as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Turns HTTP statuses of 400 and above into an error code; otherwise the error page would be
  // stored as the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Works with the next option as a stall limit. There is no limit on the total time, so a slow
  // but moving download may finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "velmoran");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  // libcurl keeps this pointer, so `transfer` must live until the transfer has ended.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (transfer.bar) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &show_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Progress reporting is off by default, and the callback is not called without this.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
}

void http_get(const std::string& url, FILE* out, bool progressbar) {
  CurlHandle curl = open_curl();
  std::optional<ProgressBar> bar;
  if (progressbar) bar.emplace();
  Transfer transfer{out, bar ? &*bar : nullptr};
  char error[CURL_ERROR_SIZE] = "";
  set_transfer_options(curl.get(), url, transfer, error);
  CURLcode code = curl_easy_perform(curl.get());
  // Runs before the error check so that the bar's line is ended on failure too.
  if (bar) bar->finish();
  if (code != CURLE_OK) {
    throw std::runtime_error("downloading '" + url + "' failed: " +
                             (*error ? error : curl_easy_strerror(code)));
  }
}

// --- the fetch ---

fs::path prepare_folder(const std::optional<std::string>& folder) {
  // A relative folder is resolved against the current directory here, which makes the path
  // fetch_file returns absolute.
  fs::path path = fs::absolute(folder ? fs::path(*folder) : fs::path(default_cache_folder()));
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw support::os_error(error.value(), "creating folder '" + path.string() + "'");
  return path;
}

void download_into_place(const std::string& url, const std::string& target,
                         const FetchOptions& options) {
  // From here on, an exception removes the partial file through the destructor.
  TemporaryFile temporary(target);
  http_get(url, temporary.stream(), options.progressbar);
  temporary.close_durably();
  if (options.known_hash) {
    std::string computed = file_sha256(temporary.path());
    if (computed != support::to_lower(*options.known_hash)) {
      throw std::runtime_error("the file downloaded from '" + url +
                               "' has the wrong SHA-256 digest: expected " + *options.known_hash +
                               ", computed " + computed);
    }
  }
  temporary.commit_as(target);
}

}  // namespace

std::string fetch_file(const std::string& url, const FetchOptions& options) {
  const std::string target = (prepare_folder(options.folder) / cache_file_name(url)).string();
  const char* verb = "Downloading";
  if (fs::exists(target)) {
    // With a known hash the whole copy is read and hashed on each call; without one, its existence
    // is enough.
    if (!options.known_hash || file_sha256(target) == support::to_lower(*options.known_hash)) return target;
    verb = "Updating";
  }
  std::fprintf(stderr, "%s data from '%s' to file '%s'.\n", verb, url.c_str(), target.c_str());
  std::fflush(stderr);
  download_into_place(url, target, options);
  return target;
}

std::string default_cache_folder() {
#ifdef __APPLE__
  return home_folder() + "/Library/Caches/velmoran";
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/velmoran";
  return home_folder() + "/.cache/velmoran";
#endif
}

std::string cache_file_name(const std::string& url) {
  std::string segment = last_path_segment(url);
  for (char& c : segment) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  // The 16 digits are the first 64 bits of the digest. With an empty segment the name ends in "-".
  return sha256_of_text(url).substr(0, 16) + "-" + segment;
}

std::string file_sha256(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error("reading '" + path + "'", errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  ssize_t got;
  // A return of 0 is the end of the file. An interrupted read is tried again, and any other error
  // leaves the loop with got negative.
  while ((got = read(fd, buffer.data(), buffer.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
  }
  // Saved before close, which may overwrite errno.
  int error = errno;
  close(fd);
  if (got < 0) throw_os_error("reading '" + path + "'", error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return support::hex_text(digest, size);
}

}  // namespace pikora
