#!/bin/sh
# debian-changelog.sh CHANGELOG.md PACKAGE "MAINTAINER <address>"
# Prints the entries of CHANGELOG.md in the Debian changelog format:
# "## VERSION - YYYY-MM-DD" headings, "- " items whose further lines are
# indented, and other text, which is left out.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 CHANGELOG.md PACKAGE MAINTAINER" >&2; exit 2; }
awk -v package="$2" -v maintainer="$3" '
  function close_entry() {
    if (version == "") return
    printf "\n -- %s  %s\n", maintainer, stamp
    version = ""
  }
  /^## / {
    close_entry()
    if (NF < 4 || $3 != "-") { print "bad heading: " $0 > "/dev/stderr"; exit 1 }
    if (entries++) printf "\n"
    version = $2
    cmd = "date -u -R -d " $4
    if ((cmd | getline stamp) <= 0) { print "bad date: " $4 > "/dev/stderr"; exit 1 }
    close(cmd)
    printf "%s (%s) unstable; urgency=medium\n\n", package, version
    next
  }
  version != "" && /^- / { sub(/^- /, ""); printf "  * %s\n", $0; next }
  version != "" && /^  +[^ ]/ { sub(/^ +/, ""); printf "    %s\n", $0; next }
  END { close_entry(); if (!entries) { print "no entries" > "/dev/stderr"; exit 1 } }
' "$1"
