#!/usr/bin/env bash
# tests/extension/install_tools.sh TOOLS_DIR
# Installs what the VS Code extension's end-to-end test drives: code-server
# and playwright-core at the versions of this folder's package-lock.json,
# into TOOLS_DIR (a folder of the build, never the source tree). Reaches only
# the npm registry: code-server's install scripts would fetch prebuilt
# binaries from elsewhere, so they are skipped and the native modules are
# built here against the machine's Node.js headers, with Debian's ripgrep.
# Idempotent: a finished installation (its stamp matches the lock file) is
# left as it is.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
TOOLS_DIR="$1"
STAMP="$TOOLS_DIR/.installed"

if [ -f "$STAMP" ] && cmp -s "$STAMP" "$HERE/package-lock.json"; then
  echo "code-server and playwright-core are installed in $TOOLS_DIR."
  exit 0
fi

for tool in node npm rg; do
  command -v "$tool" >/dev/null || { echo "install_tools.sh: $tool is missing" >&2; exit 1; }
done
[ -d /usr/include/node ] || { echo "install_tools.sh: the Node.js headers (/usr/include/node) are missing" >&2; exit 1; }

echo "Installing code-server and playwright-core (npm) into $TOOLS_DIR..."
rm -rf "$TOOLS_DIR"
mkdir -p "$TOOLS_DIR"
cp "$HERE/package.json" "$HERE/package-lock.json" "$TOOLS_DIR/"
cd "$TOOLS_DIR"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error

# What code-server's own install script does, without its downloads.
VSCODE="$TOOLS_DIR/node_modules/code-server/lib/vscode"
cd "$VSCODE"
npm install --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error
mkdir -p node_modules/@vscode/ripgrep/bin
cp "$(command -v rg)" node_modules/@vscode/ripgrep/bin/rg
ln -sfn node_modules node_modules.asar
(cd bin/remote-cli && ln -sfn code-linux.sh code-server)
(cd bin/helpers && ln -sfn browser-linux.sh browser.sh)

# node-gyp (from npm) against Debian's Node.js headers; its log is shown when it fails.
gyp() {
  local module="$1"
  shift
  if ! (cd "$module" && npx --yes node-gyp rebuild --nodedir=/usr "$@") >"$TOOLS_DIR/gyp.log" 2>&1; then
    cat "$TOOLS_DIR/gyp.log" >&2
    echo "install_tools.sh: building $module failed" >&2
    exit 1
  fi
}
for module in kerberos @parcel/watcher @vscode/spdlog native-watchdog node-pty @vscode/deviceid; do
  echo "  building $module"
  gyp "node_modules/$module"
done
echo "  building argon2"
gyp "$TOOLS_DIR/node_modules/argon2" -- -Dmodule_name=argon2 -Dmodule_path=lib/binding/napi-v3 \
  -Dnapi_build_version=3

rm -f "$TOOLS_DIR/gyp.log"
cp "$HERE/package-lock.json" "$STAMP"
echo "code-server and playwright-core are installed in $TOOLS_DIR."
