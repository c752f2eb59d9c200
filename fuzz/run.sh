#!/usr/bin/env bash
# Builds every fuzz target (clang: libFuzzer, ASan, UBSan) and runs each for a bounded time, starting
# from its seed corpus, the shared captures where present, and its past crashes.
# Usage: fuzz/run.sh [seconds per target] [target...]   (default 45 s, every target)
# Build folder: $BUILD_DIR or build-fuzz. A folder already configured with DRAVIK_FUZZ=ON (the
# instrumented test build of scripts/test.sh) is used as it is; otherwise a fuzz-only build is made.
# The targets are those listed in <build>/fuzz/targets.txt (see fuzz/CMakeLists.txt), so a new
# dravik_add_fuzz_target is run without touching this script. New inputs go to a scratch folder; a
# crash is written as crash-* into <build>/fuzz/artifacts/ and makes the script fail: copy it into
# the target's regressions/ folder once mended, so that the replay test keeps it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-fuzz}
seconds=${1:-45}
shift || true

if ! grep -qs '^DRAVIK_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_GUI=OFF -DDRAVIK_BUILD_TESTS=OFF \
    -DDRAVIK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target fuzz_all

mapfile -t listed < "$build/fuzz/targets.txt"
known=()
for line in "${listed[@]}"; do known+=("${line%%$'\t'*}"); done
targets=("$@")
[ $# -eq 0 ] && targets=("${known[@]}")

artifacts=$build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  entry=
  for line in "${listed[@]}"; do [ "${line%%$'\t'*}" = "$target" ] && entry=$line; done
  if [ -z "$entry" ]; then
    echo "fuzz/run.sh: no fuzz target '$target'; there are: ${known[*]}" >&2
    exit 2
  fi
  IFS=$'\t' read -r -a fields <<<"$entry"
  executable=${fields[1]}
  max_len=${fields[2]}
  existing=()
  for dir in "${fields[@]:3}"; do [ -d "$dir" ] && existing+=("$dir"); done
  mkdir -p "$scratch/$target"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$executable" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$scratch/$target" "${existing[@]}" 2>"$scratch/$target.log"; then
    status=1
    tail -n 60 "$scratch/$target.log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
  echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s ($(( ${runs:-0} / seconds ))/s)"
done
exit $status
