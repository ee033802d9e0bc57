#!/usr/bin/env bash
# install_prefix.sh CMAKE BUILD_DIR BINDIR PRIVATE_LIBDIR VERSION
# Installs with cmake --install into a temporary prefix, moves the prefix
# elsewhere and runs the programs from there without LD_LIBRARY_PATH: the
# RUNPATH is relative, so a moved or copied prefix keeps working.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CMAKE="$1"
BUILD="$2"
BINDIR="$3"
PRIVATE_LIBDIR="$4"
VERSION="$5"
need ldd
unset LD_LIBRARY_PATH
make_work

"$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 || {
  cat "$WORK/install.log" >&2
  fail "cmake --install failed"
}
mv "$WORK/prefix" "$WORK/moved"
P="$WORK/moved"
(cd "$P" && find . -type f | sort)

for f in "$BINDIR/plexac" "$BINDIR/plexa-devserver" "$PRIVATE_LIBDIR/libsrcprep.so" \
  share/man/man1/plexac.1.gz share/man/man1/plexa-devserver.1.gz \
  share/bash-completion/completions/plexac share/bash-completion/completions/plexa-devserver \
  share/doc/plexac/examples/devserver.example.ini share/doc/plexac/copyright share/doc/plexac/changelog.gz; do
  [ -f "$P/$f" ] || fail "not installed: $f"
done
leftovers="$(cd "$P" && find . -type f \( -iname '*test*' -o -iname '*bench*' \))"
[ -z "$leftovers" ] || fail "tests or benchmarks installed: $leftovers"

grep -qx "Version: $VERSION" <<<"$("$P/$BINDIR/plexac" --version)" || fail "the moved plexac does not run"
[ "$("$P/$BINDIR/plexa-devserver" --version)" = "plexa-devserver $VERSION" ] || fail "the moved plexa-devserver does not run"
resolved="$(realpath -m "$(ldd "$P/$BINDIR/plexac" | sed -n 's/^[[:space:]]*libsrcprep\.so => \([^ ]*\).*/\1/p')")"
[ "$resolved" = "$P/$PRIVATE_LIBDIR/libsrcprep.so" ] || fail "the moved plexac finds libsrcprep.so at '$resolved'"

# The unit names the program at the prefix it was installed for.
grep -qx "ExecStart=$WORK/prefix/$BINDIR/plexa-devserver .*" "$P/lib/systemd/system/plexa-devserver.service" ||
  fail "the unit does not start $WORK/prefix/$BINDIR/plexa-devserver"
echo "OK"
