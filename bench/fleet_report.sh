#!/usr/bin/env bash
# The fleet report over a fleet's log share against grep over the same files:
# 10,000 tills x 30 nights (one log file per till) built from real run logs
# by fleet_logs_generate. Reports the throughput, the ratio of the report's
# wall time to grep's (medians of rounds taken in turn) and the report's peak
# memory, for the whole analysis with the terminal summary, with the JSON
# document written as well, and with the page.
# Usage: bench/fleet_report.sh [build directory] [tills] [nights] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tills=${2:-10000}
nights=${3:-30}
rounds=${4:-5}
fleet=$(mktemp -d)
trap 'rm -rf "$fleet"' EXIT
"$build/bench/fleet_logs_generate" bench/fleet_logs "$fleet/logs" "$tills" "$nights"
bytes=$(du -sb "$fleet/logs" | cut -f1)
# Both read the files from the page cache.
find "$fleet/logs" -type f -exec cat {} + >/dev/null

# measure NAME COMMAND...: wall seconds and peak RSS (KiB) of one run. The
# output goes to a file: GNU grep stops at a file's first match when its
# output is /dev/null, and would count nothing.
measure() {
  local name=$1
  shift
  { /usr/bin/time -f "$name %e %M" "$@" >"$fleet/out.txt"; } 2>&1 | tail -1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

now=-now=2026-12-14T07:00:00+01:00
: >"$fleet/times"
for ((round = 0; round < rounds; ++round)); do
  measure grep grep -rc "Update process completed!" "$fleet/logs" >>"$fleet/times"
  completions=$(awk -F: '{ n += $NF } END { print n }' "$fleet/out.txt")
  measure summary "$build/fleet-report" "$now" "$fleet/logs" >>"$fleet/times" || true
  measure json "$build/fleet-report" "$now" -json="$fleet/fleet.json" "$fleet/logs" \
    >>"$fleet/times" || true
  measure html "$build/fleet-report" "$now" -html="$fleet/fleet.html" "$fleet/logs" \
    >>"$fleet/times" || true
done
figure() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$fleet/times" | median; }

awk -v b="$bytes" -v t="$tills" -v n="$nights" -v r="$rounds" -v c="$completions" \
    -v g="$(figure grep 2)" -v gk="$(figure grep 3)" \
    -v s="$(figure summary 2)" -v sk="$(figure summary 3)" \
    -v j="$(figure json 2)" -v jk="$(figure json 3)" \
    -v h="$(figure html 2)" -v hk="$(figure html 3)" \
    -v cores="$(nproc)" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "fleet: %d tills x %d nights, %.1f MB in %d files, %d completed runs (%d cores, load %s)\n",
    t, n, b / 1e6, t, c, cores, load
  printf "medians of %d rounds:\n", r
  printf "grep -rc:               %6.2f s  %7.1f MB/s  peak %6.1f MiB\n", g, b / 1e6 / g, gk / 1024
  printf "fleet-report:           %6.2f s  %7.1f MB/s  peak %6.1f MiB  %.2fx grep\n", s, b / 1e6 / s, sk / 1024, s / g
  printf "fleet-report -json:     %6.2f s  %7.1f MB/s  peak %6.1f MiB  %.2fx grep\n", j, b / 1e6 / j, jk / 1024, j / g
  printf "fleet-report -html:     %6.2f s  %7.1f MB/s  peak %6.1f MiB  %.2fx grep\n", h, b / 1e6 / h, hk / 1024, h / g
  printf "goal: each within 2x of grep; peak memory within 128 MiB\n"
}'
echo "JSON document: $(stat -c %s "$fleet/fleet.json") bytes; page: $(stat -c %s "$fleet/fleet.html") bytes"
