#!/usr/bin/env bash
# Installs what is missing (the packaging tools too), builds everything, and
# runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# CI (CI=true) builds with warnings as errors.
WERROR=OFF
[ "${CI:-}" = true ] && WERROR=ON
./scripts/setup.sh --test-tools -DPLEXA_WARNINGS_AS_ERRORS=$WERROR
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
