#ifndef VELMORAN_HTTP_SERVER_H_
#define VELMORAN_HTTP_SERVER_H_

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace http {

struct ServeOptions {
  // Time a connection has, from its acceptance, to deliver its whole request
  // header; a connection that has not is closed without an answer.
  std::chrono::milliseconds header_timeout{10000};
  // Longest pause allowed while a body is read or an answer written.
  std::chrono::milliseconds stall_timeout{10000};

  // Seconds (a decimal number) from VELMORAN_HEADER_TIMEOUT and
  // VELMORAN_STALL_TIMEOUT; a value that is absent, not a number or not
  // positive keeps the default of 10 s.
  static ServeOptions from_environment();
};

// A listening IPv4 TCP socket. Owns the descriptor.
class Listener {
 public:
  // Port 0 picks a free port. Throws std::system_error naming the address
  // when the socket cannot be bound or listened on.
  Listener(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

using Dispatch = std::function<Response(Request& request)>;

// Serves connections on `listener` one at a time, each carrying one
// request, until an interrupt (support/interrupt.h) arrives while it waits
// for a connection or a request header; that interrupt is taken and serve
// returns. An interrupt during a request is left pending for the handler;
// if it is still pending after the answer has been sent, serving ends then.
// An interrupt escaping `dispatch` is answered with the 500 page and ends
// serving; any other exception escaping it is answered with the 500 page.
// Writes one access-log line per answer to standard error. Ignores SIGPIPE
// for the whole process.
void serve(const Listener& listener, const Dispatch& dispatch, const ServeOptions& options);

// Serves the one request on the connected non-blocking socket `fd` as serve()
// serves each connection it accepts: reads, dispatches, answers, logs and
// closes `fd`. `peer_address` names the client in the log. False when serving
// should end: an interrupt arrived before a whole header or escaped
// `dispatch`.
bool serve_connection(int fd, std::string peer_address, const Dispatch& dispatch,
                      const ServeOptions& options);

// Writes the line for a request whose handling failed with `error` to
// standard error: Error while answering "<request line>": <what()>.
void report_failure(const Request& request, const std::exception& error);

}  // namespace http

#endif  // VELMORAN_HTTP_SERVER_H_
