#!/usr/bin/env bash
# One command for every benchmark: builds (scripts/build.sh, into build/ or
# $VESPER_BUILD_DIR), makes the full-size random-weight model in
# <build>/bench-model/ when missing (bench/gen_full_model.py), and its int8
# forms with tools/quantize/quantize.py (the default form in
# <build>/bench-model-int8/, --per-tensor in <build>/bench-model-int8-per-tensor/)
# when missing or older than the float files, then prints the table of
# bench/run.mjs. Settings, by environment:
#   BENCH_PROCESSES     processes per translation row, each opening the model once (3)
#   BENCH_RUNS          timed translations per process (5)
#   BENCH_THREADS       thread counts (1,4)
#   BENCH_FORMS         model forms of the translation rows (fp32,int8,int8-per-tensor)
#   BENCH_ROUTES        open routes of the model memory rows (path,fd,rawfd,malloc,mmap)
#   BENCH_CACHE_ROUNDS  rounds of the cached/uncached decode comparison (3)
#   BENCH_CACHE_TOKENS  generated tokens compared (32,64,128)
#   BENCH_PCM_ROUNDS    rounds of the audio benchmark (3)
#   BENCH_PCM_FORMATS   audio files (mp3,m4a,flac,flac24,wav)
#   BENCH_BATCH_SIZES   batch sizes of the 32-text comparison (2,4,8,16,32)
#   BENCH_SKIP_ROUTES   1 leaves the model memory rows out
#   BENCH_SKIP_CACHE    1 leaves the cache comparison out
#   BENCH_SKIP_BATCH    1 leaves the batched translation out
#   BENCH_SKIP_AUDIO    1 leaves the audio benchmark out
#   BENCH_DOCUMENT_ROUNDS  rounds of the document comparison (3)
#   BENCH_SKIP_DOCUMENT 1 leaves the document comparison out
#   BENCH_SKIP_CANCEL   1 leaves the cancel latency out
set -euo pipefail
cd "$(dirname "$0")/.."
export VESPER_BUILD_DIR="${VESPER_BUILD_DIR:-build}"
bash scripts/build.sh >/dev/null
/usr/bin/python3 bench/gen_full_model.py "$VESPER_BUILD_DIR/bench-model"
# The int8 forms, cached like the float model (about 5 s each when made).
quantized() {  # OUT_DIR [quantize.py options]
  local out="$1"
  shift
  local fp32="$VESPER_BUILD_DIR/bench-model"
  if [ -f "$out/tokenizer.json" ] && [ -f "$out/encoder_model_quantized.onnx" ] &&
     [ "$out/encoder_model_quantized.onnx" -nt "$fp32/encoder_model.onnx" ] &&
     [ -f "$out/decoder_model_merged_quantized.onnx" ] &&
     [ "$out/decoder_model_merged_quantized.onnx" -nt "$fp32/decoder_model_merged.onnx" ]; then
    return
  fi
  mkdir -p "$out"
  /usr/bin/python3 tools/quantize/quantize.py "$@" "$fp32" "$out" >/dev/null
}
quantized "$VESPER_BUILD_DIR/bench-model-int8"
quantized "$VESPER_BUILD_DIR/bench-model-int8-per-tensor" --per-tensor
exec node bench/run.mjs
