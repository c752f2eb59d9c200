#!/usr/bin/env bash
# The generated bash completion of dravik-cli, loaded into a non-interactive bash, completes words
# as Tab would: commands, options, and values by kind (folders for --output-dir, files for FILE).
# Usage: completion_test.sh <completion file> <dravik-cli>
set -uo pipefail
export LC_ALL=C  # one sort order for the expected and the offered words
completion=$(realpath "$1")
program=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/cap-dir" "$work/captures"
touch "$work/capture.pcap"

failures=0
# expect "<command line>" "<expected words, sorted, each followed by a space>"
# The last word of the line is the one completed; a line ending in a space completes an empty word.
expect() {
  local line=$1 expected=$2 got
  got=$(cd "$work" && bash --norc --noprofile -c '
    source "$1" || exit 3
    spec=$(complete -p dravik-cli) || exit 4   # completion as bash would look it up
    fn=${spec##*-F }
    fn=${fn%% *}
    read -ra COMP_WORDS <<< "$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE=$2
    COMP_POINT=${#2}
    "$fn" dravik-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    for word in "${COMPREPLY[@]}"; do printf "%s\n" "$word"; done | sort | tr "\n" " "
  ' _ "$completion" "$line")
  local rc=$?
  if [[ $rc -ne 0 || "$got" != "$expected" ]]; then
    echo "FAIL: '$line' completed to '$got' (status $rc), expected '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: '$line' -> '$got'"
  fi
}

expect "dravik-cli ch" "check "
expect "dravik-cli --v" "--version "
expect "dravik-cli check --o" "--output-dir "
expect "dravik-cli check --de" "--debug "
expect "dravik-cli check --debug capture.p" "capture.pcap "
expect "dravik-cli check capture.pcap --output-dir ca" "cap-dir captures "
expect "dravik-cli check --port " ""
expect "dravik-cli help c" "check "
expect "dravik-cli send --from" "--from-capture "
expect "dravik-cli send --from-capture capture.p" "capture.pcap "
expect "dravik-cli send --rate " ""
expect "dravik-cli listen --sa" "--save-capture "
expect "dravik-cli listen --interface lo --output-dir ca" "cap-dir captures "

# Every command the program's --help lists, and every option of each, is offered.
commands=$("$program" --help | awk '/^Commands:$/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [a-z]/ { print $1 }' | sort)
[[ -n $commands ]] || { echo "FAIL: no commands in $program --help"; failures=$((failures + 1)); }
expect "dravik-cli " "--help --version -h $(echo $commands) "
for command in $commands; do
  options=$("$program" "$command" --help | grep -oE '^  -[^ ]+' | tr ',' '\n' | tr -d ' ' | sort | tr '\n' ' ')
  expect "dravik-cli $command -" "$options"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures completion case(s) failed"
  exit 1
fi
