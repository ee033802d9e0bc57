#!/usr/bin/env bash
# Every C++ file of the repository is formatted as .clang-format says:
# clang-format --dry-run -Werror over the files git tracks.
set -uo pipefail
SOURCE_DIR="$1"
skip() {
  # A missing tool is a skip, except in CI, where every check must run.
  if [ "${CI:-}" = true ]; then echo "FAIL: $1"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
command -v clang-format >/dev/null || skip "clang-format is not installed"
command -v git >/dev/null || skip "git is not installed"
git -C "$SOURCE_DIR" rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "$SOURCE_DIR is not a git checkout"
cd "$SOURCE_DIR" || exit 1
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.cc' '*.hpp')
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no C++ file found"; exit 1; }
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "FAIL: the files above are not formatted; run: git ls-files '*.cpp' '*.h' | xargs clang-format -i"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
