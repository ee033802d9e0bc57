#!/usr/bin/env bash
# Installs what is missing (the packaging tools too), builds everything, and
# runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --test-tools
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
