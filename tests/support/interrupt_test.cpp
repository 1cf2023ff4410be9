/*
 * Raises real SIGINTs in the test process to check how an interrupt is recorded, announced through
 * a descriptor and consumed, and checks that the check-point hook belongs to one thread. A
 * recorded interrupt can outlive a test, so the interrupt tests first clear it.
 */
#include "support/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <thread>

#include "support/check_point.h"

namespace {

TEST(Interrupt, SigintIsRecordedAndWakesThePollDescriptor) {
  support::install_interrupt_handler();
  support::take_interrupt();
  ASSERT_EQ(raise(SIGINT), 0);  // the process must survive it
  EXPECT_TRUE(support::interrupt_pending());
  pollfd p{support::interrupt_wake_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(support::take_interrupt());
  EXPECT_FALSE(support::interrupt_pending());
  p.revents = 0;
  EXPECT_EQ(poll(&p, 1, 0), 0) << "taking the interrupt drains the wake descriptor";
}

TEST(Interrupt, RaiseIfInterruptedThrowsOutsideStdException) {
  support::install_interrupt_handler();
  support::take_interrupt();
  EXPECT_NO_THROW(support::raise_if_interrupted());
  ASSERT_EQ(raise(SIGINT), 0);
  bool ordinary_handler_caught = false;
  bool caught = false;
  try {
    // The inner handler stands for code that catches every std::exception; KeyboardInterrupt must
    // pass it and reach the outer one.
    try {
      support::raise_if_interrupted();
    } catch (const std::exception&) {
      ordinary_handler_caught = true;
    }
  } catch (const support::KeyboardInterrupt&) {
    caught = true;
  }
  EXPECT_FALSE(ordinary_handler_caught);
  EXPECT_TRUE(caught);
  EXPECT_FALSE(support::interrupt_pending());
}

TEST(CheckPoint, RunsTheCallingThreadsHookOnly) {
  int calls = 0;
  auto previous = support::set_check_point_hook([&calls] { ++calls; });
  support::check_point();
  std::thread other([] { support::check_point(); });
  other.join();
  EXPECT_EQ(calls, 1);
  // The hook refers to the local `calls`, so it must be gone before the test returns.
  support::set_check_point_hook(previous);
  support::check_point();
  EXPECT_EQ(calls, 1);
}

}  // namespace
