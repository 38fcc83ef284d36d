#!/usr/bin/env bash
# The packages' part of CI: builds the Debian packages (scripts/package.sh,
# lintian included), tries them in a clean Debian 12 tree and runs the
# service under its unit in that tree booted by systemd-nspawn, then builds
# the MSI from the Windows build that scripts/test-windows.sh made, signed
# with a test certificate, and tries it under Wine: the updater and its
# task, the installer service as a Windows service, and a real update
# by the installed updater.exe through the Linux build's installer service.
#
#   bash scripts/test-packages.sh
#
# As root on Debian 12, after scripts/test-windows.sh (it needs
# build-windows/ with updater.exe, fleet-report.exe and
# installer-service-launcher.exe, and build/ with the
# installer service whose CA they trust). Output in
# build-packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/build-packages

started=$SECONDS
PACKAGE_DIR=$out bash scripts/package.sh deb
echo "== Debian packages built in $((SECONDS - started)) s"

lap=$SECONDS
bash scripts/packages/check-debs.sh "$out"
echo "== Debian packages tried in $((SECONDS - lap)) s"

lap=$SECONDS
# Under this machine's cgroup layout, then under cgroup v2 alone, as a
# Debian 12 till boots.
bash scripts/packages/boot-unit.sh "$out"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 bash scripts/packages/boot-unit.sh "$out"
echo "== the unit booted and tried in $((SECONDS - lap)) s"

lap=$SECONDS
# Port 7777 of the real update is the namespace's own.
unshare -n bash -c 'ip link set lo up && bash scripts/packages/check-msi.sh "$0" build' "$out/msi-check"
echo "== MSI built and tried under Wine in $((SECONDS - lap)) s; packages: $((SECONDS - started)) s"
