#ifndef VELMORAN_PIKORA_FILE_FETCHER_H_
#define VELMORAN_PIKORA_FILE_FETCHER_H_

#include <optional>
#include <string>

namespace pikora {

struct FetchOptions {
  // Expected SHA-256 digest in hexadecimal, compared without regard to
  // letter case; none accepts any copy.
  std::optional<std::string> known_hash;
  // Folder that holds the copy; none means default_cache_folder().
  std::optional<std::string> folder;
  // Whether a 79-column progress bar is drawn on standard error while the
  // file downloads.
  bool progressbar = true;
};

// Returns the absolute path of a verified local copy of `url` in the folder,
// named by cache_file_name(url). A copy whose digest matches (or any copy,
// without known_hash) is returned at once, silently and without network
// access. Otherwise one line "Downloading data from '<url>' to file
// '<path>'." ("Updating" when a copy with another digest is there) goes to
// standard error and the file is fetched with one GET, redirects followed
// and HTTPS certificates verified, into a temporary file in the same folder
// that is renamed into place only when its digest matches.
//
// Throws std::runtime_error when the folder cannot be made or written, on a
// network failure or an HTTP error status (one attempt, no retry), and on a
// digest mismatch (the message names both digests). After a failure the
// copy's place is as it was and no temporary file remains.
//
// Thread-safe; concurrent fetches of one address each write their own
// temporary file and the last rename wins.
std::string fetch_file(const std::string& url, const FetchOptions& options = {});

// The per-user cache folder of this program: "velmoran" under
// $XDG_CACHE_HOME when that is an absolute path, else under ~/.cache
// (~/Library/Caches on macOS). Not created here.
std::string default_cache_folder();

// The file name of the copy of `url`: a short digest of the whole address,
// so that two addresses never share a copy, then "-" and the address's last
// path segment with every character other than letters, digits, ".", "_"
// and "-" replaced by "_".
std::string cache_file_name(const std::string& url);

// The SHA-256 digest of the file at `path`, 64 lower-case hexadecimal
// digits. Throws std::runtime_error when the file cannot be read.
std::string file_sha256(const std::string& path);

}  // namespace pikora

#endif  // VELMORAN_PIKORA_FILE_FETCHER_H_
