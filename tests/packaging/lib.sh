# Helpers of the packaging checks; sourced by the scripts of this folder.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# need TOOL... : every tool must be on PATH (./scripts/test.sh installs them).
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing; ./scripts/setup.sh --test-tools installs it"
  done
}

# A fresh work folder in $WORK, removed at exit together with the programs
# started by start_server.
SERVER_PID=""
make_work() {
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/plexa-packaging.XXXXXX")"
  trap cleanup EXIT
}
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}

# start_server PROGRAM ARGS... : starts plexa-devserver on a free loopback
# port (--port 0 is added) and sets PORT from its first line.
start_server() {
  "$@" --port 0 >"$WORK/server.out" 2>"$WORK/server.err" &
  SERVER_PID=$!
  PORT=""
  local _
  for _ in $(seq 1 200); do
    PORT="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$WORK/server.out")"
    [ -n "$PORT" ] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/server.out" "$WORK/server.err" >&2
  fail "plexa-devserver did not start: $*"
}

# The report line of the input with its entries in sorted order (an entry
# starts with {"Key":, which cannot occur inside a JSON string); other lines
# pass unchanged.
sort_reports() {
  local line
  while IFS= read -r line; do
    case "$line" in
      '{"msgs":['*']}')
        line="${line#'{"msgs":['}"
        line="${line%']}'}"
        printf '{"msgs":[%s]}\n' "$(printf '%s\n' "$line" | sed 's/,{"Key":/\n{"Key":/g' | LC_ALL=C sort | paste -sd, -)"
        ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}

# expect_same NAME EXPECTED_FILE ACTUAL_FILE
expect_same() {
  if ! diff -u "$2" "$3" >&2; then
    fail "$1: the output differs from the expected one (above)"
  fi
}
