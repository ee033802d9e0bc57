#!/usr/bin/env bash
# package_deb.sh BUILD_DIR VERSION
# Builds the Debian package with CPack, checks it with lintian (no errors),
# unpacks it with dpkg-deb -x into a temporary root, and runs the unpacked
# plexac against the unpacked plexa-devserver on the sample project and the
# example configuration of the package, without LD_LIBRARY_PATH: the report
# is the one the README shows for the demo.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
BUILD="$1"
VERSION="$2"
need cpack lintian dpkg-deb dpkg-shlibdeps file readelf ldd systemd-analyze
unset LD_LIBRARY_PATH
make_work

echo "== cpack -G DEB"
if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log" >&2
  fail "cpack failed"
fi
shopt -s nullglob
debs=("$WORK"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, got: ${debs[*]:-none}"
DEB="${debs[0]}"
dpkg-deb -I "$DEB"

[ "$(dpkg-deb -f "$DEB" Version)" = "$VERSION" ] || fail "package version is not $VERSION"
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
case "$DEPENDS" in
  *libc6*libstdc++6*) ;;
  *) fail "Depends lacks what dpkg-shlibdeps finds: $DEPENDS" ;;
esac
# SQLite: the emulator's RPOs and plexac's build record.
case "$DEPENDS" in
  *libsqlite3-0*) ;;
  *) fail "Depends lacks libsqlite3-0: $DEPENDS" ;;
esac
# The completion files are inert without bash-completion.
[ "$(dpkg-deb -f "$DEB" Recommends)" = "bash-completion" ] ||
  fail "Recommends is not bash-completion: $(dpkg-deb -f "$DEB" Recommends)"

echo "== lintian"
set +e
lintian --fail-on error --display-info "$DEB" >"$WORK/lintian.log" 2>&1
status=$?
set -e
grep -v 'running with root privileges' "$WORK/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (above)"
# The programs and the library are built with the hardening flags, and the
# maintainer scripts give lintian nothing to say.
for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro; do
  if grep -q -- " $tag " "$WORK/lintian.log"; then fail "lintian reports $tag (above)"; fi
done
if grep -E '^[EWIP]: .*(postinst|prerm|postrm)' "$WORK/lintian.log"; then
  fail "lintian reports on the maintainer scripts (above)"
fi

echo "== maintainer scripts"
dpkg-deb -e "$DEB" "$WORK/control"
for script in postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "the package has no executable $script"
  sh -n "$WORK/control/$script" || fail "$script is not a valid shell script"
  grep -q "'plexa-devserver.service'" "$WORK/control/$script" || fail "$script does not handle plexa-devserver.service"
done

echo "== dpkg-deb -x"
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
(cd "$ROOT" && find . -type f | sort)

# Neither tests nor benchmarks; a manual page and a completion for every program.
leftovers="$(cd "$ROOT" && find . -type f \( -iname '*test*' -o -iname '*bench*' \))"
[ -z "$leftovers" ] || fail "tests or benchmarks in the package: $leftovers"
for program in "$ROOT"/usr/bin/*; do
  name="$(basename "$program")"
  [ -f "$ROOT/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name"
  [ -f "$ROOT/usr/share/bash-completion/completions/$name" ] || fail "no bash completion for $name"
done
# The VS Code extension, where the build made it (npm was there): the same file.
if [ -f "$BUILD/plexac-$VERSION.vsix" ]; then
  cmp "$BUILD/plexac-$VERSION.vsix" "$ROOT/usr/share/plexac/vscode/plexac-$VERSION.vsix" ||
    fail "the package does not ship the VS Code extension as share/plexac/vscode/plexac-$VERSION.vsix"
fi

# Every shared library the programs and the private library load comes from a
# package that Depends names, by its own name or one it provides (the shlibs
# file of a library may name a virtual package).
depends_names=" $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$DEPENDS" | tr -s ' ') "
for elf in "$ROOT"/usr/bin/* "$ROOT"/usr/lib/*/plexac/*.so; do
  for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ "$soname" = libsrcprep.so ] && continue
    owners="$( (dpkg -S "*/$soname" 2>/dev/null || true) |
      sed -n '/^diversion by/d; s/: \/.*//p' | tr ',' '\n' | sed 's/:.*//; s/ //g' | sort -u)"
    [ -n "$owners" ] || fail "no installed package holds $soname, which $(basename "$elf") needs"
    provided="$( (dpkg-query -W -f '${Provides}\n' $owners 2>/dev/null || true) | sed 's/([^)]*)//g; s/,/ /g')"
    found=
    for owner in $owners $provided; do
      case "$depends_names" in *" $owner "*) found=yes ;; esac
    done
    [ -n "$found" ] || fail "$(basename "$elf") needs $soname from $(echo $owners), which Depends lacks: $DEPENDS"
  done
done

# The private library, found through the RUNPATH inside the unpacked root.
grep -q 'RUNPATH.*\$ORIGIN/' <<<"$(readelf -d "$ROOT/usr/bin/plexac")" || fail "plexac has no \$ORIGIN RUNPATH"
resolved="$(realpath -m "$(ldd "$ROOT/usr/bin/plexac" | sed -n 's/^[[:space:]]*libsrcprep\.so => \([^ ]*\).*/\1/p')")"
case "$resolved" in
  "$ROOT"/usr/lib/*/plexac/libsrcprep.so) ;;
  *) fail "plexac finds libsrcprep.so at '$resolved', not in the unpacked package" ;;
esac

# The systemd unit names the installed program and is hardened.
grep -qx 'ExecStart=/usr/bin/plexa-devserver .*' "$ROOT/usr/lib/systemd/system/plexa-devserver.service" ||
  fail "the unit does not start /usr/bin/plexa-devserver"
set +e
systemd-analyze security --offline=yes --root="$ROOT" --threshold=20 \
  "$ROOT/usr/lib/systemd/system/plexa-devserver.service" >"$WORK/security.log" 2>&1
status=$?  # the threshold is in tenths: 20 is an exposure level of 2.0
set -e
tail -n 1 "$WORK/security.log"
[ "$status" -eq 0 ] || fail "the unit's exposure level is above 2.0"

# The installed sample project's README points only at what the package ships
# (names in backquotes that look like files, relative to its folder).
EXAMPLES="$ROOT/usr/share/doc/plexac/examples"
for name in $(grep -o '`[A-Za-z0-9_.][A-Za-z0-9_./-]*`' "$EXAMPLES/README.md" | tr -d '`' | sort -u); do
  case "$name" in
    */* | *.[a-z]* | *.[A-Z]*) [ -e "$EXAMPLES/$name" ] || fail "examples/README.md names $name, which the package does not ship" ;;
  esac
done

echo "== run the unpacked programs"
grep -qx "Version: $VERSION" <<<"$("$ROOT/usr/bin/plexac" --version)" || fail "plexac --version"
[ "$("$ROOT/usr/bin/plexa-devserver" --version)" = "plexa-devserver $VERSION" ] || fail "plexa-devserver --version"

start_server "$ROOT/usr/bin/plexa-devserver" --config "$EXAMPLES/devserver.example.ini" --data "$WORK/data"
mkdir "$WORK/tmp"
set +e
TMPDIR="$WORK/tmp" "$ROOT/usr/bin/plexac" --server 127.0.0.1 --port "$PORT" --enviroment ENVIRONMENT \
  --passwordEmpty --compileFolder "$EXAMPLES" --include "$EXAMPLES/include" >"$WORK/plexac.out" 2>&1
status=$?
set -e
cat "$WORK/plexac.out"
[ "$status" -eq 0 ] || fail "plexac exited with $status"
cat >"$WORK/expected" <<'END'
Welcome to Trovel PlexaDazuRezerezrC(Beta)...
Validating the parameters...
{"msgs":[{"Key":"/…/examples/src/Customer.prw","Value":[{"Line":7,"Column":1,"Type":1,"Message":"variable cUnused is declared but not used"}]},{"Key":"/…/examples/src/Report.prw","Value":[{"Line":12,"Column":1,"Type":0,"Message":"NEXT closes a IF block opened in line 10"}]}]}
End
END
sed "s|$EXAMPLES|/…/examples|g" "$WORK/plexac.out" | sort_reports >"$WORK/actual"
expect_same "the sample project's report" "$WORK/expected" "$WORK/actual"

# dpkg installs, removes and purges the package in a root of its own; the
# maintainer scripts run outside it with DPKG_ROOT set, which the systemd
# helpers honour. Where dpkg cannot do that, this part is left out and the
# test ends with 77, which CTest shows as skipped; under CI (CI=true) it fails.
echo "== dpkg -i, -r and --purge in a separate root"
# dpkg writes its force help line by line, so it is read whole before grep
# looks at it: with grep -q on a pipe, dpkg could die of SIGPIPE and pipefail
# would make a dpkg that has the option look like one without it.
missing=()
[ "$(id -u)" -eq 0 ] || missing+=("root")
grep -q script-chrootless <<<"$(dpkg --force-help 2>&1 || true)" || missing+=("dpkg with --force-script-chrootless")
command -v deb-systemd-helper >/dev/null 2>&1 || missing+=("deb-systemd-helper")
command -v systemctl >/dev/null 2>&1 || missing+=("systemctl")
if [ "${#missing[@]}" -gt 0 ]; then
  reason="$(printf '%s, ' "${missing[@]}")"
  reason="needs ${reason%, }"
  [ "${CI:-}" = true ] && fail "CI=true, and the dpkg part $reason"
  echo "skipped: $reason"
  exit 77
fi
DROOT="$WORK/dpkg-root"
mkdir -p "$DROOT/var/lib/dpkg/info" "$DROOT/var/lib/dpkg/updates" "$DROOT/var/lib/dpkg/triggers"
touch "$DROOT/var/lib/dpkg/status" "$DROOT/var/lib/dpkg/available"
in_root() {
  dpkg --root="$DROOT" --force-script-chrootless --force-depends --force-unsafe-io "$@" >>"$WORK/dpkg.log" 2>&1 ||
    { cat "$WORK/dpkg.log" >&2; fail "dpkg $*"; }
}
UNIT=plexa-devserver.service
WANTS="$DROOT/etc/systemd/system/multi-user.target.wants/$UNIT"
# Links in the root's /etc/systemd whose target is missing from the root.
dangling_links() {
  local link target
  find "$DROOT/etc/systemd" -type l 2>/dev/null | while read -r link; do
    target="$(readlink "$link")"
    [ "$target" = /dev/null ] || [ -e "$DROOT$target" ] || echo "$link -> $target"
  done
}

in_root -i "$DEB"
[ -x "$DROOT/usr/bin/plexa-devserver" ] || fail "dpkg -i did not install the programs"
[ ! -e "$WANTS" ] || fail "installing the package enabled the service; the administrator does that"
systemctl --root="$DROOT" enable "$UNIT" >>"$WORK/dpkg.log" 2>&1  # as the administrator would
[ -L "$WANTS" ] || fail "enabling the unit made no link $WANTS"
in_root -i "$DEB"  # an upgrade keeps it enabled
[ -L "$WANTS" ] || fail "reinstalling the package disabled the service"

in_root -r plexac
[ ! -e "$DROOT/usr/bin/plexa-devserver" ] || fail "dpkg -r left the programs"
[ ! -L "$WANTS" ] || fail "removing the package left the link $WANTS"
links="$(dangling_links)"
[ -z "$links" ] || fail "removing the package left dangling links: $links"

in_root -i "$DEB"  # installed again after a removal: not masked, not enabled
[ ! -L "$DROOT/etc/systemd/system/$UNIT" ] || fail "the unit stays masked after installing the package again"
[ ! -L "$WANTS" ] || fail "installing the package again enabled the service"
in_root --purge plexac
leftovers="$(find "$DROOT/etc/systemd" "$DROOT/var/lib/systemd" ! -type d 2>/dev/null || true)"
[ -z "$leftovers" ] || fail "purging the package left: $leftovers"
echo "OK"
