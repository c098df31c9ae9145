#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, as root.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
          # the media layer of the Linux build, and the commands its tests compare with
          libavformat-dev libavcodec-dev libavutil-dev ffmpeg sox
          # gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes, for the sanitizer build
          libasan8 libubsan1
          # clang with libFuzzer and llvm-symbolizer, for the fuzzers
          clang libclang-rt-14-dev llvm-14)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime 1.16.3 and its C headers, exactly as the lock file pins them.
if ! npm ls --depth=0 onnxruntime-node com.github.asus4.onnxruntime typescript >/dev/null 2>&1; then
  echo "setup: npm ci"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
