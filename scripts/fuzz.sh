#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $VESPER_FUZZ_BUILD_DIR) and
# runs them all at once, each for SECONDS_EACH seconds (default 20).
#
#   bash scripts/fuzz.sh [SECONDS_EACH]
#
# VESPER_FUZZ_FORK=N runs N processes per target (libFuzzer's -fork) instead
# of one. Inputs that add coverage are kept in build-fuzz/fuzz/<target>/corpus
# across runs; findings go to build-fuzz/fuzz/<target>/artifacts, logs to
# build-fuzz/fuzz/<target>.log. Exit status 1 on any crash, leak, timeout,
# out-of-memory or sanitizer report, or on a run that does not finish in time.
# Needs clang, libclang-rt-14-dev and llvm-14 (for llvm-symbolizer), which
# scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS_EACH]" >&2
  exit 2
fi
fork="${VESPER_FUZZ_FORK:-1}"
build_dir="${VESPER_FUZZ_BUILD_DIR:-build-fuzz}"
targets=(fuzz_tokenizer_json fuzz_segmentation fuzz_translate fuzz_model_file fuzz_convert_buffer fuzz_pcm_file)

for tool in clang clang++; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fuzz: $tool not found (apt-get install clang libclang-rt-14-dev llvm-14)" >&2; exit 1; }
done
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in "$(command -v llvm-symbolizer || true)" /usr/lib/llvm-14/bin/llvm-symbolizer; do
    if [ -n "$symbolizer" ] && [ -x "$symbolizer" ]; then
      export ASAN_SYMBOLIZER_PATH="$symbolizer"
      break
    fi
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESPER_FUZZ=ON -DVESPER_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target vesper_fuzzers

bin_dir="$build_dir/tests/fuzz"
run_dir="$build_dir/fuzz"
mkdir -p "$run_dir"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

# Per-target options: input size limits; for the audio file, the module's log
# lines (one per opened file, on stderr) kept out of the output, and room for
# FFmpeg's WAV reader, which allocates an INFO entry's declared size (up to
# 2 GB) before it finds the file too short (tests/fuzz/crashes/fuzz_pcm_file).
options_for() {
  case "$1" in
    fuzz_tokenizer_json) echo "-max_len=8192 -dict=tests/fuzz/fuzz_tokenizer_json.dict" ;;
    fuzz_segmentation) echo "-max_len=4096" ;;
    fuzz_translate) echo "-max_len=512" ;;
    fuzz_model_file) echo "-max_len=4096" ;;
    fuzz_convert_buffer) echo "-max_len=8192" ;;
    fuzz_pcm_file) echo "-max_len=16384 -close_fd_mask=2 -rss_limit_mb=4096 -malloc_limit_mb=2048" ;;
  esac
}

pids=()
for target in "${targets[@]}"; do
  corpus="$run_dir/$target/corpus"
  artifacts="$run_dir/$target/artifacts"
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"/*
  parallel=()
  [ "$fork" -gt 1 ] && parallel=(-fork="$fork")
  # shellcheck disable=SC2046
  timeout -k 10 $((seconds + 180)) "$bin_dir/$target" $(options_for "$target") "${parallel[@]}" \
    -max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "tests/fuzz/corpus/$target" >"$run_dir/$target.log" 2>&1 &
  pids+=($!)
done

status=0
results=()
for k in "${!targets[@]}"; do
  target="${targets[$k]}"
  log="$run_dir/$target.log"
  code=0
  wait "${pids[$k]}" || code=$?
  # Kinds of finding, from the artifacts' names (crash-, leak-, timeout-, oom-).
  findings=$(find "$run_dir/$target/artifacts" -type f ! -name 'slow-unit-*' -printf '%f\n' | sed 's/-.*//' |
             sort | uniq -c | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}')
  verdict=ok
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    verdict="did not finish"
  elif [ -n "$findings" ]; then
    verdict="FAILED: $findings"
  elif [ "$code" -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:' "$log"; then
    verdict="FAILED (exit $code)"
  fi
  [ "$verdict" = ok ] || status=1
  # The last status line: "#N DONE cov: C ft: F corp: ... exec/s: E ...", or the fork-mode "#N: cov: ...".
  line=$(grep -E '^#[0-9]+.*cov: [0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$line")
  corp=$(sed -nE 's/.*corp: ([0-9]+).*/\1/p' <<<"$line")
  runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$line")
  rate=$(sed -nE 's/.*exec\/s:? ([0-9]+).*/\1/p' <<<"$line")
  # In fork mode the line's exec/s is the last job's; the whole run's is runs / time.
  elapsed=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$line")
  if [ -n "$elapsed" ] && [ "$elapsed" -gt 0 ] && [ -n "$runs" ]; then rate=$((runs / elapsed)); fi
  results+=("$(printf '%-20s %-22s %10s %8s %6s %6s %6s' "$target" "$verdict" "${runs:--}" "${rate:--}" \
    "${cov:--}" "${ft:--}" "${corp:--}")")
  if [ "$verdict" != ok ]; then
    echo "---- $target: $verdict; the end of $log:"
    tail -n 60 "$log"
    for artifact in "$run_dir/$target/artifacts"/*; do
      [ -e "$artifact" ] && echo "reproduce: $bin_dir/$target $artifact"
    done
  fi
done

echo
printf '%-20s %-22s %10s %8s %6s %6s %6s\n' target result runs exec/s cov ft corpus
printf '%s\n' "${results[@]}"
exit $status
