// The service's entry point: serves the application on 0.0.0.0:8023 until
// an interrupt arrives while it waits for a request.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/check_point.h"
#include "support/interrupt.h"
#include "velmor/app.h"

namespace {

// Frames come and go with every request while the memos hold others.
// glibc raises its mmap threshold to each mapped block freed, so it soon
// serves 4K frames from the heap, where the held frames leave holes that
// stay resident: the peak creeps up request after request. Blocks from a
// fixed threshold up are mapped and returned when freed; the heap below it
// is never trimmed, so smaller frames reuse its pages instead of faulting
// fresh ones in.
constexpr int kMapBlocksFrom = 16 << 20;
constexpr int kTrimHeapFrom = 1 << 30;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads of unfinished tasks must neither keep the process alive
  // nor run on while static objects they use are destroyed.
  std::_Exit(status);
}

// Settings come from the environment only; an option such as --port that
// was silently ignored would leave the service on a port the user did not ask for.
[[noreturn]] void refuse_arguments(const char* program) {
  std::fprintf(stderr,
               "usage: %s (takes no arguments; settings come from the environment, see "
               "\"Settings\" in README.md)\n",
               program);
  end_process(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) refuse_arguments(argv[0]);
  mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
  mallopt(M_TRIM_THRESHOLD, kTrimHeapFrom);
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
