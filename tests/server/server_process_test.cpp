// The test library's runner of the real server over 127.0.0.1:8023: a
// sanitizer report on the child's standard error fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testlib/onnx_models.h"
#include "testlib/server_process.h"

namespace {

namespace fs = std::filesystem;

// The real server, started by a script that first writes `line` to its
// standard error.
testlib::ServerProcessOptions server_after_line(const std::string& dir, const std::string& line) {
  const std::string script = dir + "/server.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$REPORT_LINE\" >&2\nexec \"$SERVER\"\n";
  fs::permissions(script, fs::perms::owner_all);
  testlib::ServerProcessOptions options;
  options.binary = script;
  options.working_dir = dir;
  options.env = {{"REPORT_LINE", line}, {"SERVER", VELMORAN_SERVER_BINARY}};
  return options;
}

TEST(ServerProcess, ASanitizerReportOfTheServerFailsTheTest) {
  const std::string report_lines[] = {
      "==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
      "==41==ERROR: LeakSanitizer: detected memory leaks",
      "WARNING: ThreadSanitizer: data race (pid=41)",
      "src/http/request.cpp:12:5: runtime error: signed integer overflow",
  };
  for (const std::string& line : report_lines) {
    SCOPED_TRACE(line);
    const std::string dir = testlib::make_temp_dir("server_process");
    auto run_server = [&] { testlib::ServerProcess server(server_after_line(dir, line)); };
    EXPECT_NONFATAL_FAILURE(run_server(), "the server reported");
    fs::remove_all(dir);
  }
}

}  // namespace
