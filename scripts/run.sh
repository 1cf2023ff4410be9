#!/usr/bin/env bash
# Sets up, builds and starts the service on 0.0.0.0:8023.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The server and the test-model writer only: the tests are built by test.sh.
bash "$ROOT/scripts/build.sh" server write_test_models
exec "$ROOT/build/bin/server"
