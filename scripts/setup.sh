#!/usr/bin/env bash
# scripts/setup.sh [--test-tools] [-DVAR=VALUE...] [TARGET...]
# Installs the Debian 12 packages the project needs (only those missing), then
# configures build/ (with the -D settings given) and builds the given targets,
# or everything when none is given, showing the build's progress.
# --test-tools also installs the tools of the packaging checks, the SARIF
# multitool (from npm) that checks plexac-report's SARIF, and what the VS Code
# extension's end-to-end test drives: code-server and playwright-core (npm,
# into BUILD_DIR/test-tools/vscode-e2e) with Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake make pkg-config
  libboost-dev libboost-program-options-dev libboost-log-dev libboost-system-dev
  libboost-thread-dev libboost-filesystem-dev libboost-regex-dev
  libboost-serialization-dev libboost-date-time-dev
  libssl-dev libgtest-dev libbenchmark-dev libsqlite3-dev
  nlohmann-json3-dev libexpat1-dev python3-jsonschema scdoc)
# The format check (clang-format); the packaging checks of the test suite: the package build (dpkg-shlibdeps,
# file), lintian, the manual-page lint and systemd-analyze for the unit; npm
# for the SARIF multitool, which checks plexac-report's SARIF with GitHub's rules;
# Neovim and Emacs with eglot, the editors whose clients drive plexac-lsp in
# its tests; for VS Code (code-server) Chromium, the browser that drives it,
# ripgrep, its search tool, and the Kerberos headers of one of its native
# modules; ninja, whose no-op the incremental benchmark measures beside plexac's.
TEST_PACKAGES=(clang-format dpkg-dev file lintian mandoc systemd neovim emacs-nox elpa-eglot
  chromium ripgrep libkrb5-dev ninja-build)
TEST_TOOLS=0

CONFIGURE_ARGS=()
TARGETS=()
for arg in "$@"; do
  case "$arg" in
    --test-tools) PACKAGES+=("${TEST_PACKAGES[@]}"); TEST_TOOLS=1 ;;
    -D*) CONFIGURE_ARGS+=("$arg") ;;
    *) TARGETS+=("$arg") ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"install ok installed"* ]] || missing+=("$p")
done
# npm from Debian only where no npm is on the PATH: a Node.js installed
# otherwise brings its own, and Debian's would conflict with it.
if [ "$TEST_TOOLS" = 1 ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing the missing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "The Debian packages the build needs are installed."
fi

if [ "$TEST_TOOLS" = 1 ] && ! command -v sarif-multitool >/dev/null; then
  echo "Installing the SARIF multitool (npm @microsoft/sarif-multitool)..."
  $SUDO npm install --global --no-audit --no-fund @microsoft/sarif-multitool >/dev/null
fi

BUILD_DIR="${BUILD_DIR:-build}"
if [ "$TEST_TOOLS" = 1 ]; then
  # Skips itself when the versions of its lock file are installed already.
  case "$BUILD_DIR" in
    /*) TOOLS_DIR="$BUILD_DIR/test-tools/vscode-e2e" ;;
    *) TOOLS_DIR="$PWD/$BUILD_DIR/test-tools/vscode-e2e" ;;
  esac
  bash tests/extension/install_tools.sh "$TOOLS_DIR"
fi

echo "Configuring $BUILD_DIR/..."
CONFIGURE_LOG="$(mktemp "${TMPDIR:-/tmp}/plexa-configure.XXXXXX")"
if ! cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CONFIGURE_ARGS[@]}" >"$CONFIGURE_LOG" 2>&1; then
  cat "$CONFIGURE_LOG"
  rm -f "$CONFIGURE_LOG"
  echo "Configuring failed."
  exit 1
fi
rm -f "$CONFIGURE_LOG"

if [ ${#TARGETS[@]} -gt 0 ]; then
  echo "Building ${TARGETS[*]} with $(nproc) parallel jobs..."
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${TARGETS[@]}"
else
  echo "Building everything with $(nproc) parallel jobs..."
  cmake --build "$BUILD_DIR" -j "$(nproc)"
fi
