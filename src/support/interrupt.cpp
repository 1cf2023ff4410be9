/*
 * Turns SIGINT into a flag and a byte in a pipe: the handler sets both, and a later take_interrupt
 * clears the flag and empties the pipe. The flag alone decides whether an interrupt is pending;
 * the pipe only wakes a poll.
 */
#include "support/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace support {
namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

void make_pipe() {
  if (pipe(g_pipe) != 0) return;
  for (int fd : g_pipe) {
    // Non-blocking ends keep the handler from hanging on a full pipe and let drain_pipe stop once
    // it is empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

void drain_pipe() {
  char buf[64];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void on_sigint(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  g_pending.store(true);
  if (g_pipe[1] >= 0) {
    char c = 1;
    (void)!write(g_pipe[1], &c, 1);
  }
  errno = saved;
}

}  // namespace

void install_interrupt_handler() {
  std::call_once(g_pipe_once, make_pipe);
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls should see EINTR
  sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_pending() { return g_pending.load(); }

bool take_interrupt() {
  bool was = g_pending.exchange(false);
  drain_pipe();
  return was;
}

void raise_if_interrupted() {
  if (take_interrupt()) throw KeyboardInterrupt{};
}

int interrupt_wake_fd() {
  std::call_once(g_pipe_once, make_pipe);
  return g_pipe[0];
}

}  // namespace support
