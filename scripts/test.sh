#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests with CTest, then the
# script-side tests with node --test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${VESPER_BUILD_DIR:-build}"
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
VESPER_BUILD_DIR="$(cd "$build_dir" && pwd)" node --test tests/js/ || status=1
exit $status
