#!/usr/bin/env bash
# Configures and builds into build/ (or $VESPER_BUILD_DIR): the libraries, the
# tests and the benchmarks; with -DBUILD_TESTING=OFF (scripts/demo.sh) the two
# libraries alone. Further arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESPER_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPER_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
