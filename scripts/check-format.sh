#!/usr/bin/env bash
# Fails when a C++ file of the tree does not match .clang-format; lists the files that differ.
# Fix with: clang-format -i <file> (or this script with --fix).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fix=0
[ "${1:-}" = "--fix" ] && fix=1
mapfile -t files < <(find src tests bench fuzz tools \( -name '*.cpp' -o -name '*.h' \) -type f | sort)
bad=()
for f in "${files[@]}"; do
  if [ $fix -eq 1 ]; then
    clang-format -i "$f"
  elif ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files do not match .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "run: bash scripts/check-format.sh --fix"
  exit 1
fi
echo "check-format: all ${#files[@]} files match .clang-format"
