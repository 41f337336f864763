#!/usr/bin/env bash
# Set up (if needed) and run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python -m pytest -q "$@"
