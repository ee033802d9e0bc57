#!/usr/bin/env bash
# run_neovim_test.sh BUILD_DIR SOURCE_DIR [SERVER]
# Headless Neovim with its built-in LSP client runs lsp_client_test.lua
# against SERVER (BUILD_DIR/bin/plexac-lsp when not given) and
# plexa-devserver (on a free loopback port) on a copy of the sample project
# in a fresh folder.
set -euo pipefail
BUILD="$1"
SOURCE="$2"
SERVER="${3:-$BUILD/bin/plexac-lsp}"
. "$SOURCE/tests/packaging/lib.sh"
need nvim
make_work
cp -r "$SOURCE/examples" "$WORK/project"
cp "$SOURCE/devserver/devserver.example.ini" "$WORK/devserver.ini"
mkdir -p "$WORK/client" "$WORK/home" "$WORK/bin"
ln -s "$SERVER" "$WORK/bin/plexac-lsp"
cd "$WORK"
start_server "$BUILD/bin/plexa-devserver" --config "$WORK/devserver.ini"
echo "plexa-devserver on 127.0.0.1:$PORT; project in $WORK/project"
cd "$WORK/project"  # the set-up takes the working folder as the project
# Neovim's own files (the LSP log among them) stay in the work folder.
status=0
HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share" \
  XDG_STATE_HOME="$WORK/home/.local/state" XDG_CACHE_HOME="$WORK/home/.cache" \
  TMPDIR="$WORK/client" PATH="$WORK/bin:$PATH" PLEXA_PROJECT="$WORK/project" PLEXA_PORT="$PORT" \
  PLEXA_README="$SOURCE/README.md" timeout 180 nvim --headless --clean -n -i NONE \
  -c "luafile $SOURCE/tests/lsp/neovim/lsp_client_test.lua" </dev/null || status=$?
if [ "$status" -ne 0 ]; then
  find "$WORK/home" -name 'lsp.log' -exec tail -n 40 {} \; >&2 || true
  fail "the Neovim client test ended with status $status"
fi
echo "OK"
