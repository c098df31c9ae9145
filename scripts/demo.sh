#!/usr/bin/env bash
# Sets up, builds, translates a few sample phrases with the bundled model, in
# its float32 and its int8 form, into both of its target languages, and decodes
# the bundled speech clip. It installs only what that needs and builds the two
# libraries alone (no tests or benchmarks); scripts/test.sh sets up and builds
# the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
bash scripts/build.sh -DBUILD_TESTING=OFF
echo
echo "built: $(ls build/lib/*.so | tr '\n' ' ')"
phrases=("four thousand and twelve" "ninety-nine" "seven hundred thousand three hundred and one"
         "twelve" "nine hundred and ninety-nine thousand nine hundred and ninety-nine")
# Both forms of the bundled model: float32, and int8 (--quantized, the *_quantized.onnx files).
# Each line: the module call's time (the first call of a form warms it up), source, translation.
mb() { du -cb "$@" | awk 'END { printf "%.1f MB", $1 / 1e6 }'; }
for form in fp32 int8; do
  flags=()
  files=(models/numbers/encoder_model.onnx models/numbers/decoder_model_merged.onnx)
  if [ "$form" = int8 ]; then
    flags=(--quantized)
    files=(models/numbers/encoder_model_quantized.onnx models/numbers/decoder_model_merged_quantized.onnx)
  fi
  echo
  echo "== $form model${flags[*]:+ (${flags[*]})}: encoder + decoder $(mb "${files[@]}")"
  for prefix in '>>de<<' '>>zh<<'; do
    node cli/vesper.mjs translate --model models/numbers "${flags[@]}" --prefix "$prefix" --threads 2 --json \
        "${phrases[@]}" |
      node -e 'let s = 0, n = 0;
        require("readline").createInterface({ input: process.stdin }).on("line", (line) => {
          const r = JSON.parse(line); s += r.ms; n += 1;
          console.log(`  ${process.argv[1]} ${r.ms.toFixed(2).padStart(6)} ms  ${r.source} → ${r.translation ?? "error: " + r.error}`);
        }).on("close", () => console.log(`  ${process.argv[1]} ${(s / n).toFixed(2).padStart(6)} ms  on average over ${n} phrases`));' "$prefix"
  done
done
echo
echo "== samples/speech_en.mp3"
# The module's log line (HiLog; on Linux standard error) gives the source's format: shown with the rest.
node cli/vesper.mjs pcm samples/speech_en.mp3 2>&1
