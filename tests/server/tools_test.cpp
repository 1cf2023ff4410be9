// The commands around the service refuse what would lose data or mislead:
// the test-model writer never replaces a foreign file and takes no unknown
// argument, the server takes no argument, and the test command's port
// check refuses while something listens on 8023.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testlib/face_models.h"
#include "testlib/onnx_models.h"
#include "testlib/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testlib::TempDir;

// What one run of a command left behind. A normal exit gives its exit code, death by a signal
// gives 128 plus the signal number, and an unset status compares unequal to every expected code,
// so a hang fails the test.
struct Outcome {
  std::optional<int> status;  // none: still running after ten seconds (then killed)
  std::string err;            // its standard error
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `argv` in `dir` with standard error in a file of `dir`.
Outcome run(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string err_path = dir + "/.stderr";
  std::vector<char*> args;
  // execvp wants mutable char pointers and a closing null. The pointers refer to the strings of
  // `argv`, which stay alive through the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Opened before the fork so that both processes hold it. O_CLOEXEC closes this descriptor at
  // exec; the copy that dup2 puts on 2 does not inherit the flag and stays open for the command.
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A failed chdir, dup2 or exec falls through to 127, a status no test here expects. _exit ends
    // the child without running the test program's exit handlers or flushing its copied buffers.
    if (::chdir(dir.c_str()) == 0 && ::dup2(err, 2) >= 0) ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(err);
  Outcome outcome;
  int status = 0;
  // 1000 polls with 10 ms of sleep between them give the ten seconds. WNOHANG makes waitpid return
  // 0 while the child still runs.
  for (int i = 0; i < 1000 && !outcome.status; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The second waitpid blocks until the killed child is reaped, so no zombie remains. The status
  // stays unset.
  if (!outcome.status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  outcome.err = file_text(err_path);
  // Removed so that entries() sees just what the command wrote: directory_iterator also lists
  // names that start with a dot.
  fs::remove(err_path);
  return outcome;
}

// Iteration order is unspecified, so the callers compare with no name or with a single one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// --- the test-model writer ---

TEST(TestModelWriter, NeverReplacesAFileThatIsNotOneOfItsModels) {
  // A valid ONNX model serialized here directly, so being parseable must not be enough for the
  // writer to take a file as its own.
  onnx::ModelProto unmarked = testlib::parse_model(testlib::kAddOne);
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"a model of another maker", unmarked.SerializeAsString()},
      {"not a model", "weights worth keeping"},
      {"empty", ""},
  };
  for (const Row& row : rows) {
    const TempDir dir("tools_test");
    const std::string real = dir.path() + "/" + testlib::kSwapperFileName;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command starts.
    std::ofstream(real, std::ios::binary) << row.bytes;

    const Outcome outcome = run({VELMORAN_TEST_MODEL_WRITER, dir.path()}, dir.path());

    EXPECT_EQ(outcome.status, std::optional<int>(1)) << row.what;
    EXPECT_NE(outcome.err.find(real), std::string::npos) << row.what << ": " << outcome.err;
    EXPECT_EQ(file_text(real), row.bytes) << row.what;
    // A writer that checked each file just before writing it could leave other models behind
    // before it reached this one.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{testlib::kSwapperFileName})
        << row.what << ": it wrote some models before refusing";
  }
}

TEST(TestModelWriter, ReplacesItsOwnModels) {
  const TempDir dir("tools_test");
  ASSERT_EQ(run({VELMORAN_TEST_MODEL_WRITER, dir.path()}, dir.path()).status,
            std::optional<int>(0));
  const Outcome again = run({VELMORAN_TEST_MODEL_WRITER, dir.path()}, dir.path());
  EXPECT_EQ(again.status, std::optional<int>(0)) << again.err;
  EXPECT_TRUE(testlib::is_test_model(dir.path() + "/" + testlib::kDetectorFileName));
}

TEST(TestModelWriter, RefusesArgumentsItDoesNotKnow) {
  const std::vector<std::vector<std::string>> rows = {{"--help"}, {"-h"}, {"a", "b"}};
  for (const auto& arguments : rows) {
    const TempDir dir("tools_test");
    std::vector<std::string> argv{VELMORAN_TEST_MODEL_WRITER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Outcome outcome = run(argv, dir.path());
    EXPECT_EQ(outcome.status, std::optional<int>(2)) << arguments[0];
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(outcome.err.rfind("usage: ", 0), 0u) << arguments[0] << ": " << outcome.err;
    EXPECT_TRUE(entries(dir.path()).empty()) << arguments[0] << " wrote something";
  }
}

// --- the benchmark's model writer ---

TEST(BenchModelWriter, RefusesUnknownArgumentsAndNeverReplacesAForeignFile) {
  // The empty row has no first element, hence the count in the failure message; here a missing
  // directory is refused as well.
  const std::vector<std::vector<std::string>> bad_arguments = {{}, {"--help"}, {"a", "b"}};
  for (const auto& arguments : bad_arguments) {
    const TempDir dir("tools_test");
    std::vector<std::string> argv{VELMORAN_BENCH_MODEL_WRITER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Outcome outcome = run(argv, dir.path());
    EXPECT_EQ(outcome.status, std::optional<int>(2)) << arguments.size() << " arguments";
    EXPECT_TRUE(entries(dir.path()).empty());
  }
  const TempDir dir("tools_test");
  const std::string real = dir.path() + "/" + testlib::kEnhancerFileName;
  std::ofstream(real, std::ios::binary) << "weights worth keeping";
  const Outcome outcome = run({VELMORAN_BENCH_MODEL_WRITER, dir.path()}, dir.path());
  EXPECT_EQ(outcome.status, std::optional<int>(1));
  EXPECT_EQ(file_text(real), "weights worth keeping");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{testlib::kEnhancerFileName});
}

// --- the server ---

TEST(ServerArguments, AreRefusedWithAOneLineUsage) {
  const std::vector<std::vector<std::string>> rows = {{"--port", "9000"}, {"--help"}, {"x"}};
  for (const auto& arguments : rows) {
    const TempDir dir("tools_test");
    std::vector<std::string> argv{VELMORAN_SERVER_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Outcome outcome = run(argv, dir.path());
    // A server that accepted the arguments and kept running would be killed after ten seconds and
    // leave no status here.
    EXPECT_EQ(outcome.status, std::optional<int>(2)) << arguments[0];
    EXPECT_EQ(outcome.err.rfind("usage: ", 0), 0u) << arguments[0] << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("environment"), std::string::npos) << outcome.err;
    // The first newline must be the last character. With an empty text both sides would be npos,
    // which the prefix check above rules out.
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "not one line: " << outcome.err;
  }
}

// --- the port check of the test command ---

// Listens on 127.0.0.1:port until destroyed.
class Listener {
 public:
  // Does not throw: when a step fails, listening() stays false and the test has to ask.
  // SOCK_CLOEXEC keeps the socket out of the commands that run() starts.
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go in network byte order: 8023 is 0x1F57 and is stored as the bytes 1F 57.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Depends on the machine: another program listening on 8023 makes this test fail.
TEST(PortCheck, PassesSilentlyWhilePort8023IsFree) {
  const TempDir dir("tools_test");
  const Outcome outcome = run({"bash", VELMORAN_SOURCE_DIR "/scripts/port_free.sh"}, dir.path());
  EXPECT_EQ(outcome.status, std::optional<int>(0));
  EXPECT_EQ(outcome.err, "");
}

TEST(PortCheck, RefusesInOneLineWhileSomethingListensOn8023) {
  const Listener listener(8023);
  ASSERT_TRUE(listener.listening());
  const TempDir dir("tools_test");
  const Outcome outcome = run({"bash", VELMORAN_SOURCE_DIR "/scripts/port_free.sh"}, dir.path());
  EXPECT_EQ(outcome.status, std::optional<int>(1));
  EXPECT_NE(outcome.err.find("8023"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("Ctrl-C"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "not one line: " << outcome.err;
}

}  // namespace
