#!/usr/bin/env bash
# Sets up, builds and starts the service on 0.0.0.0:8023.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
exec "$ROOT/build/bin/server"
