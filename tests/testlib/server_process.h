#ifndef VELMORAN_TESTS_TESTLIB_SERVER_PROCESS_H_
#define VELMORAN_TESTS_TESTLIB_SERVER_PROCESS_H_

// Runs a server binary as a child process for end-to-end tests. The child
// is known by its PID alone: it is signalled and killed by that PID, never
// by name. Tests that use it share port 8023 and must not run in parallel
// (tests/server runs under a CTest resource lock).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testlib {

struct ServerProcessOptions {
  std::string binary;       // path of the executable
  std::string working_dir;  // empty: the test's own
  // Set in the child's environment on top of the test's own; an empty value
  // sets the variable to the empty text.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;  // removed from the child's environment
  std::string stderr_path;             // empty: a new file in a fresh temporary folder
  int port = 8023;                     // where readiness is probed
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
};

class ServerProcess {
 public:
  // Starts the binary and waits until 127.0.0.1:port accepts a connection
  // (the probe connection is closed without a request). Throws
  // std::runtime_error, with the child's standard error, when the child
  // exits or does not listen within start_timeout; the child is killed then.
  explicit ServerProcess(ServerProcessOptions options);
  // Kills the child (SIGKILL to its PID) if it still runs, and reaps it. A
  // sanitizer report in the child's standard error fails the current test.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return options_.port; }

  // Sends SIGINT, as Ctrl-C would.
  void interrupt();
  // Waits for the child to end: its exit status, or 128 + the signal number
  // when a signal ended it; none when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Everything the child has written to standard error so far.
  std::string stderr_text() const;
  const std::string& stderr_path() const { return options_.stderr_path; }

 private:
  void start();
  bool port_accepts() const;
  void kill_and_reap();

  ServerProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_SERVER_PROCESS_H_
