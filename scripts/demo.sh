#!/usr/bin/env bash
# Sets up, builds, translates a few sample phrases with the bundled model into
# both of its target languages, and decodes the bundled speech clip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
echo
echo "built: $(ls build/lib/*.so | tr '\n' ' ')"
phrases=("four thousand and twelve" "ninety-nine" "seven hundred thousand three hundred and one"
         "twelve" "nine hundred and ninety-nine thousand nine hundred and ninety-nine")
for prefix in '>>de<<' '>>zh<<'; do
  echo
  echo "== $prefix"
  node cli/vesper.mjs translate --model models/numbers --prefix "$prefix" --threads 2 --echo "${phrases[@]}"
done
echo
echo "== samples/speech_en.mp3"
# The module's log line (HiLog; on Linux standard error) gives the source's format: shown with the rest.
node cli/vesper.mjs pcm samples/speech_en.mp3 2>&1
