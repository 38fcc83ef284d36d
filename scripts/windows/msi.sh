#!/usr/bin/env bash
# Builds OUT/vorlo-updater.msi from updater.exe, fleet-report.exe,
# installer-service.exe and installer-service-launcher.exe of the Windows
# build with wixl (packaging/windows/vorlo-updater.wxs), signing the
# programs and then the MSI with Authenticode when a certificate is given.
#
#   bash scripts/windows/msi.sh OUT
#
# UPDATER_WINDOWS_BUILD: the Windows build folder (default build-windows);
#   without its programs there, scripts/build-windows.sh builds it first with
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

programs=(updater.exe fleet-report.exe installer-service-launcher.exe installer-service.exe)
missing=
for program in "${programs[@]}"; do [[ -f $win/$program ]] || missing=yes; done
if [[ -n $missing ]]; then
  read -r -a cmake_args <<<"${WINDOWS_CMAKE_ARGS:--DUPDATER_BUILD_TESTS=OFF}"
  UPDATER_WINDOWS_BUILD=$win bash "$repo/scripts/build-windows.sh" "${cmake_args[@]}"
fi
for program in "${programs[@]}"; do
  [[ -f $win/$program ]] || { echo "$program is not in the Windows build $win" >&2; exit 1; }
done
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
  echo "== not signing: SIGN_CERT and SIGN_KEY are not set (the programs and the MSI stay unsigned)"
fi

stage=$out/msi-stage
rm -rf "$stage"
mkdir -p "$stage"
cp "$win/updater.exe" "$win/fleet-report.exe" "$win/installer-service-launcher.exe" \
  "$win/installer-service.exe" "$repo/packaging/windows/task.js" \
  "$repo/packaging/windows/service.js" "$stage/"
if [[ -n $signing ]]; then
  for program in updater.exe fleet-report.exe installer-service.exe installer-service-launcher.exe; do
    sign "$stage/$program"
  done
fi
echo "== vorlo-updater.msi $version"
# wixl takes the files' sources relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -D BinDir=. -D ScriptDir=. \
  -o "$out/vorlo-updater.msi" "$repo/packaging/windows/vorlo-updater.wxs")
# What wixl does not write (see the WiX source): the rollback flag, and the
# places of actions it puts at the end of the sequence whatever they follow:
# the remembered LIST and LOGDIR right after AppSearch, the data of the
# task and of its rollback right after CostFinalize, the task and its
# rollback right after InstallFiles (a deferred action after InstallFinalize,
# where wixl puts them, is outside the install's script: Windows refuses it
# with error 2762), the older version's
# removal right after InstallInitialize (inside the install's transaction:
# a failed upgrade puts the older version back), the service's settings
# right after the remembered values, the wait for the service's end right
# after StopServices. And the tables wixl has no element for: the files the
# launcher leaves beside its program (its lock, the records of the
# service's own builds), removed on uninstall, and the rights of the
# service's root (SYSTEM and Administrators, full control, inherited by all
# below, none from %ProgramData%) set as the folder is made.
fixes=(
  "UPDATE CustomAction SET Type = 3397 WHERE Action = 'RestoreTaskOnRollback'"
  "UPDATE InstallExecuteSequence SET Sequence = 51 WHERE Action = 'UseRememberedList'"
  "UPDATE InstallExecuteSequence SET Sequence = 52 WHERE Action = 'UseRememberedLogDir'"
  "UPDATE InstallExecuteSequence SET Sequence = 1001 WHERE Action = 'SetCreateTaskData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1002 WHERE Action = 'SetRestoreTaskData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1502 WHERE Action = 'RemoveExistingProducts'"
  "UPDATE InstallExecuteSequence SET Sequence = 4001 WHERE Action = 'RestoreTaskOnRollback'"
  "UPDATE InstallExecuteSequence SET Sequence = 4002 WHERE Action = 'CreateTask'"
  "UPDATE InstallExecuteSequence SET Sequence = 53 WHERE Action = 'SettleServiceSettings'"
  "UPDATE InstallExecuteSequence SET Sequence = 1003 WHERE Action = 'SetWaitForServiceStopData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1004 WHERE Action = 'SetCopyServiceKeysData'"
  "UPDATE InstallExecuteSequence SET Sequence = 1950 WHERE Action = 'WaitForServiceStop'"
  "UPDATE InstallExecuteSequence SET Sequence = 4010 WHERE Action = 'CopyServiceKeys'"
  "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('LauncherLock', 'InstallerService', 'launcher.lock', 'INSTALLDIR', 2)"
  "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('PreviousProgram', 'InstallerService', 'INSTAL~1.PRE|installer-service.exe.previous', 'INSTALLDIR', 2)"
  "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('UpdateRecord', 'InstallerService', 'update.json', 'INSTALLDIR', 2)"
  "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('FailedRecord', 'InstallerService', 'failed.json', 'INSTALLDIR', 2)"
  "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RefusedRecord', 'InstallerService', 'refused.json', 'INSTALLDIR', 2)"
  "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
  "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('ServiceRoot', 'SERVICEROOT', 'CreateFolder', 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')"
)
for fix in "${fixes[@]}"; do msibuild "$out/vorlo-updater.msi" -q "$fix"; done
[[ -n $signing ]] && sign "$out/vorlo-updater.msi"
cp "$stage"/updater.exe "$stage"/fleet-report.exe "$stage"/installer-service-launcher.exe "$out/"
rm -rf "$stage"
ls -l "$out/vorlo-updater.msi"
