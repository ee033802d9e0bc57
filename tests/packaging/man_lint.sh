#!/usr/bin/env bash
# man_lint.sh BUILD_DIR
# Every manual page rendered into BUILD_DIR/man passes mandoc -T lint without
# errors, and the page of each program of BUILD_DIR/bin names every option
# that the program's --help lists.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
BUILD="$1"
need mandoc
shopt -s nullglob
pages=("$BUILD"/man/*.[1-9])
[ ${#pages[@]} -gt 0 ] || fail "no manual pages in $BUILD/man"
for page in "${pages[@]}"; do
  echo "== mandoc -T lint -W error $(basename "$page")"
  mandoc -T lint -W error "$page" || fail "mandoc finds errors in $page"
  name="$(basename "$page")"
  program="$BUILD/bin/${name%.*}"
  [ -x "$program" ] || continue
  for option in $("$program" --help | grep -o -- '--[A-Za-z][A-Za-z-]*' | sort -u); do
    grep -qF -- "\\fB$option\\fR" "$page" || fail "$name does not document $option"
  done
done
echo "OK"
