#!/usr/bin/env bash
# Set up (if needed) and run the main job: the module self-test, which converts
# a small model to KVQ layers and runs a forward and a backward pass through it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The package runs from the checkout (the build writes its native parts here).
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
exec .venv/bin/python -m norax.kvq_trainable
