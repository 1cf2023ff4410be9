/*
 * Carries one HTTP exchange over a non-blocking socket. Received bytes collect in buffer_, and
 * read_head() and later read() feed them to the same incremental parser, so body bytes that came
 * with the header wait there until the body is asked for. The header has one fixed deadline, while
 * each wait for body bytes or for room to send gets a fresh stall timeout. The calls go
 * read_head(), head(), read() if wanted, send(), finish().
 */
#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>

#include "http/error.h"
#include "http/wait.h"

namespace http {

namespace beast_http = boost::beast::http;

// Defined here so that the header needs no Beast includes; the destructor must stay in this file
// too, where the type is complete.
struct Connection::Parser {
  beast_http::request_parser<beast_http::string_body> parser;
};

namespace {

// Generous: browsers with many cookies stay well below it.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A client still sending a body nobody reads gets this much grace.
constexpr std::chrono::milliseconds kMaxLinger{2000};
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;

std::string version_text(unsigned version) {
  // Beast packs the version into one number: 11 becomes "HTTP/1.1".
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

Connection::Connection(int fd, std::string peer_address, const ServeOptions& options)
    : fd_(fd),
      peer_address_(std::move(peer_address)),
      options_(options),
      parser_(std::make_unique<Parser>()) {
  parser_->parser.header_limit(kMaxHeaderBytes);
  // The size rule of JSON bodies is applied by the reader; a limit here would
  // refuse requests whose body no route reads. (No limit at all would make
  // the parser refuse every declared length.)
  parser_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

Connection::~Connection() { close_now(); }

Connection::HeadStatus Connection::read_head() {
  auto& parser = parser_->parser;
  // Taken once, before the loop, so a client that trickles bytes cannot extend it.
  const auto deadline = Clock::now() + options_.header_timeout;
  for (;;) {
    if (!buffer_.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer_), ec);
      // Drops only what the parser took; an unfinished line stays and is offered again with the
      // next bytes.
      buffer_.erase(0, used);
      if (!ec && parser.is_header_done()) return HeadStatus::kComplete;
      if (ec == beast_http::error::header_limit) return HeadStatus::kTooLarge;
      if (ec && ec != beast_http::error::need_more) return HeadStatus::kMalformed;
    }
    WaitResult wait = wait_for_fd(fd_, POLLIN, deadline, true);
    if (wait == WaitResult::kTimedOut) return HeadStatus::kTimedOut;
    if (wait == WaitResult::kInterrupted) return HeadStatus::kInterrupted;
    if (receive() == Received::kEnd) return HeadStatus::kClosed;
  }
}

RequestHead Connection::head() const {
  const auto& message = parser_->parser.get();
  RequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.version = version_text(message.version());
  for (const auto& field : message) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  head.remote_address = peer_address_;
  return head;
}

std::optional<std::uint64_t> Connection::declared_length() const {
  auto length = parser_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::string Connection::read(std::size_t limit) {
  auto& parser = parser_->parser;
  // The limit is tested between steps, so the result can be longer than limit. With a limit of 10,
  // an unfinished body of 10 bytes reads on and one of 11 stops; the caller tells "too large" by
  // the size.
  while (!parser.is_done() && parser.get().body().size() <= limit) {
    if (!buffer_.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer_), ec);
      buffer_.erase(0, used);
      if (ec && ec != beast_http::error::need_more) throw HttpError(400, "Malformed request body");
      // Progress was made, so parse what is left in the buffer before waiting for the socket.
      if (!ec && used > 0) continue;
    }
    if (wait_for_fd(fd_, POLLIN, Clock::now() + options_.stall_timeout, false) !=
        WaitResult::kReady) {
      throw HttpError(408, "Request timeout");
    }
    Received received = receive();
    if (received != Received::kEnd) continue;
    boost::beast::error_code ec;
    // Fails when the client closed before the declared length or the last chunk arrived.
    parser.put_eof(ec);
    if (ec) throw HttpError(400, "Incomplete request body");
  }
  // Moves the text out of the parser, so the body can be fetched once.
  return std::move(parser.get().body());
}

std::size_t Connection::send(const Response& response, bool with_body) {
  std::string head = serialize_head(response);
  std::size_t sent = send_all(with_body ? head + response.body : head);
  // With a head of 100 bytes, 130 sent means 30 of body; 60 sent means none.
  return sent > head.size() ? sent - head.size() : 0;
}

void Connection::finish() {
  if (fd_ >= 0 && !parser_->parser.is_done()) linger();
  close_now();
}

Connection::Received Connection::receive() {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return Received::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kRetry;
    // An orderly close (0) and a hard socket error are treated alike.
    return Received::kEnd;
  }
}

std::size_t Connection::send_all(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!full || wait_for_fd(fd_, POLLOUT, Clock::now() + options_.stall_timeout, false) !=
                     WaitResult::kReady) {
      break;  // the client went away or stopped reading
    }
  }
  return sent;
}

void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  // A stall timeout of 500 ms gives 500 ms here, one of 30 s gives 2 s.
  const auto deadline = Clock::now() + std::min(options_.stall_timeout, kMaxLinger);
  std::size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    if (wait_for_fd(fd_, POLLIN, deadline, true) != WaitResult::kReady) return;
    Received received = receive();
    if (received == Received::kEnd) return;
    // The first round also counts bytes left over from parsing.
    drained += buffer_.size();
    buffer_.clear();
  }
}

void Connection::close_now() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Makes the destructor's call after finish() do nothing; otherwise it could close a descriptor
  // number reused meanwhile.
  fd_ = -1;
}

}  // namespace http
