#!/usr/bin/env bash
# Fails with one line on standard error while something listens on
# 127.0.0.1:8023, the port that the service and its end-to-end tests bind.
# Needs nothing beyond bash and coreutils, so it can run before setup.
set -uo pipefail
# A connect that hangs (a full listen queue) means the port is taken too.
timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8023' 2>/dev/null
status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
  echo "something listens on port 8023 (a server started by scripts/run.sh?); the tests need" \
    "that port: stop it (Ctrl-C in its terminal) and run them again" >&2
  exit 1
fi
