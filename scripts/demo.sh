#!/usr/bin/env bash
# Set up (if needed) and run the main job: a short quantization example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The package runs from the checkout (the build writes its native parts here).
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
exec .venv/bin/python examples/quantize_weight.py
