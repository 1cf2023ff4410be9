// The whole service through the real binary: a copy of it sits in a fresh
// folder beside a "models" folder holding the tiny test models, and is
// spoken to over 127.0.0.1:8023.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/json.h"
#include "testlib/face_models.h"
#include "testlib/http_client.h"
#include "testlib/images.h"
#include "testlib/onnx_models.h"
#include "testlib/server_process.h"
#include "testlib/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;
using testlib::HttpAnswer;
using testlib::same_pixels;
using testlib::TempDir;

const std::string kRefused = R"({"error": "Something went wrong!"})";

// Puts a copy of the server binary into `dir`, and, if asked, the test
// models into "models" beside it. Answers the copy's path.
std::string install_server(const TempDir& dir, bool with_models) {
  fs::copy_file(VELMORAN_SERVER_BINARY, dir.path() + "/server");
  if (with_models) {
    fs::create_directory(dir.path() + "/models");
    testlib::write_all_models(dir.path() + "/models");
  }
  return dir.path() + "/server";
}

// The server at `binary` runs in `scratch`, which also takes its standard
// error.
testlib::ServerProcessOptions options_for(const std::string& binary, const TempDir& scratch) {
  testlib::ServerProcessOptions options;
  options.binary = binary;
  options.working_dir = scratch.path();
  options.stderr_path = scratch.path() + "/stderr.txt";
  // Model paths from the environment would bypass the "models" folder.
  options.unset_env = {"FACE_DETECTOR_MODEL", "FACE_EMBEDDER_MODEL", "FACE_SWAPPER_MODEL",
                       "FACE_ENHANCER_MODEL", "VELMORAN_HEADER_TIMEOUT",
                       "VELMORAN_STALL_TIMEOUT"};
  return options;
}

HttpAnswer post_json(const std::string& target, const std::string& body,
                     const std::string& content_type = "application/json") {
  return testlib::exchange(
      testlib::request_text("POST", target, {{"Content-Type", content_type}}, body));
}

HttpAnswer post_task(const Json& id, const Json& input_image, const Json& target_face) {
  Json body = {{"id", id}, {"inputImage", input_image}, {"targetFace", target_face}};
  return post_json("/task", body.dump());
}

HttpAnswer prepare() { return post_json("/prepare", ""); }

// The "result" of a 200 answer of POST "/task".
Json task_result(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  return Json::parse(answer.body).at("result");
}

void expect_cors(const HttpAnswer& answer, const std::string& what) {
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                           "Access-Control-Allow-Headers"}) {
    EXPECT_EQ(answer.header(name), "*") << name << " on " << what;
  }
}

// A started service with the test models loaded. Every test gets its own
// server and its own image folder.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { start(install_server(bin_, true)); }

  void start(const std::string& binary) {
    server_.emplace(options_for(binary, bin_));
    HttpAnswer answer = prepare();
    ASSERT_EQ(answer.body, R"({"success": true})");
  }

  std::string image(const std::string& name, const cv::Mat& img) {
    const std::string path = this->path(name);
    std::vector<unsigned char> bytes;
    // Names without an encoder still get real image bytes.
    cv::imencode(name.size() > 4 && name.substr(name.size() - 4) == ".jpg" ? ".jpg" : ".png",
                 img, bytes);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string path(const std::string& name) const { return images_.path() + "/" + name; }

  const TempDir bin_{"service_bin"};
  const TempDir images_{"service_img"};
  std::optional<testlib::ServerProcess> server_;  // ends before the folders go
};

cv::Mat one_face(cv::Scalar bgr, cv::Point at = {32, 32}) {
  return testlib::draw_faces({128, 96}, {{at, bgr}});
}
const cv::Scalar kRed{0, 0, 255};
const cv::Scalar kGreen{0, 255, 0};

cv::Mat decoded(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

TEST_F(Service, TaskWritesTheOutputBesideTheInput) {
  const std::string input = image("in.jpg", one_face(kRed));
  const std::string face = image("face.jpg", one_face(kGreen, {64, 32}));

  HttpAnswer answer = post_task("first", input, face);

  EXPECT_EQ(task_result(answer), path("in_output.jpg"));
  expect_cors(answer, "POST /task");
  cv::Mat output = decoded(path("in_output.jpg"));
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.size(), one_face(kRed).size());
  // The red face has moved towards green; the background stays black.
  cv::Scalar inside = cv::mean(output(cv::Rect(40, 40, 16, 16)));
  EXPECT_GT(inside[1], 60) << "green " << inside;
  EXPECT_LT(cv::mean(output(cv::Rect(96, 64, 32, 32)))[2], 10);
}

TEST_F(Service, RepeatedPairIsAnsweredFromMemoryWithoutWriting) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  ASSERT_EQ(task_result(post_task("a", input, face)), path("in_output.png"));
  fs::remove(path("in_output.png"));
  fs::remove(input);

  EXPECT_EQ(task_result(post_task("b", input, face)), path("in_output.png"));
  EXPECT_FALSE(fs::exists(path("in_output.png")));
}

TEST_F(Service, ThirteenPairsPushTheFirstOut) {
  const std::string face = image("face.png", one_face(kGreen));
  std::vector<std::string> inputs;
  for (int i = 0; i < 13; ++i) {
    inputs.push_back(image("in" + std::to_string(i) + ".png", one_face(kRed)));
    ASSERT_EQ(task_result(post_task(i + 1, inputs.back(), face)),
              path("in" + std::to_string(i) + "_output.png"));
  }
  fs::remove(path("in0_output.png"));
  fs::remove(path("in12_output.png"));

  task_result(post_task("again", inputs[12], face));
  task_result(post_task("again", inputs[0], face));

  EXPECT_FALSE(fs::exists(path("in12_output.png"))) << "the latest pair is still remembered";
  EXPECT_TRUE(fs::exists(path("in0_output.png"))) << "the first pair was swapped again";
}

TEST_F(Service, InputWithoutAFaceGivesAReEncodedCopy) {
  const cv::Mat faceless = testlib::draw_faces({128, 96}, {});
  const std::string input = image("in.png", faceless);
  EXPECT_EQ(task_result(post_task("x", input, image("face.png", one_face(kGreen)))),
            path("in_output.png"));
  EXPECT_TRUE(same_pixels(decoded(path("in_output.png")), faceless));
}

// The kinds of image that give none are the face service's own table; one
// of them shows the answer's way out.
TEST_F(Service, ImagesTheToolkitCannotUseGiveNullAndNoFile) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string faceless = image("faceless.png", testlib::draw_faces({64, 64}, {}));
  EXPECT_EQ(task_result(post_task("faceless", input, faceless)), Json());
  EXPECT_FALSE(fs::exists(path("in_output.png")));
}

// The answer to `request`, or none when the server gives none within five
// seconds.
std::optional<HttpAnswer> answer_within_seconds(const std::string& request) {
  try {
    return testlib::exchange(request, 8023, 5s);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// Opening a named pipe waits for its other end; the service must not.
TEST_F(Service, NamedPipesGiveNullAtOnceAndServingGoesOn) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  const std::string other = image("other.png", one_face(kRed));
  ASSERT_EQ(mkfifo(path("pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(path("other_output.png").c_str(), 0644), 0);
  struct Row {
    const char* what;
    std::string input;
    std::string face;
    std::string refused;
  };
  const Row rows[] = {
      {"input image a named pipe", path("pipe.png"), face, path("pipe.png")},
      {"face image a named pipe", input, path("pipe.png"), path("pipe.png")},
      {"output path a named pipe", other, face, path("other_output.png")},
  };
  for (const Row& row : rows) {
    const std::size_t logged = server_->stderr_text().size();
    Json body = {{"id", row.what}, {"inputImage", row.input}, {"targetFace", row.face}};
    std::optional<HttpAnswer> answer = answer_within_seconds(testlib::request_text(
        "POST", "/task", {{"Content-Type", "application/json"}}, body.dump()));
    ASSERT_TRUE(answer.has_value()) << row.what << ": no answer";
    EXPECT_EQ(task_result(*answer), Json()) << row.what;
    const std::string log = server_->stderr_text().substr(logged);
    EXPECT_NE(log.find(row.refused + " is not a regular file\n"), std::string::npos)
        << row.what << "\n" << log;
    std::optional<HttpAnswer> status = answer_within_seconds(testlib::request_text("GET", "/status"));
    ASSERT_TRUE(status.has_value()) << row.what << ": /status has no answer";
    EXPECT_EQ(status->body, R"({"status": "running"})") << row.what;
  }
  EXPECT_FALSE(fs::exists(path("in_output.png")));
  EXPECT_TRUE(fs::is_fifo(path("other_output.png")));
}

TEST_F(Service, OutputNamesFollowTheInputsExtension) {
  const std::string face = image("face.png", one_face(kGreen));
  struct Row {
    const char* input;
    Json result;
    const char* written;  // null: nothing written
  };
  const std::string dir = images_.path();
  const Row rows[] = {
      // The rest of the naming and the encoders are the face service's
      // own tables.
      {"archive.tar.png", dir + "/archive.tar_output.png", "archive.tar_output.png"},
      {"photo", Json(), nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(task_result(post_task(row.input, image(row.input, one_face(kRed)), face)),
              row.result)
        << row.input;
    if (row.written) {
      EXPECT_FALSE(decoded(path(row.written)).empty()) << row.input;
    }
  }
  EXPECT_FALSE(fs::exists(path("photo_output")));
}

TEST_F(Service, RefusedTaskRequestsAnswer400) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  auto body = [&](const Json& id, const Json& in, const Json& target) {
    return Json{{"id", id}, {"inputImage", in}, {"targetFace", target}}.dump();
  };
  auto without = [&](const char* key) {
    Json object = Json::parse(body("id", input, face));
    object.erase(key);
    return object.dump();
  };
  struct Row {
    const char* what;
    std::string content_type;
    std::string body;
  };
  const Row rows[] = {
      {"sent as text", "text/plain", body("t", input, face)},
      {"no body", "application/json", ""},
      {"a JSON array", "application/json", "[1, 2, 3]"},
      {"a JSON text", "application/json", "\"in.png\""},
      {"not JSON", "application/json", "{\"id\": "},
      {"over 102400 bytes", "application/json",
       R"({"id": "big", "inputImage": ")" + input + R"(", "targetFace": ")" + face +
           std::string(102400, 'x') + "\"}"},
      {"no id", "application/json", without("id")},
      {"no inputImage", "application/json", without("inputImage")},
      {"no targetFace", "application/json", without("targetFace")},
      {"id empty", "application/json", body("", input, face)},
      {"id zero", "application/json", body(0, input, face)},
      {"id zero point zero", "application/json", body(0.0, input, face)},
      {"id false", "application/json", body(false, input, face)},
      {"id null", "application/json", body(nullptr, input, face)},
      {"id an array", "application/json", body(Json::array({1}), input, face)},
      {"id an object", "application/json", body(Json::object({{"k", 1}}), input, face)},
      {"inputImage empty", "application/json", body("i", "", face)},
      {"inputImage an empty array", "application/json", body("i", Json::array(), face)},
      {"targetFace an empty object", "application/json", body("i", input, Json::object())},
  };
  for (const Row& row : rows) {
    HttpAnswer answer = post_json("/task", row.body, row.content_type);
    EXPECT_EQ(answer.status, 400) << row.what;
    EXPECT_EQ(answer.body, kRefused) << row.what;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << row.what;
    expect_cors(answer, row.what);
  }
  EXPECT_FALSE(fs::exists(path("in_output.png"))) << "no refused request ran a task";
}

TEST_F(Service, GivenValuesOfAnyKindAreAccepted) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  struct Row {
    const char* what;
    std::string content_type;
    Json id;
  };
  const Row rows[] = {
      {"id the text 0", "application/json", "0"},
      {"id a number", "application/json", 7},
      {"id true", "application/json", true},
      {"sent as json-rpc", "application/json-rpc", "rpc"},
      {"charset given", "application/json; charset=utf-8", "utf8"},
  };
  for (const Row& row : rows) {
    Json body = {{"id", row.id}, {"inputImage", input}, {"targetFace", face}, {"extra", 1}};
    EXPECT_EQ(task_result(post_json("/task", body.dump(), row.content_type)),
              path("in_output.png"))
        << row.what;
  }
}

TEST_F(Service, PathsThatAreNotTextGiveNull) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  struct Row {
    const char* what;
    Json input;
    Json face;
  };
  // A number fails as a path; an array cannot even be a memo key. The other
  // kinds and places are the face service's own table.
  const Row rows[] = {
      {"inputImage a number", 5, face},
      {"inputImage an array of texts", Json::array({input, face}), face},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(task_result(post_task(row.what, row.input, row.face)), Json()) << row.what;
  }
  EXPECT_FALSE(fs::exists(path("in_output.png")));
}

TEST_F(Service, DeleteAnswersSuccessForAnyIdentifier) {
  const std::string input = image("in.png", one_face(kRed));
  ASSERT_EQ(task_result(post_task("abc", input, image("face.png", one_face(kGreen)))),
            path("in_output.png"));
  for (const char* target : {"/task/abc", "/task/never-seen", "/task/%20x"}) {
    HttpAnswer answer = testlib::exchange(testlib::request_text("DELETE", target));
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, R"({"success": true})") << target;
    expect_cors(answer, target);
  }
}

// The /proc entries of the threads of `pid`.
std::vector<fs::path> threads_of(pid_t pid) {
  std::vector<fs::path> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    threads.push_back(task.path());
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A restoration that takes seconds, so that a task is still running when
// the test interrupts or cancels it.
class SlowService : public Service {
 protected:
  void SetUp() override {
    const std::string binary = install_server(bin_, true);
    testlib::EnhancerModelOptions slow;
    slow.busy_rounds = 800;
    testlib::write_enhancer_model(bin_.path() + "/models/" + testlib::kEnhancerFileName, slow);
    start(binary);
  }
};

// Long enough for a slow task on a busy machine.
constexpr std::chrono::milliseconds kSlowTask = 120s;

// A POST "/task" under `id` that is still running its slow restoration.
struct SlowTask {
  std::unique_ptr<testlib::RawConnection> waiting;  // the POST, unanswered
  fs::path worker;  // the worker thread's /proc entry
};

// When a thread started, in clock ticks since boot, and its id; none once
// it has ended.
std::optional<std::pair<unsigned long long, long>> start_of(const fs::path& thread) {
  std::ifstream stat(thread / "stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold anything
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return std::make_pair(ticks, std::stol(thread.filename().string()));
}

// The worker is the first thread that the POST adds to the server: the
// inference engine made its own threads when the models were prepared, and
// the image code's thread pool starts from the worker.
void start_slow_task(const testlib::ServerProcess& server, const std::string& id,
                     const std::string& input, const std::string& face, SlowTask& task) {
  const std::vector<fs::path> before = threads_of(server.pid());
  task.waiting = std::make_unique<testlib::RawConnection>(server.port(), kSlowTask);
  Json body = {{"id", id}, {"inputImage", input}, {"targetFace", face}};
  task.waiting->send(testlib::request_text(
      "POST", "/task", {{"Content-Type", "application/json"}}, body.dump()));
  std::vector<fs::path> added;
  ASSERT_TRUE(eventually([&] {
    const std::vector<fs::path> now = threads_of(server.pid());
    added.clear();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    return !added.empty();
  }));
  std::optional<std::pair<unsigned long long, long>> first;
  for (const fs::path& thread : added) {
    const auto start = start_of(thread);
    if (start && (!first || *start < *first)) {
      first = start;
      task.worker = thread;
    }
  }
  ASSERT_TRUE(first) << "every added thread ended at once";
}

TEST_F(SlowService, InterruptWhileWaitingAnswers400AndCancelReachesTheWorker) {
  const std::string input = image("in.png", one_face(kRed));
  const std::string face = image("face.png", one_face(kGreen));
  SlowTask task;
  ASSERT_NO_FATAL_FAILURE(start_slow_task(*server_, "slow", input, face, task));

  server_->interrupt();
  HttpAnswer interrupted = testlib::parse_answer(task.waiting->read_all());
  EXPECT_EQ(interrupted.status, 400);
  EXPECT_EQ(interrupted.body, kRefused);
  expect_cors(interrupted, "the interrupted POST");
  EXPECT_NE(server_->stderr_text().find("velmoran: task request answers 400: KeyboardInterrupt\n"),
            std::string::npos);

  HttpAnswer cancel = testlib::exchange(testlib::request_text("DELETE", "/task/slow"));
  EXPECT_EQ(cancel.body, R"({"success": true})");
  ASSERT_TRUE(eventually([&] { return !fs::exists(task.worker); }, kSlowTask))
      << "the worker did not end";
  EXPECT_NE(server_->stderr_text().find("answers null: AsyncTaskCanceledException\n"),
            std::string::npos)
      << server_->stderr_text();

  // The stop was raised inside the swap: its none is remembered for the
  // pair, so the swap does not run again and nothing is written.
  EXPECT_EQ(task_result(post_task("again", input, face)), Json());
  EXPECT_FALSE(fs::exists(path("in_output.png")));
}

// The worker of an interrupted POST runs on; the next task must not use the
// facade beside it, so it waits until that worker is done.
TEST_F(SlowService, ATaskAfterAnInterruptedOneWaitsForItsWorker) {
  const std::string face = image("face.png", one_face(kGreen));
  SlowTask first;
  ASSERT_NO_FATAL_FAILURE(
      start_slow_task(*server_, "first", image("in.png", one_face(kRed)), face, first));
  server_->interrupt();
  EXPECT_EQ(testlib::parse_answer(first.waiting->read_all()).status, 400);

  // Without a face nothing is restored: on its own this task is quick.
  const std::string other = image("other.png", testlib::draw_faces({128, 96}, {}));
  testlib::RawConnection second(server_->port(), kSlowTask);
  second.send(testlib::request_text(
      "POST", "/task", {{"Content-Type", "application/json"}},
      Json{{"id", "second"}, {"inputImage", other}, {"targetFace", face}}.dump()));
  EXPECT_FALSE(second.closed_within(300ms)) << "the second task ran beside the first";
  ASSERT_TRUE(fs::exists(first.worker)) << "the first worker must still be running";

  EXPECT_EQ(task_result(testlib::parse_answer(second.read_all())), Json(path("other_output.png")));
  EXPECT_TRUE(fs::exists(path("in_output.png"))) << "the first worker finished its swap";
}

// Worker threads are daemons: an interrupt while the server waits for a
// request ends the process at once, although a worker is still running.
TEST_F(SlowService, AnInterruptWhileIdleEndsTheProcessWhileAWorkerStillRuns) {
  const std::string face = image("face.png", one_face(kGreen));
  SlowTask task;
  ASSERT_NO_FATAL_FAILURE(
      start_slow_task(*server_, "stuck", image("in.png", one_face(kRed)), face, task));
  server_->interrupt();  // taken by the waiting POST
  EXPECT_EQ(testlib::parse_answer(task.waiting->read_all()).status, 400);
  ASSERT_TRUE(fs::exists(task.worker)) << "the worker must still be running";

  server_->interrupt();  // now the server is idle
  EXPECT_EQ(server_->wait_exit(5s), std::optional<int>(0));
}

// --- preloading from the models folder ---

// The detector model is a named pipe, so the preload blocks in its read
// until the test feeds it.
TEST(ServicePrepare, InterruptDuringThePreloadAnswersFalseAndServingGoesOn) {
  const TempDir bin("service_bin");
  const std::string binary = install_server(bin, true);
  const std::string model = bin.path() + "/models/" + testlib::kDetectorFileName;
  const std::string model_bytes = [&] {
    std::ifstream in(model, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::remove(model);
  ASSERT_EQ(mkfifo(model.c_str(), 0644), 0);
  testlib::ServerProcess server(options_for(binary, bin));

  testlib::RawConnection waiting(server.port());
  waiting.send(testlib::request_text("POST", "/prepare"));
  int feed = -1;
  ASSERT_TRUE(eventually([&] {
    feed = ::open(model.c_str(), O_WRONLY | O_NONBLOCK);
    return feed >= 0;
  }));
  server.interrupt();
  ASSERT_EQ(::fcntl(feed, F_SETFL, 0), 0);
  ASSERT_EQ(::write(feed, model_bytes.data(), model_bytes.size()),
            static_cast<ssize_t>(model_bytes.size()));
  ::close(feed);

  HttpAnswer answer = testlib::parse_answer(waiting.read_all());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success": false})");
  EXPECT_EQ(testlib::exchange(testlib::request_text("GET", "/status")).status, 200);
  EXPECT_FALSE(server.wait_exit(0ms).has_value());
}

TEST(ServicePrepare, FailsWithoutTheModelsFolderAndTasksThenFail) {
  const TempDir bin("service_bin");
  const TempDir images("service_img");
  testlib::ServerProcess server(options_for(install_server(bin, false), bin));
  HttpAnswer answer = prepare();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success": false})");
  expect_cors(answer, "POST /prepare");

  const std::string input = images.path() + "/in.png";
  const std::string face = images.path() + "/face.png";
  cv::imwrite(input, one_face(kRed));
  cv::imwrite(face, one_face(kGreen));
  EXPECT_EQ(task_result(post_task("t", input, face)), Json());
}

// Model paths from the environment, with no "models" folder beside the
// binary: a preload overwrites them for good, even when it fails, and a
// stage that already holds a session keeps it.
TEST(ServicePrepare, ReplacesTheEnvironmentsModelPathsForGood) {
  const TempDir models("service_env_models");
  testlib::write_all_models(models.path());
  const TempDir images("service_img");
  const std::string face = images.path() + "/face.png";
  cv::imwrite(face, one_face(kGreen));
  struct Row {
    const char* what;
    bool swap_first;
    const char* prepared;
    bool later_swap_works;
  };
  const Row rows[] = {
      {"no session yet", false, R"({"success": false})", false},
      {"sessions open", true, R"({"success": true})", true},
  };
  for (const Row& row : rows) {
    const TempDir bin("service_bin");
    testlib::ServerProcessOptions options = options_for(install_server(bin, false), bin);
    options.env = testlib::model_environment(models.path());
    options.unset_env = {};
    testlib::ServerProcess server(options);
    const std::string tag = row.swap_first ? "open" : "none";
    const std::string before = images.path() + "/before_" + tag + ".png";
    const std::string after = images.path() + "/after_" + tag + ".png";
    cv::imwrite(before, one_face(kRed));
    cv::imwrite(after, one_face(kRed));
    if (row.swap_first) {
      ASSERT_EQ(task_result(post_task("before", before, face)),
                images.path() + "/before_open_output.png")
          << row.what;
    }
    EXPECT_EQ(prepare().body, row.prepared) << row.what;
    const Json expected =
        row.later_swap_works ? Json(images.path() + "/after_" + tag + "_output.png") : Json();
    EXPECT_EQ(task_result(post_task("after", after, face)), expected) << row.what;
  }
}

TEST(ServicePrepare, FindsTheModelsBesideTheLinksTarget) {
  const TempDir target("service_bin");
  const TempDir link("service_link");
  fs::create_symlink(install_server(target, true), link.path() + "/server");
  testlib::ServerProcess server(options_for(link.path() + "/server", link));
  EXPECT_EQ(prepare().body, R"({"success": true})");
}

TEST(ServicePrepare, IgnoresModelsBesideTheLink) {
  const TempDir target("service_bin");
  const TempDir link("service_link");
  fs::create_directory(link.path() + "/models");
  testlib::write_all_models(link.path() + "/models");
  fs::create_symlink(install_server(target, false), link.path() + "/server");
  testlib::ServerProcess server(options_for(link.path() + "/server", link));
  EXPECT_EQ(prepare().body, R"({"success": false})");
}

// --- the test-model writer ---

// Runs `binary` without arguments in `dir` and answers its exit status, or
// none when it has not ended within ten seconds (it is killed then).
std::optional<int> run_without_arguments(const std::string& binary, const std::string& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) == 0) ::execl(binary.c_str(), binary.c_str(), nullptr);
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// The offline road: the writer, run with no folder named, puts the models
// where a server beside it looks, whatever the working folder.
TEST(TestModelWriter, WritesTheModelsWhereTheServerBesideItLooks) {
  const TempDir bin("service_bin");
  const TempDir elsewhere("service_cwd");
  const TempDir images("service_img");
  const std::string writer = bin.path() + "/write_test_models";
  fs::copy_file(VELMORAN_TEST_MODEL_WRITER, writer);
  ASSERT_EQ(run_without_arguments(writer, elsewhere.path()), std::optional<int>(0));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  testlib::ServerProcess server(options_for(install_server(bin, false), bin));
  ASSERT_EQ(prepare().body, R"({"success": true})");
  const std::string input = images.path() + "/in.png";
  const std::string face = images.path() + "/face.png";
  cv::imwrite(input, one_face(kRed));
  cv::imwrite(face, one_face(kGreen));
  EXPECT_EQ(task_result(post_task("demo", input, face)), images.path() + "/in_output.png");
}

}  // namespace
