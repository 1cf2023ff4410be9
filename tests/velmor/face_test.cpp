#include "velmor/face.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/check_point.h"
#include "testlib/face_models.h"
#include "testlib/onnx_models.h"

namespace {

namespace fs = std::filesystem;
using support::Json;

// The tiny stand-in models, written once; pointing the configuration at them
// also makes sure no test ever reaches for a download.
// Folders the tests made, removed when the program ends.
std::vector<std::string>& made_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

std::string made_dir(const std::string& prefix) {
  made_dirs().push_back(testlib::make_temp_dir(prefix));
  return made_dirs().back();
}

class TinyModels : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string dir = made_dir("face_models");
    testlib::write_all_models(dir);
    pikora::GlobalConfig& config = velmor::_pik().config;
    config.face_detector_model = dir + "/" + testlib::kDetectorFileName;
    config.face_embedder_model = dir + "/" + testlib::kEmbedderFileName;
    config.face_swapper_model = dir + "/" + testlib::kSwapperFileName;
    config.face_enhancer_model = dir + "/" + testlib::kEnhancerFileName;
  }
  void TearDown() override {
    std::error_code ignored;
    for (const std::string& dir : made_dirs()) fs::remove_all(dir, ignored);
  }
};
const auto* const kTinyModels = ::testing::AddGlobalTestEnvironment(new TinyModels);

// Every test works in its own folder, so the process-wide memo caches never
// hold another test's paths.
std::string fresh_dir() { return made_dir("face_test"); }

cv::Mat one_face(cv::Scalar bgr) {
  return testlib::draw_faces({128, 96}, {{cv::Point(32, 32), bgr}});
}
cv::Mat no_face() { return testlib::draw_faces({128, 96}, {}); }

std::string write_png(const std::string& path, const cv::Mat& img) {
  EXPECT_TRUE(cv::imwrite(path, img)) << path;
  return path;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// --- output names ---

TEST(OutputFilePath, PutsOutputBeforeTheExtension) {
  struct Row {
    const char* input;
    const char* output;
  };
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
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  fs::path expected = fs::path(exe).parent_path() / "models" / "scrfd_2.5g.onnx";
  EXPECT_EQ(velmor::_get_model_path("scrfd_2.5g.onnx"), expected.string());
}

// --- reading ---

// A JPEG whose Exif orientation tag asks for a quarter turn (value 6).
std::string rotated_jpeg(const cv::Mat& img) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", img, jpeg);
  const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,              // APP1, length 34
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,                  // TIFF header
      0x01, 0x00,                                                    // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // orientation 6
      0x00, 0x00, 0x00, 0x00};                                       // no next IFD
  std::string bytes(jpeg.begin(), jpeg.begin() + 2);
  bytes.append(reinterpret_cast<const char*>(exif), sizeof exif);
  bytes.append(jpeg.begin() + 2, jpeg.end());
  return bytes;
}

TEST(ReadImage, DecodesAsStored) {
  const std::string dir = fresh_dir();
  cv::Mat bgra(6, 10, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  cv::Mat gray(6, 10, CV_8UC1, cv::Scalar(9));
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

TEST(ReadImage, IsNoneForBytesThatDoNotDecodeToEightBitSamples) {
  const std::string dir = fresh_dir();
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

  std::optional<cv::Mat> first = velmor::_read_image(good);
  EXPECT_FALSE(velmor::_read_image(junk).has_value());
  EXPECT_THROW(velmor::_read_image(missing), std::exception);

  fs::remove(good);
  write_png(junk, one_face({0, 0, 255}));
  write_png(missing, one_face({0, 0, 255}));

  std::optional<cv::Mat> again = velmor::_read_image(good);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data, first->data) << "the remembered frame is handed out itself";
  EXPECT_FALSE(velmor::_read_image(junk).has_value()) << "a none answer is remembered";
  EXPECT_TRUE(velmor::_read_image(missing).has_value()) << "a failure is not remembered";
}

TEST(ReadImage, KeepsTheTwelveMostRecentPaths) {
  const std::string dir = fresh_dir();
  std::vector<std::string> paths;
  for (int i = 0; i < 13; ++i) {
    paths.push_back(write_png(dir + "/" + std::to_string(i) + ".png", one_face({0, 0, 255})));
    velmor::_read_image(paths.back());
  }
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
  EXPECT_THROW(velmor::_read_image(dir + "//a.png"), std::exception);
}

// --- writing ---

TEST(WriteImage, EncodesByTheExtension) {
  const std::string dir = fresh_dir();
  const cv::Mat img = one_face({10, 20, 30});
  velmor::_write_image(dir + "/out.png", img);
  velmor::_write_image(dir + "/out.JPG", img);
  EXPECT_TRUE(same_pixels(cv::imread(dir + "/out.png", cv::IMREAD_UNCHANGED), img));
  std::ifstream jpg(dir + "/out.JPG", std::ios::binary);
  EXPECT_EQ(jpg.get(), 0xFF);
  EXPECT_EQ(jpg.get(), 0xD8);
}

TEST(WriteImage, ReplacesAnExistingFileWhole) {
  const std::string dir = fresh_dir();
  const std::string path = dir + "/out.png";
  write_bytes(path, std::string(100000, 'x'));
  velmor::_write_image(path, one_face({10, 20, 30}));
  EXPECT_TRUE(same_pixels(cv::imread(path, cv::IMREAD_UNCHANGED), one_face({10, 20, 30})));
}

TEST(WriteImage, FailsWithoutAnEncoderAndWritesNothing) {
  const std::string dir = fresh_dir();
  for (const char* name : {"a.", "photo", ".png", "a.tar"}) {
    const std::string path = dir + "/" + name;
    EXPECT_THROW(velmor::_write_image(path, one_face({10, 20, 30})), std::exception) << name;
    EXPECT_FALSE(fs::exists(path)) << name;
  }
}

// --- the memoised swap ---

TEST(SwapFace, WritesTheFacadesResultBesideTheInput) {
  const std::string dir = fresh_dir();
  const std::string input = write_png(dir + "/in.png", one_face({0, 0, 255}));
  const std::string face = write_png(dir + "/face.png", one_face({0, 255, 0}));

  std::optional<std::string> out = velmor::swap_face(input, face);

  ASSERT_EQ(out, dir + "/in_output.png");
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
  fs::copy_file(dir + "/in.png", dir + "/in.tar");
  struct Row {
    const char* what;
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
      {"face path a number", dir + "/in.png", 7, "/in_output.png"},
      {"no encoder", dir + "/in.tar", face, "/in_output.tar"},
      {"input path a number", 7, face, nullptr},
      {"input path a truth value", true, face, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velmor::swap_face(row.input, row.face), std::nullopt) << row.what;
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
  for (const Json& bad : {Json::array({"/a.png"}), Json::object({{"p", "/a.png"}})}) {
    EXPECT_THROW(velmor::swap_face(bad, valid), std::invalid_argument) << bad.dump();
    EXPECT_THROW(velmor::swap_face(valid, bad), std::invalid_argument) << bad.dump();
    EXPECT_THROW(velmor::_read_image(bad), std::invalid_argument) << bad.dump();
  }
}

// Numbers of mixed kinds are ordered soundly as keys: nlohmann's own
// operator< once let such a sequence free an entry the cache still used.
TEST(SwapFace, NumbersOfMixedKindsAsPathsGiveNoneAndLeaveTheCacheSound) {
  const Json numbers[] = {-1, 5, std::uint64_t{18446744073709551614u}, 2.5, 1e19, -7,
                          std::uint64_t{9223372036854775808u}, -0.5};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(numbers) - 1);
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
  int total = 0;
  support::set_check_point_hook([&] { ++total; });
  auto [count_input, count_face] = pair("count");
  ASSERT_TRUE(velmor::swap_face(count_input, count_face));
  ASSERT_GT(total, 4);

  for (int stop_at = 1; stop_at <= total; ++stop_at) {
    auto [input, face] = pair(std::to_string(stop_at));
    int seen = 0;
    support::set_check_point_hook([&] {
      if (++seen == stop_at) throw Stop{};
    });
    EXPECT_EQ(velmor::swap_face(input, face), std::nullopt) << "stopped at " << stop_at;
    EXPECT_FALSE(fs::exists(velmor::_get_output_file_path(input))) << "stopped at " << stop_at;
  }
  support::set_check_point_hook({});
  const std::string last = std::to_string(total);
  EXPECT_EQ(velmor::swap_face(dir + "/in" + last + ".png", dir + "/face" + last + ".png"),
            std::nullopt)
      << "the stopped swap's none is remembered";
}

}  // namespace
