#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-16) over the program's sources with the
# compile commands of a build folder (default: build). Every finding fails.
#
# clang 16 reads the code as C++2b; libstdc++ 12 shows std::expected to it
# only when it claims the concepts level of C++20's final text.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

mapfile -t sources < <(git ls-files 'src/*.cpp' | grep -v '_test\.cpp$')
run-clang-tidy-16 -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-std=c++2b \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  "${sources[@]}"
