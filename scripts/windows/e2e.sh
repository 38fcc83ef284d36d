#!/usr/bin/env bash
# End-to-end runs of updater.exe under Wine against the real installer
# service (the Linux build's) on port 7777, each compared with the Linux
# build's run of the same command: the console and log bytes must be equal
# once time stamps and the random temporary folder are masked.
#
#   bash scripts/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD
#
# Binds port 7777 and 8000 on 127.0.0.1: run it in a network namespace of
# its own (scripts/test-windows.sh does). Needs wine64 and a WINEPREFIX.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
lin=$(cd "${1:?linux build}" && pwd)
win=$(cd "${2:?windows build}" && pwd)
: "${WINEPREFIX:?set WINEPREFIX}"
export WINEDEBUG=-all
source "$repo/scripts/lib.sh"
ca=$(built_ca_file "$lin")
pki=$(dirname "$ca")
bash "$repo/scripts/demo/make_pki.sh" "$pki"

work=$win/e2e
rm -rf "$work"
mkdir -p "$work"
# The store carries the Windows build of each integration too, as a till's
# store does: the Linux service takes the program named for it.
DEMO_WINDOWS_PROGRAM=$win/tests/demo-integration.exe bash "$repo/scripts/demo/make_store.sh" "$work/store"

failures=0
passed=0

service_pid=
stop_service() {
  if [[ -n $service_pid ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
http_pid=
cleanup() {
  stop_service
  [[ -n $http_pid ]] && kill "$http_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# start_service ROOT: a service with a fresh ROOT holding the old versions of
# the three integrations, their configurations and a line in each log.
start_service() {
  local root=$1
  stop_service
  rm -rf "$root"
  mkdir -p "$root"
  "$lin/installer-service" --root "$root" --store "$work/store" \
    --cert "$pki/server.pem" --key "$pki/server.key" --grace-ms 500 \
    --ready-file "$root.ready" 2>"$root.service.log" &
  service_pid=$!
  for _ in $(seq 100); do [[ -s $root.ready ]] && break; sleep 0.1; done
  rm -f "$root.ready"
  install_demo_integrations "$ca" >/dev/null || return 1
  sleep 1.2  # a line in each integration's log
}
installed() {  # installed NAME: the installed version of NAME
  service_api "$ca" info | python3 -c 'import json,sys
for i in json.load(sys.stdin)["data"]["integrations"]:
    if i["name"] == sys.argv[1]: print(i["version"])' "$1"
}

# run_both DIR ARGS...: the Linux build in DIR/linux, then updater.exe in
# DIR/windows, each with its standard output, standard error and exit status
# in files beside it. A -logFileName of "LOG" names a file in that folder.
run_linux() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && "$lin/updater" "$@" >out 2>err; echo $? >status) || true
}
run_windows() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && /usr/lib/wine/wine64 "$win/updater.exe" "$@" >out 2>err; echo $? >status) || true
}
# The service's info, without the parts that differ between two services.
status_is() { [[ $(cat "$1/status") == "$2" ]]; }
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

echo "== Wine prefix"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true

echo "== banner, usage, option error"
for args in "-v" "-v -u x" "-h" "-x"; do
  # shellcheck disable=SC2086
  run_linux "$work/cli/linux" $args
  # shellcheck disable=SC2086
  run_windows "$work/cli/windows" $args
  check "$args: same standard output" cmp "$work/cli/linux/out" "$work/cli/windows/out"
  # The usage names the program as it was started.
  check "$args: same standard error" diff \
    <(sed 's/^Usage of .*:$/Usage of PROGRAM:/' "$work/cli/linux/err") \
    <(sed 's/^Usage of .*:$/Usage of PROGRAM:/' "$work/cli/windows/err")
  check "$args: same exit status" cmp "$work/cli/linux/status" "$work/cli/windows/status"
done
check "-x: exit status 2" status_is "$work/cli/windows" 2
check "-x: parser message" contains "$work/cli/windows/err" "flag provided but not defined: -x"

echo "== installer unreachable"
run_linux "$work/unreachable/linux" -logFileName run.log
run_windows "$work/unreachable/windows" -logFileName run.log
check "unreachable: exit status 0" status_is "$work/unreachable/windows" 0
check "unreachable: completed" contains "$work/unreachable/windows/run.log" "Update process completed!"
check "unreachable: console as on Linux" same_masked "$work/unreachable/linux/out" "$work/unreachable/windows/out"
check "unreachable: log as on Linux" same_masked "$work/unreachable/linux/run.log" "$work/unreachable/windows/run.log"

echo "== replacement and logging correction, update list from a local path"
cat >"$work/update.yaml" <<'YAML'
All:
  - name: tarko-integration
    version: ""
YAML
start_service "$work/root-linux"
run_linux "$work/local/linux" -silentMode=false -updateFile "$work/update.yaml" -logFileName run.log
start_service "$work/root-windows"
run_windows "$work/local/windows" -silentMode=false -updateFile "$work/update.yaml" -logFileName run.log
w=$work/local/windows
newdir=$work/root-windows/integrations/tarko-integration/v1.1.0
check "local list: exit status 0" status_is "$w" 0
check "local list: tarko-integration replaced" [ "$(installed tarko-integration)" = v1.1.0 ]
check "local list: logs carried across" contains "$newdir/logs/output.log" "tarko-integration v1.0.0 running"
check "local list: configuration carried across" contains "$newdir/config.json" '"shopId":42'
check "local list: logging corrected" contains "$newdir/config.json" '"logLevel":"DEBUG"'
check "local list: no temporary folder left" [ -z "$(ls -d "$w"/vorlo_installer_updater_temp_* 2>/dev/null)" ]
check "local list: console as on Linux" same_masked "$work/local/linux/out" "$w/out"
check "local list: log as on Linux" same_masked "$work/local/linux/run.log" "$w/run.log"
check "local list: LF line ends" lacks "$w/out" $'\r'

echo "== update list from an HTTP address"
mkdir -p "$work/http"
cat >"$work/http/update.yaml" <<'YAML'
All:
  - name: pay-gateway
    version: v2.4.1
YAML
python3 -m http.server 8000 --bind 127.0.0.1 -d "$work/http" >/dev/null 2>&1 &
http_pid=$!
for _ in $(seq 50); do curl -sf http://127.0.0.1:8000/update.yaml >/dev/null && break; sleep 0.1; done
run_windows "$work/http/windows" -updateFile http://127.0.0.1:8000/update.yaml -logFileName run.log
check "http list: exit status 0" status_is "$work/http/windows" 0
check "http list: pay-gateway replaced" [ "$(installed pay-gateway)" = v2.4.1 ]
check "http list: logs restored" contains "$work/http/windows/run.log" "Logs restored"

echo "== example file"
run_linux "$work/example/linux" -createExampleUpdateFile -logToFile=false
run_windows "$work/example/windows" -createExampleUpdateFile -logToFile=false
host=$(hostname)
check "example: written for host $host" [ -s "$work/example/windows/update_$host.yaml" ]
check "example: same bytes as on Linux" cmp "$work/example/linux/update_$host.yaml" "$work/example/windows/update_$host.yaml"
check "example: console as on Linux" same_masked "$work/example/linux/out" "$work/example/windows/out"

echo "== shares: no network under Wine"
run_linux "$work/share/linux" -u nothing-installed -logFileName '\\127.0.0.1\share\run.log'
run_windows "$work/share/windows" -u nothing-installed -logFileName '\\127.0.0.1\share\run.log'
check "share: exit status 0" status_is "$work/share/windows" 0
check "share: log file error entry" contains "$work/share/windows/out" "creating log file, error: Samba server connection, error: connecting to \\\\127.0.0.1\\share: "
check "share: completed" contains "$work/share/windows/out" "Update process completed!"

echo "== non-ASCII working directory, integration directory and log file name"
start_service "$work/Wurzel-ö/root"
dir="$work/Kassé-ü"
run_windows "$dir" -u receipt-printer -logFileName "Protokoll-ä.log"
newdir="$work/Wurzel-ö/root/integrations/receipt-printer/v0.9.1"
check "non-ASCII: exit status 0" status_is "$dir" 0
check "non-ASCII: log file under its name" contains "$dir/Protokoll-ä.log" "Update process completed!"
check "non-ASCII: logs backed up" contains "$dir/Protokoll-ä.log" "Saved logs in temp folder: "
check "non-ASCII: logs restored" contains "$dir/Protokoll-ä.log" "Logs restored"
check "non-ASCII: receipt-printer replaced" [ "$(installed receipt-printer)" = v0.9.1 ]
check "non-ASCII: logs carried across" contains "$newdir/logs/output.log" "receipt-printer v0.9.0 running"
check "non-ASCII: console and log agree" same_masked "$dir/out" "$dir/Protokoll-ä.log"

echo "== fleet-report.exe over the logs updater.exe wrote"
# The same folder (a non-ASCII name) read by both builds: the same summary
# and exit status.
fleet="$work/Flotte-ö"
mkdir -p "$fleet/logs"
cp "$work/unreachable/windows/run.log" "$fleet/logs/unreachable.log"
cp "$work/local/windows/run.log" "$fleet/logs/local.log"
cp "$dir/Protokoll-ä.log" "$fleet/logs/Protokoll-ä.log"
report_args=(-now=2030-01-01T00:00:00Z -staleAfter=87600h -json fleet.json -csv fleet.csv logs)
(cd "$fleet" && "$lin/fleet-report" "${report_args[@]}" >linux.out 2>linux.err; echo $? >linux.status) || true
(cd "$fleet" && /usr/lib/wine/wine64 "$win/fleet-report.exe" "${report_args[@]}" >windows.out 2>windows.err; echo $? >windows.status) || true
check "fleet-report: exit status as on Linux" diff "$fleet/linux.status" "$fleet/windows.status"
check "fleet-report: summary as on Linux" diff "$fleet/linux.out" "$fleet/windows.out"
check "fleet-report: runs read" contains "$fleet/windows.out" "3 runs"
check "fleet-report: JSON written" contains "$fleet/fleet.json" '"generatedAt":"2030-01-01T00:00:00Z"'
check "fleet-report: CSV written" contains "$fleet/fleet.csv" "host,lastRun,status,"

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
