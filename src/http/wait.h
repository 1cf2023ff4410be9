#ifndef VELMORAN_HTTP_WAIT_H_
#define VELMORAN_HTTP_WAIT_H_

#include <chrono>
#include <optional>

namespace http {

enum class WaitResult { kReady, kTimedOut, kInterrupted };

// Waits until `fd` reports any of `events` (or an error), the deadline
// passes (none: wait without limit), or, when `watch_interrupt`, an
// interrupt is pending. The interrupt is left pending. Signals that cut the
// wait short are absorbed.
WaitResult wait_for_fd(int fd, short events,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       bool watch_interrupt);

}  // namespace http

#endif  // VELMORAN_HTTP_WAIT_H_
