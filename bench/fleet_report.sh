#!/usr/bin/env bash
# The fleet report over a fleet's log share against grep over the same files:
# 10,000 tills x 30 nights (one log file per till) built from real run logs
# by fleet_logs_generate. Reports the throughput, the ratio of the report's
# wall time to grep's and the report's peak memory.
# Usage: bench/fleet_report.sh [build directory] [tills] [nights]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tills=${2:-10000}
nights=${3:-30}
fleet=$(mktemp -d)
trap 'rm -rf "$fleet"' EXIT
"$build/bench/fleet_logs_generate" bench/fleet_logs "$fleet/logs" "$tills" "$nights"
bytes=$(du -sb "$fleet/logs" | cut -f1)
# Both read the files from the page cache.
cat "$fleet"/logs/* >/dev/null

# measure NAME COMMAND...: wall seconds and peak RSS (KiB) of one run.
measure() {
  local name=$1
  shift
  { /usr/bin/time -f "$name %e %M" "$@" >/dev/null; } 2>&1 | tail -1
}
read -r _ grep_s grep_kib < <(measure grep grep -rc "Update process completed!" "$fleet/logs")
read -r _ report_s report_kib < <(measure fleet-report "$build/fleet-report" \
  -now=2026-12-14T07:00:00+01:00 -json="$fleet/fleet.json" "$fleet/logs" || true)
awk -v b="$bytes" -v g="$grep_s" -v r="$report_s" -v gk="$grep_kib" -v rk="$report_kib" \
    -v t="$tills" -v n="$nights" -v cores="$(nproc)" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "fleet: %d tills x %d nights, %.1f MB in %d files (%d cores, load %s)\n", t, n, b / 1e6, t, cores, load
  printf "grep -rc:       %6.2f s  %7.1f MB/s  peak %6.1f MiB\n", g, b / 1e6 / g, gk / 1024
  printf "fleet-report:   %6.2f s  %7.1f MB/s  peak %6.1f MiB\n", r, b / 1e6 / r, rk / 1024
  printf "ratio to grep:  %.2fx (goal: within 3x); peak memory goal: under 256 MiB\n", r / g
}'
echo "JSON document: $(stat -c %s "$fleet/fleet.json") bytes"
