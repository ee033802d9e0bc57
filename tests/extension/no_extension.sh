#!/usr/bin/env bash
# no_extension.sh: stands for a test of the VS Code extension where npm was
# not found when CMake ran, so no extension was built: a visible skip (77),
# and a failure under CI (CI=true).
if [ "${CI:-}" = true ]; then
  echo "FAIL: CI=true, and npm was not found when CMake ran: no VS Code extension was built" >&2
  exit 1
fi
echo "SKIP: npm was not found when CMake ran: no VS Code extension was built (./scripts/setup.sh --test-tools installs it)"
exit 77
