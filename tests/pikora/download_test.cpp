// The model fetcher against a local HTTP server: where the copy goes, when
// it is fetched, what is written on standard error, and that no failure
// leaves a file at the copy's place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pikora/download.h"
#include "pikora/file_fetcher.h"
#include "testlib/file_server.h"
#include "testlib/onnx_models.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testlib::FileServer;

constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string body_of_size(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 % 251);
  return body;
}

std::string digest_of(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
  return hex;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

pikora::DownloadOptions in_folder(const std::string& folder, std::optional<std::string> hash) {
  pikora::DownloadOptions options;
  options.path = folder;
  options.known_hash = std::move(hash);
  return options;
}

struct Captured {
  std::string path;
  std::string err;
};

Captured download_capturing(const std::string& url, const pikora::DownloadOptions& options) {
  testing::internal::CaptureStderr();
  try {
    std::string path = pikora::download(url, options);
    return {path, testing::internal::GetCapturedStderr()};
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
}

// Runs a download that must fail and returns its message.
std::string failure_of(const std::string& url, const pikora::DownloadOptions& options) {
  try {
    download_capturing(url, options);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "download of " << url << " did not fail";
  return {};
}

std::string last_bar_line(const std::string& err) {
  std::string tail = err.substr(err.find('\n') + 1);
  EXPECT_FALSE(tail.empty()) << "no progress bar in: " << err;
  EXPECT_EQ(tail.back(), '\n') << "the bar does not end its line";
  tail.pop_back();
  return tail.substr(tail.rfind('\r') + 1);
}

TEST(Download, FirstCallFetchesVerifiesAndDrawsTheBar) {
  FileServer server;
  const std::string body = body_of_size(300000);
  server.serve("/models/scrfd_2.5g.onnx", body);
  const std::string folder = testlib::make_temp_dir("fetch");
  const std::string url = server.url("/models/scrfd_2.5g.onnx");

  Captured first = download_capturing(url, in_folder(folder, digest_of(body)));

  EXPECT_TRUE(fs::path(first.path).is_absolute());
  EXPECT_EQ(fs::path(first.path).parent_path(), fs::path(folder));
  EXPECT_EQ(read_file(first.path), body);
  EXPECT_EQ(folder_entries(folder).size(), 1u) << "a temporary file was left behind";
  EXPECT_THAT(first.err, StartsWith("Downloading data from '" + url + "' to file '" + first.path + "'.\n"));
  std::string bar = last_bar_line(first.err);
  EXPECT_EQ(bar.size(), 79u) << bar;
  EXPECT_THAT(bar, StartsWith("100%|###"));
  EXPECT_THAT(bar, HasSubstr("| 300kB/300kB"));
}

TEST(Download, SecondCallOnlyVerifiesTheCopy) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");
  Captured first = download_capturing(server.url("/m.onnx"), in_folder(folder, kAbcDigest));

  Captured second = download_capturing(server.url("/m.onnx"), in_folder(folder, kAbcDigest));

  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(server.requests("/m.onnx"), 1);
}

TEST(Download, AlteredCopyIsFetchedAgainAsAnUpdate) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");
  std::string path = download_capturing(server.url("/m.onnx"), in_folder(folder, kAbcDigest)).path;
  write_file(path, "abd");

  Captured again = download_capturing(server.url("/m.onnx"), in_folder(folder, kAbcDigest));

  EXPECT_THAT(again.err, StartsWith("Updating data from '" + server.url("/m.onnx") + "' to file '" + path + "'.\n"));
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_EQ(server.requests("/m.onnx"), 2);
}

TEST(Download, DigestIsComparedWithoutRegardToCase) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(toupper(c));

  download_capturing(server.url("/m.onnx"), in_folder(folder, upper));
  Captured second = download_capturing(server.url("/m.onnx"), in_folder(folder, upper));

  EXPECT_EQ(second.err, "");
  EXPECT_EQ(server.requests("/m.onnx"), 1);
}

TEST(Download, WithoutExpectedDigestAnyCopyIsAccepted) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");
  std::string path = download_capturing(server.url("/m.onnx"), in_folder(folder, std::nullopt)).path;
  write_file(path, "altered");

  Captured second = download_capturing(server.url("/m.onnx"), in_folder(folder, std::nullopt));

  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_file(path), "altered");
  EXPECT_EQ(server.requests("/m.onnx"), 1);
}

TEST(Download, WithoutProgressBarOnlyTheLineIsWritten) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");
  pikora::DownloadOptions options = in_folder(folder, kAbcDigest);
  options.progressbar = false;

  Captured first = download_capturing(server.url("/m.onnx"), options);

  EXPECT_EQ(first.err, "Downloading data from '" + server.url("/m.onnx") + "' to file '" + first.path + "'.\n");
}

TEST(Download, RedirectsAreFollowedAndTheCopyIsNamedByTheAskedAddress) {
  FileServer server;
  server.serve("/store/blob-17", "abc");
  server.redirect("/release/m.onnx", server.url("/store/blob-17"));
  const std::string folder = testlib::make_temp_dir("fetch");

  Captured first = download_capturing(server.url("/release/m.onnx"), in_folder(folder, kAbcDigest));

  EXPECT_EQ(read_file(first.path), "abc");
  EXPECT_THAT(first.path, ::testing::EndsWith("-m.onnx"));
}

// Each row fails the call after one attempt; the old copy, if any, stays
// as it was and no other file appears in the folder.
struct FailureCase {
  const char* name;
  FileServer::Delivery delivery;
  const char* served_path;  // nullptr: nothing served, so 404
  const char* expected_digest;
  std::vector<std::string> message_parts;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class DownloadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DownloadFailure, LeavesNoNewFileAtTheCopysPlace) {
  const FailureCase& row = GetParam();
  std::optional<std::string> digest;
  if (row.expected_digest) digest = row.expected_digest;
  // Without a digest any old copy is taken as it is, so there is nothing to fetch.
  std::vector<bool> old_copy_cases = digest ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (bool with_old_copy : old_copy_cases) {
    SCOPED_TRACE(with_old_copy ? "with an old copy" : "without a copy");
    FileServer server;
    if (row.served_path) server.serve(row.served_path, "abc", row.delivery);
    const std::string folder = testlib::make_temp_dir("fetch");
    const std::string url = server.url("/m.onnx");
    const std::string place = folder + "/" + pikora::cache_file_name(url);
    if (with_old_copy) write_file(place, "old");

    std::string message = failure_of(url, in_folder(folder, digest));

    for (const auto& part : row.message_parts) EXPECT_THAT(message, HasSubstr(part));
    EXPECT_EQ(server.requests("/m.onnx"), 1);
    EXPECT_EQ(folder_entries(folder).size(), with_old_copy ? 1u : 0u);
    if (with_old_copy) {
      EXPECT_EQ(read_file(place), "old");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadFailure,
    ::testing::Values(
        FailureCase{"DigestMismatch", FileServer::Delivery::kWhole, "/m.onnx", kEmptyDigest,
                    {kEmptyDigest, kAbcDigest}},
        FailureCase{"NotFound", FileServer::Delivery::kWhole, nullptr, kAbcDigest, {"404"}},
        FailureCase{"DroppedHalfway", FileServer::Delivery::kDropHalfway, "/m.onnx", kAbcDigest,
                    {"/m.onnx"}},
        FailureCase{"DroppedHalfwayWithoutDigest", FileServer::Delivery::kDropHalfway, "/m.onnx",
                    nullptr, {"/m.onnx"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Download, RefusedConnectionFailsTheCall) {
  std::string url;
  { FileServer gone; url = gone.url("/m.onnx"); }
  const std::string folder = testlib::make_temp_dir("fetch");

  std::string message = failure_of(url, in_folder(folder, kAbcDigest));

  EXPECT_THAT(message, HasSubstr(url));
  EXPECT_TRUE(folder_entries(folder).empty());
}

TEST(Download, UntrustedCertificateIsRefused) {
  FileServer server(FileServer::Scheme::kHttpsUntrusted);
  server.serve("/m.onnx", "abc");
  const std::string folder = testlib::make_temp_dir("fetch");

  std::string message = failure_of(server.url("/m.onnx"), in_folder(folder, kAbcDigest));

  EXPECT_THAT(message, HasSubstr("certificate"));
  EXPECT_EQ(server.requests("/m.onnx"), 0) << "the request went out over an unverified connection";
  EXPECT_TRUE(folder_entries(folder).empty());
}

TEST(Download, FolderThatCannotBeMadeFailsTheCall) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string blocker = testlib::make_temp_dir("fetch") + "/a-file";
  write_file(blocker, "");

  std::string message = failure_of(server.url("/m.onnx"), in_folder(blocker + "/cache", kAbcDigest));

  EXPECT_THAT(message, HasSubstr(blocker + "/cache"));
  EXPECT_EQ(server.requests("/m.onnx"), 0);
}

TEST(Download, DefaultFolderIsCreatedInTheUserCache) {
  FileServer server;
  server.serve("/m.onnx", "abc");
  const std::string cache = testlib::make_temp_dir("xdg");
  const char* saved = getenv("XDG_CACHE_HOME");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  pikora::DownloadOptions options;
  options.known_hash = kAbcDigest;

  Captured first = download_capturing(server.url("/m.onnx"), options);

  restore ? setenv("XDG_CACHE_HOME", restore->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(fs::path(first.path).parent_path(), fs::path(cache) / "velmoran");
  EXPECT_EQ(read_file(first.path), "abc");
}

TEST(CacheFolder, FollowsXdgCacheHomeOnlyWhenAbsolute) {
  struct Row {
    const char* xdg;  // nullptr: unset
    std::string expected;
  };
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::vector<Row> rows = {
      {"/var/cache/someone", "/var/cache/someone/velmoran"},
      {nullptr, std::string(home) + "/.cache/velmoran"},
      {"", std::string(home) + "/.cache/velmoran"},
      {"relative/cache", std::string(home) + "/.cache/velmoran"},
  };
  const char* saved = getenv("XDG_CACHE_HOME");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& row : rows) {
    row.xdg ? setenv("XDG_CACHE_HOME", row.xdg, 1) : unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(pikora::default_cache_folder(), row.expected) << "XDG_CACHE_HOME=" << (row.xdg ? row.xdg : "(unset)");
  }
  restore ? setenv("XDG_CACHE_HOME", restore->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
}

TEST(CacheFileName, KeepsAddressesApartAndStaysInsideTheFolder) {
  const std::string a = pikora::cache_file_name("https://a.invalid/x/releases/download/models-1.0.0/scrfd_2.5g.onnx");
  const std::string b = pikora::cache_file_name("https://b.invalid/y/releases/download/models-1.0.0/scrfd_2.5g.onnx");
  EXPECT_NE(a, b);
  EXPECT_THAT(a, ::testing::EndsWith("-scrfd_2.5g.onnx"));
  EXPECT_EQ(a, pikora::cache_file_name("https://a.invalid/x/releases/download/models-1.0.0/scrfd_2.5g.onnx"));
  for (const char* url : {"https://h.invalid/a/..", "https://h.invalid/", "https://h.invalid",
                          "https://h.invalid/a%2F..%2Fb?x=/../y"}) {
    const std::string name = pikora::cache_file_name(url);
    EXPECT_EQ(name.find('/'), std::string::npos) << url;
    EXPECT_EQ(fs::path(name).filename().string(), name) << url;
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
  }
}

TEST(FileSha256, KnownDigests) {
  const std::string folder = testlib::make_temp_dir("sha");
  write_file(folder + "/abc", "abc");
  write_file(folder + "/empty", "");
  EXPECT_EQ(pikora::file_sha256(folder + "/abc"), kAbcDigest);
  EXPECT_EQ(pikora::file_sha256(folder + "/empty"), kEmptyDigest);
  EXPECT_THROW(pikora::file_sha256(folder + "/missing"), std::runtime_error);
}

}  // namespace
