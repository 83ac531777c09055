#!/usr/bin/env bash
# Set-up, install the package and run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "example: building and installing the velmo package into .venv (about two minutes the first time)"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
echo "example: running examples/map_model.py"
.venv/bin/python examples/map_model.py
