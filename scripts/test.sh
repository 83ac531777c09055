#!/usr/bin/env bash
# Full check: set-up, C++ tests under AddressSanitizer and UBSan, then the Python
# tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PY=.venv/bin/python
JOBS=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
.venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DVELMO_BUILD_MODULE=OFF -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=ON -DVELMO_SANITIZE=ON
.venv/bin/cmake --build build/asan -j "$JOBS"
(cd build/asan && ../../.venv/bin/ctest --output-on-failure -j "$JOBS")

$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
$PY -m pytest -q tests/python
