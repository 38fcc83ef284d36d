#!/usr/bin/env bash
# Builds what an operator deploys, into build-packages/ (PACKAGE_DIR picks
# another folder):
#   - the Debian packages installer-service and fleet-report
#     (dpkg-buildpackage -b), checked by lintian;
#   - vorlo-updater.msi with updater.exe, fleet-report.exe and the installer
#     service (installer-service.exe, installer-service-launcher.exe), built
#     by scripts/build-windows.sh and packed by wixl;
#   - Authenticode signatures on the four programs and the MSI,
#     when SIGN_CERT (PEM certificate, with its chain) and SIGN_KEY (PEM
#     private key) are set; SIGN_KEY_PASS_FILE holds the key's password if it
#     has one.
#
#   bash scripts/package.sh [deb|msi]...     (both by default)
#
# As root on Debian 12. Windows build settings go in as in
# scripts/build-windows.sh through WINDOWS_CMAKE_ARGS (default: a production
# build, tests off); INSTALLER_SERVICE_SIGNING_KEY is the release key the
# packaged service requires builds to be signed with (empty: none).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
out=$(mkdir -p "${PACKAGE_DIR:-build-packages}" && cd "${PACKAGE_DIR:-build-packages}" && pwd)
parts=("$@")
((${#parts[@]})) || parts=(deb msi)

# build_debs: the Debian packages, built from this tree in a build folder of
# its own (obj-deb) through the shared compiler cache; dpkg-buildpackage
# writes beside the tree, from where they are moved into $out.
build_debs() {
  install_missing debhelper dpkg-dev fakeroot lintian
  local version
  version=$(dpkg-parsechangelog -S Version)
  echo "== Debian packages $version"
  rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
  dpkg-buildpackage -b -us -uc >"$out/dpkg-buildpackage.log" 2>&1 ||
    { tail -40 "$out/dpkg-buildpackage.log"; return 1; }
  local file
  for file in ../installer-service_"$version"_* ../installer-service-dbgsym_"$version"_* \
              ../fleet-report_"$version"_* ../fleet-report-dbgsym_"$version"_* \
              ../vorlo-updater_"$version"_*; do
    [[ -e $file ]] && mv -f "$file" "$out/"
  done
  echo "== lintian"
  lintian --fail-on error,warning "$out/vorlo-updater_${version}_$(dpkg --print-architecture).changes"
  ls -l "$out"/*.deb
}

for part in "${parts[@]}"; do
  case $part in
    deb) build_debs ;;
    msi) bash scripts/windows/msi.sh "$out" ;;
    *) echo "unknown part $part (deb or msi)" >&2; exit 2 ;;
  esac
done
