#include "http/wait.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>

#include "support/interrupt.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
}

// The wake descriptor can hold a byte of an interrupt that was taken just
// before its byte was written; left there it would make every poll return at
// once. Drain it, and post again an interrupt that slipped in meanwhile so
// that it stays pending.
void drain_stale_wake() {
  if (support::take_interrupt()) ::raise(SIGINT);
}

}  // namespace

WaitResult wait_for_fd(int fd, short events, std::optional<Clock::time_point> deadline,
                       bool watch_interrupt) {
  for (;;) {
    if (watch_interrupt && support::interrupt_pending()) return WaitResult::kInterrupted;
    pollfd fds[2] = {{fd, events, 0},
                     {watch_interrupt ? support::interrupt_wake_fd() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready > 0 && fds[0].revents != 0) return WaitResult::kReady;
    if (ready > 0 && fds[1].revents != 0 && !support::interrupt_pending()) drain_stale_wake();
    if (deadline && Clock::now() >= *deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace http
