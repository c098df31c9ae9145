#!/usr/bin/env bash
# Configures and builds into build/ (or $VESPER_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VESPER_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPER_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
