/*
 * Runs http::serve on a real loopback socket and checks the bytes and statuses that come back. A
 * test builds a TestServer, which serves the routes of make_app on its own thread, then talks to
 * its port through a raw connection or a single exchange. SIGINT is what stops the server, and the
 * pending interrupt is state shared by the whole process, so the fixture clears it both before
 * serving and after joining. Deadlines are short by default, which lets the stall tests finish
 * quickly while their own waits of five seconds leave a wide margin.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/application.h"
#include "http/error.h"
#include "http/server.h"
#include "support/interrupt.h"
#include "testlib/http_client.h"

namespace {

using namespace std::chrono_literals;
using http::Reply;
using http::Request;
using http::Response;
using testlib::request_text;

// The default for TestServer. Both values must stay well below the 5s waits in the tests, or a
// slow deadline would look like a server that hangs.
http::ServeOptions short_deadlines() {
  http::ServeOptions options;
  options.header_timeout = 300ms;
  options.stall_timeout = 300ms;
  return options;
}

// Reports what the request's JSON body came to, or the error it raised.
Reply echo_json(Request& request, Response& response) {
  try {
    const auto& body = request.json();
    // An absent body and a JSON null both come out as null under "json"; only "present" tells them
    // apart.
    return support::Json{{"present", body.has_value()}, {"json", body.value_or(nullptr)}};
  } catch (const http::HttpError& error) {
    // Turning the error into a JSON answer lets the body table compare failures the same way as
    // parsed values.
    response.status = error.status();
    return support::Json{{"error", error.what()}};
  }
}

// Runs inside a handler, on the serving thread. raise returns only after the signal handler has
// run, so the flag is already set when the next lines look at it. "escape" leaves by an exception,
// "take" clears the flag, and another word such as "keep" leaves it pending.
Reply interrupt_and(const std::string& then) {
  ::raise(SIGINT);
  if (then == "escape") support::raise_if_interrupted();
  if (then == "take") support::take_interrupt();
  return support::Json{{"pending", support::interrupt_pending()}};
}

http::Application make_app() {
  http::Application app;
  app.route({"GET"}, "/status", [](Request&, Response&) -> Reply { return "running"; });
  app.route({"POST"}, "/echo", echo_json);
  app.route({"POST"}, "/ignore-body", [](Request&, Response&) -> Reply { return "ignored"; });
  // 8 << 20 is 8388608 bytes, far more than socket buffers usually hold, so the server is still
  // writing when a client closes early.
  app.route({"GET"}, "/big",
            [](Request&, Response&) -> Reply { return std::string(8 << 20, 'x'); });
  app.route({"GET"}, "/interrupt/<then>", [](Request& request, Response&) -> Reply {
    return interrupt_and(request.arg("then"));
  });
  return app;
}

// http::serve on a free loopback port, on a thread of its own.
class TestServer {
 public:
  // Port 0 asks the system for a free port, which port() then reports. The listener exists before
  // the thread starts, so a client can use the port as soon as the constructor returns.
  explicit TestServer(http::ServeOptions options = short_deadlines())
      : app_(make_app()), listener_("127.0.0.1", 0) {
    // This must come before a test raises SIGINT, whose default action would end the test process.
    // The next line drops an interrupt left over from earlier, which could otherwise stop the new
    // server at once.
    support::install_interrupt_handler();
    support::take_interrupt();
    std::promise<void> done;
    // The future has to be taken before the promise moves into the thread's lambda. The lambda is
    // mutable because set_value changes the promise it owns.
    done_ = done.get_future();
    thread_ = std::thread([this, options, done = std::move(done)]() mutable {
      http::serve(
          listener_, [this](Request& request) { return app_.handle(request); }, options);
      done.set_value();
    });
  }

  ~TestServer() {
    // A test may already have stopped the server, so a signal is raised only if serve is still
    // running.
    if (!stopped_within(0ms)) ::raise(SIGINT);
    if (!stopped_within(5s)) {
      ADD_FAILURE() << "serve() did not end on an interrupt";
      std::abort();  // the thread cannot be joined; do not hang the suite
    }
    thread_.join();
    support::take_interrupt();
  }

  int port() const { return listener_.port(); }
  // wait_for leaves the future usable, so this can be asked repeatedly; 0ms just polls. A true
  // result means serve has returned, as the promise is set right after it.
  bool stopped_within(std::chrono::milliseconds wait) {
    return done_.wait_for(wait) == std::future_status::ready;
  }

 private:
  // The serving thread reaches app_ and listener_ through this, so both must outlive it. The
  // constructor starts the thread in its body, when the members exist, and the destructor joins it
  // before they go.
  http::Application app_;
  http::Listener listener_;
  std::future<void> done_;
  std::thread thread_;
};

std::string json_post(const std::string& content_type, const std::string& body) {
  testlib::HeaderFields headers;
  // An empty type means the header is left out, not sent with an empty value.
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return request_text("POST", "/echo", headers, body);
}

// Writes each chunk as its size in hex, a line end, the data and another line end. {"{\"a\":", "
// 1}"} becomes sizes 5 and 3, then the closing 0. An empty chunk would itself be written as size 0
// and end the body early, so callers must pass non-empty ones.
std::string chunked_post(const std::vector<std::string>& chunks) {
  std::string request = request_text(
      "POST", "/echo", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}});
  for (const auto& chunk : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size + chunk + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// A JSON text of exactly `size` bytes: one string.
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

struct BodyCase {
  const char* name;
  std::string request;
  int status;
  support::Json expected;  // the echo route's answer
};

// A content type that does not count, an empty body and a request with no length give "absent"
// with status 200; they are not errors. Only a body that is taken as JSON can fail, with 413 for
// size and 400 for syntax, encoding or depth.
TEST(Serve, JsonBodiesFollowTheContentTypeSizeAndSyntaxRules) {
  TestServer server;
  const auto none = support::Json{{"present", false}, {"json", nullptr}};
  const auto parsed = [](support::Json value) {
    return support::Json{{"present", true}, {"json", std::move(value)}};
  };
  const auto too_large = support::Json{{"error", "Request entity too large"}};
  const auto invalid = support::Json{{"error", "Invalid JSON"}};
  const std::string big = json_of_size(http::kMaxJsonBody);
  // The oversized and too deeply nested texts are valid JSON apart from the bound they cross, so
  // their errors come from the bound and not from syntax. The split at 50000 needs kMaxJsonBody to
  // be larger than that: a smaller limit would make substr throw, and an equal one would give an
  // empty chunk.
  const std::vector<BodyCase> cases = {
      {"json", json_post("application/json", R"({"a": [1, 2.5]})"), 200, parsed({{"a", {1, 2.5}}})},
      {"charset parameter", json_post("application/json; charset=utf-8", "[true]"), 200,
       parsed({true})},
      {"upper case", json_post("Application/JSON", "{}"), 200, parsed(support::Json::object())},
      {"json-rpc", json_post("application/json-rpc", "\"x\""), 200, parsed("x")},
      {"blank before parameter", json_post("application/json ; charset=utf-8", "{}"), 200, none},
      {"text/plain", json_post("text/plain", "{}"), 200, none},
      {"no content type", json_post("", "{}"), 200, none},
      {"empty body", json_post("application/json", ""), 200, none},
      {"neither length nor chunks",
       request_text("POST", "/echo", {{"Content-Type", "application/json"}}), 200, none},
      {"null", json_post("application/json", "null"), 200, parsed(nullptr)},
      {"non-ASCII", json_post("application/json", "\"\xC3\xA9\""), 200, parsed("\xC3\xA9")},
      {"exactly the limit", json_post("application/json", big), 200,
       parsed(std::string(big.size() - 2, 'a'))},
      {"one byte over", json_post("application/json", json_of_size(http::kMaxJsonBody + 1)), 413,
       too_large},
      {"invalid JSON", json_post("application/json", "{\"a\": }"), 400, invalid},
      {"two values", json_post("application/json", "1 2"), 400, invalid},
      {"invalid UTF-8", json_post("application/json", "\"\xFF\""), 400, invalid},
      {"byte-order mark", json_post("application/json", "\xEF\xBB\xBF{}"), 400, invalid},
      {"NaN is not JSON", json_post("application/json", "NaN"), 400, invalid},
      {"nested past the bound",
       json_post("application/json", std::string(http::kMaxJsonDepth + 1, '[') +
                                         std::string(http::kMaxJsonDepth + 1, ']')),
       400, invalid},
      {"chunked", chunked_post({"{\"a\":", " 1}"}), 200, parsed({{"a", 1}})},
      {"chunked at the limit", chunked_post({big.substr(0, 50000), big.substr(50000)}), 200,
       parsed(std::string(big.size() - 2, 'a'))},
      {"chunked past the limit", chunked_post({big, " "}), 413, too_large},
  };
  for (const auto& c : cases) {
    testlib::HttpAnswer answer = testlib::exchange(c.request, server.port());
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Comparing parsed values keeps key order and spacing in the answer from mattering.
    EXPECT_EQ(support::Json::parse(answer.body), c.expected) << c.name;
  }
}

TEST(Serve, ADeclaredLengthOverTheLimitFailsWithoutWaitingForTheBody) {
  TestServer server;
  testlib::RawConnection client(server.port());
  // No body byte is sent. A server that waited for one would run into the stall deadline and
  // answer 408, as the stalled-body test shows, so 413 proves the declared length was checked
  // first.
  client.send(request_text(
      "POST", "/echo", {{"Content-Type", "application/json"}, {"Content-Length", "1000000000"}}));
  testlib::HttpAnswer answer = testlib::parse_answer(client.read_all());
  EXPECT_EQ(answer.status, 413);
}

TEST(Serve, AnswersWithHttp10OneRequestPerConnection) {
  TestServer server;
  std::string two = request_text("GET", "/status") + request_text("GET", "/status");
  testlib::RawConnection client(server.port());
  // Both requests go out in one send, and read_all collects what arrives until the server closes.
  // The exact comparison therefore rules out a second answer as well as extra headers.
  client.send(two);
  std::string raw = client.read_all();
  EXPECT_EQ(raw,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
            "Content-Length: 7\r\n\r\nrunning");
}

TEST(Serve, HeadSendsTheHeadersWithoutTheBody) {
  TestServer server;
  // make_app registers "/status" for GET only, so HEAD is served by the GET route. The length
  // still tells the size of "running", 7 bytes.
  testlib::HttpAnswer answer = testlib::exchange(request_text("HEAD", "/status"), server.port());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), "7");
  EXPECT_EQ(answer.body, "");
}

struct StallCase {
  const char* name;
  std::string partial;  // what the stalling client sends
};

TEST(Serve, AStalledConnectionIsClosedAndTheNextOneServed) {
  TestServer server;
  const std::vector<StallCase> cases = {
      {"silent pre-connection", ""},
      {"half a request line", "GET /sta"},
      {"header without its end", "GET /status HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    // The stalled client connects first and stays open during the exchange, so the second client
    // gets its answer only if the server does not stay stuck on the first.
    testlib::RawConnection stalled(server.port());
    if (!c.partial.empty()) stalled.send(c.partial);
    testlib::HttpAnswer answer = testlib::exchange(request_text("GET", "/status"), server.port());
    EXPECT_EQ(answer.body, "running") << c.name;
    EXPECT_TRUE(stalled.closed_within(5s)) << c.name;
  }
}

TEST(Serve, ABodyThatStallsEndsTheReadAndTheNextConnectionIsServed) {
  TestServer server;
  testlib::RawConnection stalled(server.port());
  // The length header counts all 9 bytes of the body, but only the 6 bytes "[1, 2," are sent, so
  // the server is left waiting for 3 more.
  std::string request = json_post("application/json", "[1, 2, 3]");
  stalled.send(request.substr(0, request.size() - 3));  // the body's end never comes
  std::string stalled_answer = stalled.read_all();
  EXPECT_EQ(testlib::parse_answer(stalled_answer).status, 408);
  EXPECT_EQ(testlib::exchange(request_text("GET", "/status"), server.port()).body, "running");
}

TEST(Serve, ABodyNoRouteReadsDoesNotCostTheClientItsAnswer) {
  TestServer server;
  testlib::RawConnection client(server.port());
  // Closing a TCP socket with received data still unread can reset the connection and destroy an
  // answer on its way. The 300000 bytes that the handler ignores put the server in that position.
  client.send(request_text("POST", "/ignore-body", {}, std::string(300000, 'x')));
  testlib::HttpAnswer answer = testlib::parse_answer(client.read_all());
  EXPECT_EQ(answer.body, "ignored");
}

struct RejectCase {
  const char* name;
  std::string request;
  int status;
};

TEST(Serve, RequestsThatCannotBeParsedGetAClientErrorAndServingGoesOn) {
  TestServer server;
  const std::vector<RejectCase> cases = {
      {"over-long request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"over-long header", request_text("GET", "/status", {{"X-Big", std::string(70000, 'b')}}),
       431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"bad length", request_text("POST", "/echo", {{"Content-Length", "ten"}}), 400},
  };
  for (const auto& c : cases) {
    testlib::RawConnection client(server.port());
    try {
      client.send(c.request);
    } catch (const std::runtime_error&) {
      // The server may answer and close before it has taken every byte.
    }
    // Even when send failed, the answer may already have arrived and can be read. The second
    // exchange shows that the bad request cost only its own connection.
    EXPECT_EQ(testlib::parse_answer(client.read_all()).status, c.status) << c.name;
    EXPECT_EQ(testlib::exchange(request_text("GET", "/status"), server.port()).body, "running")
        << c.name;
  }
}

// Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process,
// here the test program itself, as the server is one of its threads.
TEST(Serve, AClientThatHangsUpBeforeReadingDoesNotEndTheProcess) {
  TestServer server;
  for (int i = 0; i < 3; ++i) {
    testlib::RawConnection client(server.port());
    client.send(request_text("GET", "/big"));
  }  // each closes without reading its 8 MiB answer
  EXPECT_EQ(testlib::exchange(request_text("GET", "/status"), server.port()).body, "running");
}

TEST(Serve, AnInterruptWhileWaitingForAConnectionEndsServing) {
  TestServer server;
  ::raise(SIGINT);
  EXPECT_TRUE(server.stopped_within(5s));
  // Read only after serve has returned, so the flag cannot still be about to change.
  EXPECT_FALSE(support::interrupt_pending()) << "serve takes the interrupt it ended on";
}

TEST(Serve, AnInterruptWhileWaitingForARequestHeaderEndsServing) {
  http::ServeOptions patient;  // deadlines far longer than the bounded wait below
  // With 60s here, stopping within 5s can only be the interrupt's doing, not the header
  // deadline's.
  patient.header_timeout = 60s;
  TestServer server(patient);
  testlib::RawConnection silent(server.port());
  silent.send("GET /status HT");
  // Without this pause the signal could come before the connection is accepted, and the test would
  // repeat the one above.
  std::this_thread::sleep_for(50ms);  // let the server pick the connection up
  ::raise(SIGINT);
  EXPECT_TRUE(server.stopped_within(5s));
}

TEST(Serve, AnInterruptDuringARequestWaitsForTheAnswerThenEndsServing) {
  TestServer server;
  testlib::HttpAnswer answer =
      testlib::exchange(request_text("GET", "/interrupt/keep"), server.port());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"pending\":true}") << "the handler can see it";
  // The test raises nothing itself: the interrupt left pending by the handler ends serving, after
  // the answer has gone out.
  EXPECT_TRUE(server.stopped_within(5s));
}

TEST(Serve, AnInterruptTheHandlerTakesLetsServingGoOn) {
  TestServer server;
  EXPECT_EQ(testlib::exchange(request_text("GET", "/interrupt/take"), server.port()).body,
            "{\"pending\":false}");
  EXPECT_EQ(testlib::exchange(request_text("GET", "/status"), server.port()).body, "running");
  // The /status answer shows serving went on; this poll adds that serve has not returned since.
  EXPECT_FALSE(server.stopped_within(0ms));
}

TEST(Serve, AnInterruptEscapingAHandlerIsAnsweredThenEndsServing) {
  TestServer server;
  testlib::HttpAnswer answer =
      testlib::exchange(request_text("GET", "/interrupt/escape"), server.port());
  // The exception costs the client a 500 but must not swallow the interrupt, which still ends
  // serving afterwards.
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("Internal Server Error"), std::string::npos);
  EXPECT_TRUE(server.stopped_within(5s));
}

}  // namespace
