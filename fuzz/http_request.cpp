// Request bytes through the connection, the server's answer path and the
// service's routes, over a socketpair. The first input byte picks how the
// rest is delivered: 0 as one stream, n > 0 in pieces of n bytes, each
// taken by the server before the next is sent.
//
// Requests that would touch files or models are answered without their
// route: POST /prepare, and POST /task whose "inputImage" is a text (a
// path that is not text fails before any file is named). Everything else
// reaches the service's own route table: refused task bodies, and tasks
// that run and answer null.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "http/error.h"
#include "http/server.h"
#include "velmor/app.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;  // fits the socket buffer
constexpr int kMaxSyncedPieces = 64;          // later pieces go without waiting

bool names_an_input_file(http::Request& request) {
  try {
    const auto& body = request.json();
    return body && body->is_object() && body->contains("inputImage") &&
           body->at("inputImage").is_string();
  } catch (const http::HttpError&) {
    return false;  // the route meets the same failure, kept by the request
  }
}

http::Response dispatch(http::Request& request) {
  if (request.method() == "POST" && (request.path() == "/prepare" ||
                                     (request.path() == "/task" && names_an_input_file(request)))) {
    return http::Response{};
  }
  return velmor::app().handle(request);
}

// Waits, briefly, until the server has taken everything sent on `fd`.
void wait_until_taken(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  int queued = 0;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

void send_bytes(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed early
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The client: sends the request, ends its side, reads the answer to the end.
void play_client(int fd, const std::uint8_t* data, std::size_t size, std::size_t piece) {
  int synced = 0;
  for (std::size_t at = 0; at < size;) {
    const bool sync = piece > 0 && synced < kMaxSyncedPieces;
    const std::size_t length = sync ? std::min(piece, size - at) : size - at;
    send_bytes(fd, data + at, length);
    at += length;
    if (sync) {
      wait_until_taken(fd);
      ++synced;
    }
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::size_t piece = data[0] % 17;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The server's end must not block; the client's may.
  const int server_fd = fds[0];
  const int flags = 1;
  ::ioctl(server_fd, FIONBIO, &flags);
  std::thread client(play_client, fds[1], data + 1, size - 1, piece);
  http::ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(500);
  options.stall_timeout = std::chrono::milliseconds(500);
  http::serve_connection(server_fd, "127.0.0.1", dispatch, options);
  client.join();
  return 0;
}
