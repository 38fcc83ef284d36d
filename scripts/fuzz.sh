#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, ASan+UBSan) and runs each for
# a while from its seed corpus. Fails on any crash, leak, time-out or broken
# property; the input that caused it is kept in build-fuzz/findings/.
#
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
#   The default is 600 seconds per target and every target. CI runs 30.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
build=build-fuzz

CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DUPDATER_BUILD_FUZZERS=ON \
  -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(update_list installer_reply config_rewrite options versions
           share_paths redact example_writer service_request service_manifest
           log_reader)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

dictionary() {
  case "$1" in
    update_list | example_writer) echo "-dict=fuzz/yaml.dict" ;;
    installer_reply | config_rewrite | service_request | service_manifest)
      echo "-dict=fuzz/json.dict" ;;
  esac
}

mkdir -p "$build/findings"
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/findings/$t.log"
  echo "== fuzz_$t for ${seconds}s"
  # The first corpus folder takes new inputs; the seeds stay as committed.
  if "$build/fuzz/fuzz_$t" $(dictionary "$t") -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" "$corpus" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    runs=$(grep -ao 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    done_line=$(grep -aE '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' <<<"$done_line" || true)
    ft=$(grep -o 'ft: [0-9]*' <<<"$done_line" || true)
    echo "   ${runs:-?} executions, ${cov:-cov: ?} edges, ${ft:-ft: ?} features"
  else
    echo "   FAILED: see $log"
    grep -aE 'ERROR|broken property|SUMMARY|Test unit written' "$log" | head -5 | sed 's/^/   /' || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
