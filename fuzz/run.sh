#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each for a bounded time,
# starting from its seed corpus, the shared captures where present, and its past crashes.
# Usage: fuzz/run.sh [seconds per target] [target...]   (default 45 s, every target)
# Build folder: $BUILD_DIR or build-fuzz. New inputs go to a scratch folder; a crash is written as
# crash-* into build-fuzz/fuzz/artifacts/ and makes the script fail: copy it into the target's
# regressions/ folder once mended, so that the replay test keeps it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-fuzz}
seconds=${1:-45}
shift || true
all_targets=(datagram datagram_sequence capture html_report report_model resolver relay)
targets=("$@")
[ $# -eq 0 ] && targets=("${all_targets[@]}")

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_GUI=OFF -DDRAVIK_BUILD_TESTS=OFF \
  -DDRAVIK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_seeds $(printf 'fuzz_%s ' "${targets[@]}")

seeds=$build/fuzz/seeds
shared=$top/../shared/testdata
artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  corpus=()
  max_len=8192
  case $target in
    datagram) corpus=("$seeds/datagram") ;;
    datagram_sequence) corpus=("$seeds/sequence"); max_len=65536 ;;
    capture) corpus=("$seeds/capture" "$shared/sflow-captures" "$shared/exporter-captures"); max_len=65536 ;;
    html_report) corpus=("$seeds/html_report"); max_len=16384 ;;
    report_model) corpus=("$seeds/sequence"); max_len=65536 ;;
    resolver) corpus=("$top/fuzz/resolver/corpus"); max_len=4096 ;;
    relay) corpus=("$seeds/datagram") ;;
  esac
  for dir in "$top/fuzz"/*/regressions/"$target"; do corpus+=("$dir"); done
  existing=()
  for dir in "${corpus[@]}"; do [ -d "$dir" ] && existing+=("$dir"); done
  mkdir -p "$scratch/$target"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz/"*/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$scratch/$target" "${existing[@]}" 2>"$scratch/$target.log"; then
    status=1
    tail -n 60 "$scratch/$target.log"
  fi
  grep -E "^stat::number_of_executed_units|^Done [0-9]+ runs|^datagrams checked" "$scratch/$target.log" || true
done
exit $status
