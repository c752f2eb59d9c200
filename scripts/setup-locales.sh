#!/usr/bin/env bash
# Generates the UTF-8 locales whose formats the tests check (en_US, de_DE, fr_FR; C.UTF-8 is built
# into the C library). Only missing ones are generated, so a second run returns at once.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
have=$(locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]')
for name in en_US de_DE fr_FR; do
  key=$(echo "${name}.utf8" | tr '[:upper:]' '[:lower:]')
  if grep -qx "$key" <<<"$have"; then continue; fi
  if ! command -v localedef >/dev/null; then
    echo "setup-locales: localedef is missing (Debian package 'locales'); ${name}.UTF-8 not generated" >&2
    continue
  fi
  echo "setup-locales: generating ${name}.UTF-8"
  # localedef exits 1 for mere warnings while still writing the locale; check the result instead.
  $sudo localedef -i "$name" -c -f UTF-8 "${name}.UTF-8" || true
  if ! locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]' | grep -qx "$key"; then
    echo "setup-locales: ${name}.UTF-8 could not be generated" >&2
    exit 1
  fi
done
