#!/usr/bin/env bash
# The AArch64 build, run under user-mode emulation (qemu-aarch64):
# 1. cross-builds into build-aarch64/ (or $VESPER_AARCH64_BUILD_DIR);
# 2. runs its C++ tests with CTest, the heaviest cases on every 20th input
#    (VESPER_TEST_SAMPLE_EVERY, tests/CMakeLists.txt);
# 3. runs the script-side tests in Debian's arm64 Node.js, which
#    scripts/setup.sh unpacks into build-aarch64-node/ (or
#    $VESPER_AARCH64_NODE_DIR), each file on its own; the files and cases left
#    out are listed, with the reason, in the table below and in the output;
# 4. checks that the engine gives the same token ids and texts as the x86_64
#    build in $1 (default build/, or $VESPER_BUILD_DIR) for the same inputs,
#    with the bundled model's float and int8 forms.
# Fails when any part fails. No figure measured under emulation is a benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
native_dir="$(cd "${1:-${VESPER_BUILD_DIR:-build}}" && pwd)"
node_root="$(cd "${VESPER_AARCH64_NODE_DIR:-build-aarch64-node}" && pwd)/root"
qemu="$(command -v qemu-aarch64)"
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8

bash scripts/build_aarch64.sh
build_dir="$(cd "${VESPER_AARCH64_BUILD_DIR:-build-aarch64}" && pwd)"
status=0

# C++ tests left out under emulation: test name | why.
left_out_cpp=(
  "BatchTranslation.HeldOutPhrasesEqualOneByOneInBatchesOf1_2_7_32|five batched passes over the held-out sample, minutes under emulation; BatchTranslation.RandomModelWithA4x32CacheEqualsOneByOneInMixedBatches compares batched with one-by-one decoding here"
  "FakeRuntimeBatch.AFailingRuntimeCallInABatchLeavesEveryTextItsTranslation|the fake runtime failing each call of a batch in turn: 7 s natively, minutes under emulation, and no AArch64 code of the runtime or FFmpeg involved"
  "FakeRuntimeBatch.MemoryRunningOutInABatchLeavesEveryTextItsTranslation|as above, for each allocation"
  "FakeRuntimeBeams.AFailingRuntimeCallFailsTheTranslationAndReleasesEverything|the fake runtime failing each call of a beam search in turn: 2 s natively, 40 s under emulation, and no AArch64 code of the runtime or FFmpeg involved"
  "FakeRuntimeBeams.MemoryRunningOutFailsTheTranslationAndReleasesEverything|as above, for each allocation"
  "FakeRuntimeBeams.ABatchWithBeamsFailsTextByTextAndReleasesEverything|as above, for a batch with beams"
)
exclude=""
for row in "${left_out_cpp[@]}"; do
  echo "test: left out under emulation: ${row%%|*}: ${row#*|}"
  exclude="${exclude:+$exclude|}^${row%%|*}\$"
done
echo "test: AArch64 C++ tests under qemu-aarch64"
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 900 -E "$exclude") || status=1

# The script-side tests. The kernel here cannot start AArch64 programs, so the
# preload starts this node's children (and the cross build's tools) through
# qemu; node --test would start each file in a child of its own, which the
# preload cannot reach, so each file runs directly (TAP on standard output).
#
# file # test names left out (a regular expression, or * for the whole file) # why
skipped=(
  "cli*.test.mjs#*#the command-line tool is script code over the same modules; each case starts a child node, minutes under emulation"
  "types.test.mjs#*#TypeScript declarations only, no native code"
  "deveco_module.test.mjs#*#the DevEco module files only, no native code"
  "worker_loading.test.mjs#*#a child node per case whose Workers load the library in turn; what it checks is Node.js's loader, the same on every architecture"
  "reference.test.mjs#*#the uncached reference decoding in onnxruntime-node takes many minutes under emulation; step 4 compares the token ids with the x86_64 build's instead"
  "pcm_reference.test.mjs#\\.(mp3|m4a|aac|ogg|opus|mp4) at #the reference is the x86_64 ffmpeg command, and FFmpeg's floating-point decoders (MP3, AAC, Vorbis, Opus) are not bit-exact across architectures"
  "pcm_threads.test.mjs#*#qemu runs the AArch64 threads on the host's stronger memory order, so threads under emulation show nothing the x86_64 run does not (and the MP3 cases compare with the x86_64 ffmpeg command's decode)"
  "translate_threads.test.mjs#*#as pcm_threads.test.mjs: threads under emulation keep the host's memory order"
  "beam_reference.test.mjs#*#as reference.test.mjs (six minutes under emulation); step 4 compares the beam search's token ids with the x86_64 build's instead"
  "translate_options.test.mjs#options objects select greedy or beam search alike in every form#each of 16 options objects through the four calls, 90 s under emulation; the cases of bad values below run"
  "translate_batch.test.mjs#*#as reference.test.mjs; BatchTranslation.RandomModelWithA4x32CacheEqualsOneByOneInMixedBatches compares batched with one-by-one decoding here"
  "translate_document.test.mjs#*#thousands of sentences on the batched decoder, minutes under emulation; the C++ DocumentTranslation tests run the document path here"
  "translate_async.test.mjs#on every held-out phrase#1,000 translations twice, many minutes under emulation"
  "translate_async.test.mjs#10,000 calls leave resident memory flat#10,000 translations; resident memory under qemu includes the emulator's own"
  "translate_async.test.mjs#Workers that end with calls in flight close the engines#120 Workers each opening the bundled model, minutes under emulation, and resident memory under qemu includes the emulator's own"
  "translate_async.test.mjs#terminating a Worker during a translateBatchAsync#the first part of the call segments 65,536 texts, which under emulation alone takes longer than the deadline that tells a stopped batch from a finished one"
  "pcm_async.test.mjs#10,000 reads leave resident memory flat#as above, for 10,000 reads"
  "pcm_async.test.mjs#a close from another thread rejects the reads waiting here#it needs the close to land while some of 4,000 reads still wait; under emulation they have all finished by then"
  "pcm_module.test.mjs#a format change mid-stream is followed and logged#as pcm_reference.test.mjs: AAC compared with the x86_64 ffmpeg command's decode"
  "translate_buffers.test.mjs#translate every held-out phrase#2,000 translations, many minutes under emulation"
  "translate_app_api.test.mjs#translate every held-out phrase as path open does#as translate_buffers.test.mjs: 2,000 translations; the descriptor cases below run"
  "translate_app_api.test.mjs#20 at once#20 opens of the bundled model at once, minutes under emulation; the failing opens run in the cases of codes"
  "real_model.test.mjs#*#hundreds of translations by a model of 60 million parameters, hours under emulation; the token ids of 20 of its held-out sources are compared with the x86_64 build's below"
  "real_model_peer.test.mjs#*#as real_model.test.mjs, and the peer's runtime is the x86_64 package's"
)
export VESPER_BUILD_DIR="$build_dir"
export VESPER_EMULATOR="[\"$qemu\",\"-L\",\"$node_root\"]"
export NODE_OPTIONS="--require $repo/scripts/aarch64/emulated_children.cjs"
node=("$qemu" -L "$node_root" "$node_root/usr/bin/node")
echo "test: AArch64 script-side tests in $("${node[@]}" --version) under qemu-aarch64"
js_logs="$build_dir/js-logs"
rm -rf "$js_logs"
mkdir -p "$js_logs"
ran=()
for file in tests/js/*.test.mjs; do
  name="$(basename "$file")"
  leave_out=()
  whole=""
  for row in "${skipped[@]}"; do
    IFS='#' read -r skip_file pattern reason <<<"$row"
    [[ "$name" == $skip_file ]] || continue
    if [ "$pattern" = "*" ]; then
      whole="$reason"
    else
      leave_out+=("$pattern")
      echo "test: $name: left out under emulation: /$pattern/: $reason"
    fi
  done
  if [ -n "$whole" ]; then
    echo "test: $name: skipped under emulation: $whole"
    continue
  fi
  arguments=()
  if [ "${#leave_out[@]}" -gt 0 ]; then
    # Node 18 runs a test whose name, or whose parent's name, matches;
    # "<root>" is the runner's name for the file's top level.
    joined="$(IFS='|'; echo "${leave_out[*]}")"
    arguments+=("--test-name-pattern=^(?!<root>\$|.*(${joined}))")
  fi
  # $jobs files at a time, each with its output in a file of its own.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (timeout -k 10 900 "${node[@]}" "${arguments[@]}" "$file" >"$js_logs/$name.log" 2>&1
   echo $? >"$js_logs/$name.status") &
  ran+=("$name")
done
wait
for name in "${ran[@]}"; do
  echo "test: $name"
  cat "$js_logs/$name.log"
  if [ "$(cat "$js_logs/$name.status")" != 0 ]; then
    echo "test: $name failed"
    status=1
  fi
done
unset NODE_OPTIONS VESPER_EMULATOR

# The same inputs through the engine on both architectures: every 10th
# held-out line and inputs off the training distribution, which decode long.
echo "test: AArch64 token ids and texts against $native_dir"
inputs="$build_dir/token_id_inputs.tsv"
awk -F'\t' '!/^#/ && NF >= 2 && (n++ % 10 == 0) { print $1 "\t" $2 }' models/numbers/heldout.tsv >"$inputs"
for text in 'four four four four' 'twelve  thousand' 'hello world' 'ninety-nine and' \
            'one two three four five six seven eight nine ten'; do
  printf '>>de<<\t%s\n>>zh<<\t%s\n\t%s\n' "$text" "$text" "$text" >>"$inputs"
done
printf '>>de<<\t\n' >>"$inputs"
# Both forms of the bundled model: float, and int8 (*_quantized.onnx), whose
# kernels differ by architecture (AVX-512 VNNI on this host, NEON on AArch64).
for form in fp32 int8; do
  suffix=""
  [ "$form" = fp32 ] || suffix=_quantized
  model=("models/numbers/encoder_model$suffix.onnx" "models/numbers/decoder_model_merged$suffix.onnx"
         models/numbers/tokenizer.json)
  out="$build_dir/token_ids.$form"
  if "$native_dir/tests/engine_token_ids" "${model[@]}" <"$inputs" >"$out.x86_64" &&
     timeout -k 10 900 "$qemu" -L / "$build_dir/tests/engine_token_ids" "${model[@]}" <"$inputs" >"$out.aarch64" &&
     cmp "$out.x86_64" "$out.aarch64"; then
    echo "test: $form model: token ids and texts of $(wc -l <"$inputs") inputs are the same on AArch64 and x86_64"
  else
    echo "test: $form model: token ids or texts differ between AArch64 and x86_64 (see $out.*)"
    status=1
  fi
done
# Beam search, 4 beams, on the first 20 of those inputs: its ranking reads
# every logit in double precision, and its cache rows move by copies.
head -n 20 "$inputs" >"$inputs.beams"
model=(models/numbers/encoder_model.onnx models/numbers/decoder_model_merged.onnx models/numbers/tokenizer.json)
out="$build_dir/beam_token_ids"
if "$native_dir/tests/engine_beam_token_ids" "${model[@]}" 4 <"$inputs.beams" >"$out.x86_64" &&
   timeout -k 10 900 "$qemu" -L / "$build_dir/tests/engine_beam_token_ids" "${model[@]}" 4 <"$inputs.beams" >"$out.aarch64" &&
   cmp "$out.x86_64" "$out.aarch64"; then
  echo "test: 4 beams: token ids and texts of $(wc -l <"$inputs.beams") inputs are the same on AArch64 and x86_64"
else
  echo "test: 4 beams: token ids or texts differ between AArch64 and x86_64 (see $out.*)"
  status=1
fi
# The real model (scripts/test.sh fetched it), on 20 of its held-out sources.
if [ -n "${VESPER_REAL_MODEL_DIR:-}" ]; then
  real=("$VESPER_REAL_MODEL_DIR/encoder_model.onnx" "$VESPER_REAL_MODEL_DIR/decoder_model_merged.onnx"
        "$VESPER_REAL_MODEL_DIR/tokenizer.json")
  inputs="$build_dir/real_model_inputs.tsv"
  head -n 20 tests/fixtures/real_text/en-de.short.tsv |
    awk -F'\t' '{ print "\ttranslate English to German: " $3 }' >"$inputs"
  out="$build_dir/real_model_token_ids"
  if "$native_dir/tests/engine_token_ids" "${real[@]}" <"$inputs" >"$out.x86_64" &&
     timeout -k 10 900 "$qemu" -L / "$build_dir/tests/engine_token_ids" "${real[@]}" <"$inputs" >"$out.aarch64" &&
     cmp "$out.x86_64" "$out.aarch64"; then
    echo "test: t5-small: token ids and texts of $(wc -l <"$inputs") held-out sources are the same on AArch64 and x86_64"
  else
    echo "test: t5-small: token ids or texts differ between AArch64 and x86_64 (see $out.*)"
    status=1
  fi
fi
exit $status
