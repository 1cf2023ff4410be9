// The service's entry point: serves the application on 0.0.0.0:8023 until
// an interrupt arrives while it waits for a request.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/check_point.h"
#include "support/interrupt.h"
#include "velmor/app.h"

namespace {

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads of unfinished tasks must neither keep the process alive
  // nor run on while static objects they use are destroyed.
  std::_Exit(status);
}

}  // namespace

int main() {
  support::install_interrupt_handler();
  // Code on the main thread that calls check points (a handler waiting for
  // its task) learns of an interrupt there.
  support::set_check_point_hook([] { support::raise_if_interrupted(); });
  try {
    velmor::app().run("0.0.0.0", 8023);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    end_process(1);
  } catch (const support::KeyboardInterrupt& interrupt) {
    std::fprintf(stderr, "%s\n", interrupt.what());
    end_process(1);
  }
  end_process(0);
}
