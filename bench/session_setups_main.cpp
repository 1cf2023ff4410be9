// Compares ways of giving ONNX Runtime's sessions their threads, on the
// benchmark's stand-in models: the four models in the order of a request
// with one face (detector, embedder three times each, then swapper and
// enhancer), and each model alone, run back to back. Each setup runs in a
// child process of its own, since a process has one inference environment
// and its thread pools for good. The setups take turns round by round.
// Prints medians in milliseconds.
//
// Usage: session_setup_bench <folder of stand-in models> [rounds]

#include <onnxruntime_cxx_api.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
  const char* name;
  bool global_pool;
  int spinning;  // 1 on, 0 off
  bool stop_after_run;  // spinning ends when a run returns
};

const Setup kSetups[] = {
    {"per-session pools, spinning (default)", false, 1, false},
    {"per-session pools, allow_spinning=0", false, 0, false},
    {"per-session pools, spinning, force_spinning_stop", false, 1, true},
    {"global pool, spinning", true, 1, false},
    {"global pool, spinning, force_spinning_stop", true, 1, true},
    {"global pool, spin control 0", true, 0, false},
};

struct Input {
  const char* name;
  std::vector<int64_t> shape;
};

struct Model {
  const char* label;
  const char* file_name;
  std::vector<Input> inputs;
};

const Model kModels[] = {
    {"detector", "scrfd_2.5g.onnx", {{"input", {1, 3, 640, 640}}}},
    {"embedder", "arcface_w600k_r50.onnx", {{"input", {1, 3, 112, 112}}}},
    {"swapper", "inswapper_128_fp16.onnx", {{"target", {1, 3, 128, 128}}, {"source", {1, 512}}}},
    {"enhancer", "gfpgan_1.4.onnx", {{"input", {1, 3, 512, 512}}}},
};

// Indices into kModels in the order of a one-face request.
const int kRequestOrder[] = {0, 1, 0, 1, 0, 1, 2, 3};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Runner {
 public:
  Runner(const std::string& dir, const Setup& setup) : env_(make_env(setup)) {
    Ort::SessionOptions options;
    if (setup.global_pool) {
      options.DisablePerSessionThreads();
    } else if (!setup.spinning) {
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    }
    if (setup.stop_after_run) options.AddConfigEntry("session.force_spinning_stop", "1");
    for (const Model& model : kModels) {
      sessions_.emplace_back(*env_, (dir + "/" + model.file_name).c_str(), options);
      feeds_.push_back(make_feed(model));
    }
  }

  // Wall time of one run of model `m`, in milliseconds.
  double run(int m) {
    const Model& model = kModels[m];
    std::vector<const char*> in;
    for (const auto& input : model.inputs) in.push_back(input.name);
    Ort::AllocatorWithDefaultOptions allocator;
    auto out_name = sessions_[m].GetOutputNameAllocated(0, allocator);
    const char* out = out_name.get();
    const auto start = Clock::now();
    sessions_[m].Run(Ort::RunOptions{nullptr}, in.data(), feeds_[m].values.data(), in.size(), &out, 1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  struct Feed {
    std::vector<std::vector<float>> data;
    std::vector<Ort::Value> values;
  };

  static std::unique_ptr<Ort::Env> make_env(const Setup& setup) {
    if (!setup.global_pool) return std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "bench");
    Ort::ThreadingOptions threading;
    threading.SetGlobalSpinControl(setup.spinning);
    return std::make_unique<Ort::Env>(threading, ORT_LOGGING_LEVEL_ERROR, "bench");
  }

  static Feed make_feed(const Model& model) {
    Feed feed;
    auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    for (const auto& input : model.inputs) {
      size_t count = 1;
      for (int64_t d : input.shape) count *= static_cast<size_t>(d);
      feed.data.emplace_back(count, 0.25f);
      feed.values.push_back(Ort::Value::CreateTensor<float>(
          memory, feed.data.back().data(), count, input.shape.data(), input.shape.size()));
    }
    return feed;
  }

  std::unique_ptr<Ort::Env> env_;
  std::vector<Ort::Session> sessions_;
  std::vector<Feed> feeds_;
};

// One round: the request's sequence, then each model alone.
void measure_round(Runner& runner, std::map<std::string, double>& times) {
  double total = 0;
  std::map<int, std::vector<double>> in_request, alone;
  for (int m : kRequestOrder) {
    const double t = runner.run(m);
    total += t;
    in_request[m].push_back(t);
  }
  for (int m = 0; m < 4; ++m) {
    runner.run(m);  // the first of a row follows another model
    const int repeats = m < 2 ? 5 : 1;
    for (int k = 0; k < repeats; ++k) alone[m].push_back(runner.run(m));
  }
  times["request sequence"] = total;
  for (int m = 0; m < 4; ++m) {
    times[std::string("in request ") + kModels[m].label] = median(in_request[m]);
    times[std::string("alone ") + kModels[m].label] = median(alone[m]);
  }
}

// A child process holding one setup; it runs a round whenever it reads "r",
// ends at "q", and answers with "key<TAB>value" lines ending in an empty line.
class Child {
 public:
  Child(const std::string& dir, const Setup& setup) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    std::cout.flush();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve(dir, setup, to_child[0], fdopen(from_child[1], "w"));
    }
    close(to_child[0]);
    close(from_child[1]);
    go_ = to_child[1];
    in_ = fdopen(from_child[0], "r");
    // One setup warms up at a time, so none of them starts on a busy machine.
    char line[8];
    if (!std::fgets(line, sizeof line, in_)) throw std::runtime_error(std::string("setup failed: ") + setup.name);
  }
  ~Child() {
    // Later children hold copies of this pipe's end, so no end-of-file
    // would reach the child: it is told to quit.
    if (write(go_, "q", 1) != 1) kill(pid_, SIGKILL);
    close(go_);
    std::fclose(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::map<std::string, double> round() {
    if (write(go_, "r", 1) != 1) throw std::runtime_error("child gone");
    std::map<std::string, double> times;
    char line[256];
    while (std::fgets(line, sizeof line, in_) && line[0] != '\n') {
      std::string text(line);
      const size_t tab = text.find('\t');
      if (tab != std::string::npos) times[text.substr(0, tab)] = std::stod(text.substr(tab + 1));
    }
    if (times.empty()) throw std::runtime_error("a setup failed");
    return times;
  }

 private:
  [[noreturn]] static void serve(const std::string& dir, const Setup& setup, int go, FILE* out) {
    try {
      Runner runner(dir, setup);
      for (int m = 0; m < 4; ++m) runner.run(m);  // warm-up
      std::fprintf(out, "\n");
      std::fflush(out);
      char byte;
      while (read(go, &byte, 1) == 1 && byte == 'r') {
        std::map<std::string, double> times;
        measure_round(runner, times);
        for (const auto& [key, value] : times) std::fprintf(out, "%s\t%.3f\n", key.c_str(), value);
        std::fprintf(out, "\n");
        std::fflush(out);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", setup.name, e.what());
      std::fprintf(out, "\n");
    }
    std::fflush(out);
    _exit(0);
  }

  pid_t pid_ = -1;
  int go_ = -1;
  FILE* in_ = nullptr;
};

void print_table(const std::vector<std::map<std::string, std::vector<double>>>& rows) {
  std::cout << "| session setup (medians, ms) |";
  for (const auto& entry : rows[0]) std::cout << " " << entry.first << " |";
  std::cout << "\n|---|";
  for (size_t i = 0; i < rows[0].size(); ++i) std::cout << "---:|";
  std::cout << "\n";
  for (size_t s = 0; s < rows.size(); ++s) {
    std::cout << "| " << kSetups[s].name << " |";
    for (const auto& entry : rows[s]) {
      char cell[32];
      std::snprintf(cell, sizeof cell, " %.1f |", median(entry.second));
      std::cout << cell;
    }
    std::cout << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " <folder of stand-in models> [rounds]\n";
    return 2;
  }
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    std::vector<std::unique_ptr<Child>> children;
    for (const Setup& setup : kSetups) children.push_back(std::make_unique<Child>(argv[1], setup));
    // Round by round through the setups, so a change in the machine's load
    // falls on all of them alike.
    std::vector<std::map<std::string, std::vector<double>>> rows(children.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t s = 0; s < children.size(); ++s) {
        for (const auto& [key, value] : children[s]->round()) rows[s][key].push_back(value);
        std::cerr << "round " << r + 1 << ": " << kSetups[s].name << "\n";
      }
    }
    print_table(rows);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
}
