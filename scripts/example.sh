#!/usr/bin/env bash
# Set-up, install the package and run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python examples/map_model.py
