#!/usr/bin/env bash
# Median wall time and peak memory of reading one host's list from a fleet
# list of 100,000 hosts with 5 integrations each.
# Usage: bench/applist.sh [build directory] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-7}
driver="$build/bench/applist_fleet"
list=$(mktemp --suffix=.yaml)
trap 'rm -f "$list"' EXIT
"$driver" generate "$list" 100000 5
echo "list: $(stat -c %s "$list") bytes"
for host in POS-100000 POS-ABSENT; do
  times=()
  cpus=()
  rss=0
  for ((i = 0; i < runs; i++)); do
    out=$( { /usr/bin/time -f '%e %U %S %M' "$driver" pick "$list" "$host" >/dev/null; } 2>&1 | tail -1)
    read -r wall user sys kib <<<"$out"
    times+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
    (( kib > rss )) && rss=$kib
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$host: median wall ${median} s, median CPU ${cpu} s over $runs runs," \
       "peak RSS ${rss} KiB (load: $(cut -d' ' -f1 /proc/loadavg))," \
       "result $("$driver" pick "$list" "$host")"
done
