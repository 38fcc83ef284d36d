#!/usr/bin/env bash
# Builds vorlo-updater.msi from the Windows build twice (this version and a
# newer one), signed with a test certificate made here, and checks under
# Wine what an administrator would see: the signatures verify, msiexec /i
# with LIST and LOGDIR installs the programs in %ProgramFiles%\Vorlo and
# registers the task, the installed updater.exe runs, a value that could
# change the updater's or the service's arguments fails the install and
# leaves nothing, the newer MSI replaces the older in place and keeps the
# task (also when the upgrade fails and is rolled back), msiexec /x
# removes every file and the task, and without the properties no task is
# made. And the installer service: given SERVICE_CERT, SERVICE_KEY, STORE
# and ALLOW_GROUP, the install registers installer-service (automatic start,
# LocalSystem, the launcher with the service's arguments), copies the
# certificate and key into %ProgramData%\Vorlo\installer-service and starts
# it (RUNNING, its program running with those arguments); the upgrade
# without the properties keeps them and starts the service again; msiexec
# /x stops and deletes it and leaves no program and no lock, but the
# service's root; without a certificate the service runs and says that it
# waits for one.
#
#   bash scripts/packages/check-msi.sh OUT [LINUX_BUILD]
#
# With LINUX_BUILD (a test build holding installer-service, whose CA the
# Windows build trusts), the installed updater.exe also makes a real update
# through that build's installer service on port 7777: run it in a network
# namespace of its own then (scripts/test-packages.sh does).
#
# UPDATER_WINDOWS_BUILD: the Windows build with updater.exe,
# fleet-report.exe, installer-service.exe and installer-service-launcher.exe (default
# build-windows). Wine's task store keeps only the
# task's name (Wine drops the trigger and action of a task it is given), so
# the registered command line is read from the installer's log.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/lib.sh"
out=$(mkdir -p "${1:?output folder}" && cd "$1" && pwd)
install_missing wine64 wixl msitools osslsigncode openssl

# A test code-signing certificate (self-signed, code signing usage).
pki=$out/signing
mkdir -p "$pki"
if [[ ! -s $pki/cert.pem ]]; then
  openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=Vorlo test code signing" \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
    -keyout "$pki/key.pem" -out "$pki/cert.pem" 2>/dev/null
fi
win=${UPDATER_WINDOWS_BUILD:-$repo/build-windows}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$win/CMakeCache.txt")
newer=${version%.*}.$((${version##*.} + 1))
# The service's certificate and key, made by the demo's CA.
bash "$repo/scripts/demo/make_pki.sh" "$out/service-pki" >/dev/null
SIGN_CERT=$pki/cert.pem SIGN_KEY=$pki/key.pem bash "$repo/scripts/windows/msi.sh" "$out/old"
SIGN_CERT=$pki/cert.pem SIGN_KEY=$pki/key.pem MSI_VERSION=$newer bash "$repo/scripts/windows/msi.sh" "$out/new"

export WINEPREFIX=$out/wine WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
# Wine's Task Scheduler takes no task in the session that made the prefix;
# it does once Wine starts again (a Windows machine's runs from boot).
/usr/lib/wine/wineserver -k
/usr/lib/wine/wineserver -w
# A persistent wineserver: without it Wine ends the services a few seconds
# after the last other program, where Windows keeps them running.
/usr/lib/wine/wineserver -p
vorlo=$WINEPREFIX/drive_c/Program\ Files/Vorlo
task=$WINEPREFIX/drive_c/windows/system32/tasks/Vorlo\ updater
root=$WINEPREFIX/drive_c/ProgramData/Vorlo/installer-service
service_log=$root/logs/service.log
store=$out/store
mkdir -p "$store"

failures=0
msiexec() {  # msiexec LOG ARGS...: the status of Wine's msiexec, its log in $out/LOG
  local log=$1
  shift
  /usr/lib/wine/wine64 msiexec "$@" /qn /l*v "$(winpath "$out/$log")" </dev/null >/dev/null 2>&1
}
product_version() { msiinfo export "$1" Property | sed -n 's/^ProductVersion\t//p' | tr -d '\r'; }
installed_files() { (cd "$vorlo" 2>/dev/null && ls) | tr '\n' ' '; }
same_file() { cmp -s "$1" "$2"; }
wine_text() { /usr/lib/wine/wine64 "$@" </dev/null 2>/dev/null | tr -d '\r'; }
service_state() { wine_text sc query installer-service | sed -n 's/^ *STATE *: [0-9]* *//p'; }
# until_state STATE: the service reaches STATE within 30 s.
until_state() {
  local _
  for _ in $(seq 300); do [[ $(service_state) == "$1" ]] && return 0; sleep 0.1; done
  return 1
}
# until_logged TEXT: the service's log holds TEXT within 30 s.
until_logged() {
  local _
  for _ in $(seq 300); do grep -qF -- "$1" "$service_log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
registry_value() {  # registry_value KEY NAME: the value's data
  wine_text reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The command lines of this prefix's processes of PROGRAM (Wine shows a
# program's Windows command line).
command_lines() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null &&
      tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ *$//' && echo
  done
}
no_processes_of() { [[ -z $(command_lines "$1") ]]; }
# program_runs_with LINE: installer-service.exe runs with the command line
# LINE (what follows it from the launcher left out) within 10 s.
program_runs_with() {
  local _
  for _ in $(seq 100); do
    command_lines 'installer-service\.exe' | sed 's/ --notify-fd .*//' | grep -qxF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
service_key='HKLM\System\CurrentControlSet\Services\installer-service'
settings_key='HKLM\Software\Vorlo\InstallerService'
cert_win=$(winpath "$out/service-pki/server.pem")
key_win=$(winpath "$out/service-pki/server.key")
store_win=$(winpath "$store")
croot='C:\ProgramData\Vorlo\installer-service'
launcher_args="--private-dir \"$croot\" --log-file \"$croot\\logs\\service.log\" --staged \"$croot\\staged\\installer-service\" --wait-for \"$croot\\cert.pem\" --wait-for \"$croot\\key.pem\""
program_args="--cert \"$croot\\cert.pem\" --key \"$croot\\key.pem\" --root \"$croot\" --store \"$store_win\" --allow-group \"Everyone\""
# The launcher runs and updates its own copy of the program below the root,
# taken from the one the MSI installs whenever that is the newer.
expected_image="C:\\Program Files\\Vorlo\\installer-service-launcher.exe $launcher_args --packaged \"C:\\Program Files\\Vorlo\\installer-service.exe\" -- \"$croot\\program\\installer-service.exe\" $program_args"
# What Wine shows of the service program's command line: without quotes,
# and with the launcher's pipe and stop event.
expected_program="$croot\\program\\installer-service.exe ${program_args//\"/}"

echo "== the MSI"
ls -l "$out/old/vorlo-updater.msi"
msiinfo export "$out/old/vorlo-updater.msi" File | tail -n +4 | cut -f2,3,4
for file in old/updater.exe old/fleet-report.exe old/vorlo-updater.msi; do
  check "signature of $file verifies" bash -c \
    'osslsigncode verify -CAfile "$1" -in "$2" >"$2.verify" 2>&1 && grep -q "Signature verification: ok" "$2.verify"' \
    _ "$pki/cert.pem" "$out/$file"
done
check "product version $version, then $newer" test \
  "$(product_version "$out/old/vorlo-updater.msi") $(product_version "$out/new/vorlo-updater.msi")" = "$version $newer"

echo "== refused: a value that would change the updater's arguments"
msiexec refused.log /i "$(winpath "$out/old/vorlo-updater.msi")" \
  'LIST=\\srv\lists\%USERNAME%.yaml' 'LOGDIR=\\srv\logs' && status=0 || status=$?
check "install fails" test "$status" -ne 0
check "and leaves no file and no task" bash -c '[[ ! -e $1 && ! -e $2 ]]' _ "$vorlo" "$task"
check "saying why" grep -aq 'LIST holds a double quote, a percent sign' "$out/refused.log"
msiexec refused-store.log /i "$(winpath "$out/old/vorlo-updater.msi")" \
  'STORE=\\srv\%USERNAME%\builds' && status=0 || status=$?
check "a STORE that would change the service's arguments fails the install" test "$status" -ne 0
check "and leaves no file and no service" bash -c '[[ ! -e $1 ]] && ! /usr/lib/wine/wine64 reg query "$2" </dev/null >/dev/null 2>&1' \
  _ "$vorlo" "$service_key"
check "saying why" grep -aq 'STORE holds a double quote, a percent sign' "$out/refused-store.log"

echo "== msiexec /i vorlo-updater.msi LIST=\\\\srv\\lists\\update.yaml LOGDIR=\\\\srv\\logs SERVICE_CERT=... SERVICE_KEY=... STORE=... ALLOW_GROUP=Everyone /qn"
check "install succeeds" msiexec install.log /i "$(winpath "$out/old/vorlo-updater.msi")" \
  'LIST=\\srv\lists\update.yaml' 'LOGDIR=\\srv\logs' \
  "SERVICE_CERT=$cert_win" "SERVICE_KEY=$key_win" "STORE=$store_win\\" ALLOW_GROUP=Everyone
check "the programs in Program Files\\Vorlo" test "$(installed_files)" = \
  "fleet-report.exe installer-service-launcher.exe installer-service.exe updater.exe "
check "installed updater.exe is the signed build" same_file "$vorlo/updater.exe" "$out/old/updater.exe"
check "task registered in the task store" test -f "$task"
check "task's command line" grep -aqF \
  'registered: "C:\Program Files\Vorlo\updater.exe" -updateFile "\\srv\lists\update.yaml" -logFileName "\\srv\logs\%COMPUTERNAME%.log" -userName=, daily at 02:00 with a random delay of up to 2 hours, as SYSTEM' \
  "$out/install.log"
check "installed updater.exe -v" bash -c \
  '/usr/lib/wine/wine64 "C:\\Program Files\\Vorlo\\updater.exe" -v </dev/null 2>&1 | tr -d "\r" | tee "$2" | grep -qx "  Version: v$1"' \
  _ "$version" "$out/updater-v.out"
check "installed fleet-report.exe -v" bash -c \
  '/usr/lib/wine/wine64 "C:\\Program Files\\Vorlo\\fleet-report.exe" -v </dev/null | tr -d "\r" | grep -q "^fleet-report v[0-9]"'

check "service installer-service RUNNING" until_state RUNNING
check "its command line: the launcher, the service and the properties" \
  test "$(registry_value "$service_key" ImagePath)" = "$expected_image"
check "automatic start, LocalSystem, \"Vorlo installer service\"" test \
  "$(registry_value "$service_key" Start) $(registry_value "$service_key" ObjectName) $(registry_value "$service_key" DisplayName)" \
  = "0x2 LocalSystem Vorlo installer service"
check "STORE and ALLOW_GROUP remembered" test \
  "$(registry_value "$settings_key" Store)|$(registry_value "$settings_key" AllowGroup)" = "$store_win|Everyone"
check "certificate and key copied into the root" bash -c \
  'cmp -s "$1/cert.pem" "$2/server.pem" && cmp -s "$1/key.pem" "$2/server.key"' _ "$root" "$out/service-pki"
check "the launcher's log in the root" until_logged "recovery actions set"
check "installer-service.exe runs with the service's arguments" program_runs_with "$expected_program"

# A real update by the installed updater.exe: the old tarko-integration,
# installed through the service, replaced by its newest build.
if [[ -n ${2:-} ]]; then
  echo "== the installed updater.exe against the installer service of $2"
  # Port 7777 is the Linux service's for this part.
  wine_text sc stop installer-service >/dev/null || true
  check "sc stop installer-service: STOPPED" until_state STOPPED
  lin=$(cd "$2" && pwd)
  ca=$(built_ca_file "$lin")
  bash "$repo/scripts/demo/make_pki.sh" "$(dirname "$ca")"
  rm -rf "$out/e2e"
  mkdir -p "$out/e2e"
  bash "$repo/scripts/demo/make_store.sh" "$out/e2e/store"
  "$lin/installer-service" --root "$out/e2e/root" --store "$out/e2e/store" \
    --cert "$(dirname "$ca")/server.pem" --key "$(dirname "$ca")/server.key" --grace-ms 500 \
    --ready-file "$out/e2e/ready" 2>"$out/e2e/service.log" &
  service_pid=$!
  stop_service() {
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  }
  trap 'stop_service; /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [[ -s $out/e2e/ready ]] && break; sleep 0.1; done
  install_demo_integrations "$ca" >/dev/null
  (cd "$out/e2e" && /usr/lib/wine/wine64 "C:\\Program Files\\Vorlo\\updater.exe" -silentMode=false \
    -u tarko-integration -logFileName run.log </dev/null >/dev/null 2>&1) || true
  installed=$(service_api "$ca" info | python3 -c 'import json,sys
print(" ".join(i["name"] + "=" + i["version"] for i in json.load(sys.stdin)["data"]["integrations"]))')
  check "tarko-integration updated to v1.1.0 by the installed updater.exe" \
    grep -q "tarko-integration=v1.1.0" <<<"$installed"
  check "its run completed" grep -q "Update process completed!" "$out/e2e/run.log"
  stop_service
  wine_text sc start installer-service >/dev/null || true
  check "sc start installer-service: RUNNING" until_state RUNNING
fi

echo "== the newer MSI over it, without the properties"
starts=$(grep -c "recovery actions set" "$service_log" || true)
check "upgrade succeeds" msiexec upgrade.log /i "$(winpath "$out/new/vorlo-updater.msi")"
check "one product installed, the newer" bash -c \
  '/usr/lib/wine/wine64 reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s </dev/null 2>/dev/null |
   tr -d "\r" | grep -c "DisplayName.*Vorlo updater" | grep -qx 1 &&
   /usr/lib/wine/wine64 reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s </dev/null 2>/dev/null |
   tr -d "\r" | grep -q "DisplayVersion.*$1"' _ "$newer"
check "programs in place after the upgrade" test "$(installed_files)" = \
  "fleet-report.exe installer-service-launcher.exe installer-service.exe updater.exe "
check "task kept by the upgrade" test -f "$task"
check "the service RUNNING again" until_state RUNNING
check "stopped and started again by the upgrade" bash -c \
  '(($(grep -c "recovery actions set" "$1") > $2))' _ "$service_log" "$starts"
check "its command line kept: the same STORE and ALLOW_GROUP" \
  test "$(registry_value "$service_key" ImagePath)" = "$expected_image"
check "STORE and ALLOW_GROUP still remembered" test \
  "$(registry_value "$settings_key" Store)|$(registry_value "$settings_key" AllowGroup)" = "$store_win|Everyone"
check "certificate and key kept" bash -c \
  'cmp -s "$1/cert.pem" "$2/server.pem" && cmp -s "$1/key.pem" "$2/server.key"' _ "$root" "$out/service-pki"
check "installer-service.exe runs again, with the same arguments" program_runs_with "$expected_program"

echo "== msiexec /x"
stops=$(grep -c "stop requested by the service control manager" "$service_log" || true)
check "uninstall succeeds" msiexec uninstall.log /x "$(winpath "$out/new/vorlo-updater.msi")"
check "no file or folder left" test ! -e "$vorlo"
check "task removed" test ! -e "$task"
check "remembered LIST and LOGDIR removed" bash -c \
  '! /usr/lib/wine/wine64 reg query "HKLM\\Software\\Vorlo\\Updater" </dev/null >/dev/null 2>&1'
check "the service stopped by the service control manager" test \
  "$(grep -c "stop requested by the service control manager" "$service_log")" -gt "$stops"
check "the service deleted" bash -c \
  '! /usr/lib/wine/wine64 reg query "$1" </dev/null >/dev/null 2>&1 &&
   ! /usr/lib/wine/wine64 sc query installer-service </dev/null >/dev/null 2>&1' _ "$service_key"
check "neither the launcher nor the service runs" no_processes_of 'installer-service(-launcher)?\.exe'
check "remembered STORE and ALLOW_GROUP removed" bash -c \
  '! /usr/lib/wine/wine64 reg query "$1" </dev/null >/dev/null 2>&1' _ "$settings_key"
check "the service's root stays: certificate, key, log" bash -c \
  '[[ -s $1/cert.pem && -s $1/key.pem && -s $1/logs/service.log ]]' _ "$root"
# As the administrator removes the root (docs/administration.md).
rm -rf "$root"

echo "== msiexec /i without properties"
check "install succeeds" msiexec plain.log /i "$(winpath "$out/old/vorlo-updater.msi")"
check "no task made" test ! -e "$task"
check "the service RUNNING without its certificate" until_state RUNNING
check "saying that it waits for it" until_logged \
  "waiting for $croot\\cert.pem, $croot\\key.pem before starting $croot\\program\\installer-service.exe"
check "the default store" test "$(registry_value "$settings_key" Store)" = "$croot\\store"
check "uninstall succeeds" msiexec plain-uninstall.log /x "$(winpath "$out/old/vorlo-updater.msi")"
check "no file left" test ! -e "$vorlo"
check "the service deleted" bash -c '! /usr/lib/wine/wine64 reg query "$1" </dev/null >/dev/null 2>&1' _ "$service_key"

# Windows puts the older version back when the newer one's install fails
# (its removal is part of the install); Wine does not, and leaves none.
echo "== a failed upgrade: the newer MSI with a value that fails its task"
check "install with LIST and LOGDIR succeeds" msiexec install-again.log /i "$(winpath "$out/old/vorlo-updater.msi")" \
  'LIST=\\srv\lists\update.yaml' 'LOGDIR=\\srv\logs'
msiexec failed-upgrade.log /i "$(winpath "$out/new/vorlo-updater.msi")" \
  'LIST=\\srv\lists\%USERNAME%.yaml' 'LOGDIR=\\srv\logs' && status=0 || status=$?
check "upgrade fails" test "$status" -ne 0
check "saying why" grep -aq 'LIST holds a double quote, a percent sign' "$out/failed-upgrade.log"
check "the task that was there is kept" test -f "$task"
check "made again with the values it had" grep -aqF \
  'restored: "C:\Program Files\Vorlo\updater.exe" -updateFile "\\srv\lists\update.yaml" -logFileName "\\srv\logs\%COMPUTERNAME%.log" -userName=' \
  "$out/failed-upgrade.log"

echo "== $failures failed"
((failures == 0))
