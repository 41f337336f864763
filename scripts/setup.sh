#!/usr/bin/env bash
# Set up a fresh checkout: virtual environment, pinned packages, native build.
# Idempotent: a second run reinstalls nothing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venv
PY=${PYTHON:-python3}

if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv "$VENV"
fi
stamp="$VENV/.norax-requirements"
want=$(sha256sum pyproject.toml | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  # The pins live in pyproject.toml: runtime dependencies plus the dev extra.
  "$VENV/bin/python" - <<'PY' > "$VENV/.norax-pins.txt"
import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["dev"]))
PY
  "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r "$VENV/.norax-pins.txt"
  echo "$want" > "$stamp"
fi

# The CUDA libraries are compiled by Debian's clang-19 against the CUDA 12
# pip packages above; installed here where this script may (root on Debian,
# waiting a bounded time for a busy package manager), otherwise the build
# falls back to nvcc (the configure output says which).
if ! command -v clang++-19 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && [ -r /etc/debian_version ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing clang-19 (apt) for the CUDA libraries"
    if ! scripts/apt_install.sh clang-19; then
      echo "setup: clang-19 could not be installed; the CUDA libraries fall back to nvcc"
    fi
  else
    echo "setup: no clang++-19 (installed only as root on Debian); the CUDA libraries fall back to nvcc"
  fi
fi

export PATH="$VENV/bin:$PATH"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$VENV/bin/python"
fi
cmake --build build --parallel "${NORAX_JOBS:-$(nproc)}"
