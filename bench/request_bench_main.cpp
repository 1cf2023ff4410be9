// Times a POST "/task" against what it cannot avoid: the four model runs
// and the image decoding and encoding. In one run and interleaved, round by
// round, for 1920 x 1080 and 3840 x 2160 JPEG inputs with one and three
// faces:
// - the request over HTTP through the real server binary (each a new pair,
//   the very first one cold);
// - the same request's road in this process (velmor::swap_face), with each
//   model run timed by the run observer;
// - the four models bare, in the request's order, on sessions made as the
//   service makes them, just before and just after the HTTP request;
// - JPEG decoding of both images and encoding of the result;
// - each model alone, run back to back.
// Prints medians in milliseconds, peak resident memory of the server
// against the bare models, and the target ratios. The service's own time is
// the in-process request less the model runs of that same request, less
// decoding and encoding: the bare models vary from run to run by more than
// the service's own steps take, so subtracting them would hide those steps.
// Each ratio is the median of the ratios of single rounds, whose figures
// were measured within seconds of each other: the machine's speed drifts
// over a run by more than the targets' margins. The rounds' lowest and
// highest request ratio show that drift; the in-process request against
// its own model runs (plus decoding and encoding) shows what the service
// adds to the runs it makes, with no drift between the two.
//
// Usage: request_bench <folder of stand-in models> [rounds]
// The server binds port 8023; nothing else may use that port meanwhile.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pikora/config.h"
#include "pikora/inference.h"
#include "testlib/face_models.h"
#include "testlib/http_client.h"
#include "testlib/onnx_models.h"
#include "testlib/server_process.h"
#include "velmor/face.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- models ---

enum Model { kDetector, kEmbedder, kSwapper, kEnhancer, kModelCount };
const char* const kModelNames[] = {"detector", "embedder", "swapper", "enhancer"};
const char* const kModelFiles[] = {testlib::kDetectorFileName, testlib::kEmbedderFileName,
                                   testlib::kSwapperFileName, testlib::kEnhancerFileName};
const char* const kModelVariables[] = {"FACE_DETECTOR_MODEL", "FACE_EMBEDDER_MODEL",
                                       "FACE_SWAPPER_MODEL", "FACE_ENHANCER_MODEL"};
std::optional<std::string> pikora::GlobalConfig::* const kModelFields[] = {
    &pikora::GlobalConfig::face_detector_model, &pikora::GlobalConfig::face_embedder_model,
    &pikora::GlobalConfig::face_swapper_model, &pikora::GlobalConfig::face_enhancer_model};

Model model_of(const std::vector<pikora::SessionInput>& inputs) {
  if (inputs.size() == 2) return kSwapper;
  const int side = inputs.at(0).tensor.size[2];
  return side == 640 ? kDetector : side == 112 ? kEmbedder : kEnhancer;
}

// The model runs of one request: detector and embedder for the input's
// faces, for the face image's face and again for the input inside the
// facade, then swapper and enhancer for each face.
std::vector<Model> request_order(int faces) {
  std::vector<Model> order{kDetector};
  order.insert(order.end(), faces, kEmbedder);
  order.insert(order.end(), {kDetector, kEmbedder, kDetector});
  order.insert(order.end(), faces, kEmbedder);
  for (int f = 0; f < faces; ++f) order.insert(order.end(), {kSwapper, kEnhancer});
  return order;
}

// Where the run observer puts each run's time, or nowhere.
std::array<std::vector<double>, kModelCount>* g_runs = nullptr;

void observe_runs() {
  pikora::set_run_observer([](const std::vector<pikora::SessionInput>& inputs, std::chrono::nanoseconds elapsed) {
    if (g_runs) (*g_runs)[model_of(inputs)].push_back(elapsed.count() / 1e6);
  });
}

cv::Mat filled(std::vector<int> sizes) { return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, cv::Scalar(0.25)); }

class BareModels {
 public:
  explicit BareModels(const std::string& dir) {
    for (const char* file : kModelFiles) sessions_.push_back(pikora::create_inference_session(dir + "/" + file));
    inputs_ = {{{"input", filled({1, 3, 640, 640})}},
               {{"input", filled({1, 3, 112, 112})}},
               {{"target", filled({1, 3, 128, 128})}, {"source", filled({1, 512})}},
               {{"input", filled({1, 3, 512, 512})}}};
  }
  void run(Model m) { pikora::run_session(sessions_[m], inputs_[m]); }
  double sequence(int faces) {
    const auto start = Clock::now();
    for (Model m : request_order(faces)) run(m);
    return ms_since(start);
  }

 private:
  std::vector<Ort::Session> sessions_;
  std::vector<std::vector<pikora::SessionInput>> inputs_;
};

// --- images ---

struct Case {
  const char* name;
  cv::Size size;
  int faces;
};
const Case kCases[] = {
    {"1920x1080, 1 face", {1920, 1080}, 1},
    {"3840x2160, 1 face", {3840, 2160}, 1},
    {"1920x1080, 3 faces", {1920, 1080}, 3},
    {"3840x2160, 3 faces", {3840, 2160}, 3},
};
const cv::Size kFaceImageSize{1280, 720};

// Faces are bright squares that the stand-in detector finds: 32 pixels on
// its 32-pixel grid once the frame is shrunk to 640 wide. A dark noisy
// background makes the JPEG cost about what a photo costs.
cv::Mat draw_image(cv::Size size, int faces, cv::Scalar bgr) {
  const int side = size.width / 20;
  cv::Mat frame(size, CV_8UC3);
  cv::RNG rng(size.width + faces);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 40);
  const int columns[] = {9, 3, 15};
  for (int f = 0; f < faces; ++f) {
    frame(cv::Rect(columns[f] * side, 4 * side, side, side)).setTo(bgr);
  }
  return frame;
}

std::vector<unsigned char> jpeg(const cv::Mat& frame) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", frame, bytes);
  return bytes;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Hands out a new pair of files for every request, so no memo answers it.
class Pairs {
 public:
  explicit Pairs(std::string dir) : dir_(std::move(dir)) {
    face_ = jpeg(draw_image(kFaceImageSize, 1, {200, 120, 60}));
    for (const Case& c : kCases) inputs_.push_back(jpeg(draw_image(c.size, c.faces, {60, 180, 230})));
  }
  std::pair<std::string, std::string> next(int case_index) {
    const std::string stem = dir_ + "/" + std::to_string(count_++);
    write_bytes(stem + "_input.jpg", inputs_[case_index]);
    write_bytes(stem + "_face.jpg", face_);
    return {stem + "_input.jpg", stem + "_face.jpg"};
  }
  const std::vector<unsigned char>& input(int case_index) const { return inputs_[case_index]; }
  const std::vector<unsigned char>& face() const { return face_; }

 private:
  std::string dir_;
  int count_ = 0;
  std::vector<unsigned char> face_;
  std::vector<std::vector<unsigned char>> inputs_;
};

double decode_and_encode(const Pairs& pairs, int case_index) {
  const auto start = Clock::now();
  const cv::Mat input = cv::imdecode(pairs.input(case_index), cv::IMREAD_UNCHANGED);
  const cv::Mat face = cv::imdecode(pairs.face(), cv::IMREAD_UNCHANGED);
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", input, bytes);
  return ms_since(start);
}

// --- the request, over HTTP and in this process ---

std::string task_body(const std::pair<std::string, std::string>& pair) {
  return "{\"id\": \"bench\", \"inputImage\": \"" + pair.first + "\", \"targetFace\": \"" + pair.second + "\"}";
}

double http_request(const std::pair<std::string, std::string>& pair) {
  const auto start = Clock::now();
  const testlib::HttpAnswer answer = testlib::exchange(
      testlib::request_text("POST", "/task", {{"Content-Type", "application/json"}}, task_body(pair)), 8023,
      std::chrono::seconds(120));
  const double elapsed = ms_since(start);
  if (answer.body.find("_output.jpg") == std::string::npos) {
    throw std::runtime_error("the server did not swap " + pair.first + ": " + answer.body);
  }
  return elapsed;
}

struct LocalRequest {
  double elapsed_ms;
  double model_ms;  // the request's own model runs, summed
};

LocalRequest in_process_request(const std::pair<std::string, std::string>& pair, int faces,
                                std::array<std::vector<double>, kModelCount>& runs) {
  std::array<std::vector<double>, kModelCount> these;
  g_runs = &these;
  const auto start = Clock::now();
  const auto result = velmor::swap_face(pair.first, pair.second);
  const double elapsed = ms_since(start);
  g_runs = nullptr;
  if (!result || these[kSwapper].size() != static_cast<size_t>(faces)) {
    throw std::runtime_error("the face service did not swap " + std::to_string(faces) + " faces of " + pair.first);
  }
  double model_ms = 0;
  for (int m = 0; m < kModelCount; ++m) {
    runs[m].insert(runs[m].end(), these[m].begin(), these[m].end());
    model_ms = std::accumulate(these[m].begin(), these[m].end(), model_ms);
  }
  return {elapsed, model_ms};
}

// --- memory ---

long peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

// The bare models' peak, measured in a child process that does nothing
// else: it opens the four sessions and runs the longest request's sequence.
long bare_models_peak_kb(const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long kb = -1;
    try {
      BareModels models(dir);
      models.sequence(3);
      kb = peak_resident_kb(getpid());
    } catch (...) {
    }
    if (write(fds[1], &kb, sizeof kb) != sizeof kb) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long kb = -1;
  const bool got = read(fds[0], &kb, sizeof kb) == sizeof kb;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || kb < 0) throw std::runtime_error("the bare models did not run");
  return kb;
}

// --- measuring ---

struct Figures {
  double cold_ms = 0;
  std::vector<std::vector<double>> http, in_process, bare, codec;  // by case
  // In-process requests less their own model runs: the service's own time
  // plus decoding and encoding, free of the models' run-to-run noise, which
  // is larger than the service's own time.
  std::vector<std::vector<double>> in_process_less_models;
  std::array<std::vector<double>, kModelCount> in_request, alone;
  // Per round: request / (models + codec) and own time / codec by case,
  // and each model's run inside the requests / alone.
  std::vector<std::vector<double>> request_ratio, own_ratio;
  // Per round: the in-process request / (its own model runs + codec), the
  // request ratio free of the drift between separate measurements.
  std::vector<std::vector<double>> road_ratio;
  std::array<std::vector<double>, kModelCount> model_ratio;
  long server_kb = 0, bare_kb = 0, memo_kb = 0;
};

// The most frame bytes the server's memos hold at once: the decoded images
// of the last 12 paths read (each request reads two new ones) and the last
// 12 swapped frames, while a request's new swapped frame joins them before
// the oldest is dropped.
long memo_frames_kb(const std::vector<int>& served_cases) {
  constexpr size_t kMemoSize = 12;
  std::deque<long> read, swapped;
  long peak = 0;
  for (int c : served_cases) {
    const long frame = static_cast<long>(kCases[c].size.area()) * 3;
    for (long bytes : {frame, static_cast<long>(kFaceImageSize.area()) * 3}) {
      read.push_back(bytes);
      if (read.size() > kMemoSize) read.pop_front();
    }
    swapped.push_back(frame);
    const long held = std::accumulate(read.begin(), read.end(), 0L) + std::accumulate(swapped.begin(), swapped.end(), 0L);
    peak = std::max(peak, held);
    if (swapped.size() > kMemoSize) swapped.pop_front();
  }
  return peak / 1024;
}

// Each model alone; returns this round's runs.
std::array<std::vector<double>, kModelCount> measure_alone(BareModels& bare, Figures& figures) {
  std::array<std::vector<double>, kModelCount> runs;
  g_runs = &runs;
  for (int m = 0; m < kModelCount; ++m) {
    bare.run(static_cast<Model>(m));  // the first follows another model
    runs[m].clear();
    for (int k = 0; k < (m < kSwapper ? 5 : 2); ++k) bare.run(static_cast<Model>(m));
    figures.alone[m].insert(figures.alone[m].end(), runs[m].begin(), runs[m].end());
  }
  g_runs = nullptr;
  return runs;
}

Figures measure(const std::string& models, const std::string& work, int rounds) {
  Figures figures;
  figures.bare_kb = bare_models_peak_kb(models);
  const size_t cases = std::size(kCases);
  figures.http.resize(cases), figures.in_process.resize(cases), figures.bare.resize(cases), figures.codec.resize(cases);
  figures.in_process_less_models.resize(cases);
  figures.request_ratio.resize(cases), figures.own_ratio.resize(cases), figures.road_ratio.resize(cases);

  testlib::ServerProcessOptions options;
  options.binary = VELMORAN_SERVER_BINARY;
  for (int m = 0; m < kModelCount; ++m) options.env.emplace_back(kModelVariables[m], models + "/" + kModelFiles[m]);
  testlib::ServerProcess server(options);
  for (int m = 0; m < kModelCount; ++m) pikora::global_config().*kModelFields[m] = models + "/" + kModelFiles[m];
  observe_runs();
  Pairs pairs(work);
  std::vector<int> served;
  figures.cold_ms = http_request(pairs.next(0));
  served.push_back(0);
  std::array<std::vector<double>, kModelCount> warm_up;
  in_process_request(pairs.next(0), kCases[0].faces, warm_up);
  BareModels bare(models);
  bare.sequence(1);

  for (int r = 0; r < rounds; ++r) {
    std::array<std::vector<double>, kModelCount> in_round;
    for (size_t c = 0; c < cases; ++c) {
      const int faces = kCases[c].faces;
      // The bare models on both sides of the request, so that a drift of
      // the machine's speed falls on both sides of the ratio alike.
      const double models_before = bare.sequence(faces);
      const double http = http_request(pairs.next(static_cast<int>(c)));
      const double models_after = bare.sequence(faces);
      const double models = (models_before + models_after) / 2;
      served.push_back(static_cast<int>(c));
      const LocalRequest local = in_process_request(pairs.next(static_cast<int>(c)), faces, in_round);
      // Three times: the codec is the divisor of the own-time ratio.
      const double codec = median({decode_and_encode(pairs, static_cast<int>(c)),
                                   decode_and_encode(pairs, static_cast<int>(c)),
                                   decode_and_encode(pairs, static_cast<int>(c))});
      figures.http[c].push_back(http);
      figures.in_process[c].push_back(local.elapsed_ms);
      figures.in_process_less_models[c].push_back(local.elapsed_ms - local.model_ms);
      figures.bare[c].push_back(models);
      figures.codec[c].push_back(codec);
      figures.request_ratio[c].push_back(http / (models + codec));
      figures.own_ratio[c].push_back((local.elapsed_ms - local.model_ms - codec) / codec);
      figures.road_ratio[c].push_back(local.elapsed_ms / (local.model_ms + codec));
    }
    const auto alone = measure_alone(bare, figures);
    for (int m = 0; m < kModelCount; ++m) {
      figures.in_request[m].insert(figures.in_request[m].end(), in_round[m].begin(), in_round[m].end());
      figures.model_ratio[m].push_back(median(in_round[m]) / median(alone[m]));
    }
    std::cerr << "round " << r + 1 << " of " << rounds << " done\n";
  }
  figures.server_kb = peak_resident_kb(server.pid());
  figures.memo_kb = memo_frames_kb(served);
  return figures;
}

// --- report ---

std::string cell(double value, const char* format = "%.1f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string spread(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return values.empty() ? "" : cell(*low, "%.3f") + " to " + cell(*high, "%.3f");
}

struct Target {
  std::string what;
  double ratio;
  double limit;
};

void print_report(const Figures& f, int rounds) {
  std::vector<Target> targets;
  std::cout << "Medians of " << rounds << " rounds, milliseconds; each ratio is the median of the rounds' own "
               "ratios; first request (cold, "
            << kCases[0].name << "): " << cell(f.cold_ms) << "\n\n"
            << "| input | request (HTTP) | request (in process) | bare models | decode + encode "
               "| own time (in process) | HTTP's share | request / (models + codec) | rounds' lowest and highest "
               "| in process / (its runs + codec) | own / codec |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (size_t c = 0; c < std::size(kCases); ++c) {
    const double http = median(f.http[c]), local = median(f.in_process[c]);
    const double bare = median(f.bare[c]), codec = median(f.codec[c]);
    const double own = median(f.in_process_less_models[c]) - codec;
    const double ratio = median(f.request_ratio[c]), own_ratio = median(f.own_ratio[c]);
    std::cout << "| " << kCases[c].name << " | " << cell(http) << " | " << cell(local) << " | " << cell(bare)
              << " | " << cell(codec) << " | " << cell(own) << " | " << cell(http - local) << " | "
              << cell(ratio, "%.3f") << " | " << spread(f.request_ratio[c]) << " | "
              << cell(median(f.road_ratio[c]), "%.3f") << " | " << cell(own_ratio, "%.2f") << " |\n";
    targets.push_back({std::string("request / (models + codec), ") + kCases[c].name, ratio, 1.03});
    if (kCases[c].faces == 1) targets.push_back({std::string("own time / codec, ") + kCases[c].name, own_ratio, 0.30});
  }
  std::cout << "\n| model | run in the request | run alone | ratio |\n|---|---:|---:|---:|\n";
  for (int m = 0; m < kModelCount; ++m) {
    const double inside = median(f.in_request[m]), alone = median(f.alone[m]), ratio = median(f.model_ratio[m]);
    std::cout << "| " << kModelNames[m] << " | " << cell(inside) << " | " << cell(alone) << " | "
              << cell(ratio, "%.3f") << " |\n";
    targets.push_back({std::string(kModelNames[m]) + " in the request / alone", ratio, 1.05});
  }
  const double allowed = f.bare_kb + f.memo_kb;
  std::cout << "\nPeak resident memory: server " << f.server_kb / 1024 << " MiB; bare models " << f.bare_kb / 1024
            << " MiB; frames the memos hold at their fullest " << f.memo_kb / 1024 << " MiB\n";
  targets.push_back({"server peak / (bare models + memo frames)", f.server_kb / allowed, 1.10});
  std::cout << "\n| target | ratio | limit | held |\n|---|---:|---:|---|\n";
  for (const Target& t : targets) {
    std::cout << "| " << t.what << " | " << cell(t.ratio, "%.3f") << " | " << cell(t.limit, "%.2f") << " | "
              << (t.ratio <= t.limit ? "yes" : "no") << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    std::cerr << "usage: " << argv[0] << " <folder of stand-in models> [rounds]\n";
    return 2;
  }
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string work = testlib::make_temp_dir("request_bench");
  try {
    const Figures figures = measure(fs::absolute(argv[1]).string(), work, rounds);
    print_report(figures, rounds);
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    fs::remove_all(work);
    return 1;
  }
}
