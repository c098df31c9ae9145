#!/usr/bin/env bash
# One command for every benchmark: builds (scripts/build.sh, into build/ or
# $VESPER_BUILD_DIR), makes the full-size random-weight model in
# <build>/bench-model/ when missing (bench/gen_full_model.py), then prints the
# table of bench/run.mjs. Settings, by environment:
#   BENCH_PROCESSES     processes per translation row, each opening the model once (3)
#   BENCH_RUNS          timed translations per process (5)
#   BENCH_THREADS       thread counts (1,4)
#   BENCH_ROUTES        open routes of the model memory rows (path,fd,malloc,mmap)
#   BENCH_CACHE_ROUNDS  rounds of the cached/uncached decode comparison (3)
#   BENCH_CACHE_TOKENS  generated tokens compared (32,64,128)
#   BENCH_PCM_ROUNDS    rounds of the audio benchmark (3)
#   BENCH_PCM_FORMATS   audio files (mp3,m4a,flac,flac24,wav)
#   BENCH_BATCH_SIZES   batch sizes of the 32-text comparison (2,4,8,16,32)
#   BENCH_SKIP_ROUTES   1 leaves the model memory rows out
#   BENCH_SKIP_CACHE    1 leaves the cache comparison out
#   BENCH_SKIP_BATCH    1 leaves the batched translation out
#   BENCH_SKIP_AUDIO    1 leaves the audio benchmark out
set -euo pipefail
cd "$(dirname "$0")/.."
export VESPER_BUILD_DIR="${VESPER_BUILD_DIR:-build}"
bash scripts/build.sh >/dev/null
/usr/bin/python3 bench/gen_full_model.py "$VESPER_BUILD_DIR/bench-model"
exec node bench/run.mjs
