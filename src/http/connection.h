#ifndef VELMORAN_HTTP_CONNECTION_H_
#define VELMORAN_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace http {

// One accepted client connection carrying one request: reads its header
// within the header deadline, its body on demand, writes the answer and
// closes. Owns the (non-blocking) descriptor. Used by serve() only.
class Connection : public BodySource {
 public:
  enum class HeadStatus {
    kComplete,
    kClosed,       // the client went away before a whole header
    kTimedOut,     // no whole header within the header deadline
    kInterrupted,  // an interrupt arrived meanwhile (left pending)
    kTooLarge,     // header over the size limit
    kMalformed,
  };

  Connection(int fd, std::string peer_address, const ServeOptions& options);
  ~Connection() override;  // closes at once
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& peer_address() const { return peer_address_; }

  HeadStatus read_head();
  // REQUIRES: read_head() returned kComplete.
  RequestHead head() const;

  std::optional<std::uint64_t> declared_length() const override;
  // Each wait for more bytes is bounded by the stall deadline.
  std::string read(std::size_t limit) override;

  // Writes the answer, its body only when `with_body`; each wait for the
  // client to take more bytes is bounded by the stall deadline. Returns the
  // number of body bytes sent.
  std::size_t send(const Response& response, bool with_body);

  // Closes after an answer. When part of the request was never read, first
  // stops writing and discards what still arrives for a short while, so the
  // client reads the answer instead of a connection reset.
  void finish();

 private:
  enum class Received { kData, kEnd, kRetry };
  using Clock = std::chrono::steady_clock;

  Received receive();
  std::size_t send_all(const std::string& data);
  void linger();
  void close_now();

  struct Parser;
  int fd_;
  std::string peer_address_;
  ServeOptions options_;
  std::string buffer_;  // received, not yet parsed
  std::unique_ptr<Parser> parser_;
};

}  // namespace http

#endif  // VELMORAN_HTTP_CONNECTION_H_
