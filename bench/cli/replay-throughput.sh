#!/usr/bin/env bash
# Whole-process throughput of `dravik-cli check` on a large capture of realistic sFlow datagrams.
#
#   bench/cli/replay-throughput.sh [BUILD_DIR] [MEGABYTES] [RUNS]
#
# Generates the capture once into /tmp (make-sample-capture --megabytes), runs dravik-cli check on
# it RUNS times, and prints each run's datagrams/s and the median. Extra dravik-cli options can be
# given in DRAVIK_CLI_OPTIONS (e.g. --debug).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
megabytes=${2:-400}
runs=${3:-5}
capture=/tmp/dravik-bench-${megabytes}mb.pcap
out=$(mktemp -d /tmp/dravik-bench-out.XXXXXX)
trap 'rm -rf "$out"' EXIT

cli=$build/src/cli/dravik-cli
generator=$build/tools/make-sample-capture/make-sample-capture
for f in "$cli" "$generator"; do
  [[ -x $f ]] || { echo "missing $f: build dravik-cli and make-sample-capture first" >&2; exit 2; }
done
if [[ ! -s $capture ]]; then
  echo "writing $capture ..."
  "$generator" --megabytes "$megabytes" "$capture"
fi
cat "$capture" > /dev/null  # into the page cache, so every run reads alike

rates=()
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s%N)
  status=0
  LC_ALL=C "$cli" check "$capture" --output-dir "$out" ${DRAVIK_CLI_OPTIONS:-} > "$out/report.txt" || status=$?
  end=$(date +%s%N)
  [[ $status -eq 0 ]] || { echo "dravik-cli exited $status" >&2; cat "$out/report.txt" >&2; exit 1; }
  datagrams=$(sed -n 's/^Datagrams checked: \([0-9]*\).*/\1/p' "$out/report.txt")
  rate=$(( datagrams * 1000000000 / (end - start) ))
  printf 'run %d: %d datagrams in %d ms: %d datagrams/s\n' "$i" "$datagrams" $(( (end - start) / 1000000 )) "$rate"
  rates+=("$rate")
done
median=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
echo "capture: $capture ($(du -m "$capture" | cut -f1) MB), median of $runs runs: $median datagrams/s"
