#!/usr/bin/env bash
# A minute's tour of Dravik with no switch: listens on loopback with dravik-cli listen, sends three
# profiles of the synthetic exporter in turn (a compatible agent, a realistic blend with counter
# samples, IPv6 and ICMP, and NetFlow sent to the sFlow port), and shows the report of each; then a
# fleet of exporters, one of each profile, judged one by one (listen --by-exporter) in one table.
#
#   bash scripts/demo.sh
#
# Settings from the environment: DRAVIK_CLI (the program; default build/src/cli/dravik-cli, built by
# scripts/build.sh), DRAVIK_DEMO_PORT (default 16343, so a collector on 6343 is left alone),
# DRAVIK_DEMO_SECONDS (seconds per profile, default 3), DRAVIK_DEMO_PROFILES (default
# "compatible mixed netflow"), DRAVIK_DEMO_EXPORTERS (exporters in the fleet, default 12: one of each
# profile but two-agents; 0 leaves the fleet out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cli=${DRAVIK_CLI:-$top/build/src/cli/dravik-cli}
port=${DRAVIK_DEMO_PORT:-16343}
seconds=${DRAVIK_DEMO_SECONDS:-3}
profiles=${DRAVIK_DEMO_PROFILES:-compatible mixed netflow}
exporters=${DRAVIK_DEMO_EXPORTERS:-12}
rate=1000

if [[ ! -x $cli ]]; then
  echo "demo: $cli is not built yet; run: bash scripts/build.sh" >&2
  exit 2
fi
if ! "$cli" help listen >/dev/null 2>&1; then
  echo "demo: $cli has no listen command; build a newer Dravik" >&2
  exit 2
fi
if ! [[ $port =~ ^[0-9]+$ ]] || (( port < 1 || port > 65535 )); then
  echo "demo: DRAVIK_DEMO_PORT must be a port number from 1 to 65535, not '$port'" >&2
  exit 2
fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "demo: DRAVIK_DEMO_SECONDS must be a whole number of seconds above 0, not '$seconds'" >&2
  exit 2
fi
if ! [[ $exporters =~ ^[0-9]+$ ]] || (( exporters > 1000 )); then
  echo "demo: DRAVIK_DEMO_EXPORTERS must be a number of exporters from 0 to 1000, not '$exporters'" >&2
  exit 2
fi

# Each profile's report and Dravik_Flows.txt stay in a folder of its own, to look at afterwards.
work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-demo.XXXXXX")
listener=""
cleanup() {
  if [[ -n $listener ]] && kill -0 "$listener" 2>/dev/null; then kill "$listener" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Whether a UDP socket is bound to the port on 127.0.0.1 (read from the kernel's table).
listening() {
  local hex
  hex=$(printf '%08X:%04X' $((0x0100007F)) "$port")
  grep -q " $hex " /proc/net/udp
}

if listening; then
  echo "demo: UDP port $port on 127.0.0.1 is already in use; choose another with DRAVIK_DEMO_PORT" >&2
  exit 2
fi

# Starts dravik-cli listen in the background on the demo port with the arguments given (report on
# standard output into $out/report.txt) and waits until it listens.
start_listener() {
  "$cli" listen --address 127.0.0.1 --port "$port" --duration $((seconds + 20)) --interval 1 \
    --output-dir "$out" "$@" >"$out/report.txt" 2>"$out/listen.err" &
  listener=$!
  for _ in $(seq 100); do
    listening && break
    if ! kill -0 "$listener" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! listening; then
    echo "demo: dravik-cli listen did not start:" >&2
    cat "$out/listen.err" >&2
    exit 2
  fi
}

# Waits for the listener to end and shows its report.
show_report() {
  local status=0
  wait "$listener" || status=$?
  listener=""
  if (( status > 1 )); then
    echo "demo: dravik-cli listen failed:" >&2
    cat "$out/listen.err" >&2
    exit 2
  fi
  echo
  echo "--- What dravik-cli listen reported (exit status $status):"
  cat "$out/report.txt"
}

count=$((rate * seconds))
for profile in $profiles; do
  echo
  echo "=== Profile $profile"
  "$cli" send --list-profiles | awk -v p="  $profile" '$0 == p { getline; print; getline; print }'
  echo

  out="$work/$profile"
  mkdir -p "$out"
  start_listener --count "$count"
  "$cli" send --to "127.0.0.1:$port" --profile "$profile" --count "$count" --rate "$rate"
  show_report
done

fleet_ran=""
# A fleet on one port, as a production collector receives it: each exporter from its own address,
# judged as if it had been checked alone, worst first.
if (( exporters > 0 )); then
  echo
  echo "=== A fleet of $exporters exporters, each with a profile in turn (source address, profile, agent):"
  "$cli" send --exporters "$exporters" --list-exporters | sed 's/^/  /'
  out="$work/fleet"
  mkdir -p "$out"
  if "$cli" listen --help 2>/dev/null | grep -q -- '--by-exporter'; then
    start_listener --by-exporter --count "$count"
    "$cli" send --to "127.0.0.1:$port" --exporters "$exporters" --count "$count" --rate "$rate"
    show_report
    fleet_ran=1
  else
    echo "(this dravik-cli's listen judges no fleet yet: it has no --by-exporter)"
  fi
fi
echo
echo "Done. Each profile's report and Dravik_Flows.txt are in $work/<profile>/."
if [[ -n $fleet_ran ]]; then echo "The fleet's report is $work/fleet/report.txt."; fi
echo "A real exporter pointed at dravik-cli listen (or the window) gets the same reports."
