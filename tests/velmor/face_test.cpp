/*
 * Tests the image reading, image writing and memoised face swap of velmor against real files, with
 * small face models configured before the first test. Reads and swaps are remembered by path for
 * the life of the process, so tests work in fresh folders and often delete or replace files to
 * tell a remembered answer from a new one. Work that might block, use up memory or need a resource
 * limit runs in a forked child, whose outcome comes back as text. Expected pixels come from OpenCV
 * or from the toolkit called directly.
 */
#include "velmor/face.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/check_point.h"
#include "testlib/face_models.h"
#include "testlib/images.h"
#include "testlib/onnx_models.h"

namespace {

namespace fs = std::filesystem;
using support::Json;
using testlib::same_pixels;

// The tiny stand-in models, written once; pointing the configuration at them
// also makes sure no test ever reaches for a download.
// Folders the tests made, removed when the program ends.
std::vector<std::string>& made_dirs() {
  // A function-local static is built on first use, so it is ready whatever the order in which
  // other globals are set up.
  static std::vector<std::string> dirs;
  return dirs;
}

std::string made_dir(const std::string& prefix) {
  made_dirs().push_back(testlib::make_temp_dir(prefix));
  // The name is returned by value; a reference into the vector would dangle once a later push_back
  // moved its elements.
  return made_dirs().back();
}

// GoogleTest calls SetUp before the first test and TearDown after the last, so the configuration
// is in place before any swap and the folders last as long as the tests.
class TinyModels : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string dir = made_dir("face_models");
    testlib::write_all_models(dir);
    testlib::point_at_models(velmor::_pik().config, dir);
  }
  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ignored;
    for (const std::string& dir : made_dirs()) fs::remove_all(dir, ignored);
  }
};
// Registration happens while globals are initialised. GoogleTest takes ownership of the object, so
// nothing here deletes it.
const auto* const kTinyModels = ::testing::AddGlobalTestEnvironment(new TinyModels);

// Every test works in its own folder, so the process-wide memo caches never
// hold another test's paths.
std::string fresh_dir() { return made_dir("face_test"); }

cv::Mat one_face(cv::Scalar bgr) {
  return testlib::draw_faces({128, 96}, {{cv::Point(32, 32), bgr}});
}
cv::Mat no_face() { return testlib::draw_faces({128, 96}, {}); }

// Hands the path back, so that a test can write a file and name it in one statement.
std::string write_png(const std::string& path, const cv::Mat& img) {
  EXPECT_TRUE(cv::imwrite(path, img)) << path;
  return path;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// --- output names ---

TEST(OutputFilePath, PutsOutputBeforeTheExtension) {
  struct Row {
    const char* input;
    const char* output;
  };
  // Only the last path component counts, and a dot starts an extension only when some character
  // other than a dot stands before it. So "..png" has no extension and gets "_output" at its end,
  // while "a..png" splits into "a." and ".png".
  const Row rows[] = {
      {"/data/a.jpg", "/data/a_output.jpg"},
      {"/data/archive.tar.png", "/data/archive.tar_output.png"},
      {"/data/a.", "/data/a_output."},
      {"/data/photo", "/data/photo_output"},
      {"/data.d/photo", "/data.d/photo_output"},
      {"/data/.png", "/data/.png_output"},
      {"/data/..png", "/data/..png_output"},
      {"/data/a..png", "/data/a._output.png"},
      {"a.jpg", "a_output.jpg"},
      {"", "_output"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velmor::_get_output_file_path(row.input), row.output) << "input " << row.input;
  }
}

TEST(ModelPath, IsInTheModelsFolderBesideTheResolvedExecutable) {
  char exe[PATH_MAX];
  // /proc/self/exe is a link; realpath follows it, so the expected folder is that of the real
  // binary even when the tests are started through a symlink.
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  fs::path expected = fs::path(exe).parent_path() / "models" / "scrfd_2.5g.onnx";
  EXPECT_EQ(velmor::_get_model_path("scrfd_2.5g.onnx"), expected.string());
}

// --- reading ---

// A JPEG whose Exif orientation tag asks for a quarter turn (value 6).
std::string rotated_jpeg(const cv::Mat& img) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", img, jpeg);
  // The length 34 counts its own two bytes, the 6 of "Exif" with its zeros, and 26 of TIFF data: 8
  // for the header, 2 for the entry count, 12 for the entry and 4 for the end.
  const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,              // APP1, length 34
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                  // TIFF header
      0x01, 0x00,                                                    // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // orientation 6
      0x00, 0x00, 0x00, 0x00};                                       // no next IFD
  // The first two bytes are the JPEG start marker, which must stay in front; the Exif segment goes
  // directly after it.
  std::string bytes(jpeg.begin(), jpeg.begin() + 2);
  bytes.append(reinterpret_cast<const char*>(exif), sizeof exif);
  bytes.append(jpeg.begin() + 2, jpeg.end());
  return bytes;
}

TEST(ReadImage, DecodesAsStored) {
  const std::string dir = fresh_dir();
  cv::Mat bgra(6, 10, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  cv::Mat gray(6, 10, CV_8UC1, cv::Scalar(9));
  // The sides differ, so a quarter turn would show: applying the tag would give a size of 20 by 40
  // in place of 40 by 20.
  cv::Mat wide(20, 40, CV_8UC3, cv::Scalar(200, 100, 50));
  write_png(dir + "/bgra.png", bgra);
  write_png(dir + "/gray.png", gray);
  write_bytes(dir + "/rotated.jpg", rotated_jpeg(wide));
  struct Row {
    const char* name;
    int type;
    cv::Size size;
  };
  const Row rows[] = {
      {"bgra.png", CV_8UC4, {10, 6}},   // alpha kept
      {"gray.png", CV_8UC1, {10, 6}},   // not made three-channel
      {"rotated.jpg", CV_8UC3, {40, 20}},  // orientation tag not applied
  };
  for (const Row& row : rows) {
    std::optional<cv::Mat> img = velmor::_read_image(dir + "/" + row.name);
    ASSERT_TRUE(img.has_value()) << row.name;
    EXPECT_EQ(img->type(), row.type) << row.name;
    EXPECT_EQ(img->size(), row.size) << row.name;
  }
  EXPECT_TRUE(same_pixels(*velmor::_read_image(dir + "/bgra.png"), bgra));
}

TEST(ReadImage, GivesWhatDecodingTheFilesBytesGives) {
  const std::string dir = fresh_dir();
  cv::Mat img(37, 53, CV_8UC3);
  // The upper bound of randu is exclusive, so 256 lets samples reach 255.
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", img, jpeg);
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Half a JPEG still decodes to a frame, so the reader has to give that partial picture and not a
  // failure.
  std::vector<Row> rows = {
      {"cut.jpg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)},  // half a download
  };
  for (const char* extension : {".png", ".jpg", ".bmp", ".tiff", ".webp", ".ppm"}) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(extension, img, bytes)) << extension;
    rows.push_back({extension, std::string(bytes.begin(), bytes.end())});
  }
  for (const Row& row : rows) {
    write_bytes(dir + "/image" + row.name, row.bytes);
    const cv::Mat expected =
        cv::imdecode(std::vector<unsigned char>(row.bytes.begin(), row.bytes.end()),
                     cv::IMREAD_UNCHANGED);
    // Makes sure that the reference decoded at all; an empty one would make the comparison below
    // meaningless.
    ASSERT_FALSE(expected.empty()) << row.name;
    std::optional<cv::Mat> read = velmor::_read_image(dir + "/image" + row.name);
    ASSERT_TRUE(read.has_value()) << row.name;
    EXPECT_TRUE(same_pixels(*read, expected)) << row.name;
  }
}

TEST(ReadImage, IsNoneForBytesThatDoNotDecodeToEightBitSamples) {
  const std::string dir = fresh_dir();
  // A valid PNG, but with 16-bit samples: it is refused for its depth, where the junk file is
  // refused for not decoding. Both give none and not an exception.
  write_png(dir + "/deep.png", cv::Mat(4, 4, CV_16UC3, cv::Scalar(60000, 2, 3)));
  write_bytes(dir + "/junk.png", "not an image");
  for (const char* name : {"deep.png", "junk.png"}) {
    EXPECT_FALSE(velmor::_read_image(dir + "/" + name).has_value()) << name;
  }
}

TEST(ReadImage, RemembersFramesAndNoneButNotFailures) {
  const std::string dir = fresh_dir();
  const std::string good = write_png(dir + "/good.png", one_face({0, 0, 255}));
  const std::string junk = dir + "/junk.png";
  const std::string missing = dir + "/missing.png";
  write_bytes(junk, "junk");

  // One read for each kind of outcome: a frame, a none and an exception. The files are then
  // changed so that a second real read would give the opposite result in each case.
  std::optional<cv::Mat> first = velmor::_read_image(good);
  EXPECT_FALSE(velmor::_read_image(junk).has_value());
  EXPECT_THROW(velmor::_read_image(missing), std::exception);

  fs::remove(good);
  write_png(junk, one_face({0, 0, 255}));
  write_png(missing, one_face({0, 0, 255}));

  std::optional<cv::Mat> again = velmor::_read_image(good);
  ASSERT_TRUE(again.has_value());
  // Equal data pointers mean that both results share one buffer, so a caller that drew on a
  // returned frame would change what later reads get.
  EXPECT_EQ(again->data, first->data) << "the remembered frame is handed out itself";
  EXPECT_FALSE(velmor::_read_image(junk).has_value()) << "a none answer is remembered";
  EXPECT_TRUE(velmor::_read_image(missing).has_value()) << "a failure is not remembered";
}

TEST(ReadImage, KeepsTheTwelveMostRecentPaths) {
  const std::string dir = fresh_dir();
  std::vector<std::string> paths;
  // Thirteen paths are one more than the memo keeps, so reading the last one pushes out path 0.
  for (int i = 0; i < 13; ++i) {
    paths.push_back(write_png(dir + "/" + std::to_string(i) + ".png", one_face({0, 0, 255})));
    velmor::_read_image(paths.back());
  }
  // With the files gone, only a remembered frame can still answer.
  for (const std::string& path : paths) fs::remove(path);
  for (int i = 12; i >= 1; --i) {
    EXPECT_TRUE(velmor::_read_image(paths[i]).has_value()) << "path " << i;
  }
  EXPECT_THROW(velmor::_read_image(paths[0]), std::exception) << "the oldest path was dropped";
}

TEST(ReadImage, TakesPathsByValueWithoutNormalising) {
  const std::string dir = fresh_dir();
  const std::string path = write_png(dir + "/a.png", one_face({0, 0, 255}));
  velmor::_read_image(path);
  fs::remove(path);
  EXPECT_TRUE(velmor::_read_image(path).has_value());
  // The system would take both spellings for the same file, but the memo compares the text, so
  // this one is a miss and fails on the deleted file.
  EXPECT_THROW(velmor::_read_image(dir + "//a.png"), std::exception);
}

// --- special files ---

// Runs `work` in a child process and answers the text it gave, "failed: "
// and the reason when it threw, or "did not end" when it has not finished
// within ten seconds (it is killed then). Whatever the work blocks on, eats
// or limits ends with the child.
std::string in_child(const std::function<std::string()>& work) {
  // The child's answer travels through this pipe, since memory written after the fork is not
  // shared.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    try {
      text = work();
    } catch (const std::exception& e) {
      text = std::string("failed: ") + e.what();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end, so read reports the end of the data once the
  // child is gone.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline check even when the child
    // stays silent.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ended = n <= 0;
  }
  ::close(out[0]);
  // A child that is still stuck must be killed first, or the waitpid below would block with it.
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Text from a child that ran out of time is dropped, even if part of it had arrived.
  return ended ? text : "did not end";
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // In a line such as "VmHWM:   1234 kB", stol skips the blanks and stops at the unit, giving
    // 1234. A field that is not found gives -1.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

struct ChildRead {
  std::string outcome;  // "frame", "none", "out of memory", "failed: ...", "did not end"
  long grown_kb = 0;    // how far the peak resident set rose during the read
};

// _read_image of `path` in a child whose address space may grow by
// `allowance` bytes at most, so that a read without end stops there.
ChildRead read_in_child(const std::string& path, std::size_t allowance) {
  const std::string text = in_child([&]() -> std::string {
    rlimit limit;
    // The limit covers the whole address space, so the present size is added. At 200000 kB in use
    // and an allowance of 256 MiB it is 204800000 + 268435456 = 473235456 bytes.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(status_kb("VmSize")) * 1024 + allowance;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "no limit";
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Taken after the reset above, so memory used by earlier tests in the parent does not count as
    // growth of this read.
    const long before = status_kb("VmHWM");
    std::string outcome;
    try {
      outcome = velmor::_read_image(path) ? "frame" : "none";
    } catch (const std::bad_alloc&) {
      outcome = "out of memory";
    }
    return std::to_string(status_kb("VmHWM") - before) + " " + outcome;
  });
  const std::size_t space = text.find(' ');
  // "120 none" passes, because its first character that is no digit is the space itself. In
  // "failed: ..." or "did not end" a letter comes before the first space, so the whole text is the
  // outcome and there is no growth figure.
  if (space == std::string::npos || text.find_first_not_of("0123456789-") < space) {
    return {text, 0};
  }
  return {text.substr(space + 1), std::stol(text.substr(0, space))};
}

// The size_t type matters in sums such as INT_MAX + 512 * kMiB, which would overflow if worked out
// in int.
constexpr std::size_t kMiB = std::size_t(1) << 20;

// A listening socket's file at `path`, kept open by the test.
int bound_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never copied over, so the name ends in NUL; a
  // longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

// The first block device of a few usual names, or none on this machine.
std::optional<std::string> some_block_device() {
  for (const char* path : {"/dev/loop0", "/dev/vda", "/dev/sda", "/dev/nvme0n1"}) {
    // stat only looks at the entry, so finding a block device needs no right to open it.
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISBLK(st.st_mode)) return std::string(path);
  }
  return std::nullopt;
}

struct SpecialFile {
  std::string what;
  std::string path;
  std::string refusal;  // the reason the service gives
};

// Special files a path may name, made in `dir`; the socket stays open in
// `socket_fd`.
std::vector<SpecialFile> special_files(const std::string& dir, int& socket_fd) {
  EXPECT_EQ(::mkfifo((dir + "/pipe.png").c_str(), 0644), 0);
  fs::create_directory(dir + "/folder.png");
  socket_fd = bound_socket(dir + "/socket.png");
  fs::create_symlink(dir + "/pipe.png", dir + "/link.png");
  // On reading, the refusal names the path as it was given, so the link's row expects the link's
  // own name and not its target.
  auto refused = [](const std::string& path) { return path + " is not a regular file"; };
  std::vector<SpecialFile> rows = {
      {"named pipe", dir + "/pipe.png", refused(dir + "/pipe.png")},
      {"link to a named pipe", dir + "/link.png", refused(dir + "/link.png")},
      {"directory", dir + "/folder.png", refused(dir + "/folder.png")},
      {"character device without end", "/dev/zero", refused("/dev/zero")},
      {"character device of random bytes", "/dev/urandom", refused("/dev/urandom")},
  };
  if (std::optional<std::string> block = some_block_device()) {
    rows.push_back({"block device", *block, refused(*block)});
  }
  return rows;
}

TEST(ReadImage, RefusesAnythingButARegularFileAtOnce) {
  const std::string dir = fresh_dir();
  int socket_fd = -1;
  std::vector<SpecialFile> rows = special_files(dir, socket_fd);
  // The system itself refuses to open a socket.
  rows.push_back({"socket", dir + "/socket.png",
                  "opening " + dir + "/socket.png: No such device or address"});
  for (const SpecialFile& row : rows) {
    // Opening a pipe for reading can block until a writer comes, and /dev/zero never ends. In the
    // child the first would show as "did not end" and the second as "out of memory", without harm
    // to the test program.
    const ChildRead read = read_in_child(row.path, 256 * kMiB);
    EXPECT_EQ(read.outcome, "failed: " + row.refusal) << row.what;
    // The bound is 32 MiB in kB; it shows that the refusal came before any large amount was read.
    EXPECT_LT(read.grown_kb, 32 * 1024) << row.what;
  }
  ::close(socket_fd);
}

// A file of zeros that takes no disk: holes read as zeros.
std::string sparse_file(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  // ftruncate extends the empty file to the full size without writing data.
  EXPECT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
  return path;
}

TEST(ReadImage, AHugeFileThatIsNoImageCostsLittleMemory) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every page read";
#endif
  const std::string dir = fresh_dir();
  struct Row {
    const char* what;
    off_t size;
    std::size_t allowance;  // room for the mapping, not for a copy
    std::string outcome;
  };
  const std::string big = dir + "/big.jpg";
  // The first row leaves room to map INT_MAX bytes once but not to hold a second copy. In the
  // second the file, 5 * 2^30 = 5368709120 bytes, is far larger than the allowance, so it must be
  // refused by its size before it is mapped.
  const Row rows[] = {
      {"the largest buffer the decoder takes", INT_MAX, INT_MAX + 512 * kMiB, "none"},
      {"beyond the decoder's buffer", off_t(5) << 30, 512 * kMiB,
       "failed: " + big + " is too large to decode: 5368709120 bytes"},
  };
  for (const Row& row : rows) {
    sparse_file(big, row.size);
    // Both rows use the same path, but each read happens in its own child, so the first row's
    // remembered none does not reach the second.
    const ChildRead read = read_in_child(big, row.allowance);
    EXPECT_EQ(read.outcome, row.outcome) << row.what;
    EXPECT_LT(read.grown_kb, 64 * 1024) << row.what;
  }
}

// --- writing ---

TEST(WriteImage, EncodesByTheExtension) {
  const std::string dir = fresh_dir();
  const cv::Mat img = one_face({10, 20, 30});
  velmor::_write_image(dir + "/out.png", img);
  velmor::_write_image(dir + "/out.JPG", img);
  EXPECT_TRUE(same_pixels(cv::imread(dir + "/out.png", cv::IMREAD_UNCHANGED), img));
  std::ifstream jpg(dir + "/out.JPG", std::ios::binary);
  // JPEG loses detail, so the pixels are not compared; the two opening bytes FF D8 show the
  // format, and that an upper-case extension works.
  EXPECT_EQ(jpg.get(), 0xFF);
  EXPECT_EQ(jpg.get(), 0xD8);
}

TEST(WriteImage, ReplacesAnExistingFileWhole) {
  const std::string dir = fresh_dir();
  const std::string path = dir + "/out.png";
  // The old content is no image at all, so decoding to the right pixels shows that the new bytes
  // took its place.
  write_bytes(path, std::string(100000, 'x'));
  velmor::_write_image(path, one_face({10, 20, 30}));
  EXPECT_TRUE(same_pixels(cv::imread(path, cv::IMREAD_UNCHANGED), one_face({10, 20, 30})));
}

TEST(WriteImage, FailsWithoutAnEncoderAndWritesNothing) {
  const std::string dir = fresh_dir();
  // An empty extension, no extension, a name whose only dot is its first character, and an
  // extension without an image format.
  for (const char* name : {"a.", "photo", ".png", "a.tar"}) {
    const std::string path = dir + "/" + name;
    EXPECT_THROW(velmor::_write_image(path, one_face({10, 20, 30})), std::exception) << name;
    EXPECT_FALSE(fs::exists(path)) << name;
  }
}

// Noise does not compress: its PNG is some hundred kilobytes.
cv::Mat noise() {
  cv::Mat img(240, 320, CV_8UC3);
  cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
  return img;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteImage, AWriteThatFailsKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string dir = fresh_dir();
  const std::string path = write_png(dir + "/out.png", one_face({10, 20, 30}));
  const std::string old_bytes = file_bytes(path);
  // The file system fills up after 16 KB of the new file.
  const std::string outcome = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Writing past the limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored the write fails with "File too large" instead. The noise image is 240 * 320 * 3 =
    // 230400 bytes raw, well over the 16384 allowed.
    rlimit limit{16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
    velmor::_write_image(path, noise());
    return std::string("written");
  });
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(outcome.rfind("failed: writing ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(": File too large"), std::string::npos) << outcome;
  // EXPECT_TRUE on the comparison keeps a failure from printing the raw bytes of both files.
  EXPECT_TRUE(file_bytes(path) == old_bytes) << "the old output changed";
  // The name list would also show a partly written temporary file left beside the output.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.png"});
}

TEST(WriteImage, AFolderThatIsGoneIsNamedByTheOutput) {
  const std::string path = fresh_dir() + "/gone/out.png";
  try {
    velmor::_write_image(path, one_face({10, 20, 30}));
    // Reached only when no exception came, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE() << "written";
  } catch (const std::system_error& e) {
    // The message carries the path the caller asked for and not the name of the temporary file,
    // which the caller never chose.
    EXPECT_STREQ(e.what(),
                 ("creating a temporary file beside " + path + ": No such file or directory").c_str());
  }
}

TEST(WriteImage, RefusesAnExistingOutputThatIsNotARegularFileAtOnce) {
  const std::string dir = fresh_dir();
  int socket_fd = -1;
  special_files(dir, socket_fd);
  // An output is named by its extension, so devices are reached by links.
  fs::create_symlink("/dev/null", dir + "/null.png");
  fs::create_symlink("/dev/zero", dir + "/zero.png");
  struct Row {
    const char* what;
    const char* name;
    std::string refused;  // links are written through: their target is refused
  };
  const Row rows[] = {
      {"named pipe", "pipe.png", dir + "/pipe.png"},
      {"link to a named pipe", "link.png", dir + "/pipe.png"},
      {"directory", "folder.png", dir + "/folder.png"},
      {"socket", "socket.png", dir + "/socket.png"},
      {"link to a device that swallows everything", "null.png", "/dev/null"},
      {"link to a device of zeros", "zero.png", "/dev/zero"},
  };
  // Taken after the fixtures are made and compared again after the loop, so a file added or
  // removed by a refused write shows up.
  const std::vector<std::string> names = names_in(dir);
  for (const Row& row : rows) {
    // A write to a pipe without a reader might block, so each attempt runs in a child with a time
    // limit.
    const std::string outcome = in_child([&] {
      velmor::_write_image(dir + "/" + row.name, one_face({10, 20, 30}));
      return std::string("written");
    });
    EXPECT_EQ(outcome, "failed: " + row.refused + " is not a regular file") << row.what;
  }
  EXPECT_EQ(names_in(dir), names) << "nothing replaced, nothing left behind";
  EXPECT_TRUE(fs::is_fifo(dir + "/pipe.png"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder.png"));
  EXPECT_TRUE(fs::is_socket(dir + "/socket.png"));
  ::close(socket_fd);
}

// Sets the umask for the life of the guard.
class UmaskGuard {
 public:
  // The umask belongs to the whole process; the destructor puts the old one back even when the
  // test returns early, so later tests are not affected.
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t mode_of(const std::string& path) {
  // The mask keeps the permission bits and the set-id and sticky bits.
  return static_cast<mode_t>(fs::status(path).permissions() & fs::perms::mask);
}

TEST(WriteImage, KeepsTheModeAnOutputWouldGetWrittenInPlace) {
  const std::string dir = fresh_dir();
  const UmaskGuard umask(027);
  struct Row {
    const char* what;
    const char* written;      // the path given
    const char* replaced;     // the file that holds the image afterwards
    int existing_mode;        // -1: no file there before
    mode_t mode;
  };
  // A new file gets 0666 without the bits of umask 027, which is 0640. An existing file keeps its
  // mode: 0604 would shrink to 0600 if the umask were applied to it, so that row tells the two
  // rules apart.
  const Row rows[] = {
      {"new file", "new.png", "new.png", -1, 0640},
      {"existing file", "old.png", "old.png", 0604, 0604},
      {"link to an existing file", "link.png", "target.png", 0606, 0606},
      {"link to no file", "dangling.png", "absent.png", -1, 0640},
  };
  // A relative target is resolved from the link's own folder and not from the working directory;
  // the other link is absolute, so both kinds are covered.
  fs::create_symlink("target.png", dir + "/link.png");
  fs::create_symlink(dir + "/absent.png", dir + "/dangling.png");
  for (const Row& row : rows) {
    const std::string replaced = dir + "/" + row.replaced;
    if (row.existing_mode >= 0) {
      write_bytes(replaced, std::string(100000, 'x'));
      // The mode is set explicitly, since the umask in force also cuts the mode of the file just
      // created.
      fs::permissions(replaced, static_cast<fs::perms>(row.existing_mode));
    }
    velmor::_write_image(dir + "/" + row.written, one_face({10, 20, 30}));
    EXPECT_TRUE(same_pixels(cv::imread(replaced, cv::IMREAD_UNCHANGED), one_face({10, 20, 30})))
        << row.what;
    EXPECT_EQ(mode_of(replaced), row.mode) << row.what;
  }
  // Writing through a link must change or create its target and leave the link itself in place.
  EXPECT_TRUE(fs::is_symlink(dir + "/link.png"));
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling.png"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"absent.png", "dangling.png", "link.png",
                                                     "new.png", "old.png", "target.png"}));
}

// --- the memoised swap ---

TEST(SwapFace, WritesTheFacadesResultBesideTheInput) {
  const std::string dir = fresh_dir();
  const std::string input = write_png(dir + "/in.png", one_face({0, 0, 255}));
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));

  std::optional<std::string> out = velmor::swap_face(input, face);

  ASSERT_EQ(out, dir + "/in_output.png");
  // The expected image comes from calling the toolkit directly on freshly drawn frames, without
  // files or memo. PNG is lossless, so the written result can be compared sample for sample.
  cv::Mat expected = velmor::_pik().swap_face(one_face({0, 0, 255}),
                                              velmor::_pik().get_one_face(one_face({0, 0, 255})),
                                              velmor::_pik().get_one_face(one_face({0, 255, 0})));
  EXPECT_FALSE(same_pixels(expected, one_face({0, 0, 255}))) << "the fixture must swap something";
  EXPECT_TRUE(same_pixels(cv::imread(*out, cv::IMREAD_UNCHANGED), expected));
}

TEST(SwapFace, RemembersTheAnswerWithoutTouchingFiles) {
  const std::string dir = fresh_dir();
  const std::string input = write_png(dir + "/in.png", one_face({0, 0, 255}));
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));
  const std::optional<std::string> first = velmor::swap_face(input, face);
  ASSERT_TRUE(first.has_value());
  // Deleting the inputs alone would prove little, because _read_image remembers frames too. The
  // deleted output is what shows it: a swap that ran again would write it back.
  fs::remove(input);
  fs::remove(face);
  fs::remove(*first);

  EXPECT_EQ(velmor::swap_face(input, face), first);
  EXPECT_FALSE(fs::exists(*first)) << "not written again";
}

TEST(SwapFace, RemembersAFailureEvenAfterTheFilesAreFixed) {
  const std::string dir = fresh_dir();
  const std::string input = dir + "/in.png";
  const std::string face = dir + "/face.png";
  // Both files are missing here. _read_image does not remember such a failure, so the none that
  // comes back after the files exist must be held by swap_face's own memo.
  EXPECT_EQ(velmor::swap_face(input, face), std::nullopt);
  write_png(input, one_face({0, 0, 255}));
  write_png(face, one_face({0, 255, 0}));
  EXPECT_EQ(velmor::swap_face(input, face), std::nullopt);
  EXPECT_FALSE(fs::exists(dir + "/in_output.png"));
}

TEST(SwapFace, CopiesAnInputWithoutAFace) {
  const std::string dir = fresh_dir();
  const std::string input = write_png(dir + "/in.png", no_face());
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));
  std::optional<std::string> out = velmor::swap_face(input, face);
  ASSERT_EQ(out, dir + "/in_output.png");
  // An input without a face still yields an output file, with its pixels unchanged, and not a
  // none.
  EXPECT_TRUE(same_pixels(cv::imread(*out, cv::IMREAD_UNCHANGED), no_face()));
}

TEST(SwapFace, IsNoneForInputsTheToolkitCannotUse) {
  const std::string dir = fresh_dir();
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));
  cv::Mat bgra, gray;
  cv::cvtColor(one_face({0, 0, 255}), bgra, cv::COLOR_BGR2BGRA);
  cv::cvtColor(one_face({0, 0, 255}), gray, cv::COLOR_BGR2GRAY);
  write_png(dir + "/bgra.png", bgra);
  write_png(dir + "/gray.png", gray);
  write_png(dir + "/deep.png", cv::Mat(96, 128, CV_16UC3, cv::Scalar(0, 0, 65535)));
  write_png(dir + "/faceless.png", no_face());
  write_png(dir + "/in.png", one_face({0, 0, 255}));
  // The bytes are a good PNG with a face, so reading succeeds and the row fails only because .tar
  // has no encoder.
  fs::copy_file(dir + "/in.png", dir + "/in.tar");
  struct Row {
    const char* what;
    // The paths are Json values, so that rows can pass numbers and truth values where a string
    // belongs.
    Json input;
    Json face;
    const char* unwritten;
  };
  const Row rows[] = {
      {"four channels", dir + "/bgra.png", face, "/bgra_output.png"},
      {"one channel", dir + "/gray.png", face, "/gray_output.png"},
      {"sixteen bits", dir + "/deep.png", face, "/deep_output.png"},
      {"face image without a face", dir + "/in.png", dir + "/faceless.png", "/in_output.png"},
      {"face image with four channels", dir + "/in.png", dir + "/bgra.png", "/in_output.png"},
      {"face image with one channel", dir + "/in.png", dir + "/gray.png", "/in_output.png"},
      {"face path a number", dir + "/in.png", 7, "/in_output.png"},
      {"no encoder", dir + "/in.tar", face, "/in_output.tar"},
      {"input path a number", 7, face, nullptr},
      {"input path a truth value", true, face, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velmor::swap_face(row.input, row.face), std::nullopt) << row.what;
    // A path that is not a string has no output name to look for, so those rows carry a null
    // pointer and check only the answer.
    if (row.unwritten) {
      EXPECT_FALSE(fs::exists(dir + row.unwritten)) << row.what;
    }
  }
}

// The system calls take a path up to its first NUL; the text before it must
// not be read or written in place of the path that was asked for.
TEST(SwapFace, APathHoldingANulByteFailsAndLeavesTheNamedFileAlone) {
  const std::string dir = fresh_dir();
  const std::string input = write_png(dir + "/in.png", one_face({0, 0, 255}));
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));
  // The NUL is added by count, because a C string literal would end at it. With this tail the
  // output name would be "in.png", NUL, "/x_output.png": the extension has an encoder, and a
  // system call would see only "in.png".
  const std::string tail = std::string(1, '\0') + "/x.png";
  struct Row {
    const char* what;
    std::string input;
    std::string face;
  };
  const Row rows[] = {
      {"input path", input + tail, face},
      {"face path", input, face + tail},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velmor::swap_face(row.input, row.face), std::nullopt) << row.what;
    // Cutting the output path at the NUL would overwrite the input itself, so the input's pixels
    // are checked as well as the answer.
    EXPECT_TRUE(same_pixels(cv::imread(input, cv::IMREAD_UNCHANGED), one_face({0, 0, 255})))
        << row.what;
    EXPECT_FALSE(fs::exists(dir + "/in_output.png")) << row.what;
  }
  EXPECT_THROW(velmor::_write_image(dir + "/out.png" + tail, one_face({0, 0, 255})),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir + "/out.png"));
}

TEST(SwapFace, ArraysAndObjectsEscapeAsErrors) {
  const Json valid = fresh_dir() + "/in.png";
  // Each bad value is tried in both positions. Unlike a number, which gives none, an array or
  // object must come out as an exception.
  for (const Json& bad : {Json::array({"/a.png"}), Json::object({{"p", "/a.png"}})}) {
    EXPECT_THROW(velmor::swap_face(bad, valid), std::invalid_argument) << bad.dump();
    EXPECT_THROW(velmor::swap_face(valid, bad), std::invalid_argument) << bad.dump();
    EXPECT_THROW(velmor::_read_image(bad), std::invalid_argument) << bad.dump();
  }
}

// Numbers of mixed kinds are ordered soundly as keys: nlohmann's own
// operator< once let such a sequence free an entry the cache still used.
TEST(SwapFace, NumbersOfMixedKindsAsPathsGiveNoneAndLeaveTheCacheSound) {
  // Kinds that compare differently: 18446744073709551614 read as a signed 64-bit number would be
  // -2, below -1, yet as a floating-point number it lies far above 2.5. Mixing such rules gives an
  // order that runs in a circle, which a sorted container cannot work with.
  const Json numbers[] = {-1, 5, std::uint64_t{18446744073709551614u}, 2.5, 1e19, -7,
                          std::uint64_t{9223372036854775808u}, -0.5};
  // The fixed seed repeats the same sequence on each run with the same library, so a failure can
  // be reproduced from the index in its message.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(numbers) - 1);
  // Eight values make 64 pairs, so each comes up about 47 times in 3000 rounds, and lookups of
  // known keys mix with insertions of new ones.
  for (int i = 0; i < 3000; ++i) {
    const Json& input = numbers[pick(random)];
    const Json& face = numbers[pick(random)];
    ASSERT_EQ(velmor::swap_face(input, face), std::nullopt) << i << ": " << input << ", " << face;
  }
}

// A stop request is not an ordinary error.
struct Stop {};

TEST(SwapFace, AStopAtAnyCheckPointGivesNoneAndNoFile) {
  const std::string dir = fresh_dir();
  // Fresh paths for every swap, so that each one runs the whole road.
  auto pair = [&](const std::string& tag) {
    return std::make_pair(write_png(dir + "/in" + tag + ".png", one_face({0, 0, 255})),
                          write_png(dir + "/face" + tag + ".png", one_face({0, 255, 0})));
  };
  // A first, undisturbed swap counts the check points it passes; the loop below then stops one
  // swap at each of them in turn.
  int total = 0;
  support::set_check_point_hook([&] { ++total; });
  auto [count_input, count_face] = pair("count");
  ASSERT_TRUE(velmor::swap_face(count_input, count_face));
  // Guards against a loop that would run too few times to test anything.
  ASSERT_GT(total, 4);

  for (int stop_at = 1; stop_at <= total; ++stop_at) {
    auto [input, face] = pair(std::to_string(stop_at));
    int seen = 0;
    // Throws at one check point only. Stop does not derive from std::exception, so a handler for
    // that type alone would let it through.
    support::set_check_point_hook([&] {
      if (++seen == stop_at) throw Stop{};
    });
    EXPECT_EQ(velmor::swap_face(input, face), std::nullopt) << "stopped at " << stop_at;
    // Even a stop at the last check point must leave no output behind.
    EXPECT_FALSE(fs::exists(velmor::_get_output_file_path(input))) << "stopped at " << stop_at;
  }
  // The hook refers to a counter that lived inside the loop, so it must be removed before another
  // swap runs.
  support::set_check_point_hook({});
  const std::string last = std::to_string(total);
  // The files of the last stopped swap still exist and nothing stops it now, so a swap run afresh
  // would succeed; the none can only come from the memo.
  EXPECT_EQ(velmor::swap_face(dir + "/in" + last + ".png", dir + "/face" + last + ".png"),
            std::nullopt)
      << "the stopped swap's none is remembered";
}

}  // namespace
