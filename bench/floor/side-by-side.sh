#!/usr/bin/env bash
# dravik-cli check against the C floor (dravik_floor), side by side: the runs are interleaved
# (floor, check, check --debug, floor, ...) so that a busy machine slows all of them alike, and
# each pair gives a ratio. Page faults and instructions come from perf stat where it is allowed,
# else page faults from /usr/bin/time -v.
#
#   bench/floor/side-by-side.sh [BUILD_DIR] [DATAGRAMS_MEGABYTES] [ROUNDS]
#
# The capture (realistic datagrams, about 1,460 bytes each: 140 MB is 96,000 datagrams) is written
# once into /tmp by make-sample-capture. Prints every run, then the median ratios and the load.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
megabytes=${2:-140}
rounds=${3:-5}
cli=$build/src/cli/dravik-cli
floor=$build/bench/floor/dravik_floor
generator=$build/tools/make-sample-capture/make-sample-capture
for f in "$cli" "$floor" "$generator"; do
  [[ -x $f ]] || { echo "missing $f: build dravik-cli, dravik_floor and make-sample-capture first" >&2; exit 2; }
done
capture=/tmp/dravik-floor-${megabytes}mb.pcap
[[ -s $capture ]] || "$generator" --megabytes "$megabytes" "$capture"
cat "$capture" > /dev/null  # into the page cache, so every run reads alike
out=$(mktemp -d /tmp/dravik-floor-out.XXXXXX)
trap 'rm -rf "$out"' EXIT

use_perf=0
if perf stat -e instructions -x, true > /dev/null 2>&1; then use_perf=1; fi

# Runs one command; prints "seconds faults instructions" (instructions 0 without perf).
measure() {
  if ((use_perf)); then
    perf stat -x, -e task-clock,page-faults,instructions -o "$out/perf" "$@" > /dev/null 2>&1
    awk -F, '$3=="task-clock"{ms=$1} $3=="page-faults"{pf=$1} $3 ~ /^instructions/{ins=$1}
             END{printf "%.4f %d %d\n", ms/1000, pf, ins}' "$out/perf"
  else
    /usr/bin/time -v -o "$out/time" "$@" > /dev/null 2>&1
    awk -F': ' '/User time/{u=$2} /System time/{s=$2} /Minor \(reclaiming/{pf=$2}
                END{printf "%.4f %d 0\n", u+s, pf}' "$out/time"
  fi
}

declare -a r_check r_debug f_check f_debug
printf '%-6s %-14s %9s %9s %14s\n' round program cpu_s faults instructions
for ((i = 1; i <= rounds; i++)); do
  read -r fs ff fi < <(measure "$floor" "$capture" "$out")
  read -r cs cf ci < <(measure env LC_ALL=C "$cli" check "$capture" --output-dir "$out")
  read -r ds df di < <(measure env LC_ALL=C "$cli" check "$capture" --debug --output-dir "$out")
  printf '%-6s %-14s %9s %9s %14s\n' "$i" floor "$fs" "$ff" "$fi" "$i" check "$cs" "$cf" "$ci" \
    "$i" "check --debug" "$ds" "$df" "$di"
  r_check+=("$(awk -v a="$cs" -v b="$fs" 'BEGIN{printf "%.3f", a/b}')")
  r_debug+=("$(awk -v a="$ds" -v b="$fs" 'BEGIN{printf "%.3f", a/b}')")
  f_check+=("$(awk -v a="$cf" -v b="$ff" 'BEGIN{printf "%.2f", a/b}')")
  f_debug+=("$(awk -v a="$df" -v b="$ff" 'BEGIN{printf "%.2f", a/b}')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo
echo "capture: $capture ($(du -mL "$capture" | cut -f1) MB); CPU time (user+system) against the floor, per round:"
echo "  check          ${r_check[*]}  median $(median "${r_check[@]}")x  (goal <= 1.3x)"
echo "  check --debug  ${r_debug[*]}  median $(median "${r_debug[@]}")x  (goal <= 2x)"
echo "  page faults: check $(median "${f_check[@]}")x, --debug $(median "${f_debug[@]}")x the floor's (goal <= 3x)"
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
