#!/usr/bin/env bash
# run_node_test.sh SCRIPT ARGS...
# Runs a test script with Node.js. Where node is not installed the test says
# so and ends with 77, which CTest shows as skipped; under CI (CI=true) its
# absence fails the test.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: CI=true, and node is missing; ./scripts/setup.sh --test-tools installs it" >&2
    exit 1
  fi
  echo "SKIP: node is missing; ./scripts/setup.sh --test-tools installs it"
  exit 77
fi
exec node "$@"
