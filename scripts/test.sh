#!/usr/bin/env bash
# Installs what is missing (the packaging tools too), builds everything, and
# runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# CI (CI=true) builds with warnings as errors.
WERROR=OFF
[ "${CI:-}" = true ] && WERROR=ON
./scripts/setup.sh --test-tools -DPLEXA_WARNINGS_AS_ERRORS=$WERROR
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

# CI also runs the threaded tests (label tsan) in a tree of their own built
# with ThreadSanitizer from the same libraries.
if [ "${CI:-}" = true ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_SANITIZER=thread \
    -DPLEXA_WARNINGS_AS_ERRORS=ON
  cmake --build build-tsan -j "$(nproc)" --target compile_pipeline_tests lsp_unit_tests \
    plexa-devserver srcprep
  (cd build-tsan && ctest --output-on-failure -L tsan --timeout 600)
fi
