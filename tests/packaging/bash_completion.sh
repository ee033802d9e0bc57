#!/usr/bin/env bash
# bash_completion.sh COMPLETION_DIR BIN_DIR
# Sources the completion files in bash and completes option names, folders
# and files; every option of a program's --help is offered after "-".
set -euo pipefail
. "$(dirname "$0")/lib.sh"
DIR="$1"
BIN="$2"
make_work
cd "$WORK"
mkdir -p proj/src
touch proj-notes.txt proj/list.txt proj/p.ptm proj/other.txt conf.ini c-other

for f in "$DIR"/*; do
  # shellcheck disable=SC1090
  . "$f"
done

# complete WORD... : the completions of the last word, sorted, on one line.
complete_words() {
  local registration function
  registration="$(complete -p "$1" 2>/dev/null)" || fail "no completion registered for $1"
  function="$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")"
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd' ' -
}

check() {
  local want="$1"
  shift
  local got
  got="$(complete_words "$@")"
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
  echo "ok: '$*' -> '$got'"
}

check "--compileFiles --compileFolder" plexac --comp
check "--destPath" plexac --dest
check "proj" plexac --compileFolder pr
check "proj/src" plexac --include proj/
check "proj/list.txt proj/other.txt proj/p.ptm proj/src" plexac --compileFiles proj/
check "proj/list.txt" plexac --originBuildPatch = proj/l
check "proj/p.ptm proj/src" plexac --apply proj/
check "" plexac --enviroment E
check "--config" plexa-devserver --con
check "conf.ini" plexa-devserver --config c
check "proj" plexa-devserver --data pr
check "127.0.0.1" plexa-devserver --listen 127
check "hash-password" plexa-devserver h
check "" plexa-devserver hash-password s

# Every option of --help, for each program that has a completion file.
for f in "$DIR"/*; do
  program="$BIN/$(basename "$f")"
  [ -x "$program" ] || continue
  offered=" $(complete_words "$(basename "$f")" -) "
  for option in $("$program" --help | grep -o -- '--[A-Za-z][A-Za-z-]*' | sort -u); do
    [[ "$offered" == *" $option "* ]] || fail "$(basename "$f"): $option is not completed"
  done
done
echo "OK"
