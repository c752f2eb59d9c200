#!/usr/bin/env bash
# Installs what is missing, builds, and starts Dravik's window.
# Without a display (no DISPLAY or WAYLAND_DISPLAY) it checks the sample capture instead, so the
# output of a real check is seen either way.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# The build folder build.sh uses (build/, or $DRAVIK_BUILD_DIR), so the program started is the one just built.
build=$(realpath -m "${DRAVIK_BUILD_DIR:-$top/build}")
DRAVIK_BUILD_DIR="$build" "$top/scripts/build.sh" >/dev/null
if [ -x "$build/src/app/dravik" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$build/src/app/dravik" "$@"
fi
echo "No display found: checking the sample capture data/sample-sflow.pcap instead of opening the window."
cd "$top"
# Exit status 1 only says that the sample (on purpose) fails some rules.
status=0
"$build/src/cli/dravik-cli" check "$top/data/sample-sflow.pcap" --output-dir "${TMPDIR:-/tmp}" "$@" || status=$?
[ "$status" -le 1 ] || exit "$status"
