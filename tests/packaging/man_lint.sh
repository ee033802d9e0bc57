#!/usr/bin/env bash
# man_lint.sh BUILD_DIR
# Every manual page rendered into BUILD_DIR/man passes mandoc -T lint without
# errors or warnings, carries the header and footer of the others (the same
# title line but for the page's own name), names every other page under SEE
# ALSO, and the page of each program of BUILD_DIR/bin names every option
# that the program's --help lists.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
BUILD="$1"
need mandoc
shopt -s nullglob
pages=("$BUILD"/man/*.[1-9])
[ ${#pages[@]} -gt 0 ] || fail "no manual pages in $BUILD/man"
first_title=""
for page in "${pages[@]}"; do
  echo "== mandoc -T lint -W warning $(basename "$page")"
  mandoc -T lint -W warning "$page" || fail "mandoc finds warnings or errors in $page"
  name="$(basename "$page")"
  # .TH NAME SECTION DATE FOOTER HEADER: all but the name and date alike.
  title="$(grep -m1 '^\.TH ' "$page" | sed 's/^\.TH "[^"]*" "\([^"]*\)" "[^"]*"/\1/')"
  [ -n "$title" ] || fail "$name has no title line"
  if [ -z "$first_title" ]; then
    first_title="$title"
  elif [ "$title" != "$first_title" ]; then
    fail "$name's header and footer differ from the other pages': $title, not $first_title"
  fi
  # SEE ALSO names every other page.
  see_also="$(sed -n '/^\.SH "\{0,1\}SEE ALSO/,/^\.SH/p' "$page")"
  for other in "${pages[@]}"; do
    other="$(basename "$other")"
    [ "$other" != "$name" ] || continue
    grep -qF -- "\fB${other%.*}\fR(${other##*.})" <<<"$see_also" ||
      fail "$name: SEE ALSO does not name ${other%.*}(${other##*.})"
  done
  program="$BUILD/bin/${name%.*}"
  [ -x "$program" ] || continue
  for option in $("$program" --help | grep -o -- '--[A-Za-z][A-Za-z-]*' | sort -u); do
    grep -qF -- "\\fB$option\\fR" "$page" || fail "$name does not document $option"
  done
done
echo "OK"
