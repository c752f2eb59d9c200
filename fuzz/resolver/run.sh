#!/usr/bin/env bash
# Fuzzes the lookup-file parser alone for a bounded time; fuzz/run.sh does the work.
# Usage: fuzz/resolver/run.sh [seconds]   (default 60)
set -euo pipefail
exec "$(cd "$(dirname "$0")/.." && pwd)/run.sh" "${1:-60}" resolver
