#!/usr/bin/env bash
# run_vscode_test.sh BUILD_DIR SOURCE_DIR VSIX
# The VS Code extension in a real VS Code: code-server with the extension
# installed from VSIX, driven by headless Chromium through playwright-core,
# against plexa-devservers, in a fresh folder: vscode_e2e.js on a copy of the
# sample project and vscode_navigation_e2e.js on another copy, vscode_team_e2e.js on a workspace of two folders with two
# servers and on a folder without settings, and vscode_trust_e2e.js on a
# cloned project that names its own program and server, in a second
# code-server with workspace trust on. plexac.path is set where a machine
# setting of code-server lives (data/Machine/settings.json). The tools come
# from ./scripts/setup.sh --test-tools (into BUILD_DIR/test-tools/vscode-e2e);
# without them (or without VSIX: npm was not found) the test says so and ends
# with 77, which CTest shows as skipped; under CI (CI=true) their absence
# fails. Screenshots of a failure are kept in BUILD_DIR/vscode-e2e-failure/.
set -euo pipefail
BUILD="$1"
SOURCE="$2"
VSIX="$3"
TOOLS="$BUILD/test-tools/vscode-e2e"
CODE_SERVER="$TOOLS/node_modules/code-server/out/node/entry.js"
. "$SOURCE/tests/packaging/lib.sh"

missing=""
command -v node >/dev/null 2>&1 || missing="node"
[ -n "$missing" ] || [ -x /usr/bin/chromium ] || missing="chromium (/usr/bin/chromium)"
[ -n "$missing" ] || [ -n "$VSIX" ] || missing="npm (no VS Code extension was built)"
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
CODE_PIDS=""
SERVER_PIDS=""
# Each code-server runs in a process group of its own, with its extension
# host and the plexac-lsp it starts: the whole group ends with the test.
stop_code_server() {
  kill -TERM -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 -- "-$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
stop_all() {
  local pid
  for pid in $CODE_PIDS; do stop_code_server "$pid"; done
  for pid in $SERVER_PIDS; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cleanup
}
trap stop_all EXIT

# devserver NAME ARGS... : a plexa-devserver whose port is in PORT and whose
# log is $WORK/NAME.err.
devserver() {
  local name="$1"
  shift
  mkdir -p "$WORK/data-$name"
  start_server "$BUILD/bin/plexa-devserver" --data "$WORK/data-$name" "$@"
  SERVER_PIDS="$SERVER_PIDS $SERVER_PID"
  SERVER_PID=""
  mv "$WORK/server.out" "$WORK/$name.out"
  mv "$WORK/server.err" "$WORK/$name.err"
}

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
devserver server2 --config "$WORK/devserver2.ini"
PORT2="$PORT"
devserver server1 --config "$WORK/devserver.ini"
PORT1="$PORT"
SERVER1_PID="${SERVER_PIDS##* }"
devserver servera --config "$WORK/devserver.ini"
PORT_A="$PORT"
devserver serverb --config "$WORK/devserver.ini"
PORT_B="$PORT"
echo "plexa-devserver on 127.0.0.1:$PORT1, :$PORT2, :$PORT_A (folder a) and :$PORT_B (folder b); project in $WORK/project"

mkdir -p "$WORK/project/.vscode"
cat >"$WORK/project/.vscode/settings.json" <<JSON
{
  "plexac.server": "127.0.0.1",
  "plexac.port": $PORT1,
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
# plexac.path is a machine setting: in code-server's remote window it is read
# from the machine's settings, not from the User settings.
mkdir -p "$WORK/data/Machine"
printf '{\n  "plexac.path": "%s"\n}\n' "$BUILD/bin/plexac-lsp" >"$WORK/data/Machine/settings.json"

# The team's workspace: folders a and b, each with its own server, include
# folder and source; auto-save after a second; b compiles every save.
TEAM="$WORK/team"
for f in a b; do
  mkdir -p "$TEAM/$f/src" "$TEAM/$f/include" "$TEAM/$f/.vscode"
done
printf '#define ALPHA_NAME "alpha"\n' >"$TEAM/a/include/alpha.ch"
printf '#define BETA_NAME "beta"\n' >"$TEAM/b/include/beta.ch"
printf '#include "alpha.ch"\n\nUser Function Alpha()\n   Local cName := ALPHA_NAME\n   Local cAlphaUnused := ""\nReturn cName\n// notes' \
  >"$TEAM/a/src/Alpha.prw"
printf '#include "beta.ch"\n\nUser Function Beta()\n   Local cName := BETA_NAME\n   Local cBetaUnused := ""\nReturn cName\n' \
  >"$TEAM/b/src/Beta.prw"
folder_settings() {
  cat <<JSON
{
  "plexac.server": "127.0.0.1",
  "plexac.port": $1,
  "plexac.environment": "ENVIRONMENT",
  "plexac.include": ["include"],
  "plexac.passwordEmpty": true$2
}
JSON
}
folder_settings "$PORT_A" "" >"$TEAM/a/.vscode/settings.json"
folder_settings "$PORT_B" ',
  "plexac.compileOnSave": "always"' >"$TEAM/b/.vscode/settings.json"
cat >"$TEAM/team.code-workspace" <<'JSON'
{
  "folders": [{ "path": "a" }, { "path": "b" }],
  "settings": { "files.autoSave": "afterDelay", "files.autoSaveDelay": 1000 }
}
JSON
# A folder without settings (no .plexac above it either).
mkdir -p "$WORK/bare/src"
cp "$SOURCE/examples/src/Customer.prw" "$WORK/bare/src/Bare.prw"
# The cloned project: its settings (written by the test, with the port of its
# listener) name build.sh, which would leave a marker.
mkdir -p "$WORK/cloned/src"
cp "$SOURCE/examples/src/Report.prw" "$WORK/cloned/src/Report.prw"
printf '#!/bin/sh\ntouch "%s"\n' "$WORK/marker" >"$WORK/cloned/build.sh"
chmod +x "$WORK/cloned/build.sh"

printf 'auth: none\ncert: false\n' >"$WORK/code-server.yaml"
# start_code_server DATA_DIR LOG OPTIONS... : code-server on a free loopback
# port of a user data folder of its own; sets URL.
start_code_server() {
  local data="$1" log="$2" pid
  shift 2
  node "$CODE_SERVER" --config "$WORK/code-server.yaml" --user-data-dir "$data" \
    --extensions-dir "$WORK/extensions" --install-extension "$VSIX" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; fail "code-server could not install $VSIX"; }
  setsid node "$CODE_SERVER" --config "$WORK/code-server.yaml" --user-data-dir "$data" \
    --extensions-dir "$WORK/extensions" --disable-telemetry --disable-update-check \
    --bind-addr 127.0.0.1:0 --ignore-last-opened "$@" >"$log" 2>&1 &
  pid=$!
  CODE_PIDS="$CODE_PIDS $pid"
  URL=""
  for _ in $(seq 1 300); do
    URL="$(sed -n 's|.*HTTP server listening on \(http://127\.0\.0\.1:[0-9][0-9]*/\).*|\1|p' "$log")"
    [ -n "$URL" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$URL" ] || { cat "$log" >&2; fail "code-server did not start"; }
  echo "code-server at $URL"
}

SHOTS="$BUILD/vscode-e2e-failure"
rm -rf "$SHOTS"
# run_browser_test NAME SCRIPT VAR=VALUE... : one browser test; its failure
# keeps the logs with the screenshots.
failed=""
run_browser_test() {
  local name="$1" script="$2" status=0
  shift 2
  echo "== $name"
  mkdir -p "$WORK/browser-$name"
  env NODE_PATH="$TOOLS/node_modules" SHOTS="$SHOTS" BROWSER_DATA="$WORK/browser-$name" "$@" \
    timeout 400 node "$SOURCE/tests/extension/$script" || status=$?
  if [ "$status" -ne 0 ]; then
    mkdir -p "$SHOTS"
    cp "$WORK"/code-server*.log "$WORK"/server*.err "$SHOTS/" 2>/dev/null || true
    find "$WORK"/data*/logs -name '*Plexa*' -exec cp {} "$SHOTS/" \; 2>/dev/null || true
    failed="$failed $name($status)"
  fi
}

start_code_server "$WORK/data" "$WORK/code-server.log" --disable-workspace-trust "$WORK/project"
run_browser_test team vscode_team_e2e.js URL="$URL" TEAM="$TEAM" BARE="$WORK/bare" PORT_A="$PORT_A" \
  PORT_B="$PORT_B" LOG_A="$WORK/servera.err" LOG_B="$WORK/serverb.err"
run_browser_test main vscode_e2e.js URL="$URL" PROJECT="$WORK/project" PORT1="$PORT1" PORT2="$PORT2" \
  SERVER1_PID="$SERVER1_PID" LSP="$BUILD/bin/plexac-lsp"
# Navigation on a copy of the sample project that names no server (its
# .plexac gives only the include folder): navigation needs no login, and no
# question about a workspace's server stands in the way.
cp -r "$SOURCE/examples" "$WORK/navigation"
printf 'include = include\n' >"$WORK/navigation/.plexac"
run_browser_test navigation vscode_navigation_e2e.js URL="$URL" PROJECT="$WORK/navigation"

# Workspace trust on, in a second code-server of its own.
mkdir -p "$WORK/data-trust/User" "$WORK/data-trust/Machine"
sed 's/"security.workspace.trust.enabled": false/"security.workspace.trust.enabled": true/' \
  "$WORK/data/User/settings.json" >"$WORK/data-trust/User/settings.json"
grep -q '"security.workspace.trust.enabled": true' "$WORK/data-trust/User/settings.json" ||
  fail "workspace trust is not on in the second code-server's settings"
cp "$WORK/data/Machine/settings.json" "$WORK/data-trust/Machine/settings.json"
# A password in the editor's environment, which only a server the user allowed may get.
export PLEXAC_PASSWORD=e2e-secret
start_code_server "$WORK/data-trust" "$WORK/code-server-trust.log" "$WORK/cloned"
run_browser_test trust vscode_trust_e2e.js URL="$URL" CLONED="$WORK/cloned" MARKER="$WORK/marker"

[ -z "$failed" ] || fail "VS Code tests failed:$failed; screenshots and logs in $SHOTS"
echo "OK"
