#!/usr/bin/env bash
# Checks that two builds of dravik-cli write the same results: for every shared capture, the sample
# capture and the crafted captures given, it runs `check` with both binaries, with and without
# --debug, and compares Dravik_Flows.txt, Dravik_Debug.txt, stderr, the exit status and the counters,
# senders and findings (rule, cause, count) of the JSON report byte for byte.
#
#   bench/compare-outputs.sh BEFORE_CLI AFTER_CLI [EXTRA_CAPTURE[:PORT]...]
#
# Prints one line per capture and mode; exits 1 on the first difference set (all are listed).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: compare-outputs.sh BEFORE_CLI AFTER_CLI [CAPTURE...]}
after=${2:?usage: compare-outputs.sh BEFORE_CLI AFTER_CLI [CAPTURE...]}
shift 2
captures=("$top/data/sample-sflow.pcap" "$@")
shared=$top/../shared/testdata
[[ -d $shared ]] || shared=/work/shared/testdata
if [[ -d $shared ]]; then
  while IFS= read -r f; do captures+=("$f"); done < <(find "$shared" -name '*.pcap' -o -name '*.pcapng' | sort)
else
  echo "note: no shared captures at $shared; comparing the sample capture only" >&2
fi
work=$(mktemp -d /tmp/dravik-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
differ=0
for entry in "${captures[@]}"; do
  capture=$entry
  port=6343
  if [[ $entry =~ ^(.*):([0-9]+)$ ]]; then
    capture=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[2]}
  fi
  for mode in plain debug; do
    opts=(--port "$port")
    [[ $mode == debug ]] && opts+=(--debug)
    for side in before after; do
      bin=$before
      [[ $side == after ]] && bin=$after
      d=$work/$side
      rm -rf "$d" && mkdir -p "$d"
      LC_ALL=C TZ=UTC "$bin" check "$capture" "${opts[@]}" --output-dir "$d" --json > "$d/report.json" 2> "$d/stderr"
      echo $? > "$d/status"
      sed -i "s|$d|OUT|g" "$d/stderr"
      # The results, not their prose: what a finding says may be reworded, what it counts may not.
      jq -S '{counters, senders, findings: [.findings[] | {rule, cause, count, unit, costs_flows}]}' \
        "$d/report.json" > "$d/results.json" 2> /dev/null
      rm -f "$d/report.json"
    done
    if diff -r "$work/before" "$work/after" > "$work/diff"; then
      echo "same      $mode  $(basename "$capture")"
    else
      echo "DIFFERENT $mode  $(basename "$capture")"
      head -20 "$work/diff"
      differ=1
    fi
  done
done
exit $differ
