#!/usr/bin/env bash
# Installs everything the project needs (idempotent) and creates .venv with a
# Python 3.11 interpreter. Source nothing; other scripts call this one. Prints one line
# before each step that can take more than a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python311() {
  for cand in python3.11 /usr/bin/python3.11 /usr/local/bin/python3.11 "$HOME/.pyenv/versions/3.11"*/bin/python3.11; do
    if command -v "$cand" >/dev/null 2>&1; then
      if "$cand" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' 2>/dev/null; then
        command -v "$cand"; return 0
      fi
    fi
  done
  return 1
}

# Debian packages: flatbuffers (library and flatc), snappy, GoogleTest, a C++17
# compiler, and Python 3.11 with its headers and venv module.
debs=(libflatbuffers-dev flatbuffers-compiler libsnappy-dev libgtest-dev g++ python3.11-dev python3.11-venv)
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages ${missing[*]} (apt-get, about a minute)"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=$(find_python311) || { echo "error: a Python 3.11 interpreter is required (python3.11 not found)" >&2; exit 1; }
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)'; then
  echo "setup: creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi
echo "setup: checking Python packages in .venv (pybind11, numpy, pytest, scikit-build-core, cmake, ninja)"
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "pybind11>=3,<4" numpy pytest "scikit-build-core>=0.10" cmake ninja
