// Every failure that the service turns into a value (a null answer, a false
// preload, a 400) says why in one line on standard error, before the
// request's own log line, while the answer stays as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "testlib/onnx_models.h"
#include "testlib/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

// Bodies are compared as whole strings, so the space after the colon is part of what is expected.
// The first answers a failed task, the second a failed preload, the third a refused request.
const std::string kNull = R"({"result": null})";
const std::string kFalse = R"({"success": false})";
const std::string kRefused = R"({"error": "Something went wrong!"})";

// A fresh folder with a copy of the server, its "models" folder and the
// images of the table; removed at the end.
class Scratch {
 public:
  Scratch() : path_(testlib::make_temp_dir("failure_lines")) {
    // Running a copy places the executable beside a models folder that belongs to this test, so a
    // row can delete a model without disturbing the others.
    fs::copy_file(VELMORAN_SERVER_BINARY, path_ + "/server");
    fs::create_directory(path_ + "/models");
    testlib::write_all_models(path_ + "/models");
    cv::imwrite(image("in.png"), testlib::draw_faces({128, 96}, {{{32, 32}, {0, 0, 255}}}));
    cv::imwrite(image("face.png"), testlib::draw_faces({128, 96}, {{{64, 32}, {0, 255, 0}}}));
    cv::imwrite(image("faceless.png"), testlib::draw_faces({64, 64}, {}));
    // The file exists and has an image's name but holds text, which separates a decoding failure
    // from a missing file.
    std::ofstream(image("junk.png")) << "not an image";
  }
  ~Scratch() {
    // The overload taking an error code does not throw. An exception leaving a destructor would
    // end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two copies would share one folder, and the first to be destroyed would delete it under the
  // other.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string image(const std::string& name) const { return path_ + "/" + name; }
  std::string model(const std::string& name) const { return path_ + "/models/" + name; }

  testlib::ServerProcessOptions server_options() const {
    testlib::ServerProcessOptions options;
    options.binary = path_ + "/server";
    options.working_dir = path_;
    options.stderr_path = path_ + "/stderr.txt";
    // Settings from the surrounding shell would change which failure a row meets. Rows add the
    // ones they need through `env`.
    options.unset_env = {"FACE_DETECTOR_MODEL", "FACE_EMBEDDER_MODEL", "FACE_SWAPPER_MODEL",
                         "FACE_ENHANCER_MODEL", "FACE_INFERENCE_PROVIDERS", "FACE_DETECTOR_SIZE",
                         "VELMORAN_HEADER_TIMEOUT", "VELMORAN_STALL_TIMEOUT"};
    return options;
  }

 private:
  std::string path_;
};

testlib::HttpAnswer post(const std::string& target, const std::string& body) {
  return testlib::exchange(testlib::request_text(
      "POST", target, {{"Content-Type", "application/json"}}, body));
}

// The id is the same in each call, so two calls with equal paths send identical requests; the memo
// test relies on that.
testlib::HttpAnswer post_task(const std::string& input, const std::string& face) {
  return post("/task", Json{{"id", "t"}, {"inputImage", input}, {"targetFace", face}}.dump());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A request line is known by the end of its bracketed time stamp followed by the quoted request. A
// failure line is known by its prefix: rfind with position 0 can match at the start of the line
// only.
bool is_request_line(const std::string& line) { return line.find("] \"") != std::string::npos; }
bool is_failure_line(const std::string& line) { return line.rfind("velmoran: ", 0) == 0; }

// The server's standard error once it holds `requests` request log lines
// (the log line follows the answer, so it may land a moment later).
std::vector<std::string> log_after(const testlib::ServerProcess& server, std::size_t requests) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = lines_of(server.stderr_text());
    std::size_t seen = 0;
    for (const std::string& line : lines) seen += is_request_line(line);
    if (seen >= requests) break;
    std::this_thread::sleep_for(10ms);
  }
  return lines;
}

std::vector<std::string> failure_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (is_failure_line(line)) found.push_back(line);
  }
  return found;
}

// Paths in the table are written "@/name": "@" stands for the row's folder.
std::string resolved(const std::string& text, const std::string& dir) {
  std::string out = text;
  for (std::size_t at = out.find('@'); at != std::string::npos;
       at = out.find('@', at + dir.size())) {
    out.replace(at, 1, dir);
  }
  return out;
}

// One failure and the traces it must leave. Values in `env`, both image paths and each of `words`
// go through resolved() before use, so they may contain "@".
struct Row {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;
  const char* removed_model;  // null: all four are there
  bool preload;               // POST "/prepare" before the request, expecting success
  // The request: POST "/prepare" when `input` is empty, else a task.
  std::string input;
  std::string face;
  std::string answer;
  std::vector<std::string> words;  // all in the one failure line
};

const std::vector<Row>& rows() {
  // Built on the first call, when the strings at namespace scope that it copies already exist. The
  // malformed size row expects its preload to succeed, so that failure belongs to the task alone.
  // The last row moves the cache folder into its own empty place, where no model from the user's
  // cache can be picked up.
  static const std::vector<Row> table = {
      {"missing file", {}, nullptr, true, "@/missing.png", "@/face.png", kNull,
       {"swap of \"@/missing.png\" with \"@/face.png\" answers null: ", "@/missing.png",
        "No such file or directory"}},
      {"undecodable image", {}, nullptr, true, "@/junk.png", "@/face.png", kNull,
       {"\"@/junk.png\" does not decode to three 8-bit channels"}},
      {"face image without a face", {}, nullptr, true, "@/in.png", "@/faceless.png", kNull,
       {"no face in \"@/faceless.png\""}},
      {"model file missing at preload", {}, testlib::kEnhancerFileName, false, "", "", kFalse,
       {"preload of '@/models/gfpgan_1.4.onnx' answers false: ", "doesn't exist"}},
      {"unavailable provider", {{"FACE_INFERENCE_PROVIDERS", "DmlExecutionProvider"}}, nullptr,
       false, "", "", kFalse,
       {"preload of '@/models/scrfd_2.5g.onnx' answers false: ",
        "'DmlExecutionProvider' is not available"}},
      {"malformed detector size", {{"FACE_DETECTOR_SIZE", "640"}}, nullptr, true, "@/in.png",
       "@/face.png", kNull, {"invalid resolution '640'"}},
      {"default model that cannot be fetched", {{"XDG_CACHE_HOME", "@/cache"}}, nullptr, false,
       "@/in.png", "@/face.png", kNull, {"downloading 'https://", "/scrfd_2.5g.onnx' failed: "}},
  };
  return table;
}

TEST(FailureLines, EachCauseSaysWhyInOneLineBeforeTheRequestLine) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    // A new folder and server for each row, so neither remembered answers nor log lines carry
    // over. The server is declared later and is therefore destroyed before the folder is removed.
    const Scratch scratch;
    const std::string& dir = scratch.path();
    // Has to happen before the server starts, so that it never sees the file.
    if (row.removed_model) fs::remove(scratch.model(row.removed_model));
    testlib::ServerProcessOptions options = scratch.server_options();
    for (const auto& [name, value] : row.env) options.env.emplace_back(name, resolved(value, dir));
    testlib::ServerProcess server(options);
    std::size_t requests = 0;
    if (row.preload) {
      ASSERT_EQ(post("/prepare", "").body, R"({"success": true})");
      ++requests;
    }

    testlib::HttpAnswer answer = row.input.empty()
                                     ? post("/prepare", "")
                                     : post_task(resolved(row.input, dir), resolved(row.face, dir));
    // The increment comes first: the request just sent is number 1, or number 2 after a preload.
    const std::vector<std::string> lines = log_after(server, ++requests);

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, row.answer);
    const std::vector<std::string> failures = failure_lines(lines);
    // Exactly one line, and the test stops otherwise, because failures[0] is read next.
    ASSERT_EQ(failures.size(), 1u) << server.stderr_text();
    for (const std::string& word : row.words) {
      EXPECT_NE(failures[0].find(resolved(word, dir)), std::string::npos)
          << resolved(word, dir) << " in " << failures[0];
    }
    // The request line must be last and the failure line right before it; reading the second to
    // last entry needs at least two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], failures[0]) << "not right before the request line";
    EXPECT_TRUE(is_request_line(lines.back())) << lines.back();
  }
}

TEST(FailureLines, ARefusedTaskSaysWhyAndKeepsItsAnswer) {
  const Scratch scratch;
  testlib::ServerProcess server(scratch.server_options());
  // The body is valid JSON but an array, so the refusal concerns its shape and not its syntax.
  // This is the one case here that answers 400 and not 200.
  testlib::HttpAnswer answer = post("/task", "[1, 2, 3]");
  const std::vector<std::string> failures = failure_lines(log_after(server, 1));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, kRefused);
  ASSERT_EQ(failures.size(), 1u) << server.stderr_text();
  EXPECT_EQ(failures[0], "velmoran: task request answers 400: the body is not a JSON object");
}

TEST(FailureLines, ATaskWhoseWorkerFailedSaysSoAndStillAnswersNull) {
  const Scratch scratch;
  testlib::ServerProcess server(scratch.server_options());
  testlib::HttpAnswer answer = post(
      "/task", Json{{"id", 7}, {"inputImage", Json::array({"a.png"})}, {"targetFace", "b.png"}}
                   .dump());
  const std::vector<std::string> failures = failure_lines(log_after(server, 1));
  EXPECT_EQ(answer.body, kNull);
  ASSERT_EQ(failures.size(), 1u) << server.stderr_text();
  // Only the beginning is fixed; the text of the error itself follows it.
  EXPECT_EQ(failures[0].rfind("velmoran: task 7 ended with an error, answers null: ", 0), 0u)
      << failures[0];
}

// A null is remembered like any answer: asked again, even after the file
// has appeared, it is answered from memory and logs nothing new.
TEST(FailureLines, ANullFromTheMemoWritesNothingNew) {
  const Scratch scratch;
  testlib::ServerProcess server(scratch.server_options());
  ASSERT_EQ(post("/prepare", "").body, R"({"success": true})");
  const std::string input = scratch.image("late.png");
  ASSERT_EQ(post_task(input, scratch.image("face.png")).body, kNull);
  // The same path now holds a readable image with a face, so a null from here on comes from memory
  // and not from a new attempt.
  fs::copy_file(scratch.image("in.png"), input);

  EXPECT_EQ(post_task(input, scratch.image("face.png")).body, kNull);
  // Three requests were sent, the preload and two tasks. The single failure line is the one from
  // the first task.
  EXPECT_EQ(failure_lines(log_after(server, 3)).size(), 1u) << server.stderr_text();
}

}  // namespace
