#include "testlib/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testlib {

namespace {

constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr int kSocketTimeoutSeconds = 5;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void set_timeouts(int socket) {
  timeval timeout{kSocketTimeoutSeconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Reads up to the end of the request head; empty when the client gave up.
std::string read_head(int connection) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

// The target of "GET <target> HTTP/1.1", without its query.
std::string request_path(const std::string& head) {
  size_t start = head.find(' ');
  if (start == std::string::npos) return {};
  size_t end = head.find(' ', start + 1);
  std::string target = head.substr(start + 1, end - start - 1);
  return target.substr(0, target.find('?'));
}

void send_all(int connection, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

std::string head_for(const std::string& status, size_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: application/octet-stream\r\n" + extra + "Connection: close\r\n\r\n";
}

}  // namespace

FileServer::FileServer() {
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listener < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), size) != 0) fail("bind");
  if (listen(_listener, 16) != 0) fail("listen");
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  _port = ntohs(address.sin_port);
  if (pipe(_wake) != 0) fail("pipe");
  _thread = std::thread([this] { run(); });
}

FileServer::~FileServer() {
  char stop = 's';
  (void)!write(_wake[1], &stop, 1);
  _thread.join();
  close(_wake[0]);
  close(_wake[1]);
  close(_listener);
}

void FileServer::serve(const std::string& path, std::string body, Delivery delivery) {
  std::lock_guard<std::mutex> lock(_mutex);
  _answers[path] = Answer{head_for("200 OK", body.size()), std::move(body), delivery};
}

void FileServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(_mutex);
  _answers[path] = Answer{head_for("302 Found", 0, "Location: " + location + "\r\n"), {}, {}};
}

std::string FileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

int FileServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _requests.find(path);
  return it == _requests.end() ? 0 : it->second;
}

void FileServer::run() {
  pollfd watched[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    int connection = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    set_timeouts(connection);
    answer(connection);
    close(connection);
  }
}

void FileServer::answer(int connection) {
  std::string head = read_head(connection);
  if (head.empty()) return;
  Answer reply = find(request_path(head));
  send_all(connection, reply.head.data(), reply.head.size());
  size_t length = reply.delivery == Delivery::kDropHalfway ? reply.body.size() / 2 : reply.body.size();
  send_all(connection, reply.body.data(), length);
}

FileServer::Answer FileServer::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_requests[path];
  auto it = _answers.find(path);
  if (it != _answers.end()) return it->second;
  return Answer{head_for("404 Not Found", 9), "not found", Delivery::kWhole};
}

}  // namespace testlib
