#!/usr/bin/env bash
# Sets up, then builds and runs the tests under sanitizers: every suite with
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/), the task
# runner, face service, HTTP and server suites with ThreadSanitizer (in
# build-tsan/), and then the fuzzers for 30 seconds each where they exist.
# A report fails the run: the test programs exit non-zero, and a report from
# a server that a test started fails that test (tests/testlib/server_process).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"
SUPPRESSIONS="$ROOT/tests/sanitizers"

log() { echo "check: $*" >&2; }

build() {  # dir sanitizers [targets...]
  local dir="$1" sanitizers="$2"
  shift 2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORAN_SANITIZE="$sanitizers" -DVELMORAN_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS" "${targets[@]+"${targets[@]}"}"
}

run_suites() {  # dir [ctest arguments...]
  local dir="$1"
  shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

bash "$ROOT/scripts/setup.sh"

log "AddressSanitizer and UndefinedBehaviorSanitizer: every suite"
# GCC leaves float-cast-overflow out of "undefined"; the image code converts
# floats to integers throughout.
build "$ROOT/build-asan" address,undefined,float-cast-overflow
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  run_suites "$ROOT/build-asan"

log "ThreadSanitizer: task runner, face service, HTTP and server suites"
build "$ROOT/build-tsan" thread async_tasks_tests velmor_tests http_tests server_tests
# server_tests is the one suite labelled port_8023.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp" \
  run_suites "$ROOT/build-tsan" -L '^(async_tasks_tests|velmor_tests|http_tests|port_8023)$'

if [ -f "$ROOT/scripts/fuzz.sh" ]; then
  log "fuzzers, 30 seconds each"
  bash "$ROOT/scripts/fuzz.sh" 30
fi
