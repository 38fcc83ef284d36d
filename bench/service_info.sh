#!/usr/bin/env bash
# The installer service's "info" reply time and memory on both systems: the
# Linux build's installer-service and the Windows build's
# installer-service.exe under Wine, each serving the same three installed
# integrations on its own port. Each round asks each service for info
# REQUESTS times over one kept-alive connection, the two in turn; the table
# gives the median time per request of the rounds, the resident memory of
# each service after the last round, and the ratio Windows/Linux.
#
#   bench/service_info.sh [LINUX_BUILD] [WINDOWS_BUILD] [ROUNDS] [REQUESTS]
#
# Binds ports 7781 and 7782 on 127.0.0.1: run it in a network namespace of its
# own (unshare -n) when another service may hold them. Needs wine64.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
lin=$(cd "${1:-$repo/build}" && pwd)
win=$(cd "${2:-$repo/build-windows}" && pwd)
rounds=${3:-7}
requests=${4:-200}
source "$repo/scripts/lib.sh"
ca=$(built_ca_file "$lin")
pki=$(dirname "$ca")
bash "$repo/scripts/demo/make_pki.sh" "$pki"

work=$(mktemp -d /tmp/service-info-bench.XXXXXX)
# The integrations of a service running as root run as users of their own.
chmod 755 "$work"
export WINEPREFIX=$work/wine WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# One wineserver for the whole run, kept when no program runs.
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
winpath() { printf 'Z:%s' "${1//\//\\}"; }

DEMO_WINDOWS_PROGRAM=$win/tests/demo-integration.exe bash "$repo/scripts/demo/make_store.sh" "$work/store"

# wait_port PORT: until the service on PORT answers info (60 s at most).
wait_port() {
  for _ in $(seq 600); do SERVICE_PORT=$1 service_api "$ca" info >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the service on port $1 did not answer" >&2
  return 1
}

"$lin/installer-service" --root "$work/linux" --store "$work/store" --port 7781 \
  --cert "$pki/server.pem" --key "$pki/server.key" 2>"$work/linux.log" &
pids+=($!)
linux_pid=$!
/usr/lib/wine/wine64 "$win/installer-service.exe" --root "$(winpath "$work/windows")" \
  --store "$(winpath "$work/store")" --port 7782 --allow-group Everyone \
  --cert "$(winpath "$pki/server.pem")" --key "$(winpath "$pki/server.key")" \
  </dev/null >/dev/null 2>"$work/windows.log" &
pids+=($!)
wait_port 7781
wait_port 7782
SERVICE_PORT=7781 install_demo_integrations "$ca" >/dev/null
SERVICE_PORT=7782 install_demo_integrations "$ca" >/dev/null

# round PORT: seconds for REQUESTS info requests on one connection.
urls() { for ((i = 0; i < requests; i++)); do printf 'url = "https://localhost:%s/api/v1/info"\noutput = "/dev/null"\n' "$1"; done; }
round() {
  urls "$1" >"$work/urls.$1"
  local start end
  start=$(date +%s%N)
  curl -sS --fail --cacert "$ca" -K "$work/urls.$1"
  end=$(date +%s%N)
  echo $((end - start))
}
times_linux=()
times_windows=()
round 7781 >/dev/null
round 7782 >/dev/null
for ((r = 0; r < rounds; r++)); do
  times_linux+=("$(round 7781)")
  times_windows+=("$(round 7782)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ml=$(median "${times_linux[@]}")
mw=$(median "${times_windows[@]}")
rss_of() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# The Windows service is the Wine process running installer-service.exe.
win_pid=$(pgrep -f 'installer-service\.exe' | head -n 1)
rl=$(rss_of "$linux_pid")
rw=$(rss_of "$win_pid")
printf '%-28s %16s %16s\n' "" "ms per info" "RSS KiB"
printf '%-28s %16s %16s\n' "installer-service (Linux)" \
  "$(awk -v t="$ml" -v n="$requests" 'BEGIN { printf "%.3f", t / n / 1e6 }')" "$rl"
printf '%-28s %16s %16s\n' "installer-service.exe (Wine)" \
  "$(awk -v t="$mw" -v n="$requests" 'BEGIN { printf "%.3f", t / n / 1e6 }')" "$rw"
printf '%-28s %16s %16s\n' "Windows / Linux" \
  "$(awk -v a="$mw" -v b="$ml" 'BEGIN { printf "%.2fx", a / b }')" \
  "$(awk -v a="$rw" -v b="$rl" 'BEGIN { printf "%.2fx", a / b }')"
