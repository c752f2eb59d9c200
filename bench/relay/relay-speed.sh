#!/usr/bin/env bash
# The relay's speed on loopback, run by hand:
#
# 1. Throughput: `dravik-cli send` (an exporter with counter samples and records beside its raw
#    headers, what the sound fixes change) -> `dravik-cli relay` (sound fixes) -> relay_counter, a
#    counting receiver. Prints what was sent, relayed and received, the loss, the datagrams the
#    self-check left unchecked, and the relay's CPU time per datagram.
# 2. Added latency at a low rate, with kernel timestamps on both sides (bench_relay: the exporter's
#    transmit timestamps against the collector's receive timestamps), and the allocations per
#    datagram on the relay's forwarding thread once warmed up.
#
#   bench/relay/relay-speed.sh [BUILD_DIR]
#   RATE (default 200000), DURATION (10), LATENCY_RATE (10000), LATENCY_SECONDS (5),
#   NICE (default 0): the niceness of everything measured (send, the relay, the receivers); -10 as
#   root puts them ahead of whatever else keeps a shared machine busy, as on a machine that relays
#   for a living, so that what is measured is the relay and not the neighbours.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
rate=${RATE:-200000}
seconds=${DURATION:-10}
latency_rate=${LATENCY_RATE:-10000}
latency_seconds=${LATENCY_SECONDS:-5}
niceness=${NICE:-0}
cli=$build/src/cli/dravik-cli
counter=$build/bench/relay/relay_counter
bench=$build/bench/relay/bench_relay
for f in "$cli" "$counter" "$bench"; do
  [[ -x $f ]] || { echo "missing $f: build dravik-cli, relay_counter and bench_relay first" >&2; exit 2; }
done
out=$(mktemp -d /tmp/dravik-relay-speed.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

# Waits until the file has a line matching the pattern; prints the match.
wait_for() {
  for _ in $(seq 100); do
    if grep -q -o -E "$2" "$1" 2> /dev/null; then grep -o -E "$2" "$1" | head -1; return; fi
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}
# CPU ticks (user + system) of a process or thread: /proc/PID/stat or /proc/PID/task/TID/stat.
cpu_ticks() { awk '{print $14 + $15}' "$1"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
nice -n "$niceness" "$counter" 0 3 > "$out/counter.txt" &
pids+=($!)
counter_pid=$!
counter_port=$(wait_for "$out/counter.txt" '^port [0-9]+' | cut -d' ' -f2)

nice -n "$niceness" "$cli" relay --listen 127.0.0.1:0 --to "127.0.0.1:$counter_port" --interval 3600 \
  > "$out/relay.txt" 2> "$out/relay.err" &
pids+=($!)
relay_pid=$!
relay_port=$(wait_for "$out/relay.err" 'from 127\.0\.0\.1:[0-9]+' | sed 's/.*://')

# The forwarding thread is the process's first; the checking thread the other one.
check_tid=$(ls "/proc/$relay_pid/task" | grep -v "^$relay_pid\$" | head -1)
forward_before=$(cpu_ticks "/proc/$relay_pid/task/$relay_pid/stat")
check_before=$(cpu_ticks "/proc/$relay_pid/task/$check_tid/stat")
nice -n "$niceness" "$cli" send --to "127.0.0.1:$relay_port" --profile with-counters --rate "$rate" --duration "$seconds" \
  > "$out/send.txt" 2>&1 || true
wait "$counter_pid" || true  # it ends 3 s after the last datagram
forward_after=$(cpu_ticks "/proc/$relay_pid/task/$relay_pid/stat")
check_after=$(cpu_ticks "/proc/$relay_pid/task/$check_tid/stat")
kill -TERM "$relay_pid"
wait "$relay_pid" || true

sent=$(sed -n 's/^Sent \([0-9]*\) datagram.*/\1/p' "$out/send.txt")
received=$(sed -n 's/^received \([0-9]*\) datagrams.*/\1/p' "$out/counter.txt")
if [[ -z $sent || -z $received ]]; then
  echo "send or the counter said nothing usable:" >&2
  cat "$out/send.txt" "$out/counter.txt" "$out/relay.txt" "$out/relay.err" >&2
  exit 1
fi
hz=$(getconf CLK_TCK)
echo "throughput at $rate/s for $seconds s (niceness $niceness):"
sed 's/^/  send:    /' "$out/send.txt" | grep -E 'Sent|could not|refused' || true
grep -E '^(Relayed|Dropped|Checked):' "$out/relay.txt" | sed 's/^/  relay:   /'
sed 's/^/  counter: /' "$out/counter.txt" | grep received
echo "  lost between send and the counter: $((sent - received)) of $sent"
awk -v f=$((forward_after - forward_before)) -v c=$((check_after - check_before)) -v hz="$hz" -v n="$received" \
  'BEGIN { if (n > 0) printf "  relay CPU time per datagram relayed: forwarding %.2f us, checking %.2f us (%.2f s and %.2f s)\n",
           f / hz * 1e6 / n, c / hz * 1e6 / n, f / hz, c / hz }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

nice -n "$niceness" "$bench" --only latency --latency-rate "$latency_rate" --latency-seconds "$latency_seconds"
"$bench" --only allocations
