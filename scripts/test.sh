#!/usr/bin/env bash
# Builds everything and runs every test: the unit, server and end-to-end
# tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz target for a short while, and a
# compile of the Windows platform layer.
# Installs what it needs first (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== build"
cmake -S . -B build -G Ninja -DUPDATER_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== clang-tidy"
bash scripts/tidy.sh build

echo "== Windows platform layer (mingw-w64)"
for source in src/platform/platform_win32.cpp src/platform/file.cpp \
  src/platform/os_error.cpp; do
  x86_64-w64-mingw32-g++ -std=c++23 -Wall -Wextra -Werror -Isrc \
    -c "$source" -o "build/$(basename "$source" .cpp).win32.o"
done

echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== unit tests under ASan+UBSan"
cmake -S . -B build-sanitize -G Ninja -DUPDATER_WERROR=ON -DUPDATER_SANITIZE=ON \
  -DUPDATER_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs" -L unit)

echo "== fuzz targets, 30 s each (scripts/fuzz.sh runs them longer)"
bash scripts/fuzz.sh 30
