#!/usr/bin/env bash
# run_emacs_test.sh BUILD_DIR SOURCE_DIR
# Emacs in batch with its eglot client runs lsp_client_test.el against
# BUILD_DIR/bin/plexac-lsp and plexa-devserver (on a free loopback port) on a
# copy of the sample project in a fresh folder. Without Emacs or eglot it
# says so and ends with 77, which CTest shows as skipped; under CI (CI=true),
# where ./scripts/setup.sh --test-tools installs both, their absence fails.
set -euo pipefail
BUILD="$1"
SOURCE="$2"
. "$SOURCE/tests/packaging/lib.sh"
make_work
mkdir -p "$WORK/client" "$WORK/home" "$WORK/bin"
# Emacs's own files stay in the work folder; no user set-up is read.
run_emacs() {
  HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_CACHE_HOME="$WORK/home/.cache" \
    TMPDIR="$WORK/client" PATH="$WORK/bin:$PATH" timeout 180 emacs --batch -q "$@" </dev/null
}
missing=""
if ! command -v emacs >/dev/null 2>&1; then
  missing="emacs"
elif ! run_emacs --eval "(progn (package-activate-all) (kill-emacs (if (fboundp 'eglot-ensure) 0 1)))" \
  >"$WORK/probe.log" 2>&1; then
  missing="eglot"
fi
if [ -n "$missing" ]; then
  [ "${CI:-}" = true ] && fail "$missing is missing; ./scripts/setup.sh --test-tools installs it"
  echo "SKIP: $missing is missing; ./scripts/setup.sh --test-tools installs it"
  exit 77
fi
cp -r "$SOURCE/examples" "$WORK/project"
cp "$SOURCE/devserver/devserver.example.ini" "$WORK/devserver.ini"
ln -s "$BUILD/bin/plexac-lsp" "$WORK/bin/plexac-lsp"
cd "$WORK"
start_server "$BUILD/bin/plexa-devserver" --config "$WORK/devserver.ini"
echo "plexa-devserver on 127.0.0.1:$PORT; project in $WORK/project"
cd "$WORK/project"  # the set-up takes the working folder as the project
status=0
PLEXA_PROJECT="$WORK/project" PLEXA_PORT="$PORT" PLEXA_README="$SOURCE/README.md" \
  run_emacs -l "$SOURCE/tests/lsp/emacs/lsp_client_test.el" || status=$?
if [ "$status" -ne 0 ]; then
  fail "the Emacs client test ended with status $status"
fi
echo "OK"
