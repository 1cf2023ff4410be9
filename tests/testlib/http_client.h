#ifndef VELMORAN_TESTS_TESTLIB_HTTP_CLIENT_H_
#define VELMORAN_TESTS_TESTLIB_HTTP_CLIENT_H_

// A raw HTTP client for tests: it sends exactly the bytes it is given to
// 127.0.0.1 and reads the answer until the server closes the connection.
// Every wait is bounded; a server that does not answer in time makes the
// call throw instead of hanging the test.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testlib {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;
  HeaderFields headers;  // in the order sent
  std::string body;      // everything after the blank line

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  // How many headers of that name were sent.
  int header_count(const std::string& name) const;
};

// Splits a whole answer. Throws std::runtime_error when it has no blank
// line ending the head or the status line does not parse.
HttpAnswer parse_answer(const std::string& raw);

// "METHOD target HTTP/1.1", a Host header, `headers`, and `body`; adds
// Content-Length for a non-empty body unless `headers` has Content-Length
// or Transfer-Encoding.
std::string request_text(const std::string& method, const std::string& target,
                         const HeaderFields& headers = {}, const std::string& body = "");

// One client connection to 127.0.0.1:port. Throws std::runtime_error when
// it cannot connect, send or read within `timeout`.
class RawConnection {
 public:
  explicit RawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads until the server closes; throws when `timeout` passes first or
  // the server resets the connection (which can cost the client its answer).
  std::string read_all();
  // Whether the server closes the connection (or resets it) within `wait`;
  // bytes that arrive meanwhile are discarded.
  bool closed_within(std::chrono::milliseconds wait);

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

// Connects, sends `request`, reads the whole answer and parses it.
HttpAnswer exchange(const std::string& request, int port = 8023,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_HTTP_CLIENT_H_
