#!/usr/bin/env bash
# Makes the virtual environment of the reference tools (PyTorch and
# transformers from PyPI: several GB with the GPU libraries that torch's
# wheel pulls in) in .venv-reference/ and prints its python.
#   bash tools/real_models/venv.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=.venv-reference
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/pip" install -q -r tools/real_models/requirements.txt >&2
echo "$(pwd)/$venv/bin/python"
