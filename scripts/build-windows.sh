#!/usr/bin/env bash
# Builds build-windows/updater.exe, fleet-report.exe, installer-service.exe
# and installer-service-launcher.exe: static x86_64 Windows executables that
# need no DLL beyond Windows' own, cross-compiled with mingw-w64.
#
#   bash scripts/build-windows.sh [CMAKE_CONFIGURE_ARGS...]
#
# As root on Debian 12. Installs the toolchain and zlib from Debian, builds
# libcurl (HTTP only, Schannel, zlib), libyaml, OpenSSL 3 (libraries only)
# and cpp-httplib (a header) static from Debian's source packages and GoogleTest from /usr/src/googletest, all cached under
# build-windows/deps so a rebuild takes seconds. Arguments go to CMake's
# configure step, e.g. -DUPDATER_INSTALLER_CA_FILE=... or
# -DUPDATER_BUILD_TESTS=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

root=$PWD
out=${UPDATER_WINDOWS_BUILD:-$root/build-windows}
deps=$out/deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
export UPDATER_WINDOWS_DEPS=$prefix
apt_wait=(-o DPkg::Lock::Timeout=600)

install_missing g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build \
  googletest nlohmann-json3-dev dpkg-dev

mkdir -p "$deps/src" "$prefix/include"

# Sources of libcurl, libyaml, OpenSSL and cpp-httplib from Debian's source packages, through a
# deb-src entry for the mirror already configured. The entry is removed again
# on every way out, and the package lists are refreshed without it.
entry=/etc/apt/sources.list.d/updater-windows-deb-src.sources
drop_entry() {
  if [[ -f $entry ]]; then
    rm -f "$entry"
    apt-get "${apt_wait[@]}" update -qq || true
  fi
}
trap drop_entry EXIT
fetch_sources() {
  sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$entry"
  apt-get "${apt_wait[@]}" update -qq
  (cd "$deps/src" && apt-get source -qq curl libyaml openssl cpp-httplib >"$deps/sources.log" 2>&1) ||
    { cat "$deps/sources.log"; exit 1; }
  drop_entry
}
if ! compgen -G "$deps/src/curl-*/CMakeLists.txt" >/dev/null ||
   ! compgen -G "$deps/src/libyaml-*/CMakeLists.txt" >/dev/null ||
   ! compgen -G "$deps/src/openssl-*/Configure" >/dev/null ||
   ! compgen -G "$deps/src/cpp-httplib-*/httplib.h" >/dev/null; then
  echo "== fetching the sources of curl, libyaml, openssl and cpp-httplib"
  rm -rf "$deps/src"/*
  fetch_sources
fi
curl_src=$(compgen -G "$deps/src/curl-*/CMakeLists.txt" | head -1 | xargs dirname)
yaml_src=$(compgen -G "$deps/src/libyaml-*/CMakeLists.txt" | head -1 | xargs dirname)
openssl_src=$(compgen -G "$deps/src/openssl-*/Configure" | head -1 | xargs dirname)
httplib_src=$(compgen -G "$deps/src/cpp-httplib-*/httplib.h" | head -1 | xargs dirname)

# The shared compiler cache, where there is one.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
       -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
       -DBUILD_TESTING=OFF)

# Builds and installs one dependency once; a stamp marks it done.
build_dep() {
  local name=$1 src=$2
  shift 2
  [[ -f $deps/$name.done ]] && return
  echo "== building $name"
  rm -rf "$deps/build-$name"
  cmake -S "$src" -B "$deps/build-$name" "${cross[@]}" "$@" >"$deps/$name.log" 2>&1 ||
    { cat "$deps/$name.log"; exit 1; }
  cmake --build "$deps/build-$name" -j "$jobs" >>"$deps/$name.log" 2>&1 ||
    { tail -50 "$deps/$name.log"; exit 1; }
  cmake --install "$deps/build-$name" >>"$deps/$name.log" 2>&1
  touch "$deps/$name.done"
}

build_dep libyaml "$yaml_src" -DINSTALL_CMAKE_DIR=lib/cmake/yaml
build_dep curl "$curl_src" -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON -DBUILD_CURL_EXE=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON
# OpenSSL for the installer service's HTTPS server and its signature checks:
# its two static libraries and headers, nothing else (no programs, tests,
# manuals, shared libraries or loadable modules), so it builds in minutes.
# It never reads a configuration file: the folder it would look in is named
# at build time, a path of the build machine that any user of a till might
# create.
if [[ ! -f $deps/openssl.done ]]; then
  echo "== building openssl"
  rm -rf "$deps/build-openssl"
  mkdir -p "$deps/build-openssl"
  (cd "$deps/build-openssl" &&
    perl "$openssl_src/Configure" mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      --prefix="$prefix" --libdir=lib --release no-shared no-module no-dso no-tests \
      no-ui-console no-autoload-config &&
    make -j "$jobs" build_libs && make install_dev) >"$deps/openssl.log" 2>&1 ||
    { tail -50 "$deps/openssl.log"; exit 1; }
  touch "$deps/openssl.done"
fi
# cpp-httplib's upstream header holds the whole library.
[[ -f $prefix/include/httplib.h ]] || cp "$httplib_src/httplib.h" "$prefix/include/"
build_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
# The JSON library is header-only; its headers join the dependencies so the
# build never searches the build host's own include directory.
[[ -d $prefix/include/nlohmann ]] || cp -r /usr/include/nlohmann "$prefix/include/"

echo "== building updater.exe"
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${launcher[@]}" \
  -DUPDATER_WINDOWS_DEPS="$prefix" \
  -DUPDATER_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build "$out" -j "$jobs"
echo "== $out/updater.exe $out/fleet-report.exe"
