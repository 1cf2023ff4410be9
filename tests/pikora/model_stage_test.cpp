// The lifecycle every model stage shares: path resolution at every prepare,
// the default copy fetched from a local server, and a session opened once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pikora/config.h"
#include "pikora/file_fetcher.h"
#include "pikora/model_stage.h"
#include "testlib/file_server.h"
#include "testlib/onnx_models.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using pikora::GlobalConfig;
using pikora::ModelStage;
using testlib::FileServer;

using testlib::kAddOne;

// Binary mode keeps the bytes exact, since the result is served and compared as model content. A
// file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string add_one_file() {
  std::string path = testlib::make_temp_dir("stage") + "/add_one.onnx";
  testlib::write_model(kAddOne, path);
  return path;
}

// A default model served on 127.0.0.1, a private user cache and the
// detector's configuration field, all restored when the test ends.
class ModelStageTest : public ::testing::Test {
 protected:
  // Members are initialised in their declaration order, not in the order of this list: _server
  // must exist before _release, and _release before _url and _default. The digest slot starts as
  // null because it can only be filled once the model bytes have been written and hashed.
  ModelStageTest()
      : _saved_field(pikora::global_config().face_detector_model),
        _model_bytes(read_file(add_one_file())),
        _release(_server.url("/releases/download/models-1.0.0/")),
        _url(_release + "add_one.onnx"),
        _default{"add_one.onnx", _release.c_str(), nullptr} {
    // The value is copied into a string before setenv runs, because the pointer from getenv may
    // stop being valid once the environment changes. An empty optional records that the variable
    // was not set at all, which the destructor must tell apart from a set value.
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg) _saved_xdg = xdg;
    _cache = testlib::make_temp_dir("cache");
    setenv("XDG_CACHE_HOME", _cache.c_str(), 1);
    _server.serve("/releases/download/models-1.0.0/add_one.onnx", _model_bytes);
    // file_sha256 works on a path, so the served bytes are written out once just to be hashed. The
    // temporary stream closes at the end of its statement, which puts the bytes on disk before the
    // hash reads them.
    std::string folder = testlib::make_temp_dir("digest");
    std::ofstream(folder + "/m", std::ios::binary) << _model_bytes;
    _digest = pikora::file_sha256(folder + "/m");
    // _default borrows the buffers of _digest and _release, so neither string may be reassigned
    // after this point.
    _default.sha256 = _digest.c_str();
    field() = std::nullopt;
  }
  ~ModelStageTest() override {
    field() = _saved_field;
    _saved_xdg ? setenv("XDG_CACHE_HOME", _saved_xdg->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
  }

  // A reference into the process-wide configuration, the same field a stage reads through
  // &GlobalConfig::face_detector_model. Assigning to it changes what an already built stage sees
  // at its next prepare.
  static std::optional<std::string>& field() { return pikora::global_config().face_detector_model; }
  // The server belongs to the fixture, so each test counts from zero, but the passes of a loop
  // inside one test add up.
  int fetches() const { return _server.requests("/releases/download/models-1.0.0/add_one.onnx"); }
  std::string cached_copy() const {
    return _cache + "/velmoran/" + pikora::cache_file_name(_url);
  }
  // Returns what one prepare printed to stderr. The capture is also closed when prepare throws,
  // since googletest allows one stderr capture at a time and the next call would otherwise abort
  // the run.
  std::string prepare_capturing(ModelStage& stage) {
    testing::internal::CaptureStderr();
    try {
      stage.prepare();
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    return testing::internal::GetCapturedStderr();
  }

  // The declaration order matters here: later members are built from earlier ones, and _default is
  // destroyed before the strings it points into.
  std::optional<std::string> _saved_field;
  std::optional<std::string> _saved_xdg;
  FileServer _server;
  std::string _model_bytes;
  std::string _release;
  std::string _url;
  std::string _digest;
  std::string _cache;
  pikora::DefaultModel _default;
};

// The raw handle serves as the session's identity: equal pointers mean that the stage kept its
// session and did not open another.
OrtSession* session_of(ModelStage& stage) { return static_cast<OrtSession*>(stage.session()); }

// Calls forward without a prepare of its own, so tests can see that forward resolves the path and
// opens the session itself. The input 1, 2, -4 must come back as 2, 3, -3; the floats are copied
// out before the output matrices go away.
std::vector<float> run_add_one(ModelStage& stage) {
  cv::Mat x(std::vector<int>{1, 3}, CV_32F);
  x.at<float>(0) = 1.0f;
  x.at<float>(1) = 2.0f;
  x.at<float>(2) = -4.0f;
  std::vector<cv::Mat> outputs = stage.forward({{"x", x}});
  const float* y = reinterpret_cast<const float*>(outputs.at(0).data);
  return std::vector<float>(y, y + 3);
}

TEST_F(ModelStageTest, UnconfiguredStageFetchesOnceThenOnlyVerifies) {
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(unset ? "field holds the empty text" : "field is none");
    // Without this the second pass would find the copy left by the first and download nothing.
    fs::remove_all(_cache + "/velmoran");
    field() = unset;
    const int before = fetches();
    ModelStage stage(_default, &GlobalConfig::face_detector_model);

    std::string first = prepare_capturing(stage);

    EXPECT_THAT(first, StartsWith("Downloading data from '" + _url + "' to file '" + cached_copy() + "'.\n"));
    EXPECT_EQ(stage.model_path(), cached_copy());
    OrtSession* session = session_of(stage);

    // Empty output together with a count of exactly one fetch shows that the second prepare
    // accepted the cached copy.
    EXPECT_EQ(prepare_capturing(stage), "");
    EXPECT_EQ(fetches(), before + 1);
    EXPECT_EQ(session_of(stage), session);
    EXPECT_EQ(run_add_one(stage), (std::vector<float>{2.0f, 3.0f, -3.0f}));
  }
}

TEST_F(ModelStageTest, ReadyStageStillRefetchesAnAlteredCopy) {
  ModelStage stage(_default, &GlobalConfig::face_detector_model);
  prepare_capturing(stage);
  OrtSession* session = session_of(stage);
  // Seven bytes of text replace the model, so the copy no longer matches the digest although the
  // file still exists. The open session is unaffected, yet prepare must repair the file.
  std::ofstream(cached_copy(), std::ios::binary | std::ios::trunc) << "altered";

  std::string again = prepare_capturing(stage);

  EXPECT_THAT(again, StartsWith("Updating data from '" + _url + "'"));
  EXPECT_EQ(read_file(cached_copy()), _model_bytes);
  EXPECT_EQ(session_of(stage), session);
}

TEST_F(ModelStageTest, FailedFetchKeepsTheConfiguredValue) {
  // The request succeeds but the content does not match the digest in _default, so prepare has to
  // throw. The path then still equals the configured value, none or empty, and not the place where
  // the copy would have gone.
  _server.serve("/releases/download/models-1.0.0/add_one.onnx", "not the model");
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    field() = unset;
    ModelStage stage(_default, &GlobalConfig::face_detector_model);

    EXPECT_THROW(prepare_capturing(stage), std::runtime_error);

    EXPECT_EQ(stage.model_path(), unset);
    EXPECT_FALSE(stage.has_session());
  }
}

TEST_F(ModelStageTest, ReadyStageFailsWhileItsCopyCannotBeFetched) {
  ModelStage stage(_default, &GlobalConfig::face_detector_model);
  prepare_capturing(stage);
  fs::remove(cached_copy());
  // The server now breaks off in the middle of the body. An open session does not excuse the
  // failed fetch, and no partial file may remain under the cached name.
  _server.serve("/releases/download/models-1.0.0/add_one.onnx", _model_bytes,
                FileServer::Delivery::kDropHalfway);

  EXPECT_THROW(run_add_one(stage), std::runtime_error);
  EXPECT_TRUE(stage.has_session());
  EXPECT_FALSE(fs::exists(cached_copy()));
}

TEST_F(ModelStageTest, MissingConfiguredFileIsRetriedOnceTheFieldIsFixed) {
  const std::string missing = testlib::make_temp_dir("stage") + "/missing.onnx";
  field() = missing;
  ModelStage stage(_default, &GlobalConfig::face_detector_model);

  // The error comes from opening the session, not from a download: a configured path is used as it
  // stands, which the fetch count of zero confirms at the end.
  EXPECT_THROW(run_add_one(stage), Ort::Exception);
  EXPECT_FALSE(stage.has_session());
  EXPECT_EQ(stage.model_path(), missing);

  field() = add_one_file();
  EXPECT_EQ(run_add_one(stage), (std::vector<float>{2.0f, 3.0f, -3.0f}));
  EXPECT_EQ(fetches(), 0);
}

TEST_F(ModelStageTest, NewPathAfterTheSessionIsFollowedButNeverOpened) {
  field() = add_one_file();
  ModelStage stage(_default, &GlobalConfig::face_detector_model);
  stage.prepare();
  OrtSession* session = session_of(stage);
  const std::string other = testlib::make_temp_dir("stage") + "/not_a_model.onnx";
  // Opening this file as a model would fail, so the correct result below proves that the old
  // session still answers while model_path already reports the new file.
  std::ofstream(other) << "garbage";
  field() = other;

  EXPECT_EQ(run_add_one(stage), (std::vector<float>{2.0f, 3.0f, -3.0f}));
  EXPECT_EQ(stage.model_path(), other);
  EXPECT_EQ(session_of(stage), session);
}

TEST_F(ModelStageTest, HookRunsOnceWithTheSessionsPathAndAFailureStartsOver) {
  const std::string path = add_one_file();
  field() = path;
  std::vector<std::string> calls;
  bool fail = true;
  // The hook captures fail by reference, so the test can let it succeed later without building a
  // new stage.
  ModelStage stage(_default, &GlobalConfig::face_detector_model, [&](const std::string& p) {
    calls.push_back(p);
    if (fail) throw std::runtime_error("map failed");
  });

  EXPECT_THROW(stage.prepare(), std::runtime_error);
  EXPECT_FALSE(stage.has_session());

  fail = false;
  // The first of these calls repeats the hook after the failure and the second must skip it. With
  // the failed attempt that makes two recorded calls, both with the same path.
  stage.prepare();
  stage.prepare();
  EXPECT_TRUE(stage.has_session());
  EXPECT_EQ(calls, (std::vector<std::string>{path, path}));
}

TEST_F(ModelStageTest, SessionIsRequiredBeforeUse) {
  ModelStage stage(_default, &GlobalConfig::face_detector_model);
  // session() does not prepare anything and asserts when no session is open, whereas
  // ready_session() below prepares first and so reports the missing file.
  EXPECT_THROW(stage.session(), pikora::AssertionError);

  field() = testlib::make_temp_dir("stage") + "/missing.onnx";
  EXPECT_THROW(stage.ready_session(), Ort::Exception) << "prepare's own error comes first";
}

// The names are the service's interface to whoever fills its models folder.
TEST(DefaultModels, EachStageFieldHasItsOwnFileName) {
  const std::vector<std::pair<pikora::ModelPathField, std::string>> rows = {
      {&GlobalConfig::face_detector_model, "scrfd_2.5g.onnx"},
      {&GlobalConfig::face_embedder_model, "arcface_w600k_r50.onnx"},
      {&GlobalConfig::face_swapper_model, "inswapper_128_fp16.onnx"},
      {&GlobalConfig::face_enhancer_model, "gfpgan_1.4.onnx"},
  };
  // Fatal on a mismatch, because the loop indexes both tables with the same i. The comparison is
  // by position, so reordering either table fails the test too.
  ASSERT_EQ(std::size(pikora::kStageModels), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(pikora::kStageModels[i].field == rows[i].first) << rows[i].second;
    EXPECT_EQ(pikora::kStageModels[i].model->file_name, rows[i].second);
  }
}

}  // namespace
