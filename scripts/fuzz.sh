#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-fuzz/ with clang, replays
# every input under fuzz/regressions/<target>/, then fuzzes each target for
# the given seconds (default 30) from a scratch copy of its seed corpus, so
# the repository stays clean. Exits non-zero on any crash, naming the input.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET="${1:-30}"
TARGETS=(http_request json_body geometry image_read)
BUILD="$ROOT/build-fuzz"

bash "$ROOT/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORAN_BUILD_FUZZERS=ON -DVELMORAN_BUILD_TESTS=OFF -DVELMORAN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tmp"
export TMPDIR="$WORK/tmp"  # the image target's scratch files
# Stderr of the code under test is closed (the server logs every request);
# libFuzzer's own lines and sanitizer reports still appear.
OPTIONS=(-rss_limit_mb=2048 -timeout=20 -close_fd_mask=2)
# A decoder may reserve the buffer an image header declares (a 50-byte BMP
# asks for 2.4 GB) and give up before touching it; the ordinary build never
# feels that, so only resident memory, bounded above, counts as a fault.
declare -A TARGET_OPTIONS=([image_read]="-malloc_limit_mb=8192")

failed=0
report() {  # target, what was run, log file kept under build-fuzz/
  echo "fuzz: $1 crashed during $2; log: $3" >&2
  grep -E "^(==[0-9]+== ?ERROR|SUMMARY)" "$3" >&2 || true
  # Replaying names each input before running it; fuzzing writes the crash out.
  grep -E "^Running: " "$3" | tail -n 1 | sed 's/^Running: /fuzz: crashing input: /' >&2 || true
  grep -E "Test unit written to " "$3" | sed 's/.*Test unit written to /fuzz: crashing input: /' >&2 || true
  failed=1
}

for target in "${TARGETS[@]}"; do
  bin="$BUILD/bin/$target"
  read -r -a extra <<<"${TARGET_OPTIONS[$target]:-}"
  regressions=("$ROOT/fuzz/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    log="$BUILD/$target-regressions.log"
    echo "fuzz: $target: replaying ${#regressions[@]} regression inputs" >&2
    if ! "$bin" "${OPTIONS[@]}" "${extra[@]}" "${regressions[@]}" >"$log" 2>&1; then
      report "$target" "the regression inputs" "$log"
      continue
    fi
  fi
  corpus="$WORK/corpus-$target"
  mkdir -p "$corpus" "$BUILD/crashes/$target"
  cp -r "$ROOT/fuzz/corpus/$target/." "$corpus/"
  log="$BUILD/$target.log"
  echo "fuzz: $target: fuzzing for ${SECONDS_PER_TARGET}s" >&2
  if ! "$bin" "${OPTIONS[@]}" "${extra[@]}" -max_total_time="$SECONDS_PER_TARGET" \
    -artifact_prefix="$BUILD/crashes/$target/" "$corpus" >"$log" 2>&1; then
    report "$target" "fuzzing" "$log"
  fi
  tail -n 1 "$log" >&2
done
exit "$failed"
