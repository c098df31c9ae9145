#!/usr/bin/env bash
# Builds the libraries and the C++ tests with ThreadSanitizer (-DVESPER_TSAN=ON,
# gcc -fsanitize=thread -O1) in build-tsan/ (or $VESPER_TSAN_BUILD_DIR) and
# runs the tests that run our code on several threads at once: the C++ tests
# whose names match $tsan_tests below (threads, the handle registry, batches,
# closing during a call, stop flags) and the script-side files of threads,
# Workers and Promise calls (tests/js/*thread*, *async*, *worker*: new files
# so named are taken too), with translate_batch's Promise cases. Fails when a
# test fails or ThreadSanitizer reports anything that tests/tsan.supp does not
# suppress. Run by scripts/test.sh; needs scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
tsan_dir="${VESPER_TSAN_BUILD_DIR:-build-tsan}"
echo "test: ThreadSanitizer build in $tsan_dir"
VESPER_BUILD_DIR="$tsan_dir" bash scripts/build.sh -DVESPER_TSAN=ON -DVESPER_TEST_SAMPLE_EVERY=4 \
  -DVESPER_CHECK_ENTRY_ALONE=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
tsan_dir="$(cd "$tsan_dir" && pwd)"

# The first report ends the process with status 66, so that no report can
# pass for a result a test expects; tests/tsan.supp holds the reports inside
# ONNX Runtime, FFmpeg and node, each with its reason. VESPER_TSAN=1 tells
# the script-side tests that they run under ThreadSanitizer (some 5 to 15
# times slower), for those that size their Workers and rounds by it.
# gcc 12's runtime finds no room for its shadow memory when the kernel
# randomises mappings with more than 28 bits (vm.mmap_rnd_bits): such hosts
# run the tests with address randomisation off. Every thread costs much under
# ThreadSanitizer: the media layer's decoders get 2 frame threads, which
# still decode ahead of the caller, rather than one per core.
# The script-side files run without address randomisation everywhere: under
# load, a randomised layout left gcc 12's runtime without room for its shadow
# ("ThreadSanitizer failed to allocate ... (errno: 12)") in some runs.
tsan_run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
tsan_node_run=(setarch "$(uname -m)" -R)
tsan_options="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp"
tsan_tests='Thread|Registry|Batch|Concurren|Parallel|Closed|Race|AtOnce|Worker|Async'
(cd "$tsan_dir" && TSAN_OPTIONS="$tsan_options" VESPER_TSAN=1 VESPER_MEDIA_FRAME_THREADS=2 \
  "${tsan_run[@]}" ctest --output-on-failure -j "$(nproc)" --timeout 600 -R "$tsan_tests") || status=1

# node is not instrumented: the runtime the libraries link (libtsan.so.N) is
# preloaded, and child processes inherit it. Reports also go to files in
# $tsan_dir/tsan-reports/ (one per process, named by its id), so that a
# report in a child process whose status a test does not look at still fails
# the run; they are printed here.
read -r _ tsan_runtime < <(ldd "$tsan_dir/lib/libvesper_pcm.so" |
  awk '/libtsan\.so/ { print $1, $3; exit }') || true
if [ -z "${tsan_runtime:-}" ] || [ ! -f "$tsan_runtime" ]; then
  echo "test: $tsan_dir/lib/libvesper_pcm.so links no ThreadSanitizer runtime" >&2
  status=1
else
  shopt -s nullglob
  tsan_files=(tests/js/*thread*.test.mjs tests/js/*async*.test.mjs tests/js/*worker*.test.mjs)
  shopt -u nullglob
  rm -rf "$tsan_dir/tsan-reports"
  mkdir -p "$tsan_dir/tsan-reports"
  tsan_env=("${tsan_node_run[@]}" env "LD_PRELOAD=$tsan_runtime${LD_PRELOAD:+:$LD_PRELOAD}"
            "TSAN_OPTIONS=$tsan_options:log_path=$tsan_dir/tsan-reports/report"
            VESPER_TSAN=1 VESPER_MEDIA_FRAME_THREADS=2 "VESPER_BUILD_DIR=$tsan_dir")
  # Half as many files at once as the plain run: every file here runs many
  # threads, each many times slower under the sanitizer, and a loaded machine
  # must not turn that into deadlines missed.
  files_at_once="$(( ${VESPER_NODE_TEST_FILES:-$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))} / 2 ))"
  [ "$files_at_once" -ge 1 ] || files_at_once=1
  "${tsan_env[@]}" node --test --test-concurrency="$files_at_once" --test-timeout=600000 "${tsan_files[@]}" ||
    status=1
  "${tsan_env[@]}" node --test --test-timeout=600000 --test-name-pattern='Async' tests/js/translate_batch.test.mjs ||
    status=1
  for report in "$tsan_dir"/tsan-reports/report.*; do
    [ -f "$report" ] || continue
    echo "test: ThreadSanitizer in process ${report##*.}:" >&2
    cat "$report" >&2
    status=1
  done
fi

exit $status
