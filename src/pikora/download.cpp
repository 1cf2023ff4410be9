/*
 * Copies the caller's options field by field into FetchOptions and leaves all the work to
 * fetch_file.
 */
#include "pikora/download.h"

#include "pikora/file_fetcher.h"

namespace pikora {

std::string download(const std::string& url, const DownloadOptions& options) {
  FetchOptions fetch;
  fetch.known_hash = options.known_hash;
  fetch.folder = options.path;
  fetch.progressbar = options.progressbar;
  return fetch_file(url, fetch);
}

}  // namespace pikora
