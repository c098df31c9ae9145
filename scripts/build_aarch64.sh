#!/usr/bin/env bash
# Cross-builds for AArch64 Linux into build-aarch64/ (or
# $VESPER_AARCH64_BUILD_DIR) with cmake/aarch64-linux-gnu.cmake; warnings are
# errors. Extra arguments go to cmake. scripts/setup.sh installs the cross
# compiler, qemu-user and the arm64 libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
VESPER_BUILD_DIR="${VESPER_AARCH64_BUILD_DIR:-build-aarch64}" bash scripts/build.sh \
  "-DCMAKE_TOOLCHAIN_FILE=$(pwd)/cmake/aarch64-linux-gnu.cmake" "$@"
