/*
 * Runs the accept loop and carries one request at a time from an accepted descriptor to a logged
 * answer. serve() waits for a client and wraps its descriptor in a Connection; once the header is
 * complete, a Request that draws its body from that Connection goes to the dispatch callback,
 * behind a guard that turns exceptions into 500 pages. The wish to stop travels back as
 * Next::kStop, then as false from the public serve_connection, until the loop ends and the pending
 * interrupt is taken.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "http/connection.h"
#include "http/wait.h"
#include "support/interrupt.h"
#include "support/os_error.h"

namespace http {
namespace {

using std::chrono::milliseconds;

constexpr double kMaxTimeoutSeconds = 24 * 60 * 60;

milliseconds seconds_from_env(const char* name, milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // The negated comparison also refuses NaN, and the upper bound refuses infinity, so the cast
  // below stays in range.
  if (*end != '\0' || !(seconds > 0) || seconds > kMaxTimeoutSeconds) return fallback;
  // Rounded up so that a tiny positive value does not become a timeout of 0 ms: 0.0004 gives 1 ms,
  // 1.5 gives 1500 ms.
  return milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// A plain holder without a destructor: whoever receives it must pass `fd` on to serve_connection,
// which closes it.
struct Accepted {
  int fd;
  std::string peer_address;
};

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Waits for the next connection; none when an interrupt arrives first.
std::optional<Accepted> accept_next(const Listener& listener) {
  for (;;) {
    if (wait_for_fd(listener.fd(), POLLIN, std::nullopt, true) == WaitResult::kInterrupted) {
      return std::nullopt;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The listener is non-blocking, so a client that vanished after the wait makes this fail
    // instead of hanging; the loop then waits again. The accepted socket needs its own
    // SOCK_NONBLOCK because it does not inherit the listener's mode.
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{fd, address_text(address)};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 100);  // out of resources: do not spin on the waiting client
    }
  }
}

std::string log_time() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return text;
}

void log_answer(const std::string& peer, const std::string& line, int status,
                std::size_t body_bytes) {
  std::fprintf(stderr, "%s - - [%s] \"%s\" %d %zu\n", peer.c_str(), log_time().c_str(),
               line.c_str(), status, body_bytes);
  std::fflush(stderr);
}

enum class Next { kContinue, kStop };

struct Outcome {
  Response response;
  Next next;
};

// Turns whatever dispatch does into an answer plus the decision to go on serving. An exception
// outside std::exception has no what() to report, so it gets the page without a failure line.
Outcome dispatch_guarded(Request& request, const Dispatch& dispatch) {
  try {
    return {dispatch(request), Next::kContinue};
  } catch (const support::KeyboardInterrupt&) {
    return {internal_error_page(), Next::kStop};  // answer first, then stop
  } catch (const std::exception& error) {
    report_failure(request, error);
    return {internal_error_page(), Next::kContinue};
  } catch (...) {
    return {internal_error_page(), Next::kContinue};
  }
}

// A header that cannot be read as a request is answered without routing.
void reject(Connection& connection, int status, const std::string& message) {
  // The body is always sent, since no method is known that could forbid it, and the log line
  // carries an empty request line.
  std::size_t sent = connection.send(error_page(status, message), true);
  log_answer(connection.peer_address(), "", status, sent);
  connection.finish();
}

Next serve_connection(Connection& connection, const Dispatch& dispatch) {
  switch (connection.read_head()) {
    case Connection::HeadStatus::kComplete:
      break;
    case Connection::HeadStatus::kInterrupted:
      return Next::kStop;
    case Connection::HeadStatus::kClosed:
    case Connection::HeadStatus::kTimedOut:
      return Next::kContinue;
    case Connection::HeadStatus::kTooLarge:
      reject(connection, 431, "Request header fields too large.");
      return Next::kContinue;
    case Connection::HeadStatus::kMalformed:
      reject(connection, 400, "Bad request.");
      return Next::kContinue;
  }
  // The connection doubles as the body source and must outlive the request, which holds a plain
  // pointer to it.
  Request request(connection.head(), &connection);
  Outcome outcome = dispatch_guarded(request, dispatch);
  // A HEAD answer goes out without its body. Request upper-cases the method, so "head" counts too.
  std::size_t sent = connection.send(outcome.response, request.method() != "HEAD");
  // Logged before the connection closes, so a client that has read its
  // answer finds the line written.
  log_answer(connection.peer_address(), request_line(request.head()), outcome.response.status,
             sent);
  connection.finish();
  return outcome.next;
}

}  // namespace

ServeOptions ServeOptions::from_environment() {
  ServeOptions options;
  // The current field value is passed as the fallback, so the defaults stay in ServeOptions alone.
  options.header_timeout = seconds_from_env("VELMORAN_HEADER_TIMEOUT", options.header_timeout);
  options.stall_timeout = seconds_from_env("VELMORAN_STALL_TIMEOUT", options.stall_timeout);
  return options;
}

Listener::Listener(const std::string& host, int port) : fd_(-1), port_(port) {
  const std::string where = "listening on " + host + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // The port is checked here although it was narrowed above: 65536 would have become 0 and picked
  // a free port. No descriptor is open yet, so throwing needs no cleanup.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw support::os_error(EINVAL, where);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw support::os_error(errno, where);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The error is captured before close, which may overwrite errno. The descriptor is closed by
    // hand because the destructor does not run when a constructor throws.
    std::system_error error = support::os_error(errno, where);
    ::close(fd_);
    throw error;
  }
  // For port 0, getsockname has filled in the port the system chose.
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() { ::close(fd_); }

bool serve_connection(int fd, std::string peer_address, const Dispatch& dispatch,
                      const ServeOptions& options) {
  Connection connection(fd, std::move(peer_address), options);
  return serve_connection(connection, dispatch) == Next::kContinue;
}

void serve(const Listener& listener, const Dispatch& dispatch, const ServeOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the process
  for (;;) {
    std::optional<Accepted> accepted = accept_next(listener);
    if (!accepted) break;
    if (!serve_connection(accepted->fd, std::move(accepted->peer_address), dispatch, options)) {
      break;
    }
  }
  // Waiting leaves an interrupt pending, so it is taken here; otherwise the caller would still
  // find it after serve has returned.
  support::take_interrupt();
}

void report_failure(const Request& request, const std::exception& error) {
  std::fprintf(stderr, "Error while answering \"%s\": %s\n", request_line(request.head()).c_str(),
               error.what());
}

}  // namespace http
