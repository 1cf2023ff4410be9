/*
 * Starts a server as a child process, waits until its port accepts connections, and makes sure the
 * child is reaped when the object goes. start forks and execs with an environment prepared
 * beforehand, and the constructor then alternates between probing the port and checking for an
 * early exit. wait_exit and kill_and_reap both store the result in exit_status_; once it is set,
 * the PID is neither waited for nor signalled again. Standard error goes to a file, which outlives
 * the child and can be read at any moment.
 */
#include "testlib/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/os_error.h"
#include "testlib/onnx_models.h"

extern char** environ;

namespace testlib {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{20};

std::vector<std::string> child_environment(const ServerProcessOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // The name ends at the first '='. An inherited entry that is replaced is dropped here, so the
    // child does not get the same name twice.
    std::string name = text.substr(0, text.find('='));
    bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                [&](const auto& pair) { return pair.first == name; }) ||
                    std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                        options.unset_env.end();
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : options.env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers borrow the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. execve needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The opening words of the sanitizers' reports ("==12==ERROR: AddressSanitizer",
// "WARNING: ThreadSanitizer", "file.cpp:3:5: runtime error: ...").
bool holds_sanitizer_report(const std::string& text) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer", ": runtime error: "}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ServerProcess::ServerProcess(ServerProcessOptions options) : options_(std::move(options)) {
  if (options_.stderr_path.empty()) {
    options_.stderr_path = make_temp_dir("server_stderr") + "/stderr.txt";
  }
  start();
  const auto deadline = Clock::now() + options_.start_timeout;
  while (!port_accepts()) {
    // A zero timeout checks the child once without sleeping, so an early exit is noticed at the
    // next step and not only after start_timeout.
    if (wait_exit(std::chrono::milliseconds(0)) || Clock::now() >= deadline) {
      std::string text = stderr_text();
      // The destructor does not run when the constructor throws, so the child must be ended and
      // reaped here.
      kill_and_reap();
      throw std::runtime_error("server did not start listening; its standard error:\n" + text);
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// A sanitized server reports on its standard error and may go on serving,
// or be killed before anyone reads that, so the report fails the test here.
ServerProcess::~ServerProcess() {
  // Reaping comes first, so that nothing the child writes is missed by the read below.
  kill_and_reap();
  std::string text = stderr_text();
  if (holds_sanitizer_report(text)) ADD_FAILURE() << "the server reported:\n" << text;
}

void ServerProcess::start() {
  // The strings and pointer arrays are built before the fork, because allocating memory is not
  // async-signal-safe in the child.
  std::vector<std::string> env = child_environment(options_);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> args{options_.binary};
  std::vector<char*> argv = pointers(args);
  // O_CLOEXEC closes these descriptors at exec; the copies dup2 makes on 0 and 2 do not inherit
  // the flag and stay open.
  int err = ::open(options_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (err < 0 || in < 0) throw std::runtime_error("cannot open " + options_.stderr_path);
  const char* dir = options_.working_dir.empty() ? nullptr : options_.working_dir.c_str();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if ((dir != nullptr && ::chdir(dir) != 0) || ::dup2(in, 0) < 0 || ::dup2(err, 2) < 0)
      _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed; wait_exit then reports 127.
    _exit(127);
  }
  ::close(err);
  ::close(in);
  if (pid_ < 0) throw support::os_error(errno, "fork");
}

bool ServerProcess::port_accepts() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void ServerProcess::interrupt() {
  // Once the child is reaped the system may give its PID to another process, so no signal is sent
  // after that.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGINT);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A status already collected is returned at once, since waitpid can deliver it only once.
  while (!exit_status_ && pid_ > 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = decode_status(status);
    } else if (Clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  return exit_status_;
}

std::string ServerProcess::stderr_text() const {
  std::ifstream in(options_.stderr_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ServerProcess::kill_and_reap() {
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  do {
    // A signal can interrupt the wait; giving up then would leave a zombie and no status.
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) exit_status_ = decode_status(status);
}

}  // namespace testlib
