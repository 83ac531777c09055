#!/usr/bin/env bash
# Full check: set-up, C++ tests under AddressSanitizer and UBSan, then the Python
# tests against the installed package. Each step prints one line; its full output goes
# to build/logs/, and a failing step shows the end of its log. The last line sums up
# both test runs; a long step prints a line at least every 20 s. JOBS sets the number of
# parallel build jobs and C++ test processes (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY=.venv/bin/python
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
LOGS=build/logs
mkdir -p "$LOGS"

# Runs a command with its output in $LOGS/<name>.log and a progress line every 20 s;
# on failure shows the end of the log (without the lines of passed tests) and stops.
quietly() {
  local name=$1
  shift
  if ! scripts/with_progress.sh "test: $name" "$LOGS/$name.log" "$@"; then
    grep -Ev 'Test +#[0-9]+: .* Passed' "$LOGS/$name.log" | tail -n 150 >&2 || true
    echo "test: $name failed; full output in $LOGS/$name.log" >&2
    exit 1
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "test: building the C++ tests with the sanitizers in build/asan (several minutes the first time)"
quietly cpp-configure .venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DVELMO_BUILD_MODULE=OFF -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=ON -DVELMO_SANITIZE=ON
quietly cpp-build .venv/bin/cmake --build build/asan -j "$JOBS"
echo "test: running the C++ tests"
quietly ctest bash -c "cd build/asan && ../../.venv/bin/ctest --output-on-failure -j $JOBS"
cpp_summary=$(grep -E '^[0-9]+% tests passed' "$LOGS/ctest.log")

echo "test: building and installing the velmo package into .venv (about two minutes the first time)"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$JOBS} \
  quietly module-build $PY -m pip install -v --disable-pip-version-check --no-build-isolation .
echo "test: running the Python tests"
# A line a test, each ending with pytest's "[done/total]", unbuffered so that the progress
# line reads the count as it is; a failing run shows its failures, then the summary line.
py_status=0
scripts/with_progress.sh "test: pytest" "$LOGS/pytest.log" \
  $PY -u -m pytest -v -o console_output_style=count tests/python || py_status=$?
if [ "$py_status" -ne 0 ]; then
  if grep -qE '^=+ (FAILURES|ERRORS) =+$' "$LOGS/pytest.log"; then
    sed -nE '/^=+ (FAILURES|ERRORS) =+$/,$p' "$LOGS/pytest.log" | tail -n 400 >&2
  else
    tail -n 150 "$LOGS/pytest.log" >&2
  fi
  echo "test: pytest failed; full output in $LOGS/pytest.log" >&2
fi
py_summary=$(tail -n 1 "$LOGS/pytest.log" | sed -E 's/^=+ //; s/ =+$//')

# Only what this run compiled: an incremental build does not show older warnings.
warnings=$(cat "$LOGS/cpp-build.log" "$LOGS/module-build.log" | grep -c 'warning:' || true)
echo "test: C++ tests: $cpp_summary; Python tests: $py_summary; compiler warnings: $warnings"
exit "$py_status"
