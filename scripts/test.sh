#!/usr/bin/env bash
# Builds everything and runs every test: the unit, server and end-to-end
# tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz target for a short while, and the
# Windows build (updater.exe) with its unit tests and end-to-end runs under
# Wine, and the packages: the Debian packages installed in a clean Debian 12
# tree, the signed MSI installed under Wine.
# Installs what it needs first (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== format check"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== build"
# The tests' service takes unsigned builds (the demo may have set a key).
cmake -S . -B build -G Ninja -DUPDATER_WERROR=ON -DINSTALLER_SERVICE_SIGNING_KEY= >/dev/null
cmake --build build -j "$jobs"

echo "== clang-tidy"
bash scripts/tidy.sh build

echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== Windows: updater.exe built, unit tests and end-to-end runs under Wine"
bash scripts/test-windows.sh build

echo "== packages: Debian packages in a clean Debian 12 tree, the signed MSI under Wine"
bash scripts/test-packages.sh

echo "== unit tests under ASan+UBSan"
cmake -S . -B build-sanitize -G Ninja -DUPDATER_WERROR=ON -DUPDATER_SANITIZE=ON \
  -DUPDATER_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs" -L unit)

echo "== fuzz targets, 30 s each (scripts/fuzz.sh runs them longer)"
bash scripts/fuzz.sh 30
