#!/usr/bin/env bash
# Demo: installs what is missing and builds (scripts/setup.sh), starts
# plexa-devserver on a free loopback port with a throw-away configuration,
# compiles examples/ with plexac, prints plexac's output, stops the server and
# exits with plexac's status.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

BUILD_DIR="${BUILD_DIR:-build}"
SETUP_LOG="$(mktemp "${TMPDIR:-/tmp}/plexa-setup.XXXXXX")"
echo "Installing what is missing and building (log: $SETUP_LOG)..."
if ! ./scripts/setup.sh >"$SETUP_LOG" 2>&1; then
  tail -n 40 "$SETUP_LOG"
  echo "The build failed; see $SETUP_LOG"
  exit 1
fi
rm -f "$SETUP_LOG"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/plexa-demo.XXXXXX")"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The example configuration keeps its data folder beside the file.
cp devserver/devserver.example.ini "$WORK/devserver.ini"
mkdir -p "$WORK/client"

"$BUILD_DIR/bin/plexa-devserver" --config "$WORK/devserver.ini" --port 0 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!

PORT=""
for _ in $(seq 1 100); do
  PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$WORK/server.out" | head -n 1)"
  [ -n "$PORT" ] && break
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "plexa-devserver did not start:"
  cat "$WORK/server.out"
  exit 1
fi
echo "plexa-devserver listening on 127.0.0.1:$PORT"
echo

# The client keeps its log, state file and preprocessor folders in TMPDIR.
set +e
TMPDIR="$WORK/client" "$BUILD_DIR/bin/plexac" --server 127.0.0.1 --port "$PORT" \
  --enviroment ENVIRONMENT --user builder --password secret \
  --compileFolder "$ROOT/examples" --include "$ROOT/examples/include"
STATUS=$?
set -e
echo
echo "plexac exit status: $STATUS"
exit "$STATUS"
