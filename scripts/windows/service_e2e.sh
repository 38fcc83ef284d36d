#!/usr/bin/env bash
# The Windows till as a till runs it, under Wine: vorlo-updater.msi installed
# with msiexec into a fresh prefix starts the installer service under the
# service control manager; the service answers on port 7777 the installed
# updater.exe and the Linux side; it downloads, installs and starts the demo
# integrations from the store; the installed updater.exe updates one of them
# with the same console and log bytes as the Linux pair (the Linux updater
# against the Linux service, same store and same start); an integration
# that exits is started again; a stop of the service ends every process of
# every integration; the service's own update is applied and a bad one
# rolled back; msiexec /x stops and deletes the service and keeps its data.
#
#   bash scripts/windows/service_e2e.sh LINUX_BUILD WINDOWS_BUILD
#
# Binds port 7777 on 127.0.0.1: run it in a network namespace of its own
# (scripts/test-windows.sh does). Needs wine64, wixl and msitools.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
lin=$(cd "${1:?linux build}" && pwd)
win=$(cd "${2:?windows build}" && pwd)
source "$repo/scripts/lib.sh"
install_missing wine64 wixl msitools
ca=$(built_ca_file "$lin")
pki=$(dirname "$ca")
bash "$repo/scripts/demo/make_pki.sh" "$pki"

work=$win/service-e2e
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/wine WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64

failures=0
passed=0
# until SECONDS COMMAND...: true once COMMAND succeeds, tried every 0.2 s.
until_true() {
  local tries=$(($1 * 5))
  shift
  for ((i = 0; i < tries; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}

linux_pid=
stop_linux() {
  if [[ -n $linux_pid ]]; then
    kill -TERM "$linux_pid" 2>/dev/null || true
    wait "$linux_pid" 2>/dev/null || true
    linux_pid=
  fi
}
cleanup() {
  stop_linux
  /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The store serves both systems: each build carries its Windows program.
store=$work/store
DEMO_WINDOWS_PROGRAM=$win/tests/demo-integration.exe bash "$repo/scripts/demo/make_store.sh" "$store"

echo "== the Linux pair: the Linux updater against the Linux service"
"$lin/installer-service" --root "$work/linux-root" --store "$store" \
  --cert "$pki/server.pem" --key "$pki/server.key" --grace-ms 500 \
  --ready-file "$work/linux.ready" 2>"$work/linux-service.log" &
linux_pid=$!
until_true 20 test -s "$work/linux.ready"
install_demo_integrations "$ca" >/dev/null
mkdir -p "$work/update/linux"
(cd "$work/update/linux" && "$lin/updater" -silentMode=false -u tarko-integration \
  -logFileName run.log >out 2>err; echo $? >status) || true
stop_linux

echo "== msiexec /i vorlo-updater.msi into a fresh prefix"
UPDATER_WINDOWS_BUILD=$win bash "$repo/scripts/windows/msi.sh" "$work/msi" >/dev/null
$wine wineboot -i </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -k
/usr/lib/wine/wineserver -w
# Wine ends services soon after the last ordinary program unless its
# server stays; a till's service control manager runs from boot.
/usr/lib/wine/wineserver -p
vorlo="C:\\Program Files\\Vorlo"
root_unix=$WINEPREFIX/drive_c/ProgramData/Vorlo/installer-service
sc_state() { $wine sc query installer-service </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
state_is() { [[ $(sc_state) == "$1" ]]; }
msiexec() {  # msiexec LOG ARGS...: the status of Wine's msiexec, its log in $work/LOG
  local log=$1
  shift
  $wine msiexec "$@" /qn /l*v "$(winpath "$work/$log")" </dev/null >/dev/null 2>&1
}
check "install succeeds" msiexec install.log /i "$(winpath "$work/msi/vorlo-updater.msi")" \
  "SERVICE_CERT=$(winpath "$pki/server.pem")" "SERVICE_KEY=$(winpath "$pki/server.key")" \
  "STORE=$(winpath "$store")" ALLOW_GROUP=Everyone
check "sc query: RUNNING" until_true 30 state_is RUNNING
# api_ok ENDPOINT: the service answers ENDPOINT with success.
api_ok() { service_api "$ca" "$1" >/dev/null; }
check "info over HTTPS from the Linux side" until_true 60 api_ok info
check "certificate and key copied into the root" test -s "$root_unix/cert.pem" -a -s "$root_unix/key.pem"

echo "== integrations downloaded, installed and started"
check "the three demo integrations" install_demo_integrations "$ca"
info() { service_api "$ca" info; }
running() {  # running NAME VERSION: the service reports NAME at VERSION running
  info | python3 -c 'import json,sys
for i in json.load(sys.stdin)["data"]["integrations"]:
    if i["name"] == sys.argv[1] and i["version"] == sys.argv[2] and i["status"] == "running": sys.exit(0)
sys.exit(1)' "$1" "$2"
}
check "tarko-integration v1.0.0 runs" running tarko-integration v1.0.0
output=$root_unix/integrations/tarko-integration/v1.0.0/logs/output.log
check "its output reaches its log" until_true 10 grep -q "running" "$output"

echo "== the installed updater.exe updates tarko-integration"
mkdir -p "$work/update/windows"
(cd "$work/update/windows" && $wine "$vorlo\\updater.exe" -silentMode=false -u tarko-integration \
  -logFileName run.log </dev/null >out 2>err; echo $? >status) || true
check "exit status as on Linux" cmp "$work/update/linux/status" "$work/update/windows/status"
check "console as on Linux" same_masked "$work/update/linux/out" "$work/update/windows/out"
check "run log as on Linux" same_masked "$work/update/linux/run.log" "$work/update/windows/run.log"
check "tarko-integration v1.1.0 runs" running tarko-integration v1.1.0

echo "== an integration that exits is started again"
# prefix_pids PATTERN: the processes of this Wine prefix whose command line
# matches PATTERN, as Linux sees Wine's (other prefixes may run beside it).
prefix_pids() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
# program_pids NAME: the process ids of NAME's program.
program_pids() { prefix_pids "integrations.$1.*run\.exe" | sort | tr '\n' ' '; }
before=$(program_pids pay-gateway)
check "pay-gateway's program runs" test -n "$before"
# shellcheck disable=SC2086
kill -KILL $before
restarted() { local now; now=$(program_pids pay-gateway); [[ -n $now && $now != "$before" ]] && running pay-gateway v2.3.0; }
check "pay-gateway runs again under a new process" until_true 20 restarted

echo "== a stop of the service ends every process of every integration"
integration_processes() { prefix_pids 'integrations.*run\.exe' | wc -l; }
check "the integrations' programs run" test "$(integration_processes)" -ge 3
check "sc stop" bash -c '"$1" sc stop installer-service </dev/null >/dev/null 2>&1' _ "$wine"
check "sc query: STOPPED" until_true 30 state_is STOPPED
none_left() { (($(integration_processes) == 0)); }
check "no process of an integration is left" until_true 10 none_left
check "sc start: RUNNING again" bash -c '"$1" sc start installer-service </dev/null >/dev/null 2>&1' _ "$wine"
check "and what ran runs again" until_true 60 running tarko-integration v1.1.0

echo "== the service's own update, then a bad one rolled back"
# add_service_build VERSION PROGRAM: a build of the service in the store.
add_service_build() {
  local dir=$store/installer-service/$1
  mkdir -p "$dir"
  cp "$2" "$dir/installer-service.exe"
  printf '{"name": "installer-service", "version": "%s", "binary": "installer-service", "binaries": {"windows": "installer-service.exe"}, "files": {"installer-service.exe": "%s"}}\n' \
    "$1" "$(sha256sum "$dir/installer-service.exe" | cut -d' ' -f1)" >"$dir/manifest.json"
}
version_is() { [[ $(info | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["version"])') == "$1" ]]; }
add_service_build v1.1.0 "$win/installer-service-next.exe"
check "update stages v1.1.0" api_ok update
check "the service reports v1.1.0" until_true 60 version_is v1.1.0
check "its integrations run" until_true 30 running tarko-integration v1.1.0
# A bad build: it answers its version, then ends before it serves.
cp "$win/service_child_test_program.exe" "$work/bad.exe"
printf '\nSTAND-IN v1.2.0 crash\n' >>"$work/bad.exe"
add_service_build v1.2.0 "$work/bad.exe"
log=$root_unix/logs/service.log
check "update stages the bad v1.2.0" api_ok update
check "the launcher tries it and goes back" until_true 90 \
  grep -qF "the update to installer-service v1.2.0 did not come up" "$log"
check "rolled back: the service reports v1.1.0" until_true 90 version_is v1.1.0
check "and is RUNNING" state_is RUNNING
check "the service's own lines reach the same log" grep -qF "GET /api/v1/info 200" "$log"

echo "== msiexec /x"
check "uninstall succeeds" msiexec uninstall.log /x "$(winpath "$work/msi/vorlo-updater.msi")"
check "the service is gone" bash -c '! "$1" sc query installer-service </dev/null >/dev/null 2>&1' _ "$wine"
nothing_left() { [[ -z $(prefix_pids 'installer-service|run\.exe') ]]; }
check "no process of the service or its integrations is left" until_true 10 nothing_left
check "no program left in Program Files" test ! -e "$WINEPREFIX/drive_c/Program Files/Vorlo"
check "the state and the integrations stay" test -f "$root_unix/state.json" -a -d "$root_unix/integrations"

echo "$passed passed, $failures failed"
((failures == 0))
