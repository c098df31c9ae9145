#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, as root.
# Safe to run again: it installs only what is missing.
#   setup.sh          everything: the build, every test, the AArch64 build and
#                     its emulated tests, the sanitizers, the fuzzers, the
#                     quantizer (scripts/test.sh)
#   setup.sh --demo   only what scripts/demo.sh needs: a C++ compiler, CMake,
#                     FFmpeg's -dev packages and ONNX Runtime with its headers
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# The two libraries' build: compiler, CMake, pkg-config and FFmpeg's -dev
# packages for the media layer of the Linux build.
demo_packages=(g++ make cmake pkg-config libavformat-dev libavcodec-dev libavutil-dev)
packages=(build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
          # the media layer of the Linux build, and the commands its tests compare with
          libavformat-dev libavcodec-dev libavutil-dev ffmpeg sox
          # gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes, for the sanitizer build,
          # and its ThreadSanitizer runtime, for the thread-safety build
          libasan8 libubsan1 libtsan2
          # clang with libFuzzer and llvm-symbolizer, for the fuzzers
          clang libclang-rt-14-dev llvm-14
          python3-onnx python3-numpy  # the quantizer, tools/quantize/, and its tests
          gdb)  # the stacks of test children that die of a crash (tests/js/support/async.mjs)
if [ "$mode" = demo ]; then
  packages=("${demo_packages[@]}")
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# The AArch64 cross build and its tests under emulation (scripts/test_aarch64.sh),
# on x86_64 hosts: Debian's cross compiler, qemu-user, and the arm64 (multiarch)
# packages the build links and the emulated tests load: FFmpeg, GoogleTest, the
# C and C++ runtime, and the libraries of Debian's arm64 Node.js, which is
# unpacked below (it cannot be installed beside this machine's Node.js).
need_update=0
aarch64=0
if [ "$mode" = all ] && [ "$(dpkg --print-architecture)" = amd64 ]; then
  aarch64=1
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture"
    dpkg --add-architecture arm64
    need_update=1
  fi
  packages+=(g++-aarch64-linux-gnu qemu-user
             libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libgtest-dev:arm64
             libc6:arm64 libstdc++6:arm64
             libuv1:arm64 libc-ares2:arm64 libnghttp2-14:arm64 libbrotli1:arm64 libicu72:arm64 libssl3:arm64
             zlib1g:arm64)
fi
aarch64_node_dir="${VESPER_AARCH64_NODE_DIR:-build-aarch64-node}"
if [ "$aarch64" = 1 ] && [ ! -x "$aarch64_node_dir/root/usr/bin/node" ]; then
  need_update=1
fi

# ONNX Runtime 1.16.3 (for x86_64 and arm64) and its C headers (the
# package's dependencies), and the development packages the tests use
# (TypeScript, JSON5), exactly as the lock file pins them. The demo takes the
# dependencies alone; a later full set-up adds the rest.
npm_flags=(--ignore-scripts --no-audit --no-fund --loglevel=error)
npm_install() {
  if [ "$mode" = demo ]; then
    npm ls --depth=0 --omit=dev >/dev/null 2>&1 && return 0
    echo "setup: npm ci --omit=dev"
    npm ci --omit=dev "${npm_flags[@]}"
  else
    npm ls --depth=0 >/dev/null 2>&1 && return 0
    echo "setup: npm ci"
    npm ci "${npm_flags[@]}"
  fi
}
# Where npm is there already, its packages download while apt installs.
npm_pid=""
if command -v npm >/dev/null 2>&1; then
  npm_install &
  npm_pid=$!
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's arm64 Node.js with its libnode and the builtin modules Debian ships
# as packages of their own (node-acorn, ...), unpacked into a folder that
# qemu-aarch64 takes as the target's root (-L); everything else comes from the
# host's arm64 packages above.
if [ "$aarch64" = 1 ] && [ ! -x "$aarch64_node_dir/root/usr/bin/node" ]; then
  echo "setup: unpacking Debian's arm64 Node.js into $aarch64_node_dir"
  libnode="$(apt-cache depends nodejs:arm64 | awk '/Depends: libnode/ { print $2; exit }')"
  builtins=($(apt-cache depends "$libnode" | awk '/Depends: <?node-/ { gsub(/[<>]/, "", $2); sub(/:.*/, "", $2); print $2 }'))
  downloads="$(mktemp -d)"
  (cd "$downloads" && apt-get download -qq -o APT::Sandbox::User=root nodejs:arm64 "$libnode" "${builtins[@]}")
  rm -rf "$aarch64_node_dir/root.new"
  mkdir -p "$aarch64_node_dir/root.new"
  for deb in "$downloads"/*.deb; do
    dpkg-deb -x "$deb" "$aarch64_node_dir/root.new"
  done
  (cd "$downloads" && ls *.deb) >"$aarch64_node_dir/root.new/packages.txt"
  rm -rf "$downloads" "$aarch64_node_dir/root"
  mv "$aarch64_node_dir/root.new" "$aarch64_node_dir/root"
fi

# The npm packages, installed above while apt works (or here, when npm came
# with the Debian packages).
if [ -n "$npm_pid" ]; then
  wait "$npm_pid"
else
  npm_install
fi
