/*
 * Builds HTTP/1.1 request text, carries bytes over a loopback TCP socket and splits the answer
 * into status, headers and body. exchange runs the whole path: connect, send, read until the peer
 * closes, then parse. The end of the connection marks the end of the answer, so neither read_all
 * nor parse_answer consults Content-Length or undoes chunked framing. Sending and reading wait
 * through wait_for against one deadline fixed at the start of the call, so a signal or a partial
 * transfer does not restart the clock.
 */
#include "testlib/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/os_error.h"
#include "support/text.h"

namespace testlib {
namespace {

using Clock = std::chrono::steady_clock;

bool same_name(const std::string& a, const std::string& b) {
  return support::to_lower(a) == support::to_lower(b);
}

int milliseconds_left(Clock::time_point deadline) {
  // Rounding up keeps a last fraction of a millisecond from turning into a zero timeout: with 0.4
  // ms left poll is given 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives a negative count, which poll would take as "wait without limit"; the
  // clamp makes it 0.
  return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for `events` on `fd`; false when the deadline passes first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, milliseconds_left(deadline));
    // An error or hang-up also counts as ready, and the caller's next send or recv then reports
    // it.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw support::os_error(errno, "poll");
  }
}

std::system_error failure(const std::string& what) {
  // errno is copied before the calls below can overwrite it.
  const int error = errno;
  return support::os_error(error, what);
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

int HttpAnswer::header_count(const std::string& name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& field) {
    return same_name(field.first, name);
  }));
}

HttpAnswer parse_answer(const std::string& raw) {
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos)
    throw std::runtime_error("answer without a complete head: " + raw);
  HttpAnswer answer;
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = raw.find("\r\n");
  answer.status_line = raw.substr(0, line_end);
  // The code is read from columns 9 to 11, so "HTTP/1.0 200" with its 12 characters is the
  // shortest line accepted.
  if (answer.status_line.size() < 12)
    throw std::runtime_error("bad status line: " + answer.status_line);
  answer.status = std::stoi(answer.status_line.substr(9, 3));
  // The bound lies past the first half of the blank-line mark, because that half ends the last
  // header line. Without headers line_end equals head_end and the loop does not run.
  for (std::size_t pos = line_end + 2; pos < head_end + 2;) {
    std::size_t end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    // Only the first colon splits the line, so "Host: a:80" gives "a:80"; a value that is missing
    // or all spaces becomes the empty text.
    std::size_t value = line.find_first_not_of(' ', colon + 1);
    answer.headers.emplace_back(line.substr(0, colon),
                                value == std::string::npos ? "" : line.substr(value));
    pos = end + 2;
  }
  return answer;
}

std::string request_text(const std::string& method, const std::string& target,
                         const HeaderFields& headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    framed = framed || same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
  }
  // A framing header given by the caller goes out unchanged, even when it disagrees with the body.
  if (!body.empty() && !framed) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

RawConnection::RawConnection(int port, std::chrono::milliseconds timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
  if (fd_ < 0) throw failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The error is built before close can change errno. The destructor does not run for a
    // constructor that throws, so the descriptor is closed here.
    std::runtime_error error = failure("connecting to 127.0.0.1:" + std::to_string(port));
    ::close(fd_);
    throw error;
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& bytes) {
  const auto deadline = Clock::now() + timeout_;
  for (std::size_t sent = 0; sent < bytes.size();) {
    if (!wait_for(fd_, POLLOUT, deadline)) throw std::runtime_error("timed out sending");
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. MSG_DONTWAIT keeps the call from blocking past the deadline;
    // EAGAIN just leads back to the wait.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN) {
      throw failure("sending");
    }
  }
}

std::string RawConnection::read_all() {
  const auto deadline = Clock::now() + timeout_;
  std::string data;
  char chunk[16384];
  for (;;) {
    if (!wait_for(fd_, POLLIN, deadline)) throw std::runtime_error("timed out reading: " + data);
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      data.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR && errno != EAGAIN) {
      throw failure("reading");
    }
  }
}

bool RawConnection::closed_within(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char chunk[4096];
  for (;;) {
    if (!wait_for(fd_, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

HttpAnswer exchange(const std::string& request, int port, std::chrono::milliseconds timeout) {
  RawConnection connection(port, timeout);
  connection.send(request);
  return parse_answer(connection.read_all());
}

}  // namespace testlib
