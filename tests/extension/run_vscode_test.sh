#!/usr/bin/env bash
# run_vscode_test.sh BUILD_DIR SOURCE_DIR VSIX [SCRIPT]
# The VS Code extension in a real VS Code: code-server with the extension
# installed from VSIX, driven by headless Chromium through playwright-core
# (vscode_e2e.js), against plexa-devserver on a copy of the sample project in
# a fresh folder. The tools come from ./scripts/setup.sh --test-tools (into
# BUILD_DIR/test-tools/vscode-e2e); without them the test says so and ends
# with 77, which CTest shows as skipped; under CI (CI=true) their absence
# fails. Screenshots of a failure are kept in BUILD_DIR/vscode-e2e-failure/.
set -euo pipefail
BUILD="$1"
SOURCE="$2"
VSIX="$3"
# The test script the browser runs: vscode_e2e.js unless another is named.
SCRIPT="${4:-$SOURCE/tests/extension/vscode_e2e.js}"
TOOLS="$BUILD/test-tools/vscode-e2e"
CODE_SERVER="$TOOLS/node_modules/code-server/out/node/entry.js"
. "$SOURCE/tests/packaging/lib.sh"

missing=""
command -v node >/dev/null 2>&1 || missing="node"
[ -n "$missing" ] || [ -x /usr/bin/chromium ] || missing="chromium (/usr/bin/chromium)"
if [ -z "$missing" ] && { [ ! -f "$TOOLS/.installed" ] || [ ! -f "$CODE_SERVER" ] ||
  [ ! -d "$TOOLS/node_modules/playwright-core" ]; }; then
  missing="code-server and playwright-core (in $TOOLS)"
fi
if [ -n "$missing" ]; then
  [ "${CI:-}" = true ] && fail "missing: $missing; ./scripts/setup.sh --test-tools installs it"
  echo "SKIP: missing: $missing; ./scripts/setup.sh --test-tools installs it"
  exit 77
fi
[ -f "$VSIX" ] || fail "the extension $VSIX is not built (cmake --build build --target vscode-extension)"

make_work
CODE_PID=""
SERVER2_PID=""
# code-server runs in a process group of its own, with its extension host and
# the plexac-lsp it starts: the whole group ends with the test.
stop_all() {
  if [ -n "$CODE_PID" ]; then
    kill -TERM -- "-$CODE_PID" 2>/dev/null || true
    wait "$CODE_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 -- "-$CODE_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$CODE_PID" 2>/dev/null || true
  fi
  if [ -n "$SERVER2_PID" ]; then
    kill "$SERVER2_PID" 2>/dev/null || true
    wait "$SERVER2_PID" 2>/dev/null || true
  fi
  cleanup
}
trap stop_all EXIT

cp -r "$SOURCE/examples" "$WORK/project"
cp "$SOURCE/devserver/devserver.example.ini" "$WORK/devserver.ini"
mkdir -p "$WORK/home" "$WORK/tmp" "$WORK/data/User" "$WORK/extensions" "$WORK/browser"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share" \
  XDG_CACHE_HOME="$WORK/home/.cache" TMPDIR="$WORK/tmp"
unset PLEXAC_SERVER PLEXAC_PORT PLEXAC_ENVIRONMENT PLEXAC_USER PLEXAC_BUILD PLEXAC_INCLUDE PLEXAC_PASSWORD

# Two emulators: the settings name the first; the test moves them to the
# second, which takes a second per source, so that a compile can be cancelled.
sed 's/^; compileDelayMs = 0/compileDelayMs = 1000/' "$WORK/devserver.ini" >"$WORK/devserver2.ini"
grep -q '^compileDelayMs = 1000' "$WORK/devserver2.ini" || fail "no compileDelayMs in the example configuration"
mkdir -p "$WORK/data2"
start_server "$BUILD/bin/plexa-devserver" --config "$WORK/devserver2.ini" --data "$WORK/data2"
SERVER2_PID="$SERVER_PID"
PORT2="$PORT"
mv "$WORK/server.out" "$WORK/server2.out"
mv "$WORK/server.err" "$WORK/server2.err"
mkdir -p "$WORK/data1"
start_server "$BUILD/bin/plexa-devserver" --config "$WORK/devserver.ini" --data "$WORK/data1"
echo "plexa-devserver on 127.0.0.1:$PORT and 127.0.0.1:$PORT2; project in $WORK/project"

mkdir -p "$WORK/project/.vscode"
cat >"$WORK/project/.vscode/settings.json" <<JSON
{
  "plexac.path": "$BUILD/bin/plexac-lsp",
  "plexac.server": "127.0.0.1",
  "plexac.port": $PORT,
  "plexac.environment": "ENVIRONMENT",
  "plexac.include": ["include"],
  "plexac.passwordEmpty": true
}
JSON
cat >"$WORK/data/User/settings.json" <<'JSON'
{
  "security.workspace.trust.enabled": false,
  "telemetry.telemetryLevel": "off",
  "workbench.startupEditor": "none",
  "workbench.tips.enabled": false,
  "workbench.enableExperiments": false,
  "extensions.autoUpdate": false,
  "extensions.autoCheckUpdates": false,
  "update.mode": "none",
  "editor.autoIndent": "none",
  "files.autoSave": "off",
  "window.restoreWindows": "none"
}
JSON

code_server() {
  node "$CODE_SERVER" --config "$WORK/code-server.yaml" --user-data-dir "$WORK/data" \
    --extensions-dir "$WORK/extensions" --disable-telemetry --disable-update-check \
    --disable-workspace-trust "$@"
}
printf 'auth: none\ncert: false\n' >"$WORK/code-server.yaml"
code_server --install-extension "$VSIX" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log" >&2; fail "code-server could not install $VSIX"; }

setsid node "$CODE_SERVER" --config "$WORK/code-server.yaml" --user-data-dir "$WORK/data" \
  --extensions-dir "$WORK/extensions" --disable-telemetry --disable-update-check \
  --disable-workspace-trust --bind-addr 127.0.0.1:0 --ignore-last-opened "$WORK/project" \
  >"$WORK/code-server.log" 2>&1 &
CODE_PID=$!
URL=""
for _ in $(seq 1 300); do
  URL="$(sed -n 's|.*HTTP server listening on \(http://127\.0\.0\.1:[0-9][0-9]*/\).*|\1|p' "$WORK/code-server.log")"
  [ -n "$URL" ] && break
  kill -0 "$CODE_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$URL" ] || { cat "$WORK/code-server.log" >&2; fail "code-server did not start"; }
echo "code-server at $URL"

SHOTS="$BUILD/vscode-e2e-failure"
[ "$SCRIPT" = "$SOURCE/tests/extension/vscode_e2e.js" ] || SHOTS="$BUILD/$(basename "$SCRIPT" .js)-failure"
rm -rf "$SHOTS"
status=0
NODE_PATH="$TOOLS/node_modules" URL="$URL" PROJECT="$WORK/project" PORT1="$PORT" PORT2="$PORT2" \
  SERVER1_PID="$SERVER_PID" LSP="$BUILD/bin/plexac-lsp" SHOTS="$SHOTS" BROWSER_DATA="$WORK/browser" \
  timeout 400 node "$SCRIPT" || status=$?
if [ "$status" -ne 0 ]; then
  mkdir -p "$SHOTS"
  cp "$WORK/code-server.log" "$WORK"/server*.err "$SHOTS/" 2>/dev/null || true
  find "$WORK/data/logs" -name '*Plexa*' -exec cp {} "$SHOTS/" \; 2>/dev/null || true
  fail "the VS Code test ended with status $status; screenshots and logs in $SHOTS"
fi
echo "OK"
