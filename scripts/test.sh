#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" -DDRAVIK_WERROR=ON
cd "$top/build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 600
