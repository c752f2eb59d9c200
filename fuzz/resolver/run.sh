#!/usr/bin/env bash
# Builds the lookup-file fuzzer with clang and runs libFuzzer for a bounded time.
# Usage: fuzz/resolver/run.sh [seconds]   (default 60; build folder: $BUILD_DIR or build-fuzz)
# New inputs go to a scratch folder; a crash is written as crash-* into the build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build-fuzz}
seconds=${1:-60}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_GUI=OFF -DDRAVIK_BUILD_TESTS=OFF \
  -DDRAVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_resolver

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/fuzz/resolver/fuzz_resolver" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 \
  -max_len=4096 -artifact_prefix="$build/fuzz/resolver/" "$scratch" "$top/fuzz/resolver/corpus"
