#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests with CTest, then the
# script-side tests with node --test, on a build with signed char
# (-fsigned-char). Then the C++ tests (the heaviest on a sample) and the
# modules' script-side tests on a build with unsigned char (-funsigned-char,
# build-unsigned-char/), so that a dependence on the sign of char shows on any
# machine. Then the AArch64 build under qemu-aarch64
# (scripts/test_aarch64.sh, build-aarch64/; on x86_64 hosts, where
# scripts/setup.sh installs the cross tools). Then the same once more on a
# build with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DVESPER_SANITIZE=ON, -O1) in build-asan/ (or $VESPER_ASAN_BUILD_DIR). Then
# the tests that run our code on several threads at once (the C++ thread,
# registry and batch tests; the script-side thread, Worker and Promise tests)
# on a ThreadSanitizer build (scripts/test_tsan.sh, build-tsan/). Last, every
# fuzzer for 20 s (scripts/fuzz.sh, clang, build-fuzz/). Fails when any run
# fails.
#
# Measured from a fresh clone on 2 cores of a shared x86_64 host (taskset -c
# 0,1; packages already installed): 25 min 21 s in all. Set-up, plain build
# and every test 3:50 (script side 87 s), unsigned char 1:35, AArch64 under
# qemu 10:15, ASan/UBSan 6:30 (script side 205 s), TSan 2:30, fuzzers 0:41.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DCMAKE_C_FLAGS=-fsigned-char -DCMAKE_CXX_FLAGS=-fsigned-char -DVESPER_CHECK_ERROR_CODES=ON
build_dir="${VESPER_BUILD_DIR:-build}"
status=0
# A real trained model, google-t5/t5-small, from the Hugging Face hub (the
# standard cache; converted to ONNX once, cli/convert.mjs), for every test
# file that uses it. Without the hub and a cached copy those tests skip;
# VESPER_REQUIRE_HUB=1 (CI) makes that a failure.
if real_model_dir="$(node cli/vesper.mjs fetch google-t5/t5-small -q)"; then
  export VESPER_REAL_MODEL_DIR="$real_model_dir"
else
  echo "test: google-t5/t5-small cannot be had: the real-model tests skip"
  if [ "${VESPER_REQUIRE_HUB:-0}" = 1 ]; then status=1; fi
fi
# node --test runs one file fewer at once than there are CPUs; on two, that
# is one, while the files spend much of their time in child processes,
# Workers and the libraries' own threads. At least two files run at once.
export VESPER_NODE_TEST_FILES="$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))"
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
VESPER_BUILD_DIR="$(cd "$build_dir" && pwd)" node --test --test-concurrency="$VESPER_NODE_TEST_FILES" tests/js/ ||
  status=1

# char is signed on x86_64 and unsigned on AArch64 (and on the device). Every
# C++ test, the heaviest on every 10th input, and the modules' own script-side
# tests (the Node-API layer's strings and arguments).
unsigned_dir="${VESPER_UNSIGNED_CHAR_BUILD_DIR:-build-unsigned-char}"
echo "test: unsigned char build in $unsigned_dir"
VESPER_BUILD_DIR="$unsigned_dir" bash scripts/build.sh -DCMAKE_C_FLAGS=-funsigned-char -DCMAKE_CXX_FLAGS=-funsigned-char \
  -DVESPER_TEST_SAMPLE_EVERY=10 -DVESPER_CHECK_ENTRY_ALONE=OFF
(cd "$unsigned_dir" && ctest --output-on-failure -j "$(nproc)") || status=1
VESPER_BUILD_DIR="$(cd "$unsigned_dir" && pwd)" node --test tests/js/translate_module.test.mjs tests/js/pcm_module.test.mjs ||
  status=1

if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64 >/dev/null 2>&1 &&
   [ -x "${VESPER_AARCH64_NODE_DIR:-build-aarch64-node}/root/usr/bin/node" ]; then
  echo "test: AArch64 build under qemu-aarch64"
  bash scripts/test_aarch64.sh "$build_dir" || status=1
else
  echo "test: AArch64 tests skipped: no aarch64-linux-gnu-g++, qemu-aarch64 or arm64 Node.js (scripts/setup.sh installs them on x86_64)"
fi

# The sanitizer build. -O1 keeps the frames of the reports and builds faster.
# The C++ tests that translate every held-out line take every 4th there: the
# lines run the same code, which the plain build's run has already checked
# against every expected text.
asan_dir="${VESPER_ASAN_BUILD_DIR:-build-asan}"
echo "test: sanitizer build in $asan_dir"
VESPER_BUILD_DIR="$asan_dir" bash scripts/build.sh -DVESPER_SANITIZE=ON -DVESPER_TEST_SAMPLE_EVERY=4 -DVESPER_CHECK_ERROR_CODES=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
asan_dir="$(cd "$asan_dir" && pwd)"

# Every finding aborts the process (SIGABRT), so that no report can pass for
# an exit status a test expects.
asan_options="abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"

# The C++ tests, with leak detection (tests/lsan.supp: glibc's own leak).
# Tests without a timeout of their own get 600 s.
suppressions="$(pwd)/tests/lsan.supp"
(cd "$asan_dir" && ASAN_OPTIONS="detect_leaks=1:$asan_options" \
  LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
  ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1

# The script-side tests in a node that is not instrumented: the ASan runtime
# the libraries link (libasan.so.N for gcc) is preloaded, as it must come
# first; child processes the tests start inherit it. No leak detection here:
# at exit V8's heap, Node's module records, ONNX Runtime's process-wide
# objects and engines a script leaves open are all still allocated, and every
# allocation made through Node-API has V8's frames on its stack, so no
# suppression can tell ours from theirs. The CTest run above checks for leaks.
# Each test file gets at most 600 s.
read -r asan_soname asan_runtime < <(ldd "$asan_dir/lib/libvesper_pcm.so" |
  awk '/libasan\.so|libclang_rt\.asan/ { print $1, $3; exit }') || true
if [ -n "${asan_soname:-}" ] && [ ! -f "${asan_runtime:-}" ]; then
  # clang's shared runtime is not on the loader's path; the compiler knows where it is.
  asan_runtime="$("${CXX:-c++}" -print-file-name="$asan_soname")"
fi
if [ -z "${asan_runtime:-}" ] || [ ! -f "$asan_runtime" ]; then
  echo "test: $asan_dir/lib/libvesper_pcm.so links no ASan runtime" >&2
  status=1
else
  LD_PRELOAD="$asan_runtime${LD_PRELOAD:+:$LD_PRELOAD}" ASAN_OPTIONS="detect_leaks=0:$asan_options" \
    VESPER_BUILD_DIR="$asan_dir" node --test --test-concurrency="$VESPER_NODE_TEST_FILES" --test-timeout=600000 tests/js/ ||
    status=1
fi

# The thread-safety build (scripts/test_tsan.sh, build-tsan/): ThreadSanitizer
# over the tests that run our code on several threads at once.
bash scripts/test_tsan.sh || status=1

echo "test: fuzzers"
bash scripts/fuzz.sh 20 || status=1
exit $status
