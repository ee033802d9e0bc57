#!/usr/bin/env bash
# Demo: installs what is missing, builds only what the demo runs (plexac,
# plexa-devserver and libsrcprep.so), starts plexa-devserver on a free
# loopback port with the example configuration in a throw-away folder,
# compiles examples/ with plexac, prints plexac's output, stops the server and
# exits with plexac's status. It says what it does at each step.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${BUILD_DIR:-build}"
START=$SECONDS

echo "== Step 1 of 4: the Debian packages and the build of plexac, plexa-devserver and libsrcprep.so"
./scripts/setup.sh plexac plexa-devserver srcprep
echo "Built in $((SECONDS - START)) s: $BUILD_DIR/bin/plexac, $BUILD_DIR/bin/plexa-devserver and libsrcprep.so."
echo

WORK="$(mktemp -d "${TMPDIR:-/tmp}/plexa-demo.XXXXXX")"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "Stopping plexa-devserver."
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The example configuration keeps its data folder beside the file.
echo "== Step 2 of 4: starting plexa-devserver with devserver/devserver.example.ini (data in $WORK)"
cp devserver/devserver.example.ini "$WORK/devserver.ini"
mkdir -p "$WORK/client"
"$BUILD_DIR/bin/plexa-devserver" --config "$WORK/devserver.ini" --port 0 >"$WORK/server.out" 2>"$WORK/server.log" &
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
  cat "$WORK/server.out" "$WORK/server.log"
  exit 1
fi
echo "plexa-devserver is listening on 127.0.0.1:$PORT."
echo

# The client keeps its log, state file and working folders in TMPDIR. It logs
# in with its defaults: the user Admin, here with the empty password.
echo "== Step 3 of 4: compiling examples/ with plexac (report below: one warning, one error)"
echo "\$ plexac --server 127.0.0.1 --port $PORT --enviroment ENVIRONMENT --passwordEmpty \\"
echo "    --compileFolder $ROOT/examples --include $ROOT/examples/include"
set +e
TMPDIR="$WORK/client" "$BUILD_DIR/bin/plexac" --server 127.0.0.1 --port "$PORT" \
  --enviroment ENVIRONMENT --passwordEmpty \
  --compileFolder "$ROOT/examples" --include "$ROOT/examples/include"
STATUS=$?
set -e
echo
echo "plexac exit status: $STATUS"
echo
echo "== Step 4 of 4: stopping plexa-devserver and removing $WORK"
echo "Demo done in $((SECONDS - START)) s."
exit "$STATUS"
