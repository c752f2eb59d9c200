#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds the test suite once more with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/), runs it again, and fuzzes
# every fuzz target from that same build for a short while.
# Environment: DRAVIK_FUZZ_SECONDS, seconds per fuzz target (default 15; .ci/run gives more).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# At most two compile jobs: a 2-core machine stays usable while it builds.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
"$top/scripts/install-deps.sh"
# The benchmarks are not tests: left out, they save a tenth of the build (-DDRAVIK_BUILD_BENCH=ON, or
# scripts/build.sh -DDRAVIK_BUILD_BENCH=ON, builds them into build/bench/ again).
# The build folder build.sh uses (build/, or $DRAVIK_BUILD_DIR), so the tests run are the ones just built.
build=$(realpath -m "${DRAVIK_BUILD_DIR:-$top/build}")
DRAVIK_BUILD_DIR="$build" "$top/scripts/build.sh" -DDRAVIK_WERROR=ON -DDRAVIK_BUILD_BENCH=OFF
cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 600
"$top/scripts/skipped-tests.sh" "$build"

# The sanitizer run: every library and test built by clang with ASan and UBSan, and with libFuzzer's
# coverage, so that the fuzz targets come from the same build instead of a third one. The first
# report ends the test that made it (no recovery), and the first failing test ends the run.
# Benchmarks are left out (they are not tests), and so are the format check and the package test,
# which the run above already made (the package holds the release build).
sanitize=$top/build-sanitize
# A folder configured by an older version of this script with GCC: start it afresh for clang.
if [ -f "$sanitize/CMakeCache.txt" ] && ! grep -qs '^DRAVIK_FUZZ:BOOL=ON' "$sanitize/CMakeCache.txt"; then
  rm -rf "$sanitize"
fi
DRAVIK_BUILD_DIR="$sanitize" "$top/scripts/build.sh" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDRAVIK_WERROR=ON -DDRAVIK_SANITIZE=ON -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_BENCH=OFF
cd "$sanitize"
export ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leak checks need ptrace, which some containers forbid: where the probe shows that, run without them.
# The probe fails when they cannot run, so its output is kept first (with pipefail, the pipeline's
# status would be the probe's and the test would never see the message).
probe=$(ASAN_OPTIONS=detect_leaks=1 tests/base/test_base --gtest_filter='ByteView.*' 2>&1 >/dev/null || true)
if grep -q "LeakSanitizer has encountered a fatal error" <<<"$probe"; then
  echo "test.sh: leak checks cannot run here (no ptrace); the sanitizer run goes on without them" >&2
  export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0
fi
ctest --output-on-failure -j2 --timeout 600 --stop-on-failure -E '^format_check$' -LE 'no-sanitizer|package'
"$top/scripts/skipped-tests.sh" "$sanitize"
unset ASAN_OPTIONS UBSAN_OPTIONS

# Every fuzz target for a bounded time, starting from its seeds, the shared captures and its past
# crashes; a find fails the run.
cd "$top"
BUILD_DIR="$sanitize" "$top/fuzz/run.sh" "${DRAVIK_FUZZ_SECONDS:-15}"
