#!/usr/bin/env bash
# Run the test suite against norax._C built with AddressSanitizer and UBSan.
#
# The sanitized extension is built into build-sanitize/ (its own CMake
# folder) and installed into a package copy there, build-sanitize/pkg/norax,
# whose Python files link to the source tree; pytest then imports that copy
# with the ASan runtime preloaded.  Any sanitizer error ends the run with a
# non-zero status.  Arguments go to pytest (default: the whole suite).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-sanitize
PKG=$BUILD/pkg

scripts/setup.sh >/dev/null  # virtual environment and pinned packages
VENV=$ROOT/.venv
export PATH="$VENV/bin:$PATH"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORAX_SANITIZE=ON \
        -DPython_EXECUTABLE="$VENV/bin/python"
fi
mkdir -p "$PKG/norax"
for f in norax/*; do
  case ${f##*/} in lib | _C*.so | __pycache__) continue ;; esac
  ln -sfn "$ROOT/$f" "$PKG/norax/"
done
cmake --build "$BUILD" --parallel "${NORAX_JOBS:-$(nproc)}"

runtime=$("${CXX:-c++}" -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "sanitize.sh: no AddressSanitizer runtime found (${CXX:-c++} -print-file-name=libasan.so)" >&2
  exit 1
fi
# Python itself is not instrumented and does not link libstdc++: ASan must
# find the C++ runtime's throw when it starts, so both are preloaded.  Leak
# reports would be the interpreter's own and are off.
cxxlib=$("${CXX:-c++}" -print-file-name=libstdc++.so.6)
export LD_PRELOAD="$runtime $cxxlib"
# Reports go to files (pytest captures the test's stderr and a halted
# process never hands it back); they are printed when the run fails.
reports=$BUILD/reports
rm -rf "$reports" && mkdir -p "$reports"
# A refused huge allocation is torch's out-of-memory error, not a report.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=86:allocator_may_return_null=1:log_path=$reports/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87:log_path=$reports/ubsan
# -P keeps the source tree (the working folder) off sys.path, so with the
# package copy on pytest's pythonpath `import norax` finds the sanitized build.
status=0
python -P -m pytest -q -p no:cacheprovider -o pythonpath="$PKG" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  # Warnings (a refused huge allocation) are shown; errors fail the run.
  if grep -qE "ERROR: |runtime error:" "$reports"/*; then
    [ "$status" -ne 0 ] || status=1
  fi
fi
exit "$status"
