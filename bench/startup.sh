#!/usr/bin/env bash
# Start-up time and peak memory of `updater -v` against an empty C++ program
# and against a program that links libsmbclient at build time.
# Usage: bench/startup.sh [build directory] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-200}

programs=(
  "$build/bench/startup_empty"
  "$build/updater -v"
  "$build/bench/startup_smbclient"
)

echo "updater links libsmbclient: $(ldd "$build/updater" | grep -c libsmbclient || true)" \
     "(shared libraries: $(ldd "$build/updater" | wc -l);" \
     "with libsmbclient linked: $(ldd "$build/bench/startup_smbclient" | wc -l))"
printf '%-34s %12s %14s\n' program "mean ms" "peak RSS KiB"
for program in "${programs[@]}"; do
  # One warm-up run, then the timed loop.
  $program >/dev/null
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    $program >/dev/null
  done
  end=$(date +%s%N)
  mean=$(awk -v t=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", t / n / 1e6 }')
  rss=$(/usr/bin/time -f %M $program 2>&1 >/dev/null | tail -1)
  printf '%-34s %12s %14s\n' "${program#"$build"/}" "$mean" "$rss"
done
