#!/usr/bin/env bash
# The Windows part of CI: builds the Windows programs and their unit tests
# with scripts/build-windows.sh, runs the unit tests under Wine, then runs
# updater.exe under Wine against the Linux build's installer service
# (scripts/windows/e2e.sh), and the Windows till as the MSI makes it: the
# installer service under Wine's service control manager, driven by the
# installed updater.exe and the Linux side (scripts/windows/service_e2e.sh),
# each in a network namespace of its own.
#
#   bash scripts/test-windows.sh [LINUX_BUILD]
#
# LINUX_BUILD (default build) must hold a built installer-service and
# updater. As root on Debian 12; installs wine64 when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
lin=${1:-build}
out=$root/build-windows

install_missing wine64

ca=$(built_ca_file "$lin")
bash scripts/demo/make_pki.sh "$(dirname "$ca")"
bash scripts/build-windows.sh -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=ON -DUPDATER_INSTALLER_CA_FILE="$ca" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64

# Wine keeps its prefix in the build folder; its wineserver is ended on every
# way out.
export WINEPREFIX=$out/wine
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap 'WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

for exe in updater.exe fleet-report.exe installer-service-launcher.exe installer-service.exe; do
  echo "== $exe: imports"
  imports=$(x86_64-w64-mingw32-objdump -p "$out/$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
  echo "$imports"
  for dll in $imports; do
    case ${dll,,} in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | bcrypt.dll | crypt32.dll | \
        ws2_32.dll | mpr.dll | secur32.dll | ntdll.dll | iphlpapi.dll | shell32.dll | \
        ole32.dll) ;;
      *) echo "$exe needs $dll, which Windows does not have" >&2; exit 1 ;;
    esac
  done
done

echo "== unit tests under Wine"
# One wineserver for every test program, not a new one for each. Wine's own
# services start now, with no pipe of the test runner open: a service that
# held one would keep ctest waiting for the end of a test's output.
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
(cd "$out" && ctest --output-on-failure -L unit)
# Wine's services belong to the network namespace they started in; the
# end-to-end runs start their own in theirs.
/usr/lib/wine/wineserver -k
/usr/lib/wine/wineserver -w

echo "== updater.exe under Wine against the installer service"
unshare -n bash -c 'ip link set lo up && bash scripts/windows/e2e.sh "$0" "$1"' "$lin" "$out"

echo "== the Windows till under Wine: the MSI, the installer service and updater.exe"
unshare -n bash -c 'ip link set lo up && bash scripts/windows/service_e2e.sh "$0" "$1"' "$lin" "$out"
