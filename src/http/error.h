#ifndef VELMORAN_HTTP_ERROR_H_
#define VELMORAN_HTTP_ERROR_H_

#include <stdexcept>
#include <string>

namespace http {

// A failure that already knows how it would be answered: an HTTP status and
// a short message (what() returns the message). Reading a request's body
// raises it; a handler decides what to make of it.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}

  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace http

#endif  // VELMORAN_HTTP_ERROR_H_
