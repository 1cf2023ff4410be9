/*
 * Runs a small HTTP or TLS server on a loopback port, answering from a table of ready-made replies
 * that tests fill in. The constructor sets up the socket, then starts a thread whose loop accepts
 * one connection, answers it and closes it before taking the next. Plain and TLS connections are
 * wrapped in the same pair of read and write functions, so one routine serves both. The reply
 * table and the request counts are shared between the test's threads and the server thread, under
 * one mutex. A byte written to a pipe ends the loop.
 */
#include "testlib/file_server.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "support/os_error.h"

namespace testlib {

namespace {

// Checked before each read, so a head can pass this limit by almost one 4096-byte buffer.
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr int kSocketTimeoutSeconds = 5;

// Copies errno first, because building the exception could overwrite it.
[[noreturn]] void fail(const std::string& what) {
  const int error = errno;
  throw support::os_error(error, what);
}

// Bounds each blocking read or write, not the whole exchange. Connections are served one after
// another, so a silent client would otherwise hold up the next ones and the join in the
// destructor.
void set_timeouts(int socket) {
  timeval timeout{kSocketTimeoutSeconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One accepted connection, plain or TLS.
struct Channel {
  // Both functions return the number of bytes moved; zero or less ends the exchange.
  std::function<ssize_t(char*, size_t)> receive;
  std::function<ssize_t(const char*, size_t)> send;
};

// Reads up to the end of the request head; empty when the client gave up.
std::string read_head(const Channel& channel) {
  std::string request;
  char buffer[4096];
  // Searches all the text gathered so far, so a blank line split between two reads is still found.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    ssize_t got = channel.receive(buffer, sizeof buffer);
    if (got <= 0) return {};
    request.append(buffer, static_cast<size_t>(got));
  }
  return request;
}

// The target of "GET <target> HTTP/1.1", without its query.
std::string request_path(const std::string& head) {
  size_t start = head.find(' ');
  if (start == std::string::npos) return {};
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1" and then "/a".
  // Without a '?', find returns npos and the whole target is kept.
  size_t end = head.find(' ', start + 1);
  std::string target = head.substr(start + 1, end - start - 1);
  return target.substr(0, target.find('?'));
}

// Loops because one call may take only part of the data; a failed send drops the rest silently.
void send_all(const Channel& channel, const char* data, size_t size) {
  while (size > 0) {
    ssize_t sent = channel.send(data, size);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

Channel plain_channel(int connection) {
  return {[connection](char* data, size_t size) { return recv(connection, data, size, 0); },
          [connection](const char* data, size_t size) {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and by default end the test process.
            return send(connection, data, size, MSG_NOSIGNAL);
          }};
}

Channel tls_channel(SSL* ssl) {
  return {[ssl](char* data, size_t size) { return static_cast<ssize_t>(SSL_read(ssl, data, static_cast<int>(size))); },
          [ssl](const char* data, size_t size) {
            return static_cast<ssize_t>(SSL_write(ssl, data, static_cast<int>(size)));
          }};
}

// Answers one request, found by `find`: the head, then the body or half of it.
template <typename Find>
void serve_one(const Channel& channel, Find find) {
  std::string head = read_head(channel);
  if (head.empty()) return;
  auto reply = find(request_path(head));
  send_all(channel, reply.head.data(), reply.head.size());
  // The head still announces the full size: a 9-byte body is cut to 4 bytes under "Content-Length:
  // 9".
  size_t length = reply.delivery == FileServer::Delivery::kDropHalfway ? reply.body.size() / 2 : reply.body.size();
  send_all(channel, reply.body.data(), length);
}

// A server context with a fresh P-256 key and a self-signed certificate for
// 127.0.0.1, valid for a day.
SSL_CTX* self_signed_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. Signing comes last because
  // the signature covers the fields set above.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  bool ok = context && SSL_CTX_use_certificate(context, certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context holds its own references to both objects, so these can be released whether or not
  // the setup worked.
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot set up the test TLS context");
  return context;
}

// Each line in `extra` must end with CRLF, since the Connection header follows it directly.
std::string head_for(const std::string& status, size_t length, const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: application/octet-stream\r\n" + extra + "Connection: close\r\n\r\n";
}

}  // namespace

// Owns the TLS context for the server's lifetime; a null _tls means plain HTTP.
struct FileServer::Tls {
  Tls() : context(self_signed_context()) {}
  ~Tls() { SSL_CTX_free(context); }
  SSL_CTX* context;
};

FileServer::FileServer(Scheme scheme) {
  if (scheme == Scheme::kHttpsUntrusted) _tls = std::make_unique<Tls>();
  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listener < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for url().
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(_listener, reinterpret_cast<sockaddr*>(&address), size) != 0) fail("bind");
  if (listen(_listener, 16) != 0) fail("listen");
  if (getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  _port = ntohs(address.sin_port);
  if (pipe(_wake) != 0) fail("pipe");
  // Started last, since run() uses the listener and the pipe. Clients connecting earlier wait in
  // the listen backlog.
  _thread = std::thread([this] { run(); });
}

FileServer::~FileServer() {
  char stop = 's';
  (void)!write(_wake[1], &stop, 1);
  // The descriptors are closed only after the join, as the thread may still be polling them or
  // finishing a reply.
  _thread.join();
  close(_wake[0]);
  close(_wake[1]);
  close(_listener);
}

void FileServer::serve(const std::string& path, std::string body, Delivery delivery) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Braced initialisers run left to right, so the size is read before the body is moved away.
  _answers[path] = Answer{head_for("200 OK", body.size()), std::move(body), delivery};
}

void FileServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(_mutex);
  _answers[path] = Answer{head_for("302 Found", 0, "Location: " + location + "\r\n"), {}, {}};
}

std::string FileServer::url(const std::string& path) const {
  return (_tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(_port) + path;
}

// Counts lookups by path without the query, including those answered with 404.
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
    // Tested before the listener, so a stop request wins over connections still waiting.
    if (watched[1].revents != 0) return;
    int connection = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    set_timeouts(connection);
    answer(connection);
    close(connection);
  }
}

void FileServer::answer(int connection) {
  auto find = [this](const std::string& path) { return this->find(path); };
  if (!_tls) return serve_one(plain_channel(connection), find);
  // Freed on return, before run() closes the socket, which SSL_set_fd leaves to the caller.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(_tls->context), &SSL_free);
  SSL_set_fd(ssl.get(), connection);
  if (SSL_accept(ssl.get()) != 1) return;  // the client refused the certificate
  serve_one(tls_channel(ssl.get()), find);
  SSL_shutdown(ssl.get());
}

FileServer::Answer FileServer::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Counted before the reply is sent, so a client that has its reply already sees itself in
  // requests().
  ++_requests[path];
  auto it = _answers.find(path);
  // Returns a copy, so the lock is not held while sending and serve() may replace the entry
  // meanwhile.
  if (it != _answers.end()) return it->second;
  return Answer{head_for("404 Not Found", 9), "not found", Delivery::kWhole};
}

}  // namespace testlib
