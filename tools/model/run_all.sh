#!/bin/sh
# The whole number model pipeline, from the repository root:
#   sh tools/model/run_all.sh
# WORK holds the checkpoint and other intermediate files (not committed).
set -eu
cd "$(dirname "$0")/../.."
PY=/usr/bin/python3
WORK=${WORK:-/tmp/vesper-numbers-work}
mkdir -p "$WORK"

$PY tools/model/build_vocab.py --out models/numbers
$PY tools/model/train.py --vocab models/numbers/tokenizer.json --out "$WORK/model.pt" --threads 2 \
    | tee "$WORK/train.log"
$PY tools/model/export_onnx.py --checkpoint "$WORK/model.pt" --out models/numbers \
    --torch-ids "$WORK/torch_ids.json"
[ -d node_modules/onnxruntime-node ] || npm ci --ignore-scripts
node tools/model/eval_onnx.mjs models/numbers --torch "$WORK/torch_ids.json" | tee "$WORK/eval.log"
