#!/bin/sh
# Fails when a source includes a header of another folder by a relative path
# ("../x/y.h"): that would pass by the layering, which lets a target see only
# the headers of the libraries it links. Arguments: the folders to look in.
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*\.\./' \
  --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' "$@")
if [ -n "$found" ]; then
  echo "$found" >&2
  echo "error: an include reaches into another folder by a relative path; link the library whose header it is" >&2
  exit 1
fi
