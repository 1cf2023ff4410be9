#ifndef VELMORAN_SUPPORT_INTERRUPT_H_
#define VELMORAN_SUPPORT_INTERRUPT_H_

namespace support {

// The exception a user interrupt (SIGINT) becomes on the main thread. It is
// deliberately outside the std::exception hierarchy: ordinary-error handlers
// let it pass and only catch (...) takes it.
struct KeyboardInterrupt {
  const char* what() const noexcept { return "KeyboardInterrupt"; }
};

// Installs the SIGINT handler. The handler only records the interrupt and
// wakes interrupt_wake_fd(); it never ends the process by itself.
void install_interrupt_handler();

// True while an interrupt has arrived and has not been taken.
bool interrupt_pending();

// Clears a pending interrupt; returns whether there was one.
bool take_interrupt();

// Throws KeyboardInterrupt if an interrupt is pending (and takes it).
// Meant for the main thread only, which is where interrupts are delivered.
void raise_if_interrupted();

// A descriptor that becomes readable when an interrupt arrives, so a poll
// loop can wait for a connection and an interrupt at once. Reading it is
// left to take_interrupt.
int interrupt_wake_fd();

}  // namespace support

#endif  // VELMORAN_SUPPORT_INTERRUPT_H_
