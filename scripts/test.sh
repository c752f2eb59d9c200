#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DDRAVIK_WERROR=ON
cd "$top/build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 600
# Every fuzz target for a bounded time (clang build in build-fuzz: libFuzzer, ASan and UBSan),
# starting from its seeds, the shared captures and its past crashes; a find fails the run.
cd "$top"
"$top/fuzz/run.sh" "${DRAVIK_FUZZ_SECONDS:-30}"
