#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl
  libsmbclient-dev smbclient samba
  libyaml-dev nlohmann-json3-dev libcpp-httplib-dev zlib1g-dev
  g++-mingw-w64-x86-64
  clang-format clang-tidy clang-tidy-16
  clang-16 libclang-rt-16-dev
  python3 procps psmisc curl chromium fonts-dejavu-core
  systemd util-linux iproute2
)
install_missing "${packages[@]}"
