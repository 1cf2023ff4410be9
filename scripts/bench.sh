#!/usr/bin/env bash
# Builds everything, writes the stand-in models into a temporary folder and
# runs the request benchmark (which starts the server on port 8023), then
# the comparison of session thread-pool setups. Prints Markdown tables.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh" >&2  # the tables alone on standard output
MODELS="$(mktemp -d "${TMPDIR:-/tmp}/bench_models.XXXXXX")"
trap 'rm -rf "$MODELS"' EXIT
"$ROOT/build/bin/write_bench_models" "$MODELS" >&2
# Everything that binds port 8023 on this machine takes this lock first; a
# service already listening there would take the benchmark's requests.
flock /tmp/velmoran-8023.lock bash -c \
  'bash "$1/scripts/port_free.sh" && "$1/build/bin/request_bench" "$2" 7' _ "$ROOT" "$MODELS"
echo
"$ROOT/build/bin/session_setup_bench" "$MODELS" 3
