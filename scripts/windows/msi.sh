#!/usr/bin/env bash
# Builds OUT/vorlo-updater.msi from updater.exe and fleet-report.exe of the
# Windows build with wixl (packaging/windows/vorlo-updater.wxs), signing the
# two programs and then the MSI with Authenticode when a certificate is
# given.
#
#   bash scripts/windows/msi.sh OUT
#
# UPDATER_WINDOWS_BUILD: the Windows build folder (default build-windows);
#   without updater.exe there, scripts/build-windows.sh builds it first with
#   WINDOWS_CMAKE_ARGS (default: -DUPDATER_BUILD_TESTS=OFF).
# MSI_VERSION: the product version (default: the build's project version).
# SIGN_CERT, SIGN_KEY: PEM certificate (with its chain) and private key to
#   sign with; SIGN_KEY_PASS_FILE: a file holding the key's password;
#   SIGN_TIMESTAMP_URL: an RFC 3161 time-stamp server. Without SIGN_CERT and
#   SIGN_KEY nothing is signed, and the script says so.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/lib.sh"
out=$(mkdir -p "${1:?output folder}" && cd "$1" && pwd)
win=${UPDATER_WINDOWS_BUILD:-$repo/build-windows}
install_missing wixl msitools osslsigncode

if [[ ! -f $win/updater.exe || ! -f $win/fleet-report.exe ]]; then
  read -r -a cmake_args <<<"${WINDOWS_CMAKE_ARGS:--DUPDATER_BUILD_TESTS=OFF}"
  UPDATER_WINDOWS_BUILD=$win bash "$repo/scripts/build-windows.sh" "${cmake_args[@]}"
fi
version=${MSI_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$win/CMakeCache.txt")}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "no product version (got '$version')" >&2; exit 1; }

# sign FILE: Authenticode signature in place, SHA-256.
sign() {
  local args=(sign -h sha256 -n "Vorlo updater" -certs "$SIGN_CERT" -key "$SIGN_KEY")
  [[ -n ${SIGN_KEY_PASS_FILE:-} ]] && args+=(-readpass "$SIGN_KEY_PASS_FILE")
  [[ -n ${SIGN_TIMESTAMP_URL:-} ]] && args+=(-ts "$SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >/dev/null
  mv -f "$1.signed" "$1"
  echo "signed $(basename "$1")"
}
signing=
if [[ -n ${SIGN_CERT:-} && -n ${SIGN_KEY:-} ]]; then
  signing=yes
else
  echo "== not signing: SIGN_CERT and SIGN_KEY are not set (updater.exe, fleet-report.exe and the MSI stay unsigned)"
fi

stage=$out/msi-stage
rm -rf "$stage"
mkdir -p "$stage"
cp "$win/updater.exe" "$win/fleet-report.exe" "$repo/packaging/windows/task.js" "$stage/"
if [[ -n $signing ]]; then
  sign "$stage/updater.exe"
  sign "$stage/fleet-report.exe"
fi
echo "== vorlo-updater.msi $version"
# wixl takes the files' sources relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -D BinDir=. -D ScriptDir=. \
  -o "$out/vorlo-updater.msi" "$repo/packaging/windows/vorlo-updater.wxs")
# What wixl does not write (see the WiX source): the rollback flag, and the
# places of actions it puts at the end of the sequence whatever they follow:
# the remembered LIST and LOGDIR right after AppSearch, the data of the
# task and of its rollback right after CostFinalize, the older version's
# removal right after InstallInitialize (inside the install's transaction:
# a failed upgrade puts the older version back).
fixes=(
  "UPDATE CustomAction SET Type = 3397 WHERE Action = 'RestoreTaskOnRollback'"
  "UPDATE InstallExecuteSequence SET Sequence = 51 WHERE Action = 'UseRememberedList'"
  "UPDATE InstallExecuteSequence SET Sequence = 52 WHERE Action = 'UseRememberedLogDir'"
  "UPDATE InstallExecuteSequence SET Sequence = 1001 WHERE Action = 'SetCreateTaskData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1002 WHERE Action = 'SetRestoreTaskData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1502 WHERE Action = 'RemoveExistingProducts'"
)
for fix in "${fixes[@]}"; do msibuild "$out/vorlo-updater.msi" -q "$fix"; done
[[ -n $signing ]] && sign "$out/vorlo-updater.msi"
cp "$stage"/updater.exe "$stage"/fleet-report.exe "$out/"
rm -rf "$stage"
ls -l "$out/vorlo-updater.msi"
