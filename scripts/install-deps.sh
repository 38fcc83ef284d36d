#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need.
#
#   bash scripts/install-deps.sh          # everything: the tests, CI and the packages
#   bash scripts/install-deps.sh demo     # only what scripts/demo.sh needs
#
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Building the programs with their tests and benchmarks configured (the
# demo's build), and running the demo.
demo=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl
  libsmbclient-dev
  libyaml-dev nlohmann-json3-dev libcpp-httplib-dev zlib1g-dev
  python3 procps psmisc curl
  systemd util-linux iproute2
)
# The tests besides: the Samba server, file system images on loop devices,
# the Windows cross-build under Wine, lint, fuzzing, the browser checks of
# the report's page, and the packages (Debian packages, the MSI, signing,
# the clean tree they are tried in), and keyctl for the probes of the
# installer service's keyrings.
tests=(
  smbclient samba keyutils
  e2fsprogs mount
  g++-mingw-w64-x86-64 wine64
  clang-format clang-tidy clang-tidy-16
  clang-16 libclang-rt-16-dev
  chromium fonts-dejavu-core
  debhelper dpkg-dev fakeroot lintian debootstrap systemd-container
  wixl msitools osslsigncode
)
case ${1:-all} in
  demo) install_missing "${demo[@]}" ;;
  all) install_missing "${demo[@]}" "${tests[@]}" ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac
