#!/usr/bin/env bash
# Set up (if needed) and run every test, spread over the machine's cores.
# Each pytest worker runs torch on one thread (a test that needs more sets
# its own count); OMP_NUM_THREADS in the environment overrides that.
# Arguments go to pytest (`-n 0` runs everything in one process).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Counted before OMP_NUM_THREADS is set: GNU nproc reports that variable.
workers=${NORAX_TEST_WORKERS:-$(nproc)}
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}
exec .venv/bin/python -m pytest -q -n "$workers" "$@"
