#!/usr/bin/env bash
# CPU time per datagram of `dravik-cli listen --by-exporter` receiving from a fleet of exporters
# against plain `listen` receiving the same datagrams from one exporter, in interleaved pairs (fleet,
# one, fleet, ...) so that a busy machine slows both alike. Each run is bench_listen's: realistic
# datagrams through a real loopback socket at the given rate, with the loss and memory it reports.
#
#   bench/fleet/listen-by-exporter.sh [BUILD_DIR] [RATE] [SECONDS] [PAIRS] [EXPORTERS] [MODE]
#
# MODE is socket (default) or watch (needs root: listen beside a stand-in collector).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
rate=${2:-200000}
seconds=${3:-20}
pairs=${4:-3}
exporters=${5:-1000}
mode=${6:-socket}
bench=$build/bench/listen/bench_listen
cli=$build/src/cli/dravik-cli
for f in "$bench" "$cli"; do
  [[ -x $f ]] || { echo "missing $f: build with scripts/build.sh -DDRAVIK_BUILD_BENCH=ON first" >&2; exit 2; }
done

# One run: prints "CPU_US_PER_DATAGRAM LOST RSS_END_MB RECEIVING_CPU_US": the CPU over the whole
# run, and over receiving alone (without start-up and the final report).
run() {
  "$bench" --program "$cli" --mode "$mode" --seconds "$seconds" --rates "$rate" "$@" |
    awk -v r="$rate" '$1 == r {print $6, $4, $9, $10}'
}

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $mode mode, $rate/s for $seconds s, $exporters exporters"
ratios=()
receiving=()
for ((i = 1; i <= pairs; i++)); do
  read -r fc fl fm fr < <(run --exporters "$exporters")
  read -r sc sl sm sr < <(run)
  ratios+=("$(awk -v x="$fc" -v y="$sc" 'BEGIN {printf "%.3f", x / y}')")
  receiving+=("$(awk -v x="$fr" -v y="$sr" 'BEGIN {printf "%.3f", x / y}')")
  printf '  pair %d: fleet %s us/datagram (lost %s, %s MB at the end), one exporter %s us (lost %s, %s MB): %s\n' \
    "$i" "$fc" "$fl" "$fm" "$sc" "$sl" "$sm" "${ratios[-1]}"
  printf '          receiving alone: fleet %s us, one exporter %s us: %s\n' "$fr" "$sr" "${receiving[-1]}"
done
printf '  median ratio fleet/one exporter: %s (%d pairs); receiving alone: %s\n' \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$pairs" "$(printf '%s\n' "${receiving[@]}" | median)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
