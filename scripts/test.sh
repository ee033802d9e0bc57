#!/usr/bin/env bash
# Installs what is missing (the packaging tools too), builds everything, and
# runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# CI (CI=true) builds with warnings as errors.
WERROR=OFF
[ "${CI:-}" = true ] && WERROR=ON
./scripts/setup.sh --test-tools -DPLEXA_WARNINGS_AS_ERRORS=$WERROR

# CI also runs the threaded tests (the compile pipeline's and plexac-lsp's) in
# a tree of their own built with ThreadSanitizer from the same libraries. They
# run first, so that CTest's summary of the whole suite is the last line.
if [ "${CI:-}" = true ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_SANITIZER=thread \
    -DPLEXA_WARNINGS_AS_ERRORS=ON -DPLEXA_VSCODE_EXTENSION=OFF >/dev/null
  cmake --build build-tsan -j "$(nproc)" --target compile_pipeline_tests lsp_unit_tests \
    plexa-devserver srcprep
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  build-tsan/bin/compile_pipeline_tests
  build-tsan/bin/lsp_unit_tests
  unset TSAN_OPTIONS
fi

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)
