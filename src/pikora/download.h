#ifndef VELMORAN_PIKORA_DOWNLOAD_H_
#define VELMORAN_PIKORA_DOWNLOAD_H_

#include <optional>
#include <string>

namespace pikora {

struct DownloadOptions {
  // Folder that holds the copy; none means the per-user cache folder.
  std::optional<std::string> path;
  // Expected SHA-256 digest in hexadecimal, any letter case; none accepts
  // any copy without verification.
  std::optional<std::string> known_hash;
  // Whether a progress bar is drawn on standard error while downloading.
  bool progressbar = true;
};

// Returns the absolute path of a verified local copy of `url`, fetching it
// only when the copy is missing or its digest differs (see file_fetcher.h).
// Throws std::runtime_error on a network failure, an HTTP error status, a
// digest mismatch or a cache folder that cannot be written.
std::string download(const std::string& url, const DownloadOptions& options = {});

}  // namespace pikora

#endif  // VELMORAN_PIKORA_DOWNLOAD_H_
