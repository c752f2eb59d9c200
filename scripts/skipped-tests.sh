#!/usr/bin/env bash
# Lists the tests of the last ctest run in a build folder that were skipped, each with its reason,
# so that a run that passes also shows what it did not check here (no root, no browser, ...).
# Usage: scripts/skipped-tests.sh <build folder>
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
skipped=$(awk '
  /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
  /: Skipped$/ { getline reason; pending = reason; next }
  /^\[  SKIPPED \] / && pending != "" { print "  " $4 ": " pending; pending = ""; next }
  /^SKIPPED: / { sub(/^SKIPPED: /, ""); print "  " test ": " $0 }
' "$log" | sort -u)
if [ -n "$skipped" ]; then
  echo "Skipped here, with the reason ($(wc -l <<<"$skipped")):"
  echo "$skipped"
fi
