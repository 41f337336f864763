#!/usr/bin/env bash
# Set up (if needed) and run the main job: a short quantization example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/quantize_weight.py
