#!/usr/bin/env bash
# Builds everything, writes the stand-in models into a temporary folder and
# runs the request benchmark (which starts the server on port 8023), then
# the comparison of session thread-pool setups. Prints Markdown tables.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
MODELS="$(mktemp -d "${TMPDIR:-/tmp}/bench_models.XXXXXX")"
trap 'rm -rf "$MODELS"' EXIT
"$ROOT/build/bin/write_bench_models" "$MODELS"
# Everything that binds port 8023 on this machine takes this lock first.
flock /tmp/velmoran-8023.lock "$ROOT/build/bin/request_bench" "$MODELS" 5
"$ROOT/build/bin/session_setup_bench" "$MODELS" 3
