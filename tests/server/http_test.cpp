// The real server binary over 127.0.0.1:8023.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testlib/http_client.h"
#include "testlib/onnx_models.h"
#include "testlib/server_process.h"

namespace {

using namespace std::chrono_literals;
using testlib::request_text;

// The last character takes three bytes in UTF-8, so the banner is 8 letters, a space and 3 bytes:
// the 12 that the tests expect as Content-Length.
const std::string kBanner = "Velmoran \xE2\x9C\xA8";
const std::string kText = "text/html; charset=UTF-8";
const std::string kJson = "application/json";

testlib::ServerProcessOptions options(std::vector<std::pair<std::string, std::string>> env = {}) {
  testlib::ServerProcessOptions result;
  result.binary = VELMORAN_SERVER_BINARY;
  result.working_dir = testlib::make_temp_dir("server_http");
  result.env = std::move(env);
  // Both time limits fall back to the server's defaults unless a test passes its own value in
  // `env`.
  result.unset_env = {"VELMORAN_HEADER_TIMEOUT", "VELMORAN_STALL_TIMEOUT"};
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Blank lines are kept as empty strings, which the start-up test needs for the one that ends the
  // server's greeting.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One request and what must come back. An empty `body` means that no bytes may follow the headers,
// while none at all marks an error page; `content_length` is then ignored and left blank.
struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  int status;
  std::string content_type;
  std::optional<std::string> allow;
  std::optional<std::string> body;  // none: an error page, not compared
  std::string content_length;
};

TEST(ServerHttp, AnswersTheRouteTable) {
  testlib::ServerProcess server(options());
  const std::string status = R"({"status": "running"})";
  // Method names count in any case, and a query or percent-encoding does not change the route.
  // HEAD reports the length GET would have, 21 or 12, with an empty body. The PUT row lists DELETE
  // for "/task/7", while an empty id or a second segment drops it from the allowed methods.
  const std::vector<RouteCase> cases = {
      {"banner at root", "GET", "/", 200, kText, std::nullopt, kBanner, "12"},
      {"banner on prepare", "GET", "/prepare", 200, kText, std::nullopt, kBanner, "12"},
      {"banner on task", "GET", "/task", 200, kText, std::nullopt, kBanner, "12"},
      {"banner on a task id", "GET", "/task/7", 200, kText, std::nullopt, kBanner, "12"},
      {"status", "GET", "/status", 200, kJson, std::nullopt, status, "21"},
      {"status with a query", "GET", "/status?verbose=1", 200, kJson, std::nullopt, status, "21"},
      {"status percent-encoded", "GET", "/st%61tus", 200, kJson, std::nullopt, status, "21"},
      {"lower-case get", "get", "/status", 200, kJson, std::nullopt, status, "21"},
      {"options at root", "OPTIONS", "/", 200, kText, std::nullopt, kBanner, "12"},
      {"options on status", "OPTIONS", "/status", 200, kText, std::nullopt, kBanner, "12"},
      {"options on task", "OPTIONS", "/task", 200, kText, std::nullopt, kBanner, "12"},
      {"lower-case options", "options", "/task/7", 200, kText, std::nullopt, kBanner, "12"},
      {"head status", "HEAD", "/status", 200, kJson, std::nullopt, "", "21"},
      {"head task", "HEAD", "/task", 200, kText, std::nullopt, "", "12"},
      {"lower-case head", "head", "/", 200, kText, std::nullopt, "", "12"},
      {"post on status", "POST", "/status", 405, kText, "GET,OPTIONS", std::nullopt, ""},
      {"lower-case post", "post", "/status", 405, kText, "GET,OPTIONS", std::nullopt, ""},
      {"put on a task id", "PUT", "/task/7", 405, kText, "DELETE,GET,OPTIONS", std::nullopt, ""},
      {"delete on task", "DELETE", "/task", 405, kText, "GET,OPTIONS,POST", std::nullopt, ""},
      {"delete, empty id", "DELETE", "/task/", 405, kText, "GET,OPTIONS", std::nullopt, ""},
      {"delete, two segments", "DELETE", "/task/a/b", 405, kText, "GET,OPTIONS", std::nullopt, ""},
      {"patch at root", "PATCH", "/", 405, kText, "GET,OPTIONS", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testlib::HttpAnswer answer = testlib::exchange(request_text(c.method, c.target));
    // The requests are HTTP/1.1, yet the answer names version 1.0. The nine characters include the
    // blank after the version.
    EXPECT_EQ(answer.status_line.substr(0, 9), "HTTP/1.0 ") << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.header("Content-Type"), c.content_type) << c.name;
    // Both sides are optional, so a row without `allow` requires that the header is absent.
    EXPECT_EQ(answer.header("Allow"), c.allow) << c.name;
    for (const char* cors : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers"}) {
      // Counted as well as compared, because browsers reject an answer that carries the origin
      // header twice.
      EXPECT_EQ(answer.header_count(cors), 1) << c.name << ": " << cors;
      EXPECT_EQ(answer.header(cors), "*") << c.name << ": " << cors;
    }
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body) << c.name;
      EXPECT_EQ(answer.header("Content-Length"), c.content_length) << c.name;
    } else {
      // The wording of the page around this message is left open; its length must still agree with
      // the header.
      EXPECT_NE(answer.body.find("Method not allowed."), std::string::npos) << c.name;
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << c.name;
    }
  }
}

TEST(ServerHttp, TheBannerAnswerIsExactlyTheseBytes) {
  testlib::ServerProcess server(options());
  testlib::RawConnection client(8023);
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Reads until the server closes the connection, so the comparison also fixes the order of the
  // headers and rules out anything after the body.
  EXPECT_EQ(client.read_all(),
            "HTTP/1.0 200 OK\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: *\r\n"
            "Access-Control-Allow-Headers: *\r\n"
            "Content-Length: 12\r\n"
            "\r\n" +
                kBanner);
}

TEST(ServerHttp, WritesTheStartUpLinesAndOneLinePerAnswer) {
  testlib::ServerProcess server(options());
  testlib::exchange(request_text("GET", "/status"));
  testlib::exchange(request_text("post", "/status?x=%41"));
  testlib::exchange(request_text("HEAD", "/"));
  std::vector<std::string> lines = lines_of(server.stderr_text());
  // Four start-up lines, the last of them blank, and one for each of the three requests.
  ASSERT_EQ(lines.size(), 7u) << server.stderr_text();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(.*server starting up.*Boost\.Beast.*)")))
      << lines[0];
  EXPECT_EQ(lines[1], "Listening on http://0.0.0.0:8023/");
  EXPECT_EQ(lines[2], "Hit Ctrl-C to quit.");
  EXPECT_EQ(lines[3], "");
  const std::string stamp =
      R"(127\.0\.0\.1 - - \[\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4} )"
      R"(\d\d:\d\d:\d\d\] )";
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(stamp + R"("GET /status HTTP/1\.1" 200 21)")))
      << lines[4];
  EXPECT_TRUE(
      std::regex_match(lines[5], std::regex(stamp + R"("post /status\?x=%41 HTTP/1\.1" 405 \d+)")))
      << lines[5];
  // The logged size counts bytes of body, so HEAD shows 0 although its Content-Length says 12.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(stamp + R"("HEAD / HTTP/1\.1" 200 0)")))
      << lines[6];
}

TEST(ServerHttp, AConnectionWithoutARequestIsClosedAfterTheHeaderDeadline) {
  testlib::ServerProcess server(options({{"VELMORAN_HEADER_TIMEOUT", "0.5"}}));
  testlib::RawConnection silent(8023);  // as a browser's speculative pre-connection
  testlib::RawConnection partial(8023);
  // The blank line that ends the headers is missing, so the server keeps waiting for more. Both
  // idle connections are open before the complete request is made.
  partial.send("GET /status HTTP/1.1\r\n");
  // Far below the 10 s default: only the setting lets these answers come in time.
  testlib::HttpAnswer answer = testlib::exchange(request_text("GET", "/status"), 8023, 5s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_TRUE(partial.closed_within(5s));
}

TEST(ServerHttp, AnInterruptWhileIdleEndsTheProcessWithStatusZero) {
  testlib::ServerProcess server(options());
  testlib::exchange(request_text("GET", "/status"));
  server.interrupt();
  EXPECT_EQ(server.wait_exit(10s), 0);
  // The four start-up lines and the one for the request.
  EXPECT_EQ(lines_of(server.stderr_text()).size(), 5u)
      << "nothing is written after the interrupt:\n"
      << server.stderr_text();
}

TEST(ServerHttp, AnInterruptEndsTheProcessWhileAClientHoldsAConnectionOpen) {
  testlib::ServerProcess server(options());  // the 10 s header deadline applies
  testlib::RawConnection silent(8023);
  silent.send("GET /sta");
  std::this_thread::sleep_for(100ms);  // let the server take the connection
  server.interrupt();
  // The limit of 5 s lies below the 10 s header deadline, so an exit in time cannot be the
  // deadline's doing.
  EXPECT_EQ(server.wait_exit(5s), 0);
}

TEST(ServerHttp, AnAddressInUseEndsTheProcessWithTheError) {
  // Close-on-exec keeps the server started below from inheriting this socket.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // earlier tests leave the port in TIME_WAIT
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8023);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder, 4) != 0) {
    ::close(holder);
    // FAIL returns from the test at once, so the socket is closed before it.
    FAIL() << "cannot hold port 8023";
  }
  testlib::ServerProcess server(options());  // the probe reaches the holder
  // Status 1 sets this apart from the 0 of an interrupt, and the error has to name the address
  // that was taken.
  EXPECT_EQ(server.wait_exit(10s), 1);
  EXPECT_NE(server.stderr_text().find("listening on 0.0.0.0:8023"), std::string::npos)
      << server.stderr_text();
  ::close(holder);
}

}  // namespace
