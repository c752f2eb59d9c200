#!/usr/bin/env bash
# Throughput of `dravik-cli check --by-exporter` on a capture of 1,000 exporters against `check`,
# in interleaved pairs (by-exporter, check, by-exporter, ...) so that a busy machine slows both
# alike; each pair gives a ratio of CPU time (user + system) and of wall time.
#
#   bench/fleet/check-by-exporter.sh [BUILD_DIR] [DATAGRAMS] [PAIRS] [EXPORTERS]
#
# Two comparisons, on captures written once into /tmp by make-sample-capture (the same bytes for
# the same arguments):
#   same capture   every profile of send in turn over the exporters, one datagram of each in turn:
#                  check --by-exporter against check of that capture. check stops most datagrams
#                  at the source address (every sender after the first fails it), so it does less
#                  work per datagram than a check of one exporter.
#   same datagrams the compatible profile from each exporter, against the same number of datagrams
#                  of the compatible profile from one exporter: both check every sample of every
#                  datagram, so the ratio is what judging each exporter alone costs.
# check --by-exporter checks on worker threads, one per core it may run on (up to four), while it
# reads: the wall-time ratio is the throughput, the CPU ratio the cost. Run the script under
# taskset (taskset -c 2,3 bench/fleet/check-by-exporter.sh) to measure it on fewer cores.
# Prints every pair, the median ratios and the load average before and after.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
datagrams=${2:-400000}
pairs=${3:-7}
exporters=${4:-1000}
cli=$build/src/cli/dravik-cli
generator=$build/tools/make-sample-capture/make-sample-capture
for f in "$cli" "$generator"; do
  [[ -x $f ]] || { echo "missing $f: build dravik-cli and make-sample-capture first" >&2; exit 2; }
done
mixed=/tmp/dravik-fleet-${exporters}x-${datagrams}.pcap
fleet=/tmp/dravik-fleet-${exporters}x-${datagrams}-compatible.pcap
single=/tmp/dravik-fleet-1x-${datagrams}-compatible.pcap
[[ -s $mixed ]] || "$generator" --exporters "$exporters" --datagrams "$datagrams" "$mixed"
[[ -s $fleet ]] || "$generator" --exporters "$exporters" --datagrams "$datagrams" --profile compatible "$fleet"
[[ -s $single ]] || "$generator" --exporters 1 --datagrams "$datagrams" --profile compatible "$single"
out=$(mktemp -d /tmp/dravik-fleet-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT

# One run: prints "CPU_SECONDS WALL_SECONDS PEAK_KB"; the report goes to $out/report.txt.
run() {
  cat "$1" > /dev/null  # into the page cache, so every run reads alike
  local status=0
  LC_ALL=C /usr/bin/time -f '%U %S %e %M' -o "$out/time.txt" "$cli" check "$@" --output-dir "$out" \
    > "$out/report.txt" 2> "$out/stderr.txt" || status=$?
  # 0 or 1 is a verdict; 2 could not check.
  [[ $status -le 1 ]] || { echo "dravik-cli check $* exited $status" >&2; cat "$out/stderr.txt" >&2; exit 1; }
  grep -q "^Datagrams checked: $datagrams " "$out/report.txt" || { echo "check $* did not check $datagrams" >&2; exit 1; }
  # The last line: time writes "Command exited with non-zero status 1" before the figures.
  tail -n 1 "$out/time.txt" | awk '{printf "%.3f %.3f %d\n", $1 + $2, $3, $4}'
}

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

compare() {  # NAME -- BY_EXPORTER_ARGS -- CHECK_ARGS
  local name=$1
  shift 2
  local a=() b=()
  while [[ $1 != -- ]]; do a+=("$1"); shift; done
  shift
  b=("$@")
  run "${a[@]}" > /dev/null  # warm-up
  run "${b[@]}" > /dev/null
  local cpu=() wall=()
  echo "$name: check ${a[*]}  vs  check ${b[*]}"
  for ((i = 1; i <= pairs; i++)); do
    read -r ac aw am < <(run "${a[@]}")
    read -r bc bw bm < <(run "${b[@]}")
    cpu+=("$(awk -v x="$ac" -v y="$bc" 'BEGIN {printf "%.3f", x / y}')")
    wall+=("$(awk -v x="$aw" -v y="$bw" 'BEGIN {printf "%.3f", x / y}')")
    printf '  pair %d: by-exporter %ss CPU %ss wall %d KB, check %ss CPU %ss wall %d KB: CPU %s, wall %s\n' \
      "$i" "$ac" "$aw" "$am" "$bc" "$bw" "$bm" "${cpu[-1]}" "${wall[-1]}"
  done
  printf '  median ratio by-exporter/check: CPU %s, wall %s (%d pairs; check in the last pair: %s datagrams per CPU second)\n' \
    "$(printf '%s\n' "${cpu[@]}" | median)" "$(printf '%s\n' "${wall[@]}" | median)" "$pairs" \
    "$(awk -v d="$datagrams" -v c="$bc" 'BEGIN {printf "%d", d / c}')"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $exporters exporters, $datagrams datagrams"
compare "same capture" -- "$mixed" --by-exporter -- "$mixed"
compare "same datagrams" -- "$fleet" --by-exporter -- "$single"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
