#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with apt into a clean Debian 12
# root made by debootstrap, and runs the installed programs there as a user would.
# Usage: package_test.sh <build folder> <version>
# Exit status 77 (a skipped test) when no root can be made here: not root, no debootstrap, no mirror.
# The fresh root and the downloaded packages are kept in <build folder>/package-test between runs.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
mirror=${DRAVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=$build/package-test
pristine=$cache/bookworm-minbase
root=$cache/root
archives=$cache/archives
started=$(date +%s)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
step() { echo "== $* ($(($(date +%s) - started)) s)"; }

mkdir -p "$cache"

# 1. The package, and lintian on it.
step "cpack"
deb=$build/dravik_${version}_amd64.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$cache.cpack.log" 2>&1) || {
  cat "$cache.cpack.log"
  exit 1
}
[[ -f $deb ]] || { echo "cpack made no $deb"; exit 1; }
dpkg-deb --field "$deb" Depends
step "lintian"
lintian --fail-on error "$deb"

# 2. A clean Debian 12 root.
[[ $(id -u) -eq 0 ]] || skip "making and entering a Debian root needs root (CI runs as root)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (apt-get install debootstrap)"
command -v chroot >/dev/null || skip "chroot is not available"
mkdir -p "$archives"
if [[ ! -f $pristine/.complete ]]; then
  step "debootstrap --variant=minbase bookworm from $mirror"
  rm -rf "$pristine"
  if ! debootstrap --variant=minbase bookworm "$pristine" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 5 "$cache/debootstrap.log"
    rm -rf "$pristine"
    skip "debootstrap could not make a Debian 12 root from $mirror (no network?); see $cache/debootstrap.log"
  fi
  touch "$pristine/.complete"
fi
step "fresh copy of the root"
cleanup() {
  for mount in "$root/proc" "$root/dev/pts"; do
    mountpoint -q "$mount" && umount "$mount"
  done
  return 0
}
trap cleanup EXIT
cleanup
rm -rf "$root"
cp -a "$pristine" "$root"
mount -t proc proc "$root/proc" || skip "cannot mount /proc in the root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# 3. apt installs the package with what it depends on (packages kept from earlier runs are reused).
step "apt-get install ./dravik_${version}_amd64.deb man-db"
cp "$deb" "$root/tmp/"
find "$archives" -name '*.deb' -exec cp -t "$root/var/cache/apt/archives/" {} +
in_root apt-get update -q >"$cache/apt.log" 2>&1 || { cat "$cache/apt.log"; exit 1; }
if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/dravik_${version}_amd64.deb" man-db >>"$cache/apt.log" 2>&1; then
  tail -n 30 "$cache/apt.log"
  exit 1
fi
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$archives/" {} +

# 4. The installed programs.
failures=0
check() {
  local what=$1
  shift
  echo "-- $what"
  if "$@"; then echo "   ok"; else echo "   FAILED: $what"; failures=$((failures + 1)); fi
}
step "running the installed programs"
check "dravik-cli --version" bash -c "[[ \$(chroot '$root' dravik-cli --version) == 'dravik-cli $version' ]]"
check "dravik --version" bash -c "[[ \$(chroot '$root' dravik --version) == 'dravik $version' ]]"
# The sample capture fails rule 2 on purpose: status 1 and the report, written in a scratch folder.
check "dravik-cli check /usr/share/dravik/sample-sflow.pcap" bash -c "
  out=\$(chroot '$root' sh -c 'mkdir -p /tmp/out && cd /tmp/out && dravik-cli check /usr/share/dravik/sample-sflow.pcap'); rc=\$?
  echo \"\$out\" | tail -n 3
  [[ \$rc -eq 1 && \$out == *'Verdict: usable, with losses'* && \$out == *'Ethernet type 0x86DD (IPv6)'* && -s '$root/tmp/out/Dravik_Flows.txt' ]]"
check "man -w dravik-cli" bash -c "[[ \$(chroot '$root' man -w dravik-cli) == /usr/share/man/man1/dravik-cli.1.gz ]]"
check "man -w dravik" bash -c "[[ \$(chroot '$root' man -w dravik) == /usr/share/man/man1/dravik.1.gz ]]"
check "lookup files in /usr/share/dravik" test -s "$root/usr/share/dravik/ethertype.txt" -a -s "$root/usr/share/dravik/protocol.txt"
check "bash completion installed" test -s "$root/usr/share/bash-completion/completions/dravik-cli"
check "dravik-relay@.service and its example configuration installed" bash -c "
  grep -q '^ExecStart=/usr/bin/dravik-cli relay --listen \\\${LISTEN} --to \\\${TO}' '$root/usr/lib/systemd/system/dravik-relay@.service' &&
  grep -q '^EnvironmentFile=/etc/dravik/%i.conf' '$root/usr/lib/systemd/system/dravik-relay@.service' &&
  test -s '$root/usr/share/doc/dravik/examples/relay.conf'"
check "dravik-relay@.service belongs to the package" bash -c "
  [[ \$(chroot '$root' dpkg -S /usr/lib/systemd/system/dravik-relay@.service) == 'dravik: '* ]]"
# The unit's own command line, with the example configuration's options and loopback addresses, run
# as an unprivileged user (the unit's DynamicUser): it relays what an exporter sends.
relay_as_the_unit_runs_it() {
  local unit=$root/usr/lib/systemd/system/dravik-relay@.service command OPTIONS LISTEN TO status=0
  # Read as systemd reads an environment file (its values need no shell quoting).
  OPTIONS=$(sed -n 's/^OPTIONS=//p' "$root/usr/share/doc/dravik/examples/relay.conf")
  LISTEN=127.0.0.1:16391
  TO=127.0.0.1:16392
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  command=${command//'${LISTEN}'/$LISTEN}
  command=${command//'${TO}'/$TO}
  command=${command//'$OPTIONS'/$OPTIONS}
  echo "   $command --count 1"
  # shellcheck disable=SC2086
  chroot --userspec=65534:65534 "$root" $command --count 1 >"$cache/relay.log" 2>&1 &
  local relay=$!
  for _ in $(seq 50); do grep -q 'Ctrl-C ends' "$cache/relay.log" && break; sleep 0.1; done
  chroot --userspec=65534:65534 "$root" dravik-cli send --to "$LISTEN" --count 1 --profile with-counters \
    >/dev/null 2>&1 || true
  wait "$relay" || status=$?
  cat "$cache/relay.log"
  # The example's fixes reached the relay: source-as-ifindex is among the fixes applied.
  [[ $status -eq 0 && -n $OPTIONS ]] && grep -q "^Relayed: 1 datagram received on $LISTEN" "$cache/relay.log" &&
    grep -q "^  source-as-ifindex " "$cache/relay.log"
}
check "dravik-cli relay as dravik-relay@.service starts it" relay_as_the_unit_runs_it
check "dravik-cli relay --dry-run on the sample capture" bash -c "
  out=\$(chroot '$root' dravik-cli relay --dry-run --from-capture /usr/share/dravik/sample-sflow.pcap 2>&1)
  echo \"\$out\" | tail -n 1
  [[ \$out == *'Dry run (nothing sent)'* && \$out == *'-> out: '* ]]"

# dravik on the offscreen platform: up once it catches SIGTERM (it does so after showing its
# window), then ended by SIGTERM as closing the window would, with status 0.
window_runs() {
  chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root QT_QPA_PLATFORM=offscreen dravik \
    >"$cache/dravik.log" 2>&1 &
  local chroot_pid=$! pid="" i
  for ((i = 0; i < 300; i++)); do
    pid=$(pgrep -P "$chroot_pid" -x dravik || true)
    [[ -z $pid ]] && [[ $(cat "/proc/$chroot_pid/comm" 2>/dev/null) == dravik ]] && pid=$chroot_pid
    if [[ -n $pid ]]; then
      local caught
      caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [[ -n $caught ]] && (((0x$caught >> 14) & 1)) && break
    fi
    kill -0 "$chroot_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$chroot_pid" 2>/dev/null; then
    echo "   dravik ended by itself:"
    cat "$cache/dravik.log"
    wait "$chroot_pid"
    return 1
  fi
  echo "   window up after $(awk "BEGIN { print $i / 10 }") s; sending SIGTERM"
  sleep 1  # let it run a moment
  kill -TERM "${pid:-$chroot_pid}"
  local status=0
  wait "$chroot_pid" || status=$?
  cat "$cache/dravik.log"
  echo "   exit status $status"
  [[ $status -eq 0 ]]
}
check "dravik runs on the offscreen platform and ends on SIGTERM" window_runs

step "done"
if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed in the installed package"
  exit 1
fi
echo "package test passed in $(($(date +%s) - started)) s"
